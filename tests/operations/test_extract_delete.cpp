#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "operations/durable.h"
#include "operations/extract.h"
#include "ops_fixture.h"

namespace calcvault::testing {
namespace {

class ExtractTest : public VaultFixture {
protected:
    void SetUp() override {
        VaultFixture::SetUp();
        out = home / "chosen";
        fs::create_directories(out);
    }

    // Every file below `dir`, relative, as text.
    static std::set<std::string> files_below(const fs::path& dir) {
        std::set<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(dir))
            if (!e.is_directory()) names.insert(fs::relative(e.path(), dir).string());
        return names;
    }

    void damage_second_chunk(const fs::path& container) {
        std::fstream f(container, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(8 + 4 + 65536 + 16 + 4 + 10);  // flipped, not set: a set byte may already hold that value
        const char byte = static_cast<char>(f.get() ^ 0x5a);
        f.seekp(8 + 4 + 65536 + 16 + 4 + 10);
        f.put(byte);
        ASSERT_TRUE(f.good());
    }

    fs::path out;
};

TEST(UniquePath, NumbersFilesByTheExtensionRule) {
    const fs::path dir = fs::temp_directory_path() / ("calcvault-unique-" + random_uuid());
    fs::create_directories(dir);
    const struct {
        const char* name;
        const char* first;
        const char* second;
    } cases[] = {
        {"report.final.pdf", "report.final (1).pdf", "report.final (2).pdf"},
        {".profile", ".profile (1)", ".profile (2)"},
        {"README", "README (1)", "README (2)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_get_unique_path(dir / c.name), dir / c.name);
        std::ofstream(dir / c.name).put('x');
        EXPECT_EQ(_get_unique_path(dir / c.name), dir / c.first);
        std::ofstream(dir / c.first).put('x');
        EXPECT_EQ(_get_unique_path(dir / c.name), dir / c.second);
    }
    // A dangling link is taken: writing through it would land elsewhere.
    fs::create_symlink(dir / "nowhere", dir / "link.txt");
    EXPECT_EQ(_get_unique_path(dir / "link.txt"), dir / "link (1).txt");
    fs::remove_all(dir);
}

TEST_F(ExtractTest, RestoresToOriginalPlacesExistingOrNotAndNumbersTakenNames) {
    const fs::path gone_dir = home / "was" / "here";
    const std::string a = add_file_node("a.txt", "", "A", (gone_dir / "a.txt").string());
    write(home / "taken" / "b.txt", "someone else's");
    const std::string b1 = add_file_node("b.txt", "", "B1", (home / "taken" / "b.txt").string());
    const std::string b2 = add_file_node("b.txt", "", "B2", (home / "taken" / "b.txt").string());
    const std::string lost = add_file_node("לא ידוע.txt", "", "L", "");
    const auto res = _extract_nodes_recursive(*state, {a, b1, b2, lost}, {}, true);
    EXPECT_EQ(res.extracted, 4u);
    EXPECT_EQ(res.failed, 0u);
    EXPECT_EQ(read(gone_dir / "a.txt"), "A");
    EXPECT_EQ(read(home / "taken" / "b.txt"), "someone else's");
    EXPECT_EQ(read(home / "taken" / "b (1).txt"), "B1");
    EXPECT_EQ(read(home / "taken" / "b (2).txt"), "B2");
    EXPECT_EQ(read(home / "Desktop" / "Vault_Recovered" / "לא ידוע.txt"), "L");
    EXPECT_TRUE(nodes().empty());
    EXPECT_TRUE(containers().empty());
}

// A folder on the way that may be passed but not listed (mode 100 to its
// owner, as 711 is to others) is passed through to the folder below it; nothing is created in it, and a file
// meant for a folder still to be made there stays in the vault.
TEST_F(ExtractTest, PassesThroughAFolderThatCannotBeListed) {
    const fs::path closed = home / "closed";
    fs::create_directories(closed / "open");
    const std::string below = add_file_node("a.txt", "", "A", (closed / "open" / "a.txt").string());
    const std::string inside = add_file_node("b.txt", "", "B", (closed / "to make" / "b.txt").string());
    fs::permissions(closed, fs::perms::owner_exec, fs::perm_options::replace);
    ExtractOutcome res;
    {
        ObeyFileModes modes;
        if (!modes.active()) GTEST_SKIP() << "cannot take away root's access to unreadable folders";
        res = _extract_nodes_recursive(*state, {below, inside}, {}, true);
    }
    fs::permissions(closed, fs::perms::owner_all, fs::perm_options::replace);
    EXPECT_EQ(res.extracted, 1u);
    EXPECT_EQ(res.failed, 1u);
    EXPECT_EQ(read(closed / "open" / "a.txt"), "A");
    EXPECT_FALSE(fs::exists(closed / "to make"));
    EXPECT_FALSE(has_node(below));
    EXPECT_TRUE(has_node(inside));
}

TEST_F(ExtractTest, FolderIntoChosenPlaceMergesWithAnExistingFolder) {
    const std::string docs = add_folder_node("docs", "");
    const std::string inner = add_folder_node("inner", docs);
    add_file_node("one.txt", docs, "1");
    add_file_node("two.txt", docs, "2");
    add_file_node("three.txt", inner, "3");
    const std::string other = add_file_node("other.txt", "", "stays");
    write(out / "docs" / "one.txt", "already here");

    const auto res = _extract_nodes_recursive(*state, {docs}, out, false);
    EXPECT_EQ(res.extracted, 3u);
    EXPECT_EQ(files_below(out), (std::set<std::string>{"docs/one.txt", "docs/one (1).txt", "docs/two.txt",
                                                       "docs/inner/three.txt"}));
    EXPECT_EQ(read(out / "docs" / "one.txt"), "already here");
    EXPECT_EQ(read(out / "docs" / "one (1).txt"), "1");
    EXPECT_EQ(read(out / "docs" / "inner" / "three.txt"), "3");
    ASSERT_EQ(nodes().size(), 1u);
    EXPECT_TRUE(has_node(other));
    EXPECT_EQ(containers().size(), 1u);
}

// Stored names are free text; none of them may lead the output out of the
// chosen folder.
TEST_F(ExtractTest, NamesNeverLeaveTheChosenFolder) {
    const std::vector<std::string> hostile = {"..",        ".",           "", "../../escape", "/etc/cron.d",
                                              "a/../../b", "..\\..\\win", "/"};
    std::vector<std::string> ids;
    for (const auto& name : hostile) {
        const std::string folder = add_folder_node(name, "");
        add_file_node(name, folder, "inner " + name);
        ids.push_back(folder);
        ids.push_back(add_file_node(name, "", "top " + name));
    }
    state->save_index();  // the vault's own files ("vault_index.prev.enc" too) are there before
    const auto before_home = files_below(home);
    const auto res = _extract_nodes_recursive(*state, ids, out, false);
    EXPECT_EQ(res.failed, 0u);
    EXPECT_EQ(res.extracted, 2 * hostile.size());
    EXPECT_TRUE(nodes().empty());
    // Everything new lies below the chosen folder, one level of folders deep.
    // (The save after it keeps the index's previous generation beside it.)
    std::set<std::string> added;
    for (const auto& f : files_below(home))
        if (!before_home.contains(f) && f != ".calc_vault_data/vault_index.prev.enc") added.insert(f);
    EXPECT_EQ(added.size(), 2 * hostile.size());
    for (const auto& f : added) {
        EXPECT_EQ(f.rfind("chosen/", 0), 0u) << f;
        EXPECT_LE(std::count(f.begin(), f.end(), '/'), 2) << f;
    }
    EXPECT_FALSE(fs::exists(home / "escape"));
    EXPECT_FALSE(fs::exists(home / "b"));
}

TEST_F(ExtractTest, DamagedContainerKeepsItsNodeItsFoldersAndNoPartialOutput) {
    const std::string top = add_folder_node("top", "");
    const std::string mid = add_folder_node("mid", top);
    const std::string good = add_file_node("good.txt", mid, "fine");
    const std::string bad = add_file_node("bad.bin", mid, std::string(200000, 'q'));
    const std::string side = add_folder_node("side", top);
    add_file_node("s.txt", side, "S");
    const fs::path bad_container = container_of(bad);
    damage_second_chunk(bad_container);

    ::testing::internal::CaptureStdout();
    const auto res = _extract_nodes_recursive(*state, {top}, out, false);
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(res.extracted, 2u);
    EXPECT_EQ(res.failed, 1u);
    EXPECT_EQ(log.rfind("Extract error: ", 0), 0u) << log;
    EXPECT_EQ(files_below(out), (std::set<std::string>{"top/mid/good.txt", "top/side/s.txt"}));
    EXPECT_TRUE(fs::exists(bad_container));
    // The failed file and the folders above it stay; the rest left.
    std::set<std::string> left;
    for (const auto& e : nodes()) left.insert(e.id);
    EXPECT_EQ(left, (std::set<std::string>{top, mid, bad}));

    // Restoring it fails the same way and leaves nothing at its place.
    const fs::path original = home / "orig" / "bad.bin";
    ASSERT_TRUE(state->lock_index()->set(bad, Field::original_path, original.string()));
    ::testing::internal::CaptureStdout();
    const auto again = _extract_nodes_recursive(*state, {bad}, {}, true);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(again.failed, 1u);
    EXPECT_FALSE(fs::exists(original));
    EXPECT_TRUE(has_node(bad));
}

TEST_F(ExtractTest, WholeVaultIntoAChosenFolderEmptiesTheIndex) {
    const std::string a = add_folder_node("A", "");
    add_file_node("x.txt", a, "x");
    add_folder_node("empty", a);
    add_file_node("top.txt", "", "t");
    add_node(
        Node{.id = random_uuid(), .type = "file", .name = "odd", .parent = "root", .enc_file = "none.enc"});
    const auto top = top_level_nodes(*state);
    EXPECT_EQ(top.size(), 3u);  // "" and "root" both count as the top level
    ::testing::internal::CaptureStdout();
    const auto res = _extract_nodes_recursive(*state, top, out, false);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(res.extracted, 2u);
    EXPECT_EQ(res.failed, 1u);  // "odd" names a container that is not there
    EXPECT_EQ(files_below(out), (std::set<std::string>{"A/x.txt", "top.txt"}));
    EXPECT_TRUE(fs::is_directory(out / "A" / "empty"));
    EXPECT_EQ(nodes().size(), 1u);
}

// Records the flushes and removals in the order they complete, and which
// nodes the index held when each flush completed.
class FileEventLog : public FileEvents {
public:
    explicit FileEventLog(const VaultState& state) : state_(state) { set_file_events(this); }
    ~FileEventLog() override { set_file_events(nullptr); }

    struct Event {
        char kind;  // 'F' flushed, 'R' removed
        fs::path path;
        std::set<std::string> indexed;  // node ids in memory when it happened
    };
    std::vector<Event> events;

    void flushed(const fs::path& p) override { add('F', p); }
    void removed(const fs::path& p) override { add('R', p); }

    // Position of the first event of that kind and path, or -1.
    long find(char kind, const fs::path& p) const {
        for (std::size_t i = 0; i < events.size(); ++i)
            if (events[i].kind == kind && events[i].path == p) return static_cast<long>(i);
        return -1;
    }

private:
    void add(char kind, const fs::path& p) {
        std::set<std::string> ids;
        {
            for (const std::string& id : state_.node_ids()) ids.insert(id);
        }
        std::lock_guard guard(mutex_);
        events.push_back({kind, p, std::move(ids)});
    }
    const VaultState& state_;
    std::mutex mutex_;
};

// An extracted file and the folder holding its name are on the disk before
// its container goes, and before any index without its node could be saved
// (the node is still in memory when the flush completes). Few files are
// flushed one by one, many together; both are shown.
TEST_F(ExtractTest, FilesAndTheirFoldersReachTheDiskBeforeTheirContainersGo) {
    struct Case {
        const char* what;
        bool restore;
        int files;
    } cases[] = {{"one file restored", true, 1}, {"a tree of six into a chosen folder", false, 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path where = fs::weakly_canonical(out) / c.what;
        struct Expected {
            std::string id;
            fs::path file, container;
        };
        std::vector<Expected> expected;
        std::vector<std::string> ids;
        if (c.restore) {
            for (int i = 0; i < c.files; ++i) {
                const fs::path f = where / "restored" / ("r" + std::to_string(i) + ".txt");
                ids.push_back(add_file_node(f.filename().string(), "", "content", f.string()));
                expected.push_back({ids.back(), f, container_of(ids.back())});
            }
        } else {
            fs::create_directories(where);
            const std::string top = add_folder_node("top", ""), inner = add_folder_node("inner", top);
            ids.push_back(top);
            for (int i = 0; i < c.files; ++i) {
                const bool deep = i % 2 == 1;
                const std::string name = "f" + std::to_string(i) + ".txt";
                const std::string id = add_file_node(name, deep ? inner : top, "content");
                const fs::path folder = deep ? where / "top" / "inner" : where / "top";
                expected.push_back({id, folder / name, container_of(id)});
            }
        }
        ExtractOutcome res;
        FileEventLog log(*state);
        res = _extract_nodes_recursive(*state, ids, where, c.restore);
        EXPECT_EQ(res.extracted, static_cast<std::size_t>(c.files));
        for (const auto& e : expected) {
            SCOPED_TRACE(e.file.string());
            const long flushed = log.find('F', e.file), folder = log.find('F', e.file.parent_path()),
                       removed = log.find('R', e.container);
            ASSERT_GE(flushed, 0) << "the extracted file was never flushed";
            ASSERT_GE(folder, 0) << "its folder was never flushed";
            ASSERT_GE(removed, 0) << "its container was not removed";
            EXPECT_LT(flushed, removed);
            EXPECT_LT(folder, removed);
            EXPECT_TRUE(log.events[static_cast<std::size_t>(flushed)].indexed.contains(e.id))
                << "the node left the index before its file was on the disk";
            EXPECT_FALSE(has_node(e.id));
        }
        // Folders created on the way: the folder holding each new name too.
        const fs::path made = c.restore ? where : where / "top";
        const long first_removal = log.find('R', expected.front().container);
        EXPECT_GE(log.find('F', made.parent_path()), 0);
        EXPECT_LT(log.find('F', made.parent_path()), first_removal);
    }
}

// Nothing reaches a place through a symbolic link, and nothing is written
// into the vault folder. What is refused stays in the vault and is counted.
TEST_F(ExtractTest, NothingIsWrittenThroughLinksOrIntoTheVaultFolder) {
    const fs::path elsewhere = home / "elsewhere";
    fs::create_directories(elsewhere);
    write(elsewhere / "target.txt", "not to be touched");

    // A folder of the virtual tree whose place in the chosen folder is a link.
    fs::create_directory_symlink(elsewhere, out / "docs");
    const std::string docs = add_folder_node("docs", "");
    const std::string in_docs = add_file_node("x.txt", docs, "secret");
    // A file whose name in the chosen folder is a link: the next name is used.
    fs::create_symlink(elsewhere / "target.txt", out / "note.txt");
    const std::string note = add_file_node("note.txt", "", "note");
    auto res = _extract_nodes_recursive(*state, {docs, note}, out, false);
    EXPECT_EQ(res.extracted, 1u);
    EXPECT_EQ(res.failed, 1u);
    EXPECT_EQ(read(out / "note (1).txt"), "note");
    EXPECT_TRUE(has_node(in_docs));
    EXPECT_TRUE(has_node(docs));

    // Restoring into a folder that became a link since the file was added.
    fs::create_directory_symlink(elsewhere, home / "was-a-folder");
    const std::string planted =
        add_file_node("p.txt", "", "planted", (home / "was-a-folder" / "p.txt").string());
    // Destinations inside the vault folder: restored there, or reached from a
    // chosen folder that holds it.
    const std::string into_vault = add_file_node("v.txt", "", "v", (state->vault_dir / "v.txt").string());
    const std::string vault_named = add_folder_node(".calc_vault_data", "");
    const std::string below_vault = add_file_node("w.txt", vault_named, "w");
    std::set<std::string> vault_files;
    for (const auto& e : fs::directory_iterator(state->vault_dir))
        vault_files.insert(e.path().filename().string());

    res = _extract_nodes_recursive(*state, {planted, into_vault}, {}, true);
    EXPECT_EQ(res.extracted, 0u);
    EXPECT_EQ(res.failed, 2u);
    res = _extract_nodes_recursive(*state, {vault_named}, home, false);
    EXPECT_EQ(res.failed, 1u);
    for (const auto& id : {planted, into_vault, below_vault}) EXPECT_TRUE(has_node(id)) << id;

    std::set<std::string> vault_after;
    for (const auto& e : fs::directory_iterator(state->vault_dir))
        vault_after.insert(e.path().filename().string());
    EXPECT_EQ(vault_after, vault_files);
    std::set<std::string> in_elsewhere;
    for (const auto& e : fs::directory_iterator(elsewhere)) in_elsewhere.insert(e.path().filename().string());
    EXPECT_EQ(in_elsewhere, (std::set<std::string>{"target.txt"}));
    EXPECT_EQ(read(elsewhere / "target.txt"), "not to be touched");
}

// The user's own links up to the chosen folder are taken as chosen, and a
// file added through a linked folder is restored to the folder the link led
// to, so restoring meets no link.
TEST_F(ExtractTest, LinksTheUserChoseAreFollowedOnceWhenChosen) {
    fs::create_directories(home / "data" / "docs");
    fs::create_directory_symlink(home / "data" / "docs", home / "Documents");
    const std::string f = add_file_node("a.txt", "", "A");
    const auto res = _extract_nodes_recursive(*state, {f}, home / "Documents", false);
    EXPECT_EQ(res.extracted, 1u);
    EXPECT_EQ(read(home / "data" / "docs" / "a.txt"), "A");
}

// Extracted and restored files get the ordinary mode of a new file, 0666 less
// the umask; the copies the program keeps for itself are not concerned.
TEST_F(ExtractTest, ExtractedFilesTakeTheOrdinaryMode) {
    const struct {
        mode_t umask;
        fs::perms expected;
    } cases[] = {{022, fs::perms(0644)}, {002, fs::perms(0664)}, {077, fs::perms(0600)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.umask);
        const fs::path restored = home / ("restored-" + std::to_string(c.umask)) / "r.txt";
        const std::string chosen = add_file_node("c" + std::to_string(c.umask) + ".txt", "", "c");
        const std::string original = add_file_node("r.txt", "", "r", restored.string());
        const mode_t previous = ::umask(c.umask);
        const auto a = _extract_nodes_recursive(*state, {chosen}, out, false);
        const auto b = _extract_nodes_recursive(*state, {original}, {}, true);
        ::umask(previous);
        EXPECT_EQ(a.extracted + b.extracted, 2u);
        EXPECT_EQ(fs::status(out / ("c" + std::to_string(c.umask) + ".txt")).permissions(), c.expected);
        EXPECT_EQ(fs::status(restored).permissions(), c.expected);
    }
}

// Runs `work` on a thread with the stack a task's worker gets (8 MiB).
void on_worker_sized_stack(const std::function<void()>& work) {
    pthread_attr_t attr;
    ASSERT_EQ(::pthread_attr_init(&attr), 0);
    ASSERT_EQ(::pthread_attr_setstacksize(&attr, 8 << 20), 0);
    pthread_t thread;
    auto call = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(::pthread_create(&thread, &attr, call, const_cast<std::function<void()>*>(&work)), 0);
    ::pthread_join(thread, nullptr);
    ::pthread_attr_destroy(&attr);
}

// Removes a chain of folders "d/d/d/..." below `top` bottom-up through
// descriptors (its path is longer than any path the system takes whole),
// holding one descriptor at a time.
void remove_chain(const fs::path& top) {
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
    struct stat top_st {};
    ::fstat(fd, &top_st);
    for (int next; (next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW)) >= 0; fd = next)
        ::close(fd);
    ::unlinkat(fd, "leaf.txt", 0);
    for (;;) {
        struct stat st {};
        ::fstat(fd, &st);
        if (st.st_ino == top_st.st_ino && st.st_dev == top_st.st_dev) break;
        const int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY);
        ::close(fd);
        if (parent < 0) return;
        ::unlinkat(parent, "d", AT_REMOVEDIR);
        fd = parent;
    }
    ::close(fd);
}

// Chains of folders far deeper than any path the system takes whole are
// extracted and deleted on a worker's stack; the file at the bottom comes out.
TEST_F(ExtractTest, DeepChainsOfFoldersOnAWorkersStack) {
    auto chain = [&](std::size_t depth, const std::string& original_path) {
        std::string parent, top;
        for (std::size_t i = 0; i < depth; ++i) {
            parent = add_folder_node("d", parent);
            if (i == 0) top = parent;
        }
        add_file_node("leaf.txt", parent, "at the bottom", original_path);
        return top;
    };
    // Walked without touching the disk (restored, or deleted), a chain costs
    // the walk only: deep enough to have overflowed a walk that recursed.
    constexpr std::size_t kWalked = 100000;
    const std::string restored = chain(kWalked, (home / "leaf.txt").string());
    ExtractOutcome res;
    on_worker_sized_stack([&] { res = _extract_nodes_recursive(*state, {restored}, {}, true); });
    EXPECT_EQ(res.extracted, 1u);
    EXPECT_EQ(read(home / "leaf.txt"), "at the bottom");
    EXPECT_TRUE(nodes().empty());
    const std::string deleted = chain(kWalked, "");
    on_worker_sized_stack([&] { delete_nodes(*state, {deleted}); });
    EXPECT_TRUE(nodes().empty());
    EXPECT_TRUE(containers().empty());

    // Rebuilt on the disk below a chosen folder. Removing ten thousand folders
    // costs a disk that discards freed blocks half a minute: a memory file
    // system, when there is one, takes the chain.
    constexpr std::size_t kBuilt = 10000;
    fs::path where = out;
    struct statfs shm {};
    if (::statfs("/dev/shm", &shm) == 0 && shm.f_type == TMPFS_MAGIC && ::access("/dev/shm", W_OK) == 0) {
        where = fs::path("/dev/shm") / ("calcvault-deep-" + random_uuid());
        fs::create_directories(where);
    }
    const std::string built = chain(kBuilt, "");
    on_worker_sized_stack([&] { res = _extract_nodes_recursive(*state, {built}, where, false); });
    EXPECT_EQ(res.extracted, 1u);
    EXPECT_EQ(res.failed, 0u);
    EXPECT_TRUE(nodes().empty());
    int fd = ::open(where.c_str(), O_RDONLY | O_DIRECTORY);
    for (std::size_t i = 0; i < kBuilt && fd >= 0; ++i) {
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        ::close(fd);
        fd = next;
    }
    EXPECT_GE(fd, 0) << "the chain was not rebuilt";
    if (fd >= 0) {
        char buf[64] = {};
        const int leaf = ::openat(fd, "leaf.txt", O_RDONLY);
        const ssize_t n = ::read(leaf, buf, sizeof buf);
        EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "at the bottom");
        ::close(leaf);
        ::close(fd);
    }
    remove_chain(where);
    if (where != out) fs::remove(where);
}

class DeleteTest : public VaultFixture {};

TEST_F(DeleteTest, NestedFoldersGoWithTheirContainers) {
    const std::string outer = add_folder_node("outer", "");
    const std::string inner = add_folder_node("inner", outer);
    add_file_node("f.txt", inner, "content");
    const std::string damaged = add_file_node("d.txt", outer, "damaged");
    write(container_of(damaged), "garbage");
    const std::string keep = add_file_node("keep.txt", "", "kept");
    delete_nodes(*state, {outer, "no-such-id", outer});
    ASSERT_EQ(nodes().size(), 1u);
    EXPECT_TRUE(has_node(keep));
    ASSERT_EQ(containers().size(), 1u);
    EXPECT_EQ(unseal(containers()[0]), "kept");
}

// Extraction and deletion write an index without the files that leave
// before their containers go: when that save fails, the containers stay (a
// crash at that point leaves containers no index lists, never a listed file
// without its container).
TEST_F(DeleteTest, TheIndexWithoutTheFilesIsSavedBeforeTheirContainersGo) {
    const struct {
        const char* what;
        std::function<void(VaultState&, const std::string&)> remove;
    } cases[] = {
        {"deleted", [](VaultState& s, const std::string& id) { delete_nodes(s, {id}); }},
        {"extracted",
         [this](VaultState& s, const std::string& id) {
             fs::create_directories(home / "out");
             _extract_nodes_recursive(s, {id}, home / "out", false);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = add_file_node("f.txt", "", "content");
        const fs::path container = container_of(id);
        state->save_index();
        // A folder with something inside where the index goes: no save can
        // replace it.
        fs::remove(state->index_file);
        fs::create_directories(state->index_file / "inside");
        EXPECT_THROW(c.remove(*state, id), std::runtime_error);
        EXPECT_TRUE(fs::exists(container));
        fs::remove_all(state->index_file);
        c.remove(*state, id);  // a node no longer there: nothing to do
        state->save_index();
        EXPECT_FALSE(load_index_file(state->index_file, state->dek_copy()).contains(id));
        std::error_code ec;
        fs::remove(container, ec);
        fs::remove_all(home / "out", ec);
    }
}

TEST_F(DeleteTest, ContainerNamesNeverReachOutsideTheVaultFolder) {
    write(state->vault_dir / "master.key", "key store");
    write(state->vault_dir / "salt.bin", "salt");
    write(state->temp_dir / "inside", "kept");
    // A damaged index may name the vault's own files as containers, too.
    for (const char* enc : {"../.calc_vault_data/master.key", "/etc/passwd", "..", "", "master.key",
                            "salt.bin", "SecureTemp", "vault_index.enc", "vault_index.prev.enc"})
        add_node(Node{.id = random_uuid(), .type = "file", .name = "x", .parent = "", .enc_file = enc});
    delete_nodes(*state, top_level_nodes(*state));
    EXPECT_TRUE(nodes().empty());
    EXPECT_EQ(read(state->vault_dir / "master.key"), "key store");
    EXPECT_EQ(read(state->vault_dir / "salt.bin"), "salt");
    EXPECT_EQ(read(state->temp_dir / "inside"), "kept");
    EXPECT_NO_THROW(load_index_file(state->index_file, state->dek_copy()));
}

}  // namespace
}  // namespace calcvault::testing
