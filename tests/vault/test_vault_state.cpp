#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include "platform/files.h"
#include "support/index_records.h"
#include "support/this_system.h"
#include "vault/remove_tree.h"
#include "vault/sealed_stream.h"
#include "vault/vault_index.h"
#include "vault/vault_state.h"

namespace calcvault {
namespace {

namespace fs = std::filesystem;

SecureBytes key_of(std::uint8_t fill) { return SecureBytes(32, fill); }

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_all(const fs::path& p, const std::string& s) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << s;
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        out.insert(e.path().filename().string());
    }
    return out;
}

using testing::folder;

// A vault below a fresh home folder, with its folders made and a key set.
class VaultStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        home_ =
            fs::temp_directory_path() / ("calcvault-state-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(home_);
        state_ = std::make_unique<VaultState>(home_);
        state_->create_vault_dir();
        state_->setup_secure_temp();
        state_->set_dek(key_of(7));
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(home_, fs::perms::owner_all, ec);
        fs::remove_all(home_, ec);
    }

    // What a save left beside the index must be only what belongs there.
    void expect_no_leftovers() {
        EXPECT_FALSE(fs::exists(state_->temp_dir / "idx.json"));
        for (const auto& name : names_in(state_->vault_dir)) {
            EXPECT_TRUE(name == "vault_index.enc" || name == "vault_index.prev.enc" || name == "SecureTemp")
                << "left behind: " << name;
        }
    }

    fs::path home_;
    std::unique_ptr<VaultState> state_;
};

TEST_F(VaultStateTest, PathsAndFolders) {
    EXPECT_EQ(state_->vault_dir, home_ / ".calc_vault_data");
    EXPECT_EQ(state_->index_file, home_ / ".calc_vault_data" / "vault_index.enc");
    EXPECT_EQ(state_->salt_file, home_ / ".calc_vault_data" / "salt.bin");
    EXPECT_EQ(state_->master_key_file, home_ / ".calc_vault_data" / "master.key");
    EXPECT_EQ(state_->temp_dir, home_ / ".calc_vault_data" / "SecureTemp");
    EXPECT_TRUE(fs::is_directory(state_->temp_dir));
    if (!testing::kWindows) {  // a folder's rights there are its ACL's, which a mode does not tell
        EXPECT_EQ(fs::status(state_->temp_dir).permissions() & fs::perms::all, fs::perms::owner_all);
    }

    // Leftovers of an earlier run are discarded; an existing vault folder is fine.
    fs::create_directories(state_->temp_dir / "sub");
    write_all(state_->temp_dir / "sub" / "copy.txt", "plain");
    write_all(state_->temp_dir / "idx.json", "plain");
    state_->create_vault_dir();
    state_->setup_secure_temp();
    EXPECT_TRUE(fs::is_directory(state_->temp_dir));
    EXPECT_TRUE(fs::is_empty(state_->temp_dir));

    state_->remove_secure_temp();
    EXPECT_FALSE(fs::exists(state_->temp_dir));
    state_->remove_secure_temp();  // nothing there: still fine
}

TEST_F(VaultStateTest, FoldersThatCannotBeMadeThrow) {
    VaultState blocked(home_ / "file");
    write_all(home_ / "file", "x");
    EXPECT_THROW(blocked.create_vault_dir(), std::system_error);
    EXPECT_THROW(blocked.setup_secure_temp(), std::system_error);
}

TEST_F(VaultStateTest, KeyIsHeldAndWiped) {
    EXPECT_TRUE(state_->is_unlocked());
    EXPECT_EQ(state_->dek_copy(), key_of(7));
    state_->clear_dek();
    EXPECT_FALSE(state_->is_unlocked());
    EXPECT_TRUE(state_->dek_copy().empty());

    // Locked: saving refuses (a caller must not take it for a save) and
    // writes nothing; loading refuses.
    state_->lock_index()->append(folder("a", "a", ""));
    EXPECT_THROW(state_->save_index(), std::runtime_error);
    EXPECT_FALSE(fs::exists(state_->index_file));
    EXPECT_THROW(state_->load_index(), std::runtime_error);
    EXPECT_EQ(state_->node_count(), 1u);
}

TEST_F(VaultStateTest, EmptyIndexIsThirteenBytesSealedInFortyOne) {
    state_->save_index();
    EXPECT_EQ(fs::file_size(state_->index_file), 8u + 4u + 29u);
    expect_no_leftovers();

    stream_decrypt(key_of(7), state_->index_file, home_ / "plain");
    EXPECT_EQ(read_all(home_ / "plain"), "{\"nodes\": {}}");
}

