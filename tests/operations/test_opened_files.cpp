#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "operations/extract.h"
#include "operations/opened_files.h"
#include "ops_fixture.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "support/standin_desktop.h"
#include "vault/remove_tree.h"

namespace calcvault::testing {
namespace {

using namespace std::chrono_literals;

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

// Stands in for the user's application on a system whose file locks tell when
// it lets go (the rename probe): it holds each copy until told to let go of it
// (or of all), and records what it was asked to open.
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
        o.release = CopyRelease::when_released;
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
    static std::vector<fs::path> registered(const FileWatchers& w) {
        std::vector<fs::path> out;
        for (const auto& [p, node_id] : w.registered_copies()) out.push_back(p);
        return out;
    }

    fs::path open_and_wait(FileWatchers& w, const std::string& id, std::size_t expected_copies = 1) {
        w.open_file_watchdog(id, node(id));
        EXPECT_TRUE(eventually([&] { return registered(w).size() == expected_copies; }));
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
    EXPECT_EQ(w.registered_copies().at(copy), file_id);
    app.release_all();
    ASSERT_TRUE(w.wait_until_idle(5s));
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_TRUE(registered(w).empty());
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
    EXPECT_EQ(node(file_id).size, "2.0 KB");
    EXPECT_EQ(saved_index().find(file_id)->size, "2.0 KB");
    EXPECT_EQ(containers().size(), 1u);  // sealed beside and renamed over: nothing left
}

TEST_F(OpenedFilesTest, LockWhileAChangedCopyIsHeldSealsItOnceAndEndsTheWatcher) {
    // A long interval: the watcher must end because its entry went, not
    // because a probe came round.
    FileWatchers w(*state, app.options(10s));
    const fs::path copy = open_and_wait(w, file_id);
    edit(copy, "edited before the lock");
    w.sync_temp_files();
    EXPECT_TRUE(registered(w).empty());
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

// The later release stays the file (its save is the newer), and the earlier
// one is not lost: it goes to the recovery folder under the file's name.
TEST_F(OpenedFilesTest, SameFileOpenedTwiceTheLaterReleaseWinsAndTheEarlierIsKept) {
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
    std::vector<std::string> kept;
    for (const Node& n : nodes())
        if (n.is_file() && n.id != file_id) {
            EXPECT_EQ(n.name, "report.final.pdf");
            kept.push_back(unseal(container_of(n.id)));
        }
    EXPECT_EQ(kept, std::vector<std::string>{"first edit"});
    EXPECT_EQ(w.take_notices().both_kept, std::vector<std::string>{"report.final.pdf"});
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
        f.seekg(20);  // flipped, not set: a set byte may already hold that value
        const char byte = static_cast<char>(f.get() ^ 0x5a);
        f.seekp(20);
        f.put(byte);
    }
    FileWatchers w(*state, app.options());
    ::testing::internal::CaptureStdout();
    w.open_file_watchdog(file_id, node(file_id));
    ASSERT_TRUE(w.wait_until_idle(5s));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("Watchdog Error: ", 0), 0u) << out;
    EXPECT_EQ(app.opened_count(), 0u);
    EXPECT_TRUE(registered(w).empty());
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
        EXPECT_TRUE(registered(w).empty()) << round;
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

// --- Copies kept until closed, opened through the system's opener ------------

// The folder for copies: the per-user runtime folder only when it is private
// and in memory; the copies folder made there is emptied and private.
// A lock that comes while a file is still being unsealed never takes the
// half-made copy for a file an application saved: it waits for the copy,
// which goes as soon as it is made, and brings nothing back.
TEST_F(OpenedFilesTest, ALockDuringUnsealingBringsNothingBack) {
    std::string big(48u << 20, '\0');
    for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i >> 12);
    const std::string id = add_file_node("big.txt", "", big);
    state->save_index();
    const std::size_t nodes_before = state->node_count();
    FileWatchers w(*state, app.options());
    w.open_file_watchdog(id, node(id));
    ASSERT_TRUE(eventually([&] { return !fs::is_empty(state->temp_dir); }, 10s)) << "the copy is begun";
    const std::vector<KeptCopy> kept = w.sync_temp_files(1s);
    const std::vector<LeftFile> left = w.sweep_copies_folder();
    const Recovery recovery = w.recover(left);
    EXPECT_TRUE(kept.empty());
    EXPECT_TRUE(left.empty());
    EXPECT_TRUE(recovery.empty());
    EXPECT_EQ(state->node_count(), nodes_before) << "no recovery folder, nothing added";
    ASSERT_TRUE(w.wait_until_idle(10s));
    EXPECT_TRUE(fs::is_empty(state->temp_dir));
    EXPECT_EQ(app.opened_count(), 0u);
}

TEST(CopiesFolder, MemoryBackedRuntimeFolderOnlyWhenPrivateAndInMemory) {
    const fs::path shm = "/dev/shm";
    if (!fs::is_directory(shm)) GTEST_SKIP() << "no /dev/shm here";
    const fs::path private_dir = shm / ("calcvault-rt-" + random_uuid());
    const fs::path open_dir = shm / ("calcvault-rt-" + random_uuid());
    const fs::path on_disk = fs::temp_directory_path() / ("calcvault-rt-" + random_uuid());
    for (const auto& d : {private_dir, open_dir, on_disk}) fs::create_directory(d);
    fs::permissions(private_dir, fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(open_dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                    fs::perm_options::replace);
    fs::permissions(on_disk, fs::perms::owner_all, fs::perm_options::replace);

    const struct {
        const char* what;
        std::optional<fs::path> runtime;
        bool accepted;
    } cases[] = {
        {"private, in memory", private_dir, true},
        {"open to the group", open_dir, false},
        {"on a disk", on_disk, false},
        {"relative", fs::path("relative/run"), false},
        {"unset", std::nullopt, false},
    };
    testing::StandInDesktop env(on_disk);  // restores XDG_RUNTIME_DIR afterwards
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.runtime)
            env.set("XDG_RUNTIME_DIR", *c.runtime);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
        const auto found = platform::memory_backed_user_folder();
        if (c.accepted) {
            ASSERT_TRUE(found.has_value());
            EXPECT_EQ(*found, *c.runtime);
        } else {
            EXPECT_FALSE(found.has_value());
        }
    }
    for (const auto& d : {private_dir, open_dir, on_disk}) fs::remove_all(d);
}

