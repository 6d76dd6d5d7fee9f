#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "operations/extract.h"
#include "operations/opened_files.h"
#include "ops_fixture.h"

namespace calcvault::testing {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 5s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

TEST(CopyName, KeepsTheExtensionByTheDotRule) {
    const struct {
        const char* name;
        const char* extension;
    } cases[] = {
        {"report.final.pdf", ".pdf"},
        {".profile", ""},
        {"README", ""},
        {"..", ""},
        {"...x", ""},
        {"a.", "."},
        {"photo.JPG", ".JPG"},
        {"תמונה.png", ".png"},
        {"x.tar/gz", ".tar_gz"},
    };
    auto lower_hex = [](const std::string& s) {
        return s.find_first_not_of("0123456789abcdef") == std::string::npos;
    };
    for (const auto& c : cases) {
        const std::string name = copy_name_for(c.name);
        ASSERT_GE(name.size(), 32u) << c.name;
        EXPECT_TRUE(lower_hex(name.substr(0, 32))) << name;
        EXPECT_EQ(name.substr(32), c.extension) << c.name;
    }
    EXPECT_NE(copy_name_for("a.txt"), copy_name_for("a.txt"));
}

// Stands in for the user's application: it holds each copy until told to let
// go of it (or of all), and records what it was asked to open.
struct FakeApplication {
    std::mutex lock;
    bool holding = true;
    std::set<fs::path> let_go;
    std::vector<fs::path> opened;

    void release_all() {
        std::lock_guard g(lock);
        holding = false;
    }
    void release(const fs::path& copy) {
        std::lock_guard g(lock);
        let_go.insert(copy);
    }
    WatcherOptions options(std::chrono::milliseconds interval = 10ms) {
        WatcherOptions o;
        o.probe_interval = interval;
        o.is_released = [this](const fs::path& copy) {
            std::lock_guard g(lock);
            return (!holding || let_go.contains(copy)) && fs::exists(copy);
        };
        o.open_copy = [this](const fs::path& copy) {
            std::lock_guard g(lock);
            opened.push_back(copy);
        };
        return o;
    }
    std::size_t opened_count() {
        std::lock_guard g(lock);
        return opened.size();
    }
};

class OpenedFilesTest : public VaultFixture {
protected:
    void SetUp() override {
        VaultFixture::SetUp();
        file_id = add_file_node("report.final.pdf", "", "original content");
        state->save_index();
    }

    std::string file_id;
    FakeApplication app;

    // The copies registered now.
    std::vector<fs::path> registered() const {
        std::vector<fs::path> out;
        std::lock_guard g(state->state_lock);
        for (const auto& [p, e] : state->opened_temp_files) out.push_back(p);
        return out;
    }

    fs::path open_and_wait(FileWatchers& w, const std::string& id, std::size_t expected_copies = 1) {
        w.open_file_watchdog(id, node(id));
        EXPECT_TRUE(eventually([&] { return registered().size() == expected_copies; }));
        EXPECT_TRUE(eventually([&] { return app.opened_count() == expected_copies; }));
        std::lock_guard g(app.lock);
        return app.opened.empty() ? fs::path() : app.opened.back();
    }

    // Edits the copy as an application would: new content, a later time.
    void edit(const fs::path& copy, const std::string& content) {
        write(copy, content);
        fs::last_write_time(copy, fs::last_write_time(copy) + 2s);
    }