TEST_F(VaultStateTest, SaveAndLoadRoundTrip) {
    std::string text;
    {
        auto access = state_->lock_index();
        VaultIndex& index = access.index();
        index.append(folder("A", "\xD7\xAA\xD7\x99\xD7\xA7\xD7\x99\xD7\x99\xD7\x94", ""));  // Hebrew
        index.append(testing::file("x", "x \xF0\x9F\x98\x80.txt", "A", "e.enc", human_readable_size(1536),
                                   "/home/u/x.txt"));
        index.append(folder("B", "B", ""));
        text = index_to_text(index);
    }

    state_->save_index();
    expect_no_leftovers();
    stream_decrypt(key_of(7), state_->index_file, home_ / "plain");
    EXPECT_EQ(read_all(home_ / "plain"), text);

    state_->clear_index();
    state_->lock_index()->append(folder("stale", "stale", ""));
    state_->load_index();
    expect_no_leftovers();
    EXPECT_EQ(state_->node_ids(), (std::vector<std::string>{"A", "x", "B"}));
    EXPECT_EQ(state_->index_text(), text);

    // A vault without an index file opens empty.
    fs::remove(state_->index_file);
    state_->load_index();
    EXPECT_EQ(state_->node_count(), 0u);
}

TEST_F(VaultStateTest, FailedLoadsKeepTheIndexInMemoryAndLeaveNoPlaintext) {
    state_->lock_index()->append(folder("A", "A", ""));
    state_->save_index();

    // Another key.
    state_->set_dek(key_of(8));
    EXPECT_THROW(state_->load_index(), std::runtime_error);
    EXPECT_EQ(state_->node_ids(), (std::vector<std::string>{"A"}));
    expect_no_leftovers();

    // Sealed properly, but not an index.
    write_all(home_ / "bad", "{\"nodes\": {\"a\": ");
    stream_encrypt(key_of(8), home_ / "bad", state_->index_file);
    try {
        state_->load_index();
        ADD_FAILURE() << "no error";
    } catch (const IndexError& e) {
        EXPECT_NE(std::string(e.what()).find("parse error"), std::string::npos) << e.what();
    }
    EXPECT_EQ(state_->node_ids(), (std::vector<std::string>{"A"}));
    expect_no_leftovers();

    // Damaged on disk.
    std::string sealed = read_all(state_->index_file);
    sealed[sealed.size() - 1] ^= 1;
    write_all(state_->index_file, sealed);
    EXPECT_THROW(state_->load_index(), std::runtime_error);
    expect_no_leftovers();
}

TEST_F(VaultStateTest, FailedSaveLeavesThePreviousIndexLoadable) {
    state_->lock_index()->append(folder("A", "A", ""));
    state_->save_index();
    const std::string before = read_all(state_->index_file);
    state_->lock_index()->append(folder("B", "B", ""));

    // A key the sealing refuses.
    state_->set_dek(SecureBytes(5, 1));
    EXPECT_THROW(state_->save_index(), std::runtime_error);
    EXPECT_EQ(read_all(state_->index_file), before);
    expect_no_leftovers();
    state_->set_dek(key_of(7));

    // The vault folder cannot take the new file.
    fs::permissions(state_->vault_dir, fs::perms::owner_read | fs::perms::owner_exec);
    const bool writable_anyway = [&] {
        std::ofstream probe(state_->vault_dir / "probe");
        return probe.good();
    }();
    if (!writable_anyway) {
        EXPECT_THROW(state_->save_index(), std::runtime_error);
        EXPECT_EQ(read_all(state_->index_file), before);
        EXPECT_FALSE(fs::exists(state_->temp_dir / "idx.json"));
    }
    fs::permissions(state_->vault_dir, fs::perms::owner_all);
    fs::remove(state_->vault_dir / "probe");

    VaultIndex loaded = load_index_file(state_->index_file, key_of(7));
    EXPECT_EQ(loaded.ids(), (std::vector<std::string>{"A"}));

    // The index path is taken by a folder: it stays, nothing is left behind.
    const fs::path other = home_ / "other.enc";
    fs::create_directories(other / "inside");
    EXPECT_THROW(save_index_file(other, key_of(7), state_->lock_index().index()), std::runtime_error);
    EXPECT_TRUE(fs::is_directory(other / "inside"));
    EXPECT_EQ(names_in(home_), (std::set<std::string>{".calc_vault_data", "other.enc"}));
    expect_no_leftovers();
}

// Entries named "stuck..." cannot be removed (the removal seam: this holds
// for the superuser too, whom permissions do not stop).
bool refuse_stuck(const platform::Folder& folder, const std::string& name, bool is_folder,
                  std::error_code& ec) {
    if (name.starts_with("stuck")) {
        ec = std::make_error_code(std::errc::operation_not_permitted);
        return false;
    }
    return is_folder ? folder.remove_folder(name, ec) : folder.remove(name, ec);
}

// Makes `file` impossible to remove for real while alive: its folder
// read-only for an ordinary user, the immutable flag for the superuser; on
// Windows the file held open without sharing its removal. pinned() is false
// when none can be done here; whole_folder() tells whether the rest of the
// folder cannot be removed either.
class Pin {
public:
    explicit Pin(const fs::path& file) : file_(file), held_(file) {
#if defined(_WIN32)
        pinned_ = held_.active();
#else
        if (::geteuid() != 0) {
            std::error_code ec;
            fs::permissions(file.parent_path(), fs::perms(0500), ec);
            pinned_ = !ec;
            whole_folder_ = true;
        } else {
            pinned_ = set_immutable(true);
        }
#endif
    }
    ~Pin() { release(); }
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;