class CopiesFolderTest : public VaultFixture {};

TEST_F(CopiesFolderTest, PreparingMakesItPrivateAndReplacesALinkWithoutFollowingIt) {
    const fs::path dir = home / "copies";
    prepare_copies_folder(dir);
    EXPECT_TRUE(fs::is_empty(dir));
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);

    // A link planted at its place goes; what it pointed to stays.
    fs::remove(dir);
    write(home / "elsewhere" / "keep.txt", "not ours");
    fs::create_directory_symlink(home / "elsewhere", dir);
    EXPECT_TRUE(prepare_copies_folder(dir).empty());
    EXPECT_EQ(fs::symlink_status(dir).type(), fs::file_type::directory);
    EXPECT_EQ(read(home / "elsewhere" / "keep.txt"), "not ours");

    // Removal keeps only what it is told to keep.
    write(dir / "kept.txt", "unsealed change");
    write(dir / "done.txt", "sealed");
    remove_copies_folder(dir, {dir / "kept.txt"});
    EXPECT_TRUE(fs::exists(dir / "kept.txt"));
    EXPECT_FALSE(fs::exists(dir / "done.txt"));
    remove_copies_folder(dir);
    EXPECT_FALSE(fs::exists(dir));
}

TEST(EditorByproducts, AreToldFromFilesAUserSaved) {
    const struct {
        const char* name;
        bool byproduct;
    } cases[] = {
        {".notes.txt.swp", true},
        {".notes.txt.swo", true},
        {"notes.txt~", true},
        {"#notes.txt#", true},
        {".#notes.txt", true},
        {".~lock.report.odt#", true},
        {"~$report.docx", true},
        {"notes.txt.bak", true},
        {".goutputstream-ABC123", true},
        {"4913", true},
        {"notes.kate-swp", true},
        {"download.part", true},
        {"notes.txt", false},
        {"report (2).odt", false},
        {".profile", false},
        {"swp", false},
        {"#", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_editor_byproduct(c.name), c.byproduct) << c.name;
}

TEST_F(CopiesFolderTest, EmptyingGoesOnPastEntriesThatCannotBeRemoved) {
    const fs::path dir = home / "copies";
    const auto fill = [&] {
        for (const char* f : {"a.txt", "stuck.txt", "sub/stuck.txt", "sub/b.txt", "z.txt"})
            write(dir / f, "plain");
    };
    // Entries named "stuck..." cannot be removed (for the superuser too).
    detail::set_entry_remover(
        [](const platform::Folder& folder, const std::string& name, bool is_folder, std::error_code& ec) {
            if (name.starts_with("stuck")) {
                ec = std::make_error_code(std::errc::operation_not_permitted);
                return false;
            }
            return is_folder ? folder.remove_folder(name, ec) : folder.remove(name, ec);
        });
    const auto left = [&] {
        std::set<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(dir))
            names.insert(fs::relative(e.path(), dir).string());
        return names;
    };
    fill();
    remove_copies_folder(dir, {dir / "z.txt"});
    EXPECT_EQ(left(), (std::set<std::string>{"stuck.txt", "sub", "sub/stuck.txt", "z.txt"}));
    fill();
    remove_copies_folder(dir);
    EXPECT_EQ(left(), (std::set<std::string>{"stuck.txt", "sub", "sub/stuck.txt"}));
    detail::set_entry_remover(nullptr);
    remove_copies_folder(dir);
    EXPECT_FALSE(fs::exists(dir));
}

