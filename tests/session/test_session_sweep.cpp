// The lock and the session's end on a failing disk: every call of theirs
// that changes the disk fails once, with each cause, and the power is cut
// after each; a new session then finds every file whole, in the vault or
// where it was, and a failure was told.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "session/vault_session.h"
#include "support/faulty_disk.h"
#include "support/made_vault.h"
#include "vault/atomic_file.h"
#include "vault/random.h"
#include "vault/sealed_stream.h"
#include "vault/vault_index.h"
#include "vault/vault_state.h"

namespace calcvault {
namespace {

namespace fs = std::filesystem;
using testing::Fault;
using testing::FaultyDisk;

std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

void write_flushed(const fs::path& p, const std::string& content) {
    {
        std::ofstream f(p, std::ios::binary | std::ios::trunc);
        f << content;
    }
    sync_file(p);
    sync_directory(p.parent_path());
}

// A vault with one stored file, a session open on it with a folder made
// since the last save, and a file an application saved in the copies folder
// ("Save As").
struct SessionRun {
    SessionRun() {
        home = testing::fresh_home("calcvault-session-sweep-");
        dek = testing::make_vault(home);
        {
            VaultState state(home);
            state.set_dek(dek);
            state.load_index();
            const std::vector<std::uint8_t> bytes(stored.begin(), stored.end());
            const std::string enc = random_uuid() + ".enc";
            seal_from_memory(dek, bytes, state.vault_dir / enc);
            sync_file(state.vault_dir / enc);
            state.add_node(file_node(random_uuid(), "stored.txt", "root", enc, "1", std::nullopt));
            state.save_index();
        }
        session = std::make_unique<VaultSession>(home);
        session->open(dek);
        session->vault().add_folder("made since", "");
        saved_as = session->copies_dir() / "saved-as.txt";
        write_flushed(saved_as, saved);
    }
    ~SessionRun() {
        session.reset();
        std::error_code ec;
        fs::remove_all(home, ec);
    }

    fs::path home;
    SecureBytes dek;
    std::unique_ptr<VaultSession> session;
    const std::string stored = "stored " + random_uuid();
    const std::string saved = "saved as " + random_uuid();
    fs::path saved_as;
};

// What is wrong on the disk after a run (nothing: all is well).
std::vector<std::string> problems(const SessionRun& run, bool finished) {
    std::vector<std::string> out;
    VaultState state(run.home);
    state.set_dek(run.dek);
    try {
        state.load_index();
    } catch (const std::exception&) {
        try {
            state.load_previous_index();
        } catch (const std::exception&) {
            out.push_back("neither generation of the list opens");
            return out;
        }
    }
    std::map<std::string, std::optional<std::string>> files;
    bool folder = false;
    for (const Node& n : state.nodes()) {
        if (n.is_folder() && n.name == "made since") folder = true;
        if (!n.is_file()) continue;
        std::optional<std::string> content;
        try {
            const fs::path plain = run.home / ("check-" + random_uuid());
            stream_decrypt(run.dek, state.vault_dir / n.enc_file.value_or("-"), plain);
            content = read(plain);
            fs::remove(plain);
        } catch (const std::exception&) {
        }
        files[n.name.value_or("")] = content;
    }
    for (const auto& [name, content] : files)
        if (!content) out.push_back(name + " is listed but does not unseal");
    if (!files.contains("stored.txt") || files.at("stored.txt") != run.stored)
        out.push_back("the stored file is not listed whole");
    bool saved_listed = false;
    for (const auto& [name, content] : files)
        if (content == run.saved) saved_listed = true;
    const bool saved_there = fs::exists(run.saved_as) && read(run.saved_as) == run.saved;
    if (!saved_listed && !saved_there) out.push_back("the file saved beside the copies is lost");
    if (finished) {
        if (!folder) out.push_back("the folder made since is not saved, yet the lock said it was");
        if (!saved_listed)
            out.push_back("the file saved beside the copies is not in the vault, yet the lock said so");
        if (saved_there) out.push_back("the file saved beside the copies is still there in plaintext");
    }
    return out;
}

struct SessionOperation {
    const char* name;
    // What it said: success (true) or a failure it told.
    std::function<bool(VaultSession&)> act;
    // Whether it can tell a failure at all: the session's end cannot (nobody
    // is there to hear it); it keeps what it could not finish for the next
    // start instead, which is what is checked.
    bool tells = true;
};

class SessionSweep : public ::testing::TestWithParam<SessionOperation> {};

TEST_P(SessionSweep, NothingIsLostWhateverCallFailsOrWhereverThePowerGoes) {
    if (std::getenv("XDG_RUNTIME_DIR") != nullptr) unsetenv("XDG_RUNTIME_DIR");  // copies in the vault folder
    const SessionOperation& op = GetParam();
    std::size_t calls = 0;
    {
        SessionRun run;
        bool said;
        {
            FaultyDisk disk(run.home);
            said = op.act(*run.session);
            calls = disk.calls();
        }
        ASSERT_TRUE(said) << op.name << " fails on a good disk";
        ASSERT_GT(calls, 0u);
        run.session.reset();
        const auto found = problems(run, true);
        ASSERT_TRUE(found.empty()) << "on a good disk: " << found.front();
    }
    std::map<std::string, std::string> seen;
    const auto note = [&](const std::vector<std::string>& found, const std::string& what) {
        for (const auto& p : found) seen.emplace(p, what);
    };
    for (std::size_t i = 1; i <= calls; ++i) {
        const std::string call = "call " + std::to_string(i) + " of " + std::to_string(calls);
        for (const Fault fault : testing::all_faults()) {
            SessionRun run;
            bool said;
            bool struck;
            {
                FaultyDisk disk(run.home);
                disk.fail_call(i, fault);
                said = op.act(*run.session);
                struck = disk.struck();
            }
            run.session.reset();
            auto found = problems(run, said && (op.tells || !struck));
            if (op.tells && said && struck && !found.empty()) found.push_back("a failed call was not told");
            note(found, call + " fails with " + testing::fault_name(fault));
        }
        SessionRun run;
        bool said;
        {
            FaultyDisk disk(run.home);
            disk.cut_power_after(i);
            said = op.act(*run.session);
            run.session.reset();
            disk.apply_power_cut();
        }
        note(problems(run, said && i == calls), "the power is cut after " + call);
    }
    std::cout << op.name << ": " << calls << " calls swept, each failed " << testing::all_faults().size()
              << " ways and the power cut after it\n";
    for (const auto& [problem, first] : seen) ADD_FAILURE() << problem << " (first when " << first << ")";
}

INSTANTIATE_TEST_SUITE_P(Operations, SessionSweep,
                         ::testing::Values(SessionOperation{"the lock",
                                                            [](VaultSession& s) {
                                                                const LockReport report = s.lock_work();
                                                                return report.kept.empty() &&
                                                                       !report.save_error;
                                                            }},
                                           SessionOperation{"the session's end",
                                                            [](VaultSession& s) {
                                                                // It tells nothing: it is checked by what it
                                                                // leaves.
                                                                s.end_unattended();
                                                                return true;
                                                            },
                                                            false}),
                         [](const ::testing::TestParamInfo<SessionOperation>& info) {
                             return info.index == 0 ? "Lock" : "SessionEnd";
                         });

}  // namespace
}  // namespace calcvault
