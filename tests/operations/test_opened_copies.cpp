// Opened copies on their way back and out: a file opened twice, a copy that
// cannot be removed, a lock whose calls fail. On both systems.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "operations/copies_folder.h"
#include "operations/copy_recovery.h"
#include "operations/opened_files.h"
#include "ops_fixture.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "support/failing_calls.h"

namespace calcvault::testing {
namespace {

using namespace std::chrono_literals;

// A stored "notes.txt" and the watchers of its copies, which keep each copy
// until it is closed; the application is a stand-in that only records what it
// was asked to open. `edit` saves a copy as an application does.
class OpenedCopiesTest : public VaultFixture {
protected:
    void SetUp() override {
        VaultFixture::SetUp();
        file_id = add_file_node("notes.txt", "", "first line\n");
        state->save_index();
        WatcherOptions o;
        o.release = CopyRelease::when_closed;
        o.settle = 150ms;
        o.write_patience = 3s;
        o.open_copy = [this](const fs::path& copy) {
            std::lock_guard g(lock);
            opened.push_back(copy);
        };
        watchers = std::make_unique<FileWatchers>(*state, o);
    }
    void TearDown() override {
        watchers.reset();
        VaultFixture::TearDown();
    }

    fs::path open() {
        std::size_t before;
        {
            std::lock_guard g(lock);
            before = opened.size();
        }
        watchers->open_file_watchdog(file_id, node(file_id));
        EXPECT_TRUE(eventually([&] {
            std::lock_guard g(lock);
            return opened.size() > before;
        }));
        std::lock_guard g(lock);
        return opened.empty() ? fs::path() : opened.back();
    }

    // Saves `content` into the copy, `age` before now.
    static void edit(const fs::path& copy, const std::string& content, std::chrono::seconds age = 0s) {
        write(copy, content);
        fs::last_write_time(copy, fs::file_time_type::clock::now() - age);
    }
    // Saves `content` into the copy, `later` after the stored file was last
    // sealed (by the same clock as the file's, whatever this system's
    // library takes for now).
    void edit_after_stored(const fs::path& copy, const std::string& content, std::chrono::seconds later) {
        write(copy, content);
        fs::last_write_time(copy, fs::last_write_time(container_of(file_id)) + later);
    }

    // Waits until the stored file holds `content` (a watcher sealed it back).
    bool stored_becomes(const std::string& content) {
        return eventually([&] { return stored() == content; });
    }

    std::string stored() const { return unseal(container_of(file_id)); }

    // The lock's work on the copies: each closed, what applications left
    // brought in.
    std::vector<KeptCopy> lock_copies() {
        std::vector<KeptCopy> kept = watchers->sync_temp_files(3s);
        const std::vector<LeftFile> left = watchers->sweep_copies_folder();
        if (!left.empty()) {
            const Recovery r = watchers->recover(left);
            for (const KeptCopy& k : r.failed) kept.push_back(k);
        }
        state->save_index();
        return kept;
    }


    std::vector<fs::path> files_in_secure_temp() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(state->temp_dir))
            if (e.path().filename() != std::string(kCopyListName)) out.push_back(e.path());
        return out;
    }

    std::string file_id;
    std::unique_ptr<FileWatchers> watchers;
    std::mutex lock;
    std::vector<fs::path> opened;
};