// The real opener ("gio open") hands the copies to the stand-in application,
// registered for plain text in a temporary XDG environment; the copies folder
// is in a private memory-backed runtime folder.
class KeptCopiesTest : public VaultFixture {
protected:
    void SetUp() override {
        VaultFixture::SetUp();
        if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no memory-backed folder here";
        desktop = std::make_unique<testing::StandInDesktop>(home / "desktop");
        ASSERT_TRUE(desktop->installed());
        runtime = fs::path("/dev/shm") / ("calcvault-run-" + random_uuid());
        fs::create_directory(runtime);
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
        desktop->set("XDG_RUNTIME_DIR", runtime);
        copies = copies_folder_for(*state);
        ASSERT_EQ(copies.parent_path(), runtime);
        prepare_copies_folder(copies);
        file_id = add_file_node("notes.txt", "", "first line\n");
        state->save_index();
    }

    void TearDown() override {
        watchers.reset();
        desktop.reset();
        std::error_code ec;
        fs::remove_all(runtime, ec);
        VaultFixture::TearDown();
    }

    void start() {
        WatcherOptions o;
        o.release = CopyRelease::when_closed;
        o.settle = 500ms;
        o.copies_dir = copies;
        o.on_open_failed = [this](const std::string& name, const std::string&) {
            std::lock_guard g(failed_lock);
            failed.push_back(name);
        };
        watchers = std::make_unique<FileWatchers>(*state, o);
    }

    // Opens a file and returns the path the stand-in application was given.
    fs::path open(const std::string& id) {
        const std::size_t before = desktop->opened().size();
        watchers->open_file_watchdog(id, node(id));
        EXPECT_TRUE(eventually([&] { return desktop->opened().size() > before; }, 10s));
        const auto paths = desktop->opened();
        return paths.size() > before ? paths.back() : fs::path();
    }

    bool registered(const fs::path& copy) const { return watchers->registered_copies().contains(copy); }

    // For the next case of a table: "notes.txt" stored afresh and opened, no
    // extraction output left; returns the copy.
    fs::path open_fresh_notes() {
        fs::remove_all(home / "out");
        file_id = add_file_node("notes.txt", "", "first line\n");
        return open(file_id);
    }

    std::string stored() const { return unseal(container_of(file_id)); }

    // The recovery folder at the top of the vault and the files in it.
    std::pair<std::string, std::vector<std::string>> recovered_folder() const {
        const std::vector<Node> all = state->nodes();
        std::string folder;
        for (const auto& e : all)
            if (e.name == std::string(kRecoveredFolderName) && e.parent == "") folder = e.id;
        std::vector<std::string> files;
        for (const auto& e : all)
            if (!folder.empty() && e.parent == folder) files.push_back(e.id);
        return {folder, files};
    }

    VaultIndex load_saved_index() const { return load_index_file(state->index_file, state->dek_copy()); }

    // Every file below `dir` whose bytes hold `text`.
    static std::vector<fs::path> files_holding(const fs::path& dir, const std::string& text) {
        std::vector<fs::path> out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (std::error_code gone; it->is_regular_file(gone) && read(it->path()).find(text) != std::string::npos)
                out.push_back(it->path());
        EXPECT_FALSE(ec) << "cannot look through " << dir << ": " << ec.message();
        return out;
    }

    std::unique_ptr<testing::StandInDesktop> desktop;
    fs::path runtime, copies;
    std::string file_id;
    std::unique_ptr<FileWatchers> watchers;
    std::mutex failed_lock;
    std::vector<std::string> failed;
};