    bool pinned() const { return pinned_; }
    bool whole_folder() const { return whole_folder_; }
    void release() {
        if (!pinned_) return;
        pinned_ = false;
#if defined(_WIN32)
        held_.release();
#else
        if (whole_folder_) {
            std::error_code ec;
            fs::permissions(file_.parent_path(), fs::perms(0700), ec);
        } else {
            set_immutable(false);
        }
#endif
    }

private:
#if !defined(_WIN32)
    bool set_immutable(bool on) {
        const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return done;
    }
#endif
    fs::path file_;
    testing::HeldWithoutSharing held_;
    bool pinned_ = false;
    bool whole_folder_ = false;
};

std::set<std::string> tree_below(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        out.insert(fs::relative(e.path(), dir).generic_string());
    return out;
}

TEST_F(VaultStateTest, EmptyingSecureTempGoesOnPastEntriesThatCannotBeRemoved) {
    const fs::path outside = home_ / "outside.txt";
    write_all(outside, "not ours");
    const fs::path& t = state_->temp_dir;
    for (bool at_start : {true, false}) {
        SCOPED_TRACE(at_start ? "emptied at the start" : "removed at the close");
        state_->setup_secure_temp();
        for (const char* f : {"a.txt", "stuck.txt", "m/inner.txt", "m/stuck/x.txt", "m/z.txt", "z.txt"}) {
            fs::create_directories((t / f).parent_path());
            write_all(t / f, "plain");
        }
        std::error_code no_link;  // a link goes too, where the system lets a user make one
        fs::create_symlink(outside, t / "link", no_link);
        detail::set_entry_remover(refuse_stuck);
        ::testing::internal::CaptureStdout();
        if (at_start) {
            state_->setup_secure_temp();
        } else {
            state_->remove_secure_temp();
        }
        const std::string said = ::testing::internal::GetCapturedStdout();
        detail::set_entry_remover(nullptr);
        EXPECT_EQ(tree_below(t), (std::set<std::string>{"stuck.txt", "m", "m/stuck"}));
        EXPECT_EQ(said, "Error: cannot remove everything in " + platform::path_to_utf8(t) +
                            "; what could not be removed stays there\n");
        EXPECT_EQ(read_all(outside), "not ours");
    }

    // A file that truly cannot be removed.
    state_->setup_secure_temp();
    for (const char* f : {"a/1.txt", "b/pinned.txt", "b/2.txt", "c/3.txt"}) {
        fs::create_directories((t / f).parent_path());
        write_all(t / f, "plain");
    }
    Pin pin(t / "b" / "pinned.txt");
    if (!pin.pinned()) GTEST_SKIP() << "no way to pin a file here";
    state_->remove_secure_temp();
    const auto left = tree_below(t);
    pin.release();
    EXPECT_TRUE(left.contains("b/pinned.txt"));
    EXPECT_FALSE(left.contains("a/1.txt"));
    EXPECT_FALSE(left.contains("c/3.txt"));
    EXPECT_EQ(left.contains("b/2.txt"), pin.whole_folder());  // in the read-only folder it stays too
}

// Every name that appears in `dirs` (created, moved in, or written) while
// `work` runs, watched through inotify (on Windows through
// ReadDirectoryChangesW).
std::vector<std::string> names_touched(const std::vector<fs::path>& dirs, const std::function<void()>& work) {
    std::vector<std::string> names;
#if defined(_WIN32)
    struct Watch {
        HANDLE dir = INVALID_HANDLE_VALUE;
        HANDLE event = nullptr;
        OVERLAPPED overlapped{};
        alignas(DWORD) char buf[65536];
    };
    constexpr DWORD kChanges = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                               FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;
    std::vector<std::unique_ptr<Watch>> watches;
    auto ask = [&](Watch& w) {
        w.overlapped = OVERLAPPED{};
        w.overlapped.hEvent = w.event;
        return ::ReadDirectoryChangesW(w.dir, w.buf, sizeof w.buf, FALSE, kChanges, nullptr, &w.overlapped,
                                       nullptr) != 0;
    };
    for (const auto& d : dirs) {
        auto w = std::make_unique<Watch>();
        w->dir = ::CreateFileW(d.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
        w->event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        EXPECT_TRUE(w->dir != INVALID_HANDLE_VALUE && ask(*w)) << d;
        watches.push_back(std::move(w));
    }
    work();
    for (auto& w : watches) {
        // The system keeps what changed between two requests: they are
        // asked for again until a short wait finds nothing more.
        for (DWORD got = 0; ::WaitForSingleObject(w->event, 200) == WAIT_OBJECT_0;) {
            if (!::GetOverlappedResult(w->dir, &w->overlapped, &got, FALSE) || got == 0) break;
            for (const char* p = w->buf;;) {
                const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(p);
                names.push_back(platform::path_to_utf8(
                    fs::path(std::wstring(info->FileName, info->FileNameLength / sizeof(wchar_t)))));
                if (info->NextEntryOffset == 0) break;
                p += info->NextEntryOffset;
            }
            ::ResetEvent(w->event);
            if (!ask(*w)) break;
        }
        ::CancelIo(w->dir);
        ::CloseHandle(w->dir);
        ::CloseHandle(w->event);
    }
#else
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd, 0);
    for (const auto& d : dirs) {
        EXPECT_GE(::inotify_add_watch(fd, d.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_MODIFY), 0)
            << d;
    }
    work();
    alignas(inotify_event) char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        for (char* p = buf; p < buf + n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(p);
            names.push_back(ev->len > 0 ? ev->name : "");
            p += sizeof(inotify_event) + ev->len;
        }
    }
    ::close(fd);
