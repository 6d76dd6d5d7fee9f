// An import killed at any moment must never have destroyed an original whose
// content cannot be found through the index saved on disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "operations/import.h"
#include "ops_fixture.h"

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

    // Runs the import in a child; kills it after `delay` unless negative.
    // Returns how long the child ran.
    std::chrono::microseconds run_child(const fs::path& dir, bool as_folder,
                                        std::chrono::microseconds delay) {
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = ::fork();
        if (pid == 0) {
            const ImportOptions small_batches{4, 128 * 1024};
            if (as_folder) {
                import_directory(*state, dir, "", small_batches);
            } else {
                std::vector<fs::path> files;
                for (const auto& e : fs::recursive_directory_iterator(dir))
                    if (e.is_regular_file()) files.push_back(e.path());
                import_files(*state, files, "", small_batches);
            }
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
        for (const auto& e : saved)
            if (const auto o = node_text(e.node, "original_path"))
                by_original[*o] = state->vault_dir / node_text(e.node, "enc_file").value_or("");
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

}  // namespace
}  // namespace calcvault::testing