TEST_F(KeptCopiesTest, TheApplicationGetsACopyInThePrivateFolder) {
    start();
    const fs::path copy = open(file_id);
    EXPECT_EQ(copy.parent_path(), copies);
    EXPECT_EQ(copy.extension(), ".txt");
    EXPECT_EQ(read(copy), "first line\n");
    EXPECT_EQ(fs::status(copies).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(registered(copy));
    EXPECT_TRUE(fs::is_empty(state->temp_dir));
    std::this_thread::sleep_for(500ms);  // the application is gone; the copy stays
    EXPECT_TRUE(fs::exists(copy));
    EXPECT_TRUE(registered(copy));
}

// How applications save: each case changes the copy its own way; the
// container ends up holding the last content, replaced once after the writes
// have settled, while the copy stays open.
TEST_F(KeptCopiesTest, EverySavedChangeIsSealedBackOnceItHasSettled) {
    const struct {
        const char* how;
        std::function<void(const fs::path&)> save;
        std::string expected;
    } cases[] = {
        {"written in place",
         [](const fs::path& copy) { std::ofstream(copy, std::ios::app) << "second line\n"; },
         "first line\nsecond line\n"},
        {"new file renamed over the copy",
         [](const fs::path& copy) {
             const fs::path fresh = copy.parent_path() / ".goutputstream-AB12CD";
             write(fresh, "rewritten whole\n");
             fs::rename(fresh, copy);
         },
         "rewritten whole\n"},
        {"several quick saves",
         [](const fs::path& copy) {
             for (int i = 1; i <= 5; ++i) {
                 write(copy, "save " + std::to_string(i) + "\n");
                 std::this_thread::sleep_for(30ms);
             }
         },
         "save 5\n"},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        const fs::path copy = open(file_id);
        const fs::path container = container_of(file_id);
        std::set<std::uint64_t> containers_seen{platform::file_stamp(container)->inode};
        c.save(copy);
        ASSERT_TRUE(eventually(
            [&] {
                if (auto s = platform::file_stamp(container)) containers_seen.insert(s->inode);
                return unseal(container) == c.expected;
            },
            5s));
        std::this_thread::sleep_for(1s);  // more than the settle time: no further seal
        if (auto s = platform::file_stamp(container)) containers_seen.insert(s->inode);
        EXPECT_EQ(containers_seen.size(), 2u) << "the container was replaced once";
        EXPECT_EQ(node(file_id).size, human_readable_size(c.expected.size()));
        EXPECT_EQ(saved_index().find(file_id)->size, human_readable_size(c.expected.size()));
        EXPECT_TRUE(fs::exists(copy));
        EXPECT_TRUE(registered(copy));
        EXPECT_TRUE(watchers->close_copies(file_id).empty());
        EXPECT_FALSE(fs::exists(copy));
    }
    EXPECT_EQ(containers().size(), 1u);  // sealed beside and renamed over: nothing left
    EXPECT_TRUE(fs::is_empty(copies));
}

TEST_F(KeptCopiesTest, UnchangedCopyLeavesTheContainerByteForByte) {
    const std::string before = read(container_of(file_id));
    start();
    const fs::path copy = open(file_id);
    std::this_thread::sleep_for(800ms);
    EXPECT_TRUE(watchers->sync_temp_files().empty());
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_FALSE(registered(copy));
    EXPECT_EQ(read(container_of(file_id)), before);
    EXPECT_TRUE(watchers->wait_until_idle(2s));
}

TEST_F(KeptCopiesTest, LockRightAfterAChangeSealsItAndDestroysTheCopy) {
    start();
    const fs::path copy = open(file_id);
    std::ofstream(copy, std::ios::app) << "typed just before the lock\n";
    EXPECT_TRUE(watchers->sync_temp_files().empty());  // before the change settled
    EXPECT_EQ(stored(), "first line\ntyped just before the lock\n");
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_FALSE(registered(copy));
    ASSERT_TRUE(watchers->wait_until_idle(2s));
    EXPECT_TRUE(fs::is_empty(copies));
}

TEST_F(KeptCopiesTest, NoPlaintextEverLandsOutsideTheCopiesFolder) {
    start();
    const fs::path copy = open(file_id);
    const std::string marker = "marker-" + random_uuid();
    std::ofstream(copy, std::ios::app) << marker << "\n";
    ASSERT_TRUE(eventually([&] { return stored().find(marker) != std::string::npos; }, 5s));
    EXPECT_EQ(files_holding(copies, marker), std::vector<fs::path>{copy});
    EXPECT_TRUE(files_holding(home, marker).empty());
    EXPECT_TRUE(files_holding(home, "first line").empty());
    EXPECT_TRUE(watchers->sync_temp_files().empty());
    EXPECT_TRUE(files_holding(runtime, marker).empty());
    EXPECT_TRUE(files_holding(home, marker).empty());
}

TEST_F(KeptCopiesTest, AFileNoApplicationOpensIsDisposedOfAndReported) {
    std::string binary(4096, '\0');
    for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>((i * 7919) % 251);
    const std::string blob = add_file_node("data.blob", "", binary);
    start();
    ::testing::internal::CaptureStdout();
    watchers->open_file_watchdog(blob, node(blob));
    ASSERT_TRUE(watchers->wait_until_idle(10s));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("Watchdog Error: ", 0), 0u) << out;
    {
        std::lock_guard g(failed_lock);
        EXPECT_EQ(failed, std::vector<std::string>{"data.blob"});
    }
    EXPECT_TRUE(desktop->opened().empty());
    EXPECT_TRUE(fs::is_empty(copies));
    EXPECT_TRUE(watchers->registered_copies().empty());
}