#endif
    return names;
}

TEST_F(VaultStateTest, SavesAndLoadsWriteNoPlaintextToTheDisk) {
    const std::string secret = "secret-name-7f3a.txt";
    for (int i = 0; i < 3000; ++i)
        state_->lock_index()->append(folder(std::to_string(i), secret, "/home/u/" + secret));
    fs::create_directories(state_->temp_dir / "opened");
    const std::vector<fs::path> watched{state_->vault_dir, state_->temp_dir, state_->temp_dir / "opened"};

    const auto saved = names_touched(watched, [&] { state_->save_index(); });
    const auto loaded = names_touched(watched, [&] {
        state_->clear_index();
        state_->load_index();
    });
    EXPECT_EQ(state_->node_count(), 3000u);
    EXPECT_EQ(state_->find("2999")->name, secret);

    // Saving writes only the sealed file beside the index and renames it
    // over; loading writes nothing.
    ASSERT_FALSE(saved.empty());
    for (const auto& name : saved) {
        EXPECT_TRUE(name == "vault_index.enc" || is_crash_leftover(name)) << "written while saving: " << name;
    }
    EXPECT_TRUE(loaded.empty()) << "written while loading: " << loaded.front();
    // And nothing on the disk holds the names.
    for (const auto& e : fs::recursive_directory_iterator(home_)) {
        if (e.is_regular_file()) {
            EXPECT_EQ(read_all(e.path()).find(secret), std::string::npos) << e.path();
        }
    }
    expect_no_leftovers();
}

// ---------------------------------------------------------------- typed operations

// A small tree: outer > inner > deep, a folder beside it, a file inside
// inner, a file at the top, and a folder in a loop of "parent" links.
struct MoveCase {
    const char* name;
    std::vector<std::string> items;
    std::string target;
    std::size_t moved;
    std::vector<std::pair<std::string, std::string>> parents_after;  // id -> "parent"
};

class StateMoves : public ::testing::TestWithParam<MoveCase> {
protected:
    StateMoves() : state_(fs::temp_directory_path() / "calcvault-moves-unused") {
        state_.add_node(folder("outer", "Outer", ""));
        state_.add_node(folder("inner", "Inner", "outer"));
        state_.add_node(folder("deep", "Deep", "inner"));
        state_.add_node(folder("other", "Other", ""));
        state_.add_node(testing::file("doc", "doc.txt", "inner", "d.enc", "1 B", "/d"));
        state_.add_node(testing::file("top", "top.txt", "", "t.enc", "1 B", "/t"));
        state_.add_node(folder("loop1", "L1", "loop2"));
        state_.add_node(folder("loop2", "L2", "loop1"));
    }
    VaultState state_;
};

// A folder never goes into itself or below itself; everything else moves,
// keeping its place in the index.
TEST_P(StateMoves, MoveRefusesLoopsAndKeepsOrder) {
    const MoveCase& c = GetParam();
    const std::vector<std::string> order = state_.node_ids();
    EXPECT_EQ(state_.move_items(c.items, c.target), c.moved);
    for (const auto& [id, parent] : c.parents_after) EXPECT_EQ(state_.find(id)->parent, parent) << id;
    EXPECT_EQ(state_.node_ids(), order);
}

INSTANTIATE_TEST_SUITE_P(
    VaultState, StateMoves,
    ::testing::Values(
        MoveCase{"FolderOntoItself", {"outer"}, "outer", 0, {{"outer", ""}}},
        MoveCase{"FolderIntoItsChild", {"outer"}, "inner", 0, {{"outer", ""}}},
        MoveCase{"FolderIntoADeeperDescendant", {"outer"}, "deep", 0, {{"outer", ""}}},
        MoveCase{"FileToTheTop", {"doc"}, "root", 1, {{"doc", ""}}},
        MoveCase{"FolderToTheTopByEmptyId", {"inner"}, "", 1, {{"inner", ""}}},
        MoveCase{"MixedTheFolderStaysTheFileMoves",
                 {"outer", "top"},
                 "inner",
                 1,
                 {{"outer", ""}, {"top", "inner"}}},
        MoveCase{"IntoASiblingFolder", {"top", "deep"}, "other", 2, {{"top", "other"}, {"deep", "other"}}},
        MoveCase{"MissingItemsAreSkipped", {"gone", "top"}, "other", 1, {{"top", "other"}}},
        MoveCase{"IntoAFileMovesNothing", {"top"}, "doc", 0, {{"top", ""}}},
        MoveCase{"IntoAMissingFolderMovesNothing", {"top"}, "gone", 0, {{"top", ""}}},
        MoveCase{"ALoopOfLinksEnds", {"loop1"}, "loop2", 0, {{"loop1", "loop2"}}},
        MoveCase{"OutOfALoop", {"top"}, "loop1", 1, {{"top", "loop1"}}}),
    [](const ::testing::TestParamInfo<MoveCase>& info) { return std::string(info.param.name); });

