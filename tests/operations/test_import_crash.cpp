// An import, a passcode change or the lock's save killed at any moment must
// leave a vault that opens with the old or the new passcode, and must never
// have destroyed an original whose content cannot be found through the index
// saved on disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "operations/import.h"
#include "ops_fixture.h"
#include "support/index_records.h"
#include "vault/key_store.h"

namespace calcvault::testing {
namespace {

class ImportCrashTest : public VaultFixture {
protected:
    std::map<fs::path, std::string> make_sources(const fs::path& dir, std::mt19937_64& rng) {
        std::map<fs::path, std::string> files;
        for (int i = 0; i < 40; ++i) {
            const fs::path p = dir / ("sub" + std::to_string(i % 3)) / ("file" + std::to_string(i) + ".dat");
            std::string content(1024 + rng() % (96 * 1024), '\0');
            for (auto& c : content) c = static_cast<char>(rng());
            write(p, content);
            files[p] = content;
        }
        return files;
    }

    static void import_in_child(VaultState& state, const fs::path& dir, bool as_folder) {
        ImportOptions small_batches;
        small_batches.batch_files = 4;
        small_batches.batch_bytes = 128 * 1024;
        if (as_folder) {
            import_directory(state, dir, "", small_batches);
        } else {
            std::vector<fs::path> files;
            for (const auto& e : fs::recursive_directory_iterator(dir))
                if (e.is_regular_file()) files.push_back(e.path());
            import_files(state, files, "", small_batches);
        }
    }

    // Runs the import in a child; kills it after `delay` unless negative.
    // Returns how long the child ran.
    std::chrono::microseconds run_child(const fs::path& dir, bool as_folder,
                                        std::chrono::microseconds delay) {
        return run_killed([&] { import_in_child(*state, dir, as_folder); }, delay);
    }

    // Runs `work` in a child; kills it after `delay` unless negative. Returns
    // how long the child ran.
    static std::chrono::microseconds run_killed(const std::function<void()>& work,
                                                std::chrono::microseconds delay) {
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = ::fork();
        if (pid == 0) {
            work();
            ::_exit(0);
        }
        EXPECT_GT(pid, 0);
        if (delay.count() >= 0) {
            std::this_thread::sleep_for(delay);
            ::kill(pid, SIGKILL);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                     start);
    }

    int rounds_cut_midway = 0;  // some originals destroyed, some not