// Deleted or extracted while open: the change saved in the copy goes into
// the container first (and so into the extracted file), then the copy goes;
// no seal-back comes after.
TEST_F(KeptCopiesTest, AFileThatLeavesTheVaultWhileOpenTakesTheEditWithIt) {
    const struct {
        const char* what;
        std::function<void(VaultState&, const std::string&, const fs::path&, RemovalGate&)> remove;
    } cases[] = {
        {"deleted", [](VaultState& s, const std::string& id, const fs::path&,
                       RemovalGate& gate) { EXPECT_EQ(delete_nodes(s, {id}, nullptr, &gate).deleted, 1u); }},
        {"extracted",
         [](VaultState& s, const std::string& id, const fs::path& out, RemovalGate& gate) {
             fs::create_directories(out);
             EXPECT_EQ(_extract_nodes_recursive(s, {id}, out, false, nullptr, &gate).extracted, 1u);
             EXPECT_EQ(read(out / "notes.txt"), "first line\nedited while it left\n");
         }},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path copy = open_fresh_notes();
        const fs::path container = container_of(file_id);
        // Saved just now: still inside the settle time, not yet sealed back.
        std::ofstream(copy, std::ios::app) << "edited while it left\n";
        c.remove(*state, file_id, home / "out", *watchers);
        EXPECT_FALSE(fs::exists(copy));
        EXPECT_FALSE(registered(copy));
        std::this_thread::sleep_for(800ms);  // past the settle time: nothing comes back
        EXPECT_FALSE(fs::exists(container));
        EXPECT_TRUE(watchers->left_files().empty());
    }
    ASSERT_TRUE(watchers->wait_until_idle(2s));
}

// While a file is on its way out, a copy of it opened meanwhile never
// registers (its seal-back would write into a container about to go).
TEST_F(KeptCopiesTest, NoCopyOfAFileRegistersWhileItIsTaken) {
    start();
    ASSERT_TRUE(watchers->take_node(file_id));
    watchers->open_file_watchdog(file_id, node(file_id));
    ASSERT_TRUE(watchers->wait_until_idle(10s));
    EXPECT_TRUE(desktop->opened().empty());
    EXPECT_TRUE(watchers->registered_copies().empty());
    EXPECT_TRUE(fs::is_empty(copies));
    watchers->release_node(file_id);
    EXPECT_FALSE(open(file_id).empty());
}

// A copy whose change cannot be sealed back keeps its file in the vault:
// extraction and deletion count it as failed and take nothing.
TEST_F(KeptCopiesTest, AFileWhoseCopyCannotBeSealedBackStaysInTheVault) {
    start();
    const fs::path copy = open(file_id);
    const fs::path container = container_of(file_id);
    std::ofstream(copy, std::ios::app) << "unsaved\n";
    fs::remove(container);
    fs::create_directory(container);  // no seal can replace a folder
    const ExtractOutcome extracted =
        _extract_nodes_recursive(*state, {file_id}, home / "out", false, nullptr, watchers.get());
    EXPECT_EQ(extracted.extracted, 0u);
    EXPECT_EQ(extracted.failed, 1u);
    const DeleteOutcome deleted = delete_nodes(*state, {file_id}, nullptr, watchers.get());
    EXPECT_EQ(deleted.failed, 1u);
    EXPECT_TRUE(state->contains(file_id));
    EXPECT_TRUE(registered(copy));
    EXPECT_EQ(read(copy), "first line\nunsaved\n");
}

// A node that leaves the index by any other way while its copy holds a
// change: the copy is kept among the left files, and recovery adds it to the
// recovery folder.
TEST_F(KeptCopiesTest, AChangedCopyOfAFileNoLongerInTheVaultIsBroughtBack) {
    start();
    const fs::path copy = open(file_id);
    std::ofstream(copy, std::ios::app) << "edited\n";
    { state->remove_node(file_id); }
    ASSERT_TRUE(eventually([&] { return !registered(copy); }, 5s));
    const std::vector<LeftFile> left = watchers->left_files();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(read(left[0].path), "first line\nedited\n");
    const Recovery recovery = watchers->recover(left);
    ASSERT_EQ(recovery.imported.size(), 1u);
    EXPECT_FALSE(fs::exists(copy));
    const auto [folder, files] = recovered_folder();
    ASSERT_FALSE(folder.empty());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(unseal(container_of(files[0])), "first line\nedited\n");
}