TEST_F(VaultStateTest, ListsAndFolderRowsFollowTheIndex) {
    state_->add_node(folder("a", "A", ""));
    const std::string made = state_->add_folder("\xD7\x97\xD7\x93\xD7\xA9", "a");  // Hebrew "new"
    state_->add_node(testing::file("x", "x.txt", "a", "x.enc", "2.0 KB", "/x"));
    state_->add_node(Node{.id = "orphan", .type = "file", .name = "o"});  // no "parent": top level
    state_->add_node(Node{.id = "r", .type = "folder", .name = "R", .parent = "root"});  // no list, tree top
    EXPECT_EQ(made.size(), 36u);
    EXPECT_EQ(state_->find(made), folder(made, "\xD7\x97\xD7\x93\xD7\xA9", "a"));

    EXPECT_EQ(state_->list_rows("a"),
              (std::vector<ListRow>{{made, "\xD7\x97\xD7\x93\xD7\xA9", "", NodeKind::folder},
                                    {"x", "x.txt", "2.0 KB", NodeKind::file}}));
    EXPECT_EQ(state_->list_rows("root"),
              (std::vector<ListRow>{{"a", "A", "", NodeKind::folder}, {"orphan", "o", "", NodeKind::file}}));
    EXPECT_EQ(
        state_->folder_rows(),
        (std::vector<FolderRow>{{"a", "A", ""}, {made, "\xD7\x97\xD7\x93\xD7\xA9", "a"}, {"r", "R", ""}}));
    // A moved file leaves one list and joins the other at its index place.
    EXPECT_EQ(state_->move_items({"x"}, "root"), 1u);
    EXPECT_EQ(state_->list_rows("root"), (std::vector<ListRow>{{"a", "A", "", NodeKind::folder},
                                                               {"x", "x.txt", "2.0 KB", NodeKind::file},
                                                               {"orphan", "o", "", NodeKind::file}}));
    EXPECT_TRUE(state_->rename("x", "y.txt"));
    EXPECT_TRUE(state_->remove_node(made));
    EXPECT_FALSE(state_->remove_node(made));
    EXPECT_EQ(state_->list_rows("a"), std::vector<ListRow>{});
    EXPECT_EQ(state_->children_of("")[1].name, "y.txt");
    EXPECT_EQ(state_->node_sizes({"x", "a", "gone"}),
              (std::vector<std::optional<std::string>>{"2.0 KB", std::nullopt, std::nullopt}));
}

// ---------------------------------------------------------------- index generations

// The ids and names an index file holds, unsealed with the test key.
std::vector<std::string> ids_in(const fs::path& file) { return load_index_file(file, key_of(7)).ids(); }

// Whether `text` appears in the plaintext of an index file.
bool plaintext_holds(const fs::path& file, const std::string& text) {
    return index_to_text(load_index_file(file, key_of(7))).find(text) != std::string::npos;
}

TEST_F(VaultStateTest, EachSaveKeepsTheGenerationBeforeIt) {
    EXPECT_EQ(state_->previous_index_file, state_->vault_dir / "vault_index.prev.enc");
    // Nothing read or written before: no previous generation to keep.
    state_->add_node(folder("A", "A", ""));
    state_->save_index();
    EXPECT_FALSE(fs::exists(state_->previous_index_file));

    // The file saved is kept as it is (linked, not written again).
    std::error_code ec;
    const auto saved = platform::info_of(state_->index_file, ec);
    ASSERT_TRUE(saved.has_value()) << ec.message();
    state_->add_node(folder("B", "B", ""));
    state_->save_index();
    EXPECT_EQ(ids_in(state_->previous_index_file), (std::vector<std::string>{"A"}));
    EXPECT_EQ(ids_in(state_->index_file), (std::vector<std::string>{"A", "B"}));
    const auto kept = platform::info_of(state_->previous_index_file, ec);
    ASSERT_TRUE(kept.has_value()) << ec.message();
    EXPECT_TRUE(kept->same_file(*saved));
    EXPECT_EQ(kept->links, 1u);

    // A move and a rename are no removal: the generation before them stays one back.
    state_->rename("A", "renamed");
    state_->save_index();
    EXPECT_EQ(ids_in(state_->previous_index_file), (std::vector<std::string>{"A", "B"}));
    EXPECT_FALSE(plaintext_holds(state_->previous_index_file, "renamed"));
    EXPECT_TRUE(plaintext_holds(state_->index_file, "renamed"));
    expect_no_leftovers();

    // A later start that loads the index keeps it as the previous one at its first save.
    VaultState later(home_);
    later.set_dek(key_of(7));
    later.load_index();
    later.add_node(folder("C", "C", ""));
    later.save_index();
    EXPECT_EQ(ids_in(state_->previous_index_file), (std::vector<std::string>{"A", "B"}));
    EXPECT_TRUE(plaintext_holds(state_->previous_index_file, "renamed"));
    EXPECT_EQ(ids_in(state_->index_file), (std::vector<std::string>{"A", "B", "C"}));
}

struct RemovalCase {
    const char* name;
    std::function<void(VaultState&)> remove;  // takes "gone" out of the index in memory
};

void PrintTo(const RemovalCase& c, std::ostream* os) { *os << c.name; }