// Two double clicks give two copies, each made from the file as it was then.
// Copy A's save is sealed back first; copy B, made before it, saves later (or
// its application gives its save an older time). Neither save is lost: the
// newer stays the file, the older goes to the recovery folder under the
// file's name, and the user is told.
TEST_F(OpenedCopiesTest, AFileOpenedTwiceKeepsBothSaves) {
    const struct {
        const char* name;
        std::chrono::seconds b_after;  // copy B's save's time after A's seal
        const char* file;              // what the file holds afterwards
        const char* older;             // what the recovery folder holds
    } cases[] = {
        {"the later save is the newer", 10s, "edit B", "edit A"},
        {"the later save looks older", -3600s, "edit A", "edit B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path a = open();
        const fs::path b = open();
        ASSERT_NE(a, b);
        edit(a, "edit A", 60s);
        ASSERT_TRUE(stored_becomes("edit A"));
        edit_after_stored(b, "edit B", c.b_after);
        ASSERT_TRUE(eventually([&] { return !recovered().empty(); }));
        EXPECT_EQ(stored(), c.file);
        EXPECT_EQ(recovered(), (std::map<std::string, std::string>{{"notes.txt", c.older}}));
        EXPECT_TRUE(lock_copies().empty());
        EXPECT_EQ(stored(), c.file);
        EXPECT_EQ(recovered(), (std::map<std::string, std::string>{{"notes.txt", c.older}}));
        EXPECT_TRUE(files_in_secure_temp().empty());
        EXPECT_EQ(watchers->take_notices().both_kept, std::vector<std::string>{"notes.txt"});
        // The saved index names both.
        EXPECT_EQ(saved_index().size(), nodes().size());
        TearDown();
        SetUp();
    }
}

// The removal of a changed copy fails at the lock (no permission): the copy
// was already renamed away and out of the registry before it was
// overwritten, so the random bytes it holds are never taken for a save of
// the application's; the next lock removes them.
TEST_F(OpenedCopiesTest, ACopyThatCannotBeRemovedIsNeverSealedBackAsNoise) {
    const fs::path copy = open();
    edit(copy, "edited by the application");
    ASSERT_TRUE(stored_becomes("edited by the application"));
    {
        FailingCalls removals(platform::FileCall::remove, {0}, std::errc::permission_denied);
        EXPECT_TRUE(lock_copies().empty());
        EXPECT_GT(removals.failed(), 0u);
    }
    EXPECT_EQ(stored(), "edited by the application");
    EXPECT_TRUE(watchers->registered_copies().empty());
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_TRUE(recovered().empty());
    // Overwritten before its removal failed: nothing to tell the user of.
    EXPECT_TRUE(watchers->take_notices().not_destroyed.empty());
    // The next lock finds only the program's own leftovers, and removes them.
    EXPECT_TRUE(lock_copies().empty());
    EXPECT_EQ(stored(), "edited by the application");
    EXPECT_TRUE(recovered().empty());
    EXPECT_TRUE(files_in_secure_temp().empty());
}

// A copy that cannot be renamed away (on Windows: an application holds it
// without delete sharing) is not touched: its change is sealed back, it stays
// registered and in the record, the user is told, and a later lock destroys
// it once it can.
TEST_F(OpenedCopiesTest, ACopyThatCannotBeRemovedStaysRegisteredAndIsNamed) {
    for (const bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "changed" : "unchanged");
        const fs::path copy = open();
        if (changed) {
            edit(copy, "edited and held");
            ASSERT_TRUE(stored_becomes("edited and held"));
        }
        const std::string content = read(copy);
        {
            FailingCalls renames_held(platform::FileCall::rename, {0}, std::errc::device_or_resource_busy);
            std::vector<KeptCopy> kept = watchers->sync_temp_files(3s);
            EXPECT_TRUE(kept.empty());
        }
        EXPECT_EQ(read(copy), content);
        EXPECT_TRUE(watchers->registered_copies().contains(copy));
        EXPECT_TRUE(read_copy_list(state->temp_dir).contains(copy.filename().string()));
        EXPECT_EQ(watchers->take_notices().not_destroyed, std::vector<std::string>{"notes.txt"});
        EXPECT_EQ(stored(), content);
        // Let go of: the next lock destroys it, nothing else changes.
        EXPECT_TRUE(lock_copies().empty());
        EXPECT_FALSE(fs::exists(copy));
        EXPECT_TRUE(files_in_secure_temp().empty());
        EXPECT_EQ(stored(), content);
        EXPECT_TRUE(recovered().empty());
        EXPECT_TRUE(watchers->take_notices().empty());
        TearDown();
        SetUp();
    }
}