// The program ends without a lock (a crash): the next start keeps the copy
// whose change was never sealed back, and what the application saved beside
// it; everything else there goes. The unlock then brings both back.
TEST_F(KeptCopiesTest, AStartKeepsUnsavedWorkAndTheUnlockBringsItBack) {
    start();
    const std::string other_id = add_file_node("plan.txt", "", "plan\n");
    const fs::path edited = open(file_id);
    const fs::path untouched = open(other_id);
    std::ofstream(edited, std::ios::app) << "unsaved at the crash\n";
    write(copies / "notes (saved as).txt", "a new file\n");
    write(copies / ("." + edited.filename().string() + ".swp"), "swap");
    write(copies / (edited.filename().string() + "~"), "backup");
    write(copies / "sub" / "x", "a folder");
    watchers.reset();  // ends like a crash: nothing sealed, nothing removed (a new program knows no copies)

    const std::vector<LeftFile> left = prepare_copies_folder(copies);
    std::set<std::string> kept;
    for (const auto& e : fs::directory_iterator(copies)) kept.insert(e.path().filename().string());
    EXPECT_EQ(kept, (std::set<std::string>{edited.filename().string(), "notes (saved as).txt",
                                           std::string(kCopyListName)}));
    EXPECT_FALSE(fs::exists(untouched));
    ASSERT_EQ(left.size(), 2u);
    // A second start before any unlock keeps the same.
    EXPECT_EQ(prepare_copies_folder(copies).size(), 2u);

    start();
    watchers->set_left_files(left);
    const Recovery recovery = watchers->recover(watchers->left_files());
    EXPECT_EQ(recovery.sealed_back, std::vector<std::string>{"notes.txt"});
    EXPECT_EQ(recovery.imported, std::vector<std::string>{"notes (saved as).txt"});
    EXPECT_TRUE(recovery.failed.empty());
    EXPECT_EQ(stored(), "first line\nunsaved at the crash\n");
    const auto [folder, files] = recovered_folder();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(unseal(container_of(files[0])), "a new file\n");
    EXPECT_FALSE(node(files[0]).original_path.has_value()) << "nowhere to go back to";
    for (const auto& e : fs::directory_iterator(copies))
        ADD_FAILURE() << "left in the copies folder: " << e.path();
    EXPECT_TRUE(load_saved_index().contains(files[0]));
}

// The lock's work never seals a save that is still being written: a copy
// held open for writing is kept until its writer is done, then sealed whole.
TEST_F(KeptCopiesTest, ALockWaitsForAWriterAndKeepsACopyStillBeingWritten) {
    start();
    const fs::path copy = open(file_id);
    const std::string before = stored();
    {
        std::ofstream writer(copy, std::ios::binary | std::ios::trunc);  // an in-place save under way
        writer << "half of a new ver" << std::flush;
        const auto started = std::chrono::steady_clock::now();
        const std::vector<KeptCopy> kept = watchers->sync_temp_files(300ms);
        EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0].copy, copy);
        EXPECT_EQ(stored(), before) << "nothing torn was sealed";
        EXPECT_TRUE(registered(copy));
        writer << "sion\n";
    }
    // Written and closed just now: the lock waits out the settle time.
    const std::vector<KeptCopy> kept = watchers->sync_temp_files(3s);
    EXPECT_TRUE(kept.empty());
    EXPECT_EQ(stored(), "half of a new version\n");
    EXPECT_FALSE(fs::exists(copy));
}

// A save in place that keeps the size and puts the modification time back is
// still a change (the change time moved).
TEST_F(KeptCopiesTest, AChangeThatKeepsSizeAndModificationTimeIsSealedBack) {
    start();
    const fs::path copy = open(file_id);
    struct stat before {};
    ASSERT_EQ(::stat(copy.c_str(), &before), 0);
    std::this_thread::sleep_for(20ms);
    write(copy, "FIRST LINE\n");
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
    EXPECT_TRUE(watchers->sync_temp_files(3s).empty());
    EXPECT_EQ(stored(), "FIRST LINE\n");
    EXPECT_FALSE(fs::exists(copy));
}