    std::string container_bytes() const { return read(container_of(file_id)); }
};

TEST_F(OpenedFilesTest, UnchangedCopyLeavesTheContainerByteForByte) {
    const std::string before = container_bytes();
    FileWatchers w(*state, app.options());
    const fs::path copy = open_and_wait(w, file_id);
    EXPECT_EQ(copy.parent_path(), state->temp_dir);
    EXPECT_EQ(copy.extension(), ".pdf");
    EXPECT_EQ(read(copy), "original content");
    {
        std::lock_guard g(state->state_lock);
        EXPECT_EQ(state->opened_temp_files.at(copy).node_id, file_id);
    }
    app.release_all();
    ASSERT_TRUE(w.wait_until_idle(5s));
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_TRUE(registered().empty());
    EXPECT_EQ(container_bytes(), before);
}

TEST_F(OpenedFilesTest, ChangedCopyIsSealedBackWhenReleased) {
    FileWatchers w(*state, app.options());
    const fs::path copy = open_and_wait(w, file_id);
    edit(copy, std::string(2000, 'z'));
    std::this_thread::sleep_for(30ms);  // still held: nothing written yet
    EXPECT_EQ(unseal(container_of(file_id)), "original content");
    app.release_all();
    ASSERT_TRUE(w.wait_until_idle(5s));
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_EQ(unseal(container_of(file_id)), std::string(2000, 'z'));
    EXPECT_EQ(node(file_id)["size"], "2.0 KB");
    EXPECT_EQ((*saved_index().find(file_id))["size"], "2.0 KB");
    EXPECT_EQ(containers().size(), 1u);  // sealed beside and renamed over: nothing left
}

TEST_F(OpenedFilesTest, LockWhileAChangedCopyIsHeldSealsItOnceAndEndsTheWatcher) {
    // A long interval: the watcher must end because its entry went, not
    // because a probe came round.
    FileWatchers w(*state, app.options(10s));
    const fs::path copy = open_and_wait(w, file_id);
    edit(copy, "edited before the lock");
    w.sync_temp_files();
    EXPECT_TRUE(registered().empty());
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_EQ(unseal(container_of(file_id)), "edited before the lock");
    const std::string sealed = container_bytes();
    ASSERT_TRUE(w.wait_until_idle(2s));
    EXPECT_EQ(container_bytes(), sealed);  // no second seal
}

TEST_F(OpenedFilesTest, CopyRemovedByAnotherProgramKeepsTheWatcherWaitingUntilTheLock) {
    const std::string before = container_bytes();
    FileWatchers w(*state, app.options());
    const fs::path copy = open_and_wait(w, file_id);
    app.release_all();
    fs::remove(copy);
    std::this_thread::sleep_for(100ms);  // ten probes
    EXPECT_EQ(w.running(), 1u);
    w.sync_temp_files();
    ASSERT_TRUE(w.wait_until_idle(2s));
    EXPECT_EQ(container_bytes(), before);
    EXPECT_TRUE(fs::is_empty(state->temp_dir));
}

TEST_F(OpenedFilesTest, SameFileOpenedTwiceTheLaterReleaseWins) {
    FileWatchers w(*state, app.options());
    const fs::path first = open_and_wait(w, file_id, 1);
    const fs::path second = open_and_wait(w, file_id, 2);
    EXPECT_NE(first, second);
    edit(first, "first edit");
    edit(second, "second edit");
    app.release(first);
    ASSERT_TRUE(eventually([&] { return !fs::exists(first); }));
    ASSERT_TRUE(eventually([&] { return w.running() == 1; }));
    EXPECT_EQ(unseal(container_of(file_id)), "first edit");
    app.release(second);
    ASSERT_TRUE(w.wait_until_idle(5s));
    EXPECT_EQ(unseal(container_of(file_id)), "second edit");
    EXPECT_TRUE(fs::is_empty(state->temp_dir));
}

TEST_F(OpenedFilesTest, NodeDeletedWhileOpenIsNotSealedBack) {
    FileWatchers w(*state, app.options());
    const fs::path copy = open_and_wait(w, file_id);
    delete_nodes(*state, {file_id});
    EXPECT_TRUE(containers().empty());
    edit(copy, "edited after the deletion");
    app.release_all();
    ASSERT_TRUE(w.wait_until_idle(5s));
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_TRUE(containers().empty());  // nothing written back
    EXPECT_TRUE(nodes().empty());
}

TEST_F(OpenedFilesTest, ExtractedWhileOpenWritesTheStoredContentAndDropsTheEdit) {
    FileWatchers w(*state, app.options());
    const fs::path copy = open_and_wait(w, file_id);
    edit(copy, "edited while extracted");
    fs::create_directories(home / "out");
    const auto out = _extract_nodes_recursive(*state, {file_id}, home / "out", false);
    EXPECT_EQ(out.extracted, 1u);
    EXPECT_EQ(read(home / "out" / "report.final.pdf"), "original content");
    app.release_all();
    ASSERT_TRUE(w.wait_until_idle(5s));
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_TRUE(containers().empty());
}

TEST_F(OpenedFilesTest, DamagedContainerOpensNothing) {
    {
        std::fstream f(container_of(file_id), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(20);
        f.put('\x55');
    }
    FileWatchers w(*state, app.options());
    ::testing::internal::CaptureStdout();
    w.open_file_watchdog(file_id, node(file_id));
    ASSERT_TRUE(w.wait_until_idle(5s));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("Watchdog Error: ", 0), 0u) << out;
    EXPECT_EQ(app.opened_count(), 0u);
    EXPECT_TRUE(registered().empty());
    EXPECT_TRUE(fs::is_empty(state->temp_dir));  // no partial plaintext
}

// A file opened just before a lock may still be unsealing when the lock
// reconciles: its copy must not outlive the unlocked vault, whichever comes
// first.
TEST_F(OpenedFilesTest, CopyOpenedAsTheLockBeginsDoesNotOutliveTheVault) {
    const std::string big = add_file_node("big.bin", "", std::string(8 << 20, 'b'));
    for (int round = 0; round < 6; ++round) {
        FileWatchers w(*state, app.options());
        w.open_file_watchdog(round % 2 ? big : file_id, node(round % 2 ? big : file_id));
        if (round >= 4) std::this_thread::sleep_for(std::chrono::milliseconds(round * 5));
        w.sync_temp_files();  // the lock's task
        ASSERT_TRUE(w.wait_until_idle(5s)) << round;
        EXPECT_TRUE(registered().empty()) << round;
        EXPECT_TRUE(fs::is_empty(state->temp_dir)) << round;
    }
    // Opening while locked makes no copy at all.
    state->clear_dek();
    FileWatchers w(*state, app.options());
    ::testing::internal::CaptureStdout();
    w.open_file_watchdog(file_id, node(file_id));
    ASSERT_TRUE(w.wait_until_idle(5s));
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("Watchdog Error: "), std::string::npos);
    EXPECT_TRUE(fs::is_empty(state->temp_dir));
}

TEST_F(OpenedFilesTest, StoppingEndsWaitingWatchersPromptly) {
    FileWatchers w(*state, app.options(10s));
    open_and_wait(w, file_id);
    const auto start = std::chrono::steady_clock::now();
    w.stop_all();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(w.running(), 0u);
}

}  // namespace
}  // namespace calcvault::testing