class IndexRemovals : public VaultStateTest, public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(IndexRemovals, ReplaceBothGenerations) {
    const std::string secret = "secret-removed-name.txt";
    state_->add_node(folder("kept", "kept", ""));
    state_->add_node(testing::file("gone", secret, "kept", "e.enc", "1 B", "/home/u/" + secret));
    state_->save_index();
    state_->add_node(folder("later", "later", ""));
    state_->save_index();
    ASSERT_TRUE(plaintext_holds(state_->previous_index_file, secret));

    GetParam().remove(*state_);
    state_->add_node(folder("after", "after", ""));
    state_->save_index();
    for (const fs::path& file : {state_->index_file, state_->previous_index_file}) {
        EXPECT_FALSE(plaintext_holds(file, secret)) << file;
        EXPECT_EQ(ids_in(file), ids_in(state_->index_file)) << file;
    }
    expect_no_leftovers();

    // The next save without a removal keeps one generation back again.
    state_->add_node(folder("next", "next", ""));
    state_->save_index();
    EXPECT_EQ(ids_in(state_->previous_index_file).size() + 1, ids_in(state_->index_file).size());
}

const RemovalCase kRemovals[] = {
    {"RemoveNode", [](VaultState& s) { ASSERT_TRUE(s.remove_node("gone")); }},
    {"EraseUnderTheLock", [](VaultState& s) { ASSERT_TRUE(s.lock_index()->erase("gone")); }},
    {"ClearIndex", [](VaultState& s) { s.clear_index(); }},
    {"EraseAndAddAgainUnsaved",
     [](VaultState& s) {
         ASSERT_TRUE(s.remove_node("gone"));
         s.add_node(folder("gone", "other name", ""));  // the id back, the name not
     }},
};

INSTANTIATE_TEST_SUITE_P(Removals, IndexRemovals, ::testing::ValuesIn(kRemovals),
                         [](const ::testing::TestParamInfo<RemovalCase>& info) { return info.param.name; });

TEST_F(VaultStateTest, ARemovalWhosePreviousCannotBeReplacedIsToldAndTriedAgain) {
    state_->add_node(folder("gone", "secret-gone", ""));
    state_->save_index();
    state_->add_node(folder("kept", "kept", ""));
    state_->save_index();
    // A folder with something in it where the previous generation goes: it
    // can be neither removed nor renamed over.
    fs::remove(state_->previous_index_file);
    fs::create_directories(state_->previous_index_file / "inside");

    ASSERT_TRUE(state_->remove_node("gone"));
    try {
        state_->save_index();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("may still list removed files"), std::string::npos) << e.what();
    }
    // The new index is in place all the same.
    EXPECT_EQ(ids_in(state_->index_file), (std::vector<std::string>{"kept"}));

    // Once the way is free, the next save (no removal of its own) replaces both.
    fs::remove_all(state_->previous_index_file);
    state_->save_index();
    EXPECT_EQ(ids_in(state_->previous_index_file), (std::vector<std::string>{"kept"}));
    expect_no_leftovers();
}

TEST_F(VaultStateTest, AnIndexThatDoesNotReadIsNeverKeptAsThePreviousOne) {
    state_->add_node(folder("A", "A", ""));
    state_->save_index();
    state_->add_node(folder("B", "B", ""));
    state_->save_index();
    const std::string previous = read_all(state_->previous_index_file);

    // Damaged on the disk after this state saved it: not the file saved any
    // more, so it is not kept; the older whole generation stays, and the
    // save says so.
    std::string damaged = read_all(state_->index_file);
    damaged[20] ^= 1;
    write_all(state_->index_file, damaged);
    state_->add_node(folder("C", "C", ""));
    ::testing::internal::CaptureStdout();
    state_->save_index();
    const std::string said = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(said.rfind("Error: the previous index was not kept", 0), 0u) << said;
    EXPECT_EQ(read_all(state_->previous_index_file), previous);
    EXPECT_EQ(ids_in(state_->previous_index_file), (std::vector<std::string>{"A"}));
    EXPECT_EQ(ids_in(state_->index_file), (std::vector<std::string>{"A", "B", "C"}));

    // Damaged before a start: its load fails, and the next save keeps the
    // previous generation as it is.
    write_all(state_->index_file, damaged);
    const std::string previous_now = read_all(state_->previous_index_file);
    VaultState later(home_);
    later.set_dek(key_of(7));
    EXPECT_THROW(later.load_index(), std::runtime_error);
    later.add_node(folder("X", "X", ""));
    later.save_index();
    EXPECT_EQ(read_all(state_->previous_index_file), previous_now);
    EXPECT_EQ(ids_in(state_->index_file), (std::vector<std::string>{"X"}));

    // Opened from the previous generation: it stays the previous one.
    write_all(state_->index_file, damaged);
    VaultState from_previous(home_);
    from_previous.set_dek(key_of(7));
    EXPECT_THROW(from_previous.load_index(), std::runtime_error);
    from_previous.load_previous_index();
    EXPECT_EQ(from_previous.node_ids(), (std::vector<std::string>{"A"}));
    from_previous.add_node(folder("D", "D", ""));
    from_previous.save_index();
    EXPECT_EQ(read_all(state_->previous_index_file), previous);
    EXPECT_EQ(ids_in(state_->index_file), (std::vector<std::string>{"A", "D"}));
    // The index it saved is kept at its next save.
    from_previous.add_node(folder("F", "F", ""));
    from_previous.save_index();
    EXPECT_EQ(ids_in(state_->previous_index_file), (std::vector<std::string>{"A", "D"}));

    // Started empty: nothing becomes the previous generation.
    write_all(state_->index_file, damaged);
    const std::string kept = read_all(state_->previous_index_file);
    VaultState empty(home_);
    empty.set_dek(key_of(7));
    empty.start_empty_index();
    empty.add_node(folder("E", "E", ""));
    empty.save_index();
    EXPECT_EQ(read_all(state_->previous_index_file), kept);
    EXPECT_EQ(ids_in(state_->index_file), (std::vector<std::string>{"E"}));
    EXPECT_NE(previous, "");
}