// After the lock's reconciliation nothing stays in plaintext: an editor's
// by-products beside the copy are destroyed, a file saved there ("Save As")
// is brought into the vault.
TEST_F(KeptCopiesTest, TheLockLeavesNothingBesideTheCopies) {
    start();
    const fs::path copy = open(file_id);
    write(copies / ("." + copy.filename().string() + ".swp"), "swap of the edit");
    write(copies / (copy.filename().string() + "~"), "first line\n");
    write(copies / "notes-final.txt", "saved as\n");
    EXPECT_TRUE(watchers->sync_temp_files(3s).empty());
    const std::vector<LeftFile> left = watchers->sweep_copies_folder();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].path, copies / "notes-final.txt");
    EXPECT_TRUE(left[0].node_id.empty());
    const Recovery recovery = watchers->recover(left);
    EXPECT_EQ(recovery.imported, std::vector<std::string>{"notes-final.txt"});
    EXPECT_TRUE(fs::is_empty(copies));
    const auto [folder, files] = recovered_folder();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(unseal(container_of(files[0])), "saved as\n");
}

// A seal that cannot replace the container (here its place is taken by a
// folder, which no rename can replace) keeps the copy with its change, at the
// settle, at the lock and at a close, until a seal succeeds.
TEST_F(KeptCopiesTest, ACopyWhoseChangeCannotBeSealedBackIsKept) {
    start();
    const fs::path copy = open(file_id);
    const fs::path container = container_of(file_id);
    fs::remove(container);
    write(container / "blocker", "");
    ::testing::internal::CaptureStdout();
    std::ofstream(copy, std::ios::app) << "must not be lost\n";
    std::this_thread::sleep_for(1500ms);  // settled, and the seal failed
    const std::vector<KeptCopy> kept = watchers->sync_temp_files();
    const std::vector<KeptCopy> kept_at_close = watchers->close_copies(file_id);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Watchdog Error: "), std::string::npos) << out;
    EXPECT_NE(out.find("Error: "), std::string::npos) << out;
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].copy, copy);
    EXPECT_EQ(kept[0].name, "notes.txt");
    EXPECT_FALSE(kept[0].reason.empty());
    EXPECT_EQ(kept[0].reason.find(container.parent_path().string()), std::string::npos)
        << "the box shows no path of the vault's: " << kept[0].reason;
    EXPECT_EQ(kept_at_close.size(), 1u);
    EXPECT_EQ(read(copy), "first line\nmust not be lost\n");
    EXPECT_TRUE(registered(copy));

    fs::remove_all(container);  // room again: the next lock seals it
    EXPECT_TRUE(watchers->sync_temp_files().empty());
    EXPECT_EQ(stored(), "first line\nmust not be lost\n");
    EXPECT_FALSE(fs::exists(copy));
}