// A start finds a copy an earlier run could not destroy: destroyed when it is
// what its container holds; a discarded copy left by a crash between its
// overwrite and its removal is the program's own, never a user's file.
TEST_F(OpenedCopiesTest, AStartDestroysWhatAnEarlierRunCouldNot) {
    const fs::path copy = open();
    const fs::path discarded = state->temp_dir / discarded_copy_name();
    write(discarded, "random bytes of an overwrite");
    watchers.reset();  // the program ends; the copy stays in the record
    ASSERT_TRUE(read_copy_list(state->temp_dir).contains(copy.filename().string()));
    const std::vector<LeftFile> left = prepare_copies_folder(state->temp_dir);
    EXPECT_TRUE(left.empty());
    EXPECT_TRUE(files_in_secure_temp().empty());
}

// An application that comes late (a cold start, the "open with" chooser)
// still finds its copy: the program's own way on every system keeps it until
// the copy is closed, whatever the probe would say.
TEST_F(OpenedCopiesTest, AnApplicationThatOpensTheCopyLateStillFindsIt) {
    WatcherOptions o;  // the program's own release
    o.open_copy = [this](const fs::path& copy) {
        std::lock_guard g(lock);
        opened.push_back(copy);
    };
    watchers = std::make_unique<FileWatchers>(*state, o);
    const fs::path copy = open();
    EXPECT_EQ(read(copy), "first line\n");  // at once
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(read(copy), "first line\n");  // five seconds later
    EXPECT_TRUE(watchers->registered_copies().contains(copy));
}

#if defined(_WIN32)

// How Windows applications hold the copy they opened (copy_holder_main.cpp),
// each with the copy unchanged and changed through its own handle: the
// stored file ends at its last good content, and at the lock the copy is
// either destroyed or named to the user, untouched, until a later lock
// destroys it once it is let go.
TEST_F(OpenedCopiesTest, ACopyHeldByAnApplicationIsDestroyedOrNamedNeverSealedAsNoise) {
    const struct {
        const char* name;
        const char* sharing;
        const char* access;
        bool destroyed;  // at the lock, while held
    } holders[] = {
        {"a reader sharing read", "r", "read", false},
        {"an editor sharing read and write (fopen)", "rw", "write", false},
        {"an editor sharing read, write and delete", "rwd", "write", true},
        {"an editor denying writes", "r", "write", false},
    };
    for (const auto& h : holders) {
        for (const bool changed : {false, true}) {
            if (changed && std::string(h.access) == "read") continue;
            SCOPED_TRACE(std::string(h.name) + (changed ? ", changed" : ", unchanged"));
            const fs::path copy = open();
            const fs::path signals = home / ("holder-" + random_uuid());
            fs::create_directories(signals);
            const std::string content = changed ? "edited by holder" : "first line\n";
            const std::string command = "\"\"" + fs::absolute(fs::path(CALCVAULT_COPY_HOLDER)).make_preferred().string() +
                                        "\" \"" + copy.string() + "\" " + h.sharing + " " + h.access + " " +
                                        (changed ? "\"edited by holder\"" : "-") + " \"" + signals.string() +
                                        "\"\"";
            std::thread holder([command] { std::system(command.c_str()); });
            ASSERT_TRUE(eventually([&] { return fs::exists(signals / "held") || fs::exists(signals / "error"); }));
            ASSERT_FALSE(fs::exists(signals / "error")) << read(signals / "error");
            ASSERT_TRUE(stored_becomes(content));

            EXPECT_TRUE(watchers->sync_temp_files(3s).empty());
            EXPECT_EQ(stored(), content);
            const FileWatchers::Notices told = watchers->take_notices();
            if (h.destroyed) {
                EXPECT_FALSE(fs::exists(copy));
                EXPECT_TRUE(told.not_destroyed.empty());
            } else {
                EXPECT_EQ(read(copy), content);
                EXPECT_TRUE(watchers->registered_copies().contains(copy));
                EXPECT_EQ(told.not_destroyed, std::vector<std::string>{"notes.txt"});
            }
            write(signals / "release", "");
            holder.join();
            EXPECT_TRUE(lock_copies().empty());
            EXPECT_FALSE(fs::exists(copy));
            EXPECT_TRUE(files_in_secure_temp().empty());
            EXPECT_EQ(stored(), content);
            EXPECT_TRUE(recovered().empty());
            TearDown();
            SetUp();
        }
    }
}

#endif

}  // namespace
}  // namespace calcvault::testing