TEST_F(VaultStateTest, APreviousGenerationThatIsNotThereOrDoesNotReadLeavesTheIndex) {
    state_->add_node(folder("A", "A", ""));
    EXPECT_FALSE(state_->previous_index_exists());
    EXPECT_THROW(state_->load_previous_index(), std::system_error);
    EXPECT_EQ(state_->node_ids(), (std::vector<std::string>{"A"}));

    write_all(state_->previous_index_file, "not sealed at all");
    EXPECT_TRUE(state_->previous_index_exists());
    EXPECT_THROW(state_->load_previous_index(), std::runtime_error);
    EXPECT_EQ(state_->node_ids(), (std::vector<std::string>{"A"}));

    // A link is not taken for the file.
    fs::remove(state_->previous_index_file);
    state_->save_index();
    testing::symlink_or_skip(state_->index_file, state_->previous_index_file);
    if (IsSkipped()) return;
    EXPECT_FALSE(state_->previous_index_exists());
}

// ---------------------------------------------------------------- a missing index

constexpr const char* kContainer = "0f8fad5b-d9cb-469f-a165-70867728950e.enc";

struct MissingIndexCase {
    const char* name;
    // Left in the vault folder: "previous" (a saved generation) or a file's name.
    std::vector<std::string> beside;
    bool lost;  // the list was lost rather than never written: the load refuses
};

void PrintTo(const MissingIndexCase& c, std::ostream* os) { *os << c.name; }

class MissingIndex : public VaultStateTest, public ::testing::WithParamInterface<MissingIndexCase> {};