    void expect_nothing_lost(const std::map<fs::path, std::string>& files, int round) {
        VaultIndex saved;
        ASSERT_NO_THROW(saved = saved_index()) << "round " << round;
        std::map<std::string, fs::path> by_original;
        for (const auto& e : testing::all_nodes(saved))
            if (const auto o = e.original_path) by_original[*o] = state->vault_dir / e.enc_file.value_or("");
        std::size_t intact = 0;
        for (const auto& [path, content] : files) {
            std::error_code ec;
            if (fs::exists(path, ec) && read(path) == content) {
                ++intact;
                continue;
            }
            const auto it = by_original.find(path.string());
            ASSERT_NE(it, by_original.end())
                << "round " << round << ": " << path << " destroyed, not in the index";
            std::string stored;
            ASSERT_NO_THROW(stored = unseal(it->second)) << "round " << round << ": " << path;
            EXPECT_EQ(stored, content) << "round " << round << ": " << path;
        }
        if (intact > 0 && intact < files.size()) ++rounds_cut_midway;
    }
};

TEST_F(ImportCrashTest, KilledAtRandomMomentsNothingIsLost) {
    std::mt19937_64 rng(std::random_device{}());
    // One import run to its end sets the scale of the random moments.
    const fs::path first = src / "round0";
    const auto files0 = make_sources(first, rng);
    const auto full = run_child(first, true, std::chrono::microseconds(-1));
    expect_nothing_lost(files0, 0);
    for (const auto& [p, c] : files0) EXPECT_FALSE(fs::exists(p)) << p;

    for (int round = 1; round <= 16; ++round) {
        const fs::path dir = src / ("round" + std::to_string(round));
        const auto files = make_sources(dir, rng);
        const auto delay = std::chrono::microseconds(rng() % static_cast<std::uint64_t>(full.count() + 1));
        run_child(dir, round % 2 == 0, delay);
        expect_nothing_lost(files, round);
        if (HasFatalFailure()) return;
    }
    std::cout << rounds_cut_midway << " of 16 imports were killed between their first and last original\n";
}

// What a start finds in the vault folder after a kill, once it has removed
// what a crash leaves: the vault's own files only.
void expect_only_vault_files(VaultState& state, int round) {
    state.remove_crash_leftovers();
    for (const auto& e : fs::directory_iterator(state.vault_dir)) {
        const std::string name = e.path().filename().string();
        const bool vault_file = name == "salt.bin" || name == "master.key" || name == "vault_index.enc" ||
                                name == "vault_index.prev.enc" || name == "SecureTemp" || (name.size() == 40 && name.ends_with(".enc"));
        EXPECT_TRUE(vault_file) << "round " << round << ": " << name;
    }
}

// A passcode change killed at any moment: exactly one of the two passcodes
// opens the vault, to the same data key. The kills fall in the later half of
// a change, where the new key store is written.
TEST_F(ImportCrashTest, PasscodeChangeKilledAtRandomMomentsOpensWithOneOfTheTwo) {
    std::mt19937_64 rng(std::random_device{}());
    const KeyStore store = state->key_store();
    const SecureBytes dek = state->dek_copy();
    store.reseal("1111", dek);
    const auto full = run_killed([&] { store.reseal("2222", dek); }, std::chrono::microseconds(-1));
    std::string current = "2222";
    for (int round = 1; round <= 6; ++round) {
        const std::string next = current == "1111" ? "2222" : "1111";
        const auto delay =
            full / 2 + std::chrono::microseconds(rng() % static_cast<std::uint64_t>(full.count() / 2 + 1));
        run_killed([&] { store.reseal(next, dek); }, delay);
        const auto with_current = store.unlock(current);
        const auto with_next = store.unlock(next);
        ASSERT_NE(with_current.has_value(), with_next.has_value()) << "round " << round;
        EXPECT_EQ(with_current ? *with_current : *with_next, dek) << "round " << round;
        if (with_next) current = next;
        expect_only_vault_files(*state, round);
        EXPECT_NO_THROW(saved_index()) << "round " << round;
    }
}

// An import followed by the lock's saves (folders made, files moved into
// them), killed at any moment: the index on disk always loads and lists every
// file whose original was destroyed.
TEST_F(ImportCrashTest, LockSaveKilledAtRandomMomentsLosesNoDestroyedFile) {
    std::mt19937_64 rng(std::random_device{}());
    auto import_then_save = [this](const fs::path& dir) {
        import_in_child(*state, dir, true);
        for (int i = 0; i < 20; ++i) {
            auto access = state->lock_index();
            const std::string folder = random_uuid();
            access->append(folder_node(folder, "f" + std::to_string(i), ""));
            for (const std::string& id : access->ids())
                if (access->view(id)->is_file()) access->set(id, Field::parent, folder);
            access.save();
        }
    };
    const fs::path first = src / "lock0";
    const auto files0 = make_sources(first, rng);
    const auto full = run_killed([&] { import_then_save(first); }, std::chrono::microseconds(-1));
    expect_nothing_lost(files0, 0);
    for (int round = 1; round <= 8; ++round) {
        const fs::path dir = src / ("lock" + std::to_string(round));
        const auto files = make_sources(dir, rng);
        const auto delay = std::chrono::microseconds(rng() % static_cast<std::uint64_t>(full.count() + 1));
        run_killed([&] { import_then_save(dir); }, delay);
        expect_nothing_lost(files, round);
        expect_only_vault_files(*state, round);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace calcvault::testing