// An application that holds an unchanged copy open for writing (many do)
// keeps no lock waiting: a copy unchanged since it was made closes at once.
TEST_F(KeptCopiesTest, AnUnchangedCopyHeldOpenForWritingClosesAtOnce) {
    start();
    const fs::path copy = open(file_id);
    const int fd = ::open(copy.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto started = std::chrono::steady_clock::now();
    const std::vector<KeptCopy> kept = watchers->sync_temp_files(3s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_TRUE(kept.empty());
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_EQ(stored(), "first line\n");
    ::close(fd);
}

// An editor that saves after its copy was closed (the file extracted,
// deleted or closed from the vault face) writes the copy's name again: the
// edit comes back as that file's, under the file's name.
TEST_F(KeptCopiesTest, AnEditSavedAfterItsCopyWasClosedComesBackAsItsFile) {
    const struct {
        const char* what;
        std::function<void(VaultState&, const std::string&, const fs::path&, FileWatchers&)> close;
        std::vector<std::string> imported;
        std::vector<std::string> sealed_back;
    } cases[] = {
        {"extracted",
         [](VaultState& s, const std::string& id, const fs::path& out, FileWatchers& w) {
             fs::create_directories(out);
             EXPECT_EQ(_extract_nodes_recursive(s, {id}, out, false, nullptr, &w).extracted, 1u);
         },
         {"notes.txt"},
         {}},
        {"deleted",
         [](VaultState& s, const std::string& id, const fs::path&, FileWatchers& w) {
             EXPECT_EQ(delete_nodes(s, {id}, nullptr, &w).deleted, 1u);
         },
         {"notes (2).txt"},
         {}},
        {"closed from the vault face",
         [](VaultState&, const std::string& id, const fs::path&, FileWatchers& w) {
             EXPECT_TRUE(w.close_copies(id).empty());
         },
         {},
         {"notes.txt"}},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path copy = open_fresh_notes();
        c.close(*state, file_id, home / "out", *watchers);
        ASSERT_FALSE(fs::exists(copy));
        write(copy, "saved late\n");  // the editor saves again
        EXPECT_TRUE(watchers->sync_temp_files(3s).empty());
        const Recovery recovery = watchers->recover(watchers->sweep_copies_folder());
        EXPECT_EQ(recovery.imported, c.imported);
        EXPECT_EQ(recovery.sealed_back, c.sealed_back);
        EXPECT_TRUE(recovery.failed.empty());
        if (!c.sealed_back.empty()) {
            EXPECT_EQ(stored(), "saved late\n");
        }
        for (const std::string& name : c.imported) {
            std::string found;
            for (const std::string& id : recovered_folder().second)
                if (node(id).name == name) found = unseal(container_of(id));
            EXPECT_EQ(found, "saved late\n") << name;
        }
        EXPECT_FALSE(fs::exists(copy));
    }
    ASSERT_TRUE(watchers->wait_until_idle(2s));
}

// A copy kept by an earlier run was made from last week's version; the file
// has been edited again since. Bringing the copy back never undoes that edit:
// the newer stays the file and the older goes to the recovery folder.
TEST_F(KeptCopiesTest, AKeptCopyFromAnEarlierRunNeverUndoesALaterEdit) {
    start();
    const fs::path old_copy = open(file_id);
    write(old_copy, "version 2 (last week)\n");
    fs::last_write_time(old_copy, fs::file_time_type::clock::now() - std::chrono::hours(24 * 7));
    watchers.reset();  // ends like a crash
    const std::vector<LeftFile> left = prepare_copies_folder(copies);
    ASSERT_EQ(left.size(), 1u);
    ASSERT_TRUE(left[0].container.has_value()) << "the record says what the copy was made from";

    start();
    watchers->set_left_files(left);
    const fs::path copy = open(file_id);
    write(copy, "version 3 (today)\n");
    EXPECT_TRUE(watchers->sync_temp_files(3s).empty());
    const Recovery recovery = watchers->recover(watchers->sweep_copies_folder());
    EXPECT_EQ(stored(), "version 3 (today)\n");
    EXPECT_EQ(recovery.both_kept, std::vector<std::string>{"notes.txt"});
    EXPECT_TRUE(recovery.sealed_back.empty());
    const auto [folder, files] = recovered_folder();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(node(files[0]).name, "notes.txt");
    EXPECT_EQ(unseal(container_of(files[0])), "version 2 (last week)\n");
    EXPECT_TRUE(watchers->left_files().empty());
}

// Copies kept in "SecureTemp" by a run without a folder in memory are the
// program's own as much as those in memory: brought back at the unlock, and
// while they wait, their record outlives a close.
TEST_F(KeptCopiesTest, CopiesKeptInSecureTempAreBroughtBackAndTheirRecordKept) {
    const fs::path temp = state->temp_dir;
    const std::string copy_name = "0123456789abcdef0123456789abcdef.txt";
    auto leave = [&](const std::string& content) {
        write(temp / copy_name, content);
        write_copy_list(temp, {{copy_name, ListedCopy{file_id, std::nullopt, platform::file_stamp(container_of(file_id))}}});
        write(temp / "saved as.txt", "saved beside\n");
        return prepare_copies_folder(temp);
    };
    start();

    // Nothing can be brought back while the vault is locked: both stay, with
    // the record that says whose copy is whose.
    const SecureBytes key = state->dek_copy();
    watchers->set_left_files(leave("edited in an earlier run\n"));
    state->clear_dek();
    ::testing::internal::CaptureStdout();
    Recovery recovery = watchers->recover(watchers->left_files());
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(recovery.failed.size(), 2u);
    const std::vector<fs::path> keep = watchers->files_to_keep();
    EXPECT_NE(std::find(keep.begin(), keep.end(), temp / std::string(kCopyListName)), keep.end());
    EXPECT_NE(std::find(keep.begin(), keep.end(), temp / copy_name), keep.end());
    EXPECT_EQ(read_copy_list(temp).at(copy_name).node_id, file_id);

    state->set_dek(key);
    recovery = watchers->recover(watchers->left_files());
    EXPECT_EQ(recovery.sealed_back, std::vector<std::string>{"notes.txt"});
    EXPECT_EQ(recovery.imported, std::vector<std::string>{"saved as.txt"}) << "taken from \"SecureTemp\" too";
    EXPECT_TRUE(recovery.failed.empty());
    EXPECT_EQ(stored(), "edited in an earlier run\n");
    EXPECT_TRUE(fs::is_empty(temp));
}

}  // namespace
}  // namespace calcvault::testing