// A missing "vault_index.enc" opens an empty vault only where there never
// were files: beside containers or a previous generation it is a lost list,
// and an empty one saved in its place would take every name with it.
TEST_P(MissingIndex, IsALostListWhereTheVaultHasHeldFiles) {
    const MissingIndexCase& c = GetParam();
    for (const std::string& name : c.beside) {
        if (name != "previous") {
            write_all(state_->vault_dir / name, "x");
            continue;
        }
        state_->add_node(testing::file("x", "secret.txt", "", kContainer, "1 B", "/home/u/secret.txt"));
        state_->save_index();
        fs::rename(state_->index_file, state_->previous_index_file);
    }
    ASSERT_FALSE(fs::exists(state_->index_file));
    state_->clear_index();
    state_->add_node(folder("in memory", "in memory", ""));
    const std::set<std::string> files = names_in(state_->vault_dir);
    const std::string previous = read_all(state_->previous_index_file);

    if (!c.lost) {
        state_->load_index();
        EXPECT_EQ(state_->node_count(), 0u);
        return;
    }
    try {
        state_->load_index();
        ADD_FAILURE() << "a missing list opened as an empty one";
    } catch (const IndexMissing& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_NE(std::string(e.what()).find(platform::path_to_utf8(state_->index_file)), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(state_->node_ids(), (std::vector<std::string>{"in memory"}));
    EXPECT_EQ(names_in(state_->vault_dir), files);

    // The user's yes to an empty list: its saves write "vault_index.enc" and
    // leave the previous generation as it is.
    state_->start_empty_index();
    state_->save_index();
    EXPECT_EQ(ids_in(state_->index_file), std::vector<std::string>{});
    EXPECT_EQ(read_all(state_->previous_index_file), previous);
}

INSTANTIATE_TEST_SUITE_P(
    VaultState, MissingIndex,
    ::testing::Values(
        MissingIndexCase{"JustMade", {"salt.bin", "master.key"}, false},
        MissingIndexCase{"OtherNamesAreNoContainers",
                         {"salt.bin", "master.key", "notes.enc", "0f8fad5b-d9cb-469f-a165-70867728950e.tmp",
                          ".vault_index.enc.0f8fad5b-d9cb-469f-a165-70867728950e.tmp"},
                         false},
        MissingIndexCase{"AContainerIsThere", {"salt.bin", "master.key", kContainer}, true},
        MissingIndexCase{"ThePreviousGenerationIsThere", {"salt.bin", "master.key", "previous"}, true},
        MissingIndexCase{"BothAreThere", {kContainer, "previous"}, true}),
    [](const ::testing::TestParamInfo<MissingIndexCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- a save whose write fails

// Where the vault's generations stand when a save's write fails.
struct GenerationCase {
    const char* name;
    bool opened_from_previous;  // "vault_index.enc" is damaged; the vault was opened from the previous one
    bool removal;               // the unsaved change takes a name out of the index
};

// How the new index fails to reach the disk.
struct WriteFault {
    const char* name;
    std::function<void(VaultState&)> start;
    std::function<void(VaultState&)> end;
};

void PrintTo(const GenerationCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(const WriteFault& f, std::ostream* os) { *os << f.name; }

const GenerationCase kGenerations[] = {
    {"Addition", false, false},
    {"Removal", false, true},
    {"AdditionOpenedFromPrevious", true, false},
    {"RemovalOpenedFromPrevious", true, true},
};

// Writes beyond a few bytes fail part-way with EFBIG, as on a full disk.
std::unique_ptr<testing::FileSizeLimit> g_size_limit;

const WriteFault kWriteFaults[] = {
    {"KeyRefusedBeforeWriting", [](VaultState& s) { s.set_dek(SecureBytes(5, 1)); },
     [](VaultState& s) { s.set_dek(key_of(7)); }},
    {"FailsPartWayLikeAFullDisk",
     [](VaultState&) {
         if (testing::kWindows) GTEST_SKIP() << testing::kNeedsFileSizeLimit;
         g_size_limit = std::make_unique<testing::FileSizeLimit>(64);
         ASSERT_TRUE(g_size_limit->active());
     },
     [](VaultState&) { g_size_limit.reset(); }},
};

class FailedIndexWrite : public VaultStateTest,
                         public ::testing::WithParamInterface<std::tuple<GenerationCase, WriteFault>> {};

// The new index is written and flushed before either older generation is
// touched: a write that fails leaves both as they were, the readable one
// still readable.
TEST_P(FailedIndexWrite, LeavesBothGenerationsAsTheyWere) {
    const auto& [generation, fault] = GetParam();
    const std::string secret = "secret-removed-name.txt";
    state_->add_node(folder("kept", "kept", ""));
    state_->add_node(testing::file("gone", secret, "kept", kContainer, "1 B", "/home/u/" + secret));
    state_->save_index();
    state_->add_node(folder("later", "later", ""));
    state_->save_index();
    if (generation.opened_from_previous) {
        std::string damaged = read_all(state_->index_file);
        damaged[20] ^= 1;
        write_all(state_->index_file, damaged);
        state_ = std::make_unique<VaultState>(home_);
        state_->set_dek(key_of(7));
        ASSERT_THROW(state_->load_index(), std::runtime_error);
        state_->load_previous_index();
    }
    if (generation.removal) {
        ASSERT_TRUE(state_->remove_node("gone"));
    } else {
        state_->add_node(folder("added", "added", ""));
    }
    const std::string index_before = read_all(state_->index_file);
    const std::string previous_before = read_all(state_->previous_index_file);

    fault.start(*state_);
    if (IsSkipped() || HasFatalFailure()) return fault.end(*state_);
    EXPECT_THROW(state_->save_index(), std::runtime_error);
    fault.end(*state_);
    EXPECT_TRUE(read_all(state_->index_file) == index_before) << "\"vault_index.enc\" changed";
    EXPECT_TRUE(read_all(state_->previous_index_file) == previous_before)
        << "\"vault_index.prev.enc\" changed";
    EXPECT_EQ(ids_in(state_->previous_index_file), (std::vector<std::string>{"kept", "gone"}));
    if (!generation.opened_from_previous) {
        EXPECT_EQ(ids_in(state_->index_file), (std::vector<std::string>{"kept", "gone", "later"}));
    }
    expect_no_leftovers();

    // The next save does what the failed one would have.
    state_->save_index();
    EXPECT_EQ(ids_in(state_->index_file), state_->node_ids());
    if (generation.removal) {
        EXPECT_FALSE(plaintext_holds(state_->index_file, secret));
        EXPECT_FALSE(plaintext_holds(state_->previous_index_file, secret));
    } else {
        EXPECT_TRUE(read_all(state_->previous_index_file) ==
                    (generation.opened_from_previous ? previous_before : index_before))
            << "the previous generation is not the one before the save";
    }
    expect_no_leftovers();
}

INSTANTIATE_TEST_SUITE_P(VaultState, FailedIndexWrite,
                         ::testing::Combine(::testing::ValuesIn(kGenerations),
                                            ::testing::ValuesIn(kWriteFaults)),
                         [](const ::testing::TestParamInfo<std::tuple<GenerationCase, WriteFault>>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

TEST_F(VaultStateTest, TemporaryFilesOfThePreviousGenerationAreCrashLeftovers) {
    const std::string name =
        ".vault_index.prev.enc." + std::string("0f8fad5b-d9cb-469f-a165-70867728950e") + ".tmp";
    EXPECT_TRUE(is_crash_leftover(name));
    EXPECT_FALSE(is_crash_leftover("vault_index.prev.enc"));
    EXPECT_FALSE(is_crash_leftover(".vault_index.prev.enc.tmp"));
    write_all(state_->vault_dir / name, "half");
    state_->save_index();
    state_->save_index();
    state_->remove_crash_leftovers();
    EXPECT_FALSE(fs::exists(state_->vault_dir / name));
    EXPECT_TRUE(fs::exists(state_->previous_index_file));
}

}  // namespace
}  // namespace calcvault
