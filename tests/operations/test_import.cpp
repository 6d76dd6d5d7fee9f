#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "operations/durable.h"
#include "operations/extract.h"
#include "operations/import.h"
#include "ops_fixture.h"
#include "support/obey_file_modes.h"

namespace calcvault::testing {
namespace {

class ImportTest : public VaultFixture {};

// Options that close a batch after `files` files or `bytes` bytes.
ImportOptions batches(std::size_t files, std::uint64_t bytes) {
    ImportOptions options;
    options.batch_files = files;
    options.batch_bytes = bytes;
    return options;
}

TEST_F(ImportTest, AddedFileBecomesOneNodeAndTheOriginalIsGone) {
    const fs::path f = src / "notes.txt";
    write(f, "hello vault");
    const auto out = import_files(*state, {f}, "");
    EXPECT_EQ(out.added, 1u);
    EXPECT_EQ(out.not_added, 0u);
    EXPECT_FALSE(fs::exists(f));

    const auto saved = saved_nodes();
    ASSERT_EQ(saved.size(), 1u);
    const Node& n = saved.front();
    const std::string& id = n.id;
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(n.type, "file");
    EXPECT_EQ(n.name, "notes.txt");
    EXPECT_EQ(n.parent, "");
    EXPECT_EQ(n.size, "11 B");
    EXPECT_EQ(n.original_path, f.string());
    const std::string enc = n.enc_file.value();
    EXPECT_EQ(enc.size(), 36u + 4);
    EXPECT_NE(enc.substr(0, 36), id);
    EXPECT_EQ(unseal(state->vault_dir / enc), "hello vault");
    // Keys of every record, in their order.
    std::vector<std::string> keys;
    for (const auto& [k, v] : saved_index().members(id)) keys.push_back(k);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"type", "name", "parent", "enc_file", "size", "original_path"}));
}

TEST_F(ImportTest, ZeroByteSameNamesAndHebrewNamesInOrder) {
    const fs::path a = src / "a" / "same.txt", b = src / "b" / "same.txt", z = src / "empty.bin",
                   h = src / "דוח שנתי.pdf";
    write(a, "first");
    write(b, "second");
    write(z, "");
    write(h, "shalom");
    const std::string folder = add_folder_node("תיקייה", "");
    const auto out = import_files(*state, {a, b, z, h}, folder);
    EXPECT_EQ(out.added, 4u);

    const auto saved = saved_nodes();
    std::vector<std::string> names, contents;
    for (const auto& e : saved) {
        if (e.type != "file") continue;
        EXPECT_EQ(e.parent, folder);
        names.push_back(e.name.value());
        contents.push_back(unseal(state->vault_dir / e.enc_file.value()));
        if (e.name == "empty.bin") {
            EXPECT_EQ(e.size, "0 B");
            EXPECT_EQ(fs::file_size(state->vault_dir / e.enc_file.value()), 8u);
        }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"same.txt", "same.txt", "empty.bin", "דוח שנתי.pdf"}));
    EXPECT_EQ(contents, (std::vector<std::string>{"first", "second", "", "shalom"}));
    for (const auto& p : {a, b, z, h}) EXPECT_FALSE(fs::exists(p)) << p;
}

// Sources that cannot be taken in stay exactly where they were; the rest of
// the import goes on and the count says how many were left.
TEST_F(ImportTest, SourcesThatCannotBeAddedStayAndAreCounted) {
    const fs::path good1 = src / "good1", good2 = src / "good2", missing = src / "missing",
                   fifo = src / "pipe", folder = src / "folder", target = home / "elsewhere.txt",
                   link = src / "link.txt";
    write(good1, "1");
    write(good2, "2");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directories(folder);
    write(target, "outside the choice");
    fs::create_symlink(target, link);

    const auto out = import_files(*state, {good1, missing, fifo, folder, link, good2}, "");
    EXPECT_EQ(out.added, 2u);
    EXPECT_EQ(out.not_added, 4u);
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read(target), "outside the choice");  // a link never gets its target destroyed
    EXPECT_EQ(saved_index().size(), 2u);
    EXPECT_EQ(containers().size(), 2u);  // nothing left behind for the refused ones
}

TEST_F(ImportTest, UnreadableSourceStays) {
    const fs::path f = src / "secret";
    write(f, "no read access");
    fs::permissions(f, fs::perms::none);
    ImportOutcome out;
    {
        ObeyFileModes modes;
        if (!modes.active()) GTEST_SKIP() << "cannot take away root's access to unreadable files";
        out = import_files(*state, {f}, "");
    }
    EXPECT_EQ(out.added, 0u);
    EXPECT_EQ(out.not_added, 1u);
    fs::permissions(f, fs::perms::owner_read);
    EXPECT_EQ(read(f), "no read access");
    EXPECT_TRUE(containers().empty());
    EXPECT_TRUE(saved_index().empty());
}

// Sets or clears an inode flag (append-only, immutable); false where the file
// system or the privileges do not allow it.
bool set_inode_flag(const fs::path& p, int flag, bool on) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | flag) : (flags & ~flag);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
}

// A source that can be read but not removed is added all the same and stays:
// overwritten when it could be opened for writing, else unchanged.
TEST_F(ImportTest, ReadableButNotRemovableSourceIsAddedAndStays) {
    const fs::path dir = src / "locked", f = dir / "kept.txt", g = src / "frozen.txt";
    write(f, "content to keep");
    write(g, "frozen content");
    // Root removes files whatever the folder's mode; an append-only folder
    // and an immutable file stop it too.
    if (running_as_root()) {
        if (!set_inode_flag(dir, FS_APPEND_FL, true) || !set_inode_flag(g, FS_IMMUTABLE_FL, true))
            GTEST_SKIP() << "this file system has no append-only or immutable flag";
    } else {
        fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
        fs::permissions(g, fs::perms::owner_read);  // unremovable only by root's rules; see below
    }
    const auto out = import_files(*state, {f, g}, "");
    if (running_as_root()) {
        set_inode_flag(dir, FS_APPEND_FL, false);
        set_inode_flag(g, FS_IMMUTABLE_FL, false);
    } else {
        fs::permissions(dir, fs::perms::owner_all);
    }
    EXPECT_EQ(out.added, 2u);
    ASSERT_TRUE(fs::exists(f));
    // Both stay on the disk, and the user is told of each that stays.
    EXPECT_EQ(out.originals_left, running_as_root() ? 2u : 1u);
    EXPECT_EQ(out.originals_left_paths.front(), f);
    if (running_as_root())
        EXPECT_NE(read(f), "content to keep");  // the flag only shows when the name does not go
    else
        EXPECT_EQ(read(f), "content to keep");  // a folder that keeps its names: not overwritten
    const auto saved = saved_nodes();
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(unseal(state->vault_dir / saved.begin()->enc_file.value()), "content to keep");
    if (running_as_root()) {
        EXPECT_EQ(read(g), "frozen content");  // could not even be opened for writing
    }
}

// The user's own read-only file is destroyed as any other: made writable for
// its owner, overwritten, removed. A file whose folder keeps its names stays
// whole and is reported, never counted as destroyed.
TEST_F(ImportTest, ReadOnlyOriginalsAreOverwrittenAndThoseThatCannotGoAreReported) {
    const fs::path readonly = src / "readonly.txt", locked_dir = src / "locked",
                   locked = locked_dir / "kept.txt";
    write(readonly, "read-only content");
    write(locked, "content in a read-only folder");
    fs::permissions(readonly, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                    fs::perm_options::replace);
    fs::permissions(locked_dir, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
    // Held open: what the import leaves of the read-only file's content.
    std::ifstream held(readonly, std::ios::binary);
    ImportOutcome out;
    {
        ObeyFileModes modes;
        if (!modes.active()) GTEST_SKIP() << "cannot take away root's rights over other files";
        out = import_files(*state, {readonly, locked}, "");
    }
    fs::permissions(locked_dir, fs::perms::owner_all, fs::perm_options::replace);
    EXPECT_EQ(out.added, 2u);
    EXPECT_EQ(out.not_added, 0u);
    EXPECT_FALSE(fs::exists(readonly));
    const std::string after(std::istreambuf_iterator<char>(held), {});
    EXPECT_EQ(after.size(), std::string("read-only content").size());
    EXPECT_NE(after, "read-only content") << "removed without being overwritten";
    EXPECT_EQ(out.originals_left, 1u);
    EXPECT_EQ(out.originals_left_paths, std::vector<fs::path>{locked});
    EXPECT_EQ(read(locked), "content in a read-only folder");
    EXPECT_EQ(saved_index().size(), 2u);
}

// When the index cannot be saved, no original is destroyed, and no container
// is left that no index lists.
TEST_F(ImportTest, FailedSaveKeepsTheOriginals) {
    std::vector<fs::path> files;
    for (int i = 0; i < 5; ++i) {
        files.push_back(src / ("f" + std::to_string(i)));
        write(files.back(), "data " + std::to_string(i));
    }
    // A folder with something inside where the index goes: no save can
    // replace it.
    fs::remove(state->index_file);
    write(state->index_file / "inside", "x");
    const auto out = import_files(*state, files, "", batches(2, 1 << 20));
    EXPECT_EQ(out.added, 0u);
    EXPECT_EQ(out.not_added, 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(read(files[i]), "data " + std::to_string(i));
    EXPECT_TRUE(containers().empty());
    EXPECT_TRUE(nodes().empty());
}

TEST_F(ImportTest, EveryBatchIsSavedBeforeItsOriginalsGo) {
    std::vector<fs::path> files;
    for (int i = 0; i < 7; ++i) {
        files.push_back(src / ("f" + std::to_string(i)));
        write(files.back(), std::string(100, static_cast<char>('a' + i)));
    }
    // Batches of two files or 250 bytes: several saves in one import.
    const auto out = import_files(*state, files, "", batches(2, 250));
    EXPECT_EQ(out.added, 7u);
    const auto saved = saved_nodes();
    ASSERT_EQ(saved.size(), 7u);
    int i = 0;
    for (const auto& e : saved) {
        EXPECT_EQ(e.name, "f" + std::to_string(i));
        EXPECT_EQ(unseal(state->vault_dir / e.enc_file.value()),
                  std::string(100, static_cast<char>('a' + i)));
        ++i;
    }
}

// Gives a file times long past, so that any later write shows in them
// whatever the clock's granularity.
void age(const fs::path& p) {
    const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), old, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// An original is destroyed only while it is still the file that was sealed,
// unchanged since; one that changed after sealing (a download still running,
// an autosave, a sync client) stays where it is with what was written to it,
// and leaves the vault again: no node in the saved index, no container.
TEST_F(ImportTest, OriginalsChangedAfterSealingStayAndLeaveTheVault) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        bool stays;
    } cases[] = {
        {"unchanged", [](const fs::path&) {}, false},
        {"appended to", [](const fs::path& p) { std::ofstream(p, std::ios::app) << " and more"; }, true},
        {"rewritten with the same size",
         [](const fs::path& p) { std::ofstream(p, std::ios::in | std::ios::out) << "ORIGINAL"; }, true},
        {"given other times",
         [](const fs::path& p) {
             const timespec t[2] = {{1100000000, 0}, {1100000000, 0}};
             ::utimensat(AT_FDCWD, p.c_str(), t, 0);
         },
         true},
        {"replaced by another file",
         [](const fs::path& p) {
             write(p.string() + ".new", "a newer version");
             fs::rename(p.string() + ".new", p);
         },
         true},
        {"given a second name", [](const fs::path& p) { fs::create_hard_link(p, p.string() + ".link"); },
         true},
        {"removed meanwhile", [](const fs::path& p) { fs::remove(p); }, false},
    };
    Importer importer(*state, batches(100, std::uint64_t{1} << 30));
    std::vector<std::string> expected_names;
    for (const auto& c : cases) {
        const fs::path p = src / c.name;
        write(p, std::string("original ") + c.name);
        age(p);
        ASSERT_TRUE(importer._encrypt_and_add_file(p, "")) << c.name;
        if (!c.stays) expected_names.push_back(c.name);
    }
    std::map<std::string, std::string> changed_content;
    for (const auto& c : cases) {
        c.change(src / c.name);
        if (c.stays) changed_content[c.name] = read(src / c.name);
    }
    ::testing::internal::CaptureStdout();
    importer.finish();
    ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(importer.outcome().added, expected_names.size());
    EXPECT_EQ(importer.outcome().not_added, changed_content.size());
    for (const auto& [name, content] : changed_content) EXPECT_EQ(read(src / name), content) << name;
    EXPECT_FALSE(fs::exists(src / "unchanged"));
    std::vector<std::string> saved_names;
    for (const auto& e : saved_nodes()) {
        saved_names.push_back(e.name.value());
        EXPECT_EQ(unseal(state->vault_dir / e.enc_file.value()), std::string("original ") + e.name.value());
    }
    EXPECT_EQ(saved_names, expected_names);
    EXPECT_EQ(nodes().size(), expected_names.size());
    EXPECT_EQ(containers().size(), expected_names.size());
}

// Overwriting a file that has other names destroys what they hold too: a
// hard-linked copy of the vault's key store or containers would take the
// live vault with it. Such files, and the vault's own files however they are
// reached, stay as they are and are counted as not added.
TEST_F(ImportTest, HardLinksAndTheVaultsOwnFilesAreNeverOverwritten) {
    write(state->master_key_file, "key store");
    write(state->salt_file, "salt");
    const std::string stored = add_file_node("stored.txt", "", "stored");
    state->save_index();
    write(src / "shared.txt", "two names");
    fs::create_hard_link(src / "shared.txt", home / "other-name.txt");
    fs::create_hard_link(state->master_key_file, src / "key-link");
    fs::create_hard_link(container_of(stored), src / "container-link");

    const std::vector<fs::path> sources = {src / "shared.txt", src / "key-link", src / "container-link",
                                           state->salt_file, state->index_file};
    ::testing::internal::CaptureStdout();
    const auto out = import_files(*state, sources, "");
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.added, 0u);
    EXPECT_EQ(out.not_added, sources.size());
    EXPECT_EQ(read(home / "other-name.txt"), "two names");
    EXPECT_EQ(read(src / "shared.txt"), "two names");
    EXPECT_EQ(read(state->master_key_file), "key store");
    EXPECT_EQ(read(state->salt_file), "salt");
    EXPECT_EQ(unseal(container_of(stored)), "stored");
    const auto saved = saved_nodes();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved.begin()->id, stored);
    EXPECT_EQ(containers().size(), 1u);
}

// "original_path" holds the file's folder with its links resolved and the
// file's own name, so that restoring it later meets no link (a link met on
// the way is refused).
TEST_F(ImportTest, NamesThatAreNotUtf8ComeBackByteForByte) {
    // File names are bytes: Latin-1, stray bytes 0x80..0xFF, a cut sequence,
    // the bytes of an encoded surrogate, beside UTF-8.
    const std::string folder_name = "caf\xE9 \xFF\x80";
    const std::vector<std::string> names = {"r\xE9sum\xE9.txt", "\x80\x81\xFE\xFF",
                                            "mixed \xD7\x90 \xE9\xED\xA0\x80\xF0\x9F\x98.pdf"};
    const std::string single = "alone \xE4\xF6\xFC.txt";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "restored to where they were" : "into a chosen folder");
        const fs::path top = src / folder_name;
        for (std::size_t i = 0; i < names.size(); ++i) write(top / names[i], "content " + std::to_string(i));
        write(src / single, "single");
        EXPECT_EQ(import_directory(*state, top, "").added, names.size());
        EXPECT_EQ(import_files(*state, {src / single}, "").added, 1u);
        ASSERT_FALSE(fs::exists(top));

        // The vault closed and opened again: the index comes from the disk.
        { state->clear_index(); }
        state->load_index();
        std::set<std::string> stored;
        for (const auto& e : nodes()) stored.insert(e.name.value_or("?"));
        EXPECT_EQ(stored, (std::set<std::string>{folder_name, names[0], names[1], names[2], single}));

        const fs::path chosen = home / "chosen";
        const auto res = round == 0
                             ? _extract_nodes_recursive(*state, top_level_nodes(*state), {}, true)
                             : _extract_nodes_recursive(*state, top_level_nodes(*state), chosen, false);
        EXPECT_EQ(res.extracted, names.size() + 1);
        EXPECT_EQ(res.failed, 0u);
        const fs::path base = round == 0 ? src : chosen;
        for (std::size_t i = 0; i < names.size(); ++i) {
            EXPECT_EQ(read(base / folder_name / names[i]), "content " + std::to_string(i)) << i;
        }
        EXPECT_EQ(read(base / single), "single");
        std::set<std::string> on_disk;
        for (const auto& e : fs::directory_iterator(base / folder_name))
            on_disk.insert(e.path().filename().string());
        EXPECT_EQ(on_disk, (std::set<std::string>(names.begin(), names.end())));
        fs::remove_all(src);
        fs::create_directories(src);
    }
}

TEST_F(ImportTest, OriginalPathRecordsTheFolderWithItsLinksResolved) {
    write(home / "data" / "docs" / "a.txt", "A");
    fs::create_directory_symlink(home / "data" / "docs", src / "Documents");
    EXPECT_EQ(import_files(*state, {src / "Documents" / "a.txt"}, "").added, 1u);
    const auto saved = saved_nodes();
    ASSERT_EQ(saved.size(), 1u);
    const fs::path real = fs::canonical(home / "data" / "docs") / "a.txt";
    EXPECT_EQ(saved.begin()->original_path, real.string());
    const auto res = _extract_nodes_recursive(*state, {saved.begin()->id}, {}, true);
    EXPECT_EQ(res.extracted, 1u);
    EXPECT_EQ(read(real), "A");
}

TEST_F(ImportTest, RefusesTheVaultFolderWhatIsInsideItAndWhatHoldsIt) {
    fs::create_directories(home / "other");
    fs::create_directory_symlink(state->vault_dir, home / "vault-link");
    struct Case {
        fs::path path;
        bool refused;
    } cases[] = {
        {state->vault_dir, true},
        {state->vault_dir / "master.key", true},
        {state->temp_dir, true},
        {state->vault_dir / "nothing-yet", true},
        {home, true},
        {home.parent_path(), true},
        {home / "vault-link", true},
        {home / "vault-link" / "salt.bin", true},
        {state->vault_dir / ".." / ".calc_vault_data", true},
        {home / "other", false},
        {src, false},
        {home / ".calc_vault_data2", false},
        {home / ".calc_vault_dat", false},
    };
    for (const auto& c : cases) EXPECT_EQ(import_touches_vault(*state, c.path), c.refused) << c.path;
}

class ImportDirectoryTest : public VaultFixture {
protected:
    // name -> (type, parent name) of the saved index, in order.
    std::vector<std::string> tree_lines() const {
        std::vector<std::string> lines;
        const auto saved = saved_index();
        for (const NodeView v : saved) {
            const Node e = v.value();
            std::string parent = e.parent.value();
            if (!parent.empty()) parent = saved.find(parent) ? saved.find(parent)->name.value() : "?";
            lines.push_back(e.type.value() + " " + e.name.value() + " in " + (parent.empty() ? "/" : parent));
        }
        return lines;
    }
};

TEST_F(ImportDirectoryTest, TreeBecomesVirtualFoldersDepthFirstAndLeavesTheDisk) {
    const fs::path top = src / "top";
    write(top / "a.txt", "A");
    write(top / "sub1" / "b.txt", "B");
    write(top / "sub1" / "deep" / "c.txt", "C");
    fs::create_directories(top / "sub1" / "empty");
    fs::create_directories(top / "sub2" / "empty2");
    write(top / "sub2" / "שלום.txt", "D");

    const auto out = import_directory(*state, top, "", batches(2, 1 << 20));
    EXPECT_EQ(out.added, 4u);
    EXPECT_EQ(out.not_added, 0u);
    EXPECT_FALSE(fs::exists(top));
    EXPECT_TRUE(fs::exists(src));

    // Sub-folders of a folder come before its files; a sub-folder's subtree
    // is walked before its next sibling. Listing order within a folder is
    // the file system's, so compare as sets per level and check the order rules.
    const auto lines = tree_lines();
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0], "folder top in /");
    auto pos = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) - lines.begin(); };
    for (const auto* l : {"folder sub1 in top", "folder sub2 in top", "file a.txt in top",
                          "folder deep in sub1", "folder empty in sub1", "file b.txt in sub1",
                          "file c.txt in deep", "folder empty2 in sub2", "file שלום.txt in sub2"})
        EXPECT_LT(pos(l), 10) << l;
    EXPECT_LT(pos("folder sub1 in top"), pos("file a.txt in top"));
    EXPECT_LT(pos("folder sub2 in top"), pos("file a.txt in top"));
    EXPECT_LT(pos("folder deep in sub1"), pos("file b.txt in sub1"));
    EXPECT_LT(pos("file a.txt in top"), pos("folder deep in sub1"));
    const bool sub1_first = pos("folder sub1 in top") < pos("folder sub2 in top");
    if (sub1_first)
        EXPECT_LT(pos("file c.txt in deep"), pos("folder empty2 in sub2"));
    else
        EXPECT_LT(pos("file שלום.txt in sub2"), pos("folder deep in sub1"));
}

TEST_F(ImportDirectoryTest, LinksAreListedNotEnteredAndWhatStaysKeepsItsFolders) {
    const fs::path top = src / "top", outside = home / "outside";
    write(outside / "precious.txt", "not chosen");
    write(top / "inner" / "x.txt", "X");
    fs::create_directory_symlink(outside, top / "inner" / "link-to-folder");
    fs::create_symlink(outside / "precious.txt", top / "file-link");
    write(top / "other" / "y.txt", "Y");

    const auto out = import_directory(*state, top, "");
    EXPECT_EQ(out.added, 2u);
    EXPECT_EQ(out.not_added, 1u);  // the link to a file
    EXPECT_EQ(read(outside / "precious.txt"), "not chosen");
    // The links stay, with the folders leading to them; the emptied folder goes.
    EXPECT_TRUE(fs::is_symlink(top / "inner" / "link-to-folder"));
    EXPECT_TRUE(fs::is_symlink(top / "file-link"));
    EXPECT_FALSE(fs::exists(top / "inner" / "x.txt"));
    EXPECT_FALSE(fs::exists(top / "other"));
    const auto lines = tree_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "folder link-to-folder in inner"), lines.end());
    for (const auto& l : lines) EXPECT_EQ(l.find("precious"), std::string::npos) << l;

    // A link chosen as the folder itself is walked, and stays a link.
    write(home / "real" / "z.txt", "Z");
    fs::create_directory_symlink(home / "real", src / "chosen-link");
    EXPECT_EQ(import_directory(*state, src / "chosen-link", "").added, 1u);
    EXPECT_TRUE(fs::is_symlink(src / "chosen-link"));
    EXPECT_FALSE(fs::exists(home / "real" / "z.txt"));
}

TEST_F(ImportDirectoryTest, UnreadableSubFolderIsSkippedAndStays) {
    const fs::path top = src / "top";
    write(top / "ok.txt", "ok");
    write(top / "closed" / "hidden.txt", "H");
    fs::permissions(top / "closed", fs::perms::none);
    ImportOutcome out;
    {
        ObeyFileModes modes;
        if (!modes.active()) GTEST_SKIP() << "cannot take away root's access to unreadable folders";
        out = import_directory(*state, top, "");
    }
    fs::permissions(top / "closed", fs::perms::owner_all);
    EXPECT_EQ(out.added, 1u);
    EXPECT_EQ(out.not_added, 1u);
    EXPECT_EQ(read(top / "closed" / "hidden.txt"), "H");
    EXPECT_FALSE(fs::exists(top / "ok.txt"));
}

// A few hundred MiB go through in pieces: the importing process grows by a
// few MiB, not by the file. Measured in a child so other tests do not count.
TEST_F(ImportTest, LargeFileKeepsMemoryBounded) {
    constexpr std::size_t kMiB = 1 << 20, kSize = 200 * kMiB;
    const fs::path big = src / "big.bin";
    {
        std::ofstream f(big, std::ios::binary);
        std::string block(kMiB, '\0');
        for (std::size_t i = 0; i < kSize / kMiB; ++i) {
            std::fill(block.begin(), block.end(), static_cast<char>(i));
            f.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(pipefd[0]);
        rusage before{};
        ::getrusage(RUSAGE_SELF, &before);
        const auto out = import_files(*state, {big}, "");
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        long grown_kib = after.ru_maxrss - before.ru_maxrss;
        long added = static_cast<long>(out.added);
        long msg[2] = {added, grown_kib};
        (void)!::write(pipefd[1], msg, sizeof msg);
        ::_exit(0);
    }
    ::close(pipefd[1]);
    long msg[2] = {-1, -1};
    ASSERT_EQ(::read(pipefd[0], msg, sizeof msg), static_cast<ssize_t>(sizeof msg));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(msg[0], 1);
    EXPECT_LT(msg[1], 32 * 1024) << "KiB grown while importing " << kSize / kMiB << " MiB";
    EXPECT_FALSE(fs::exists(big));
    const auto saved = saved_nodes();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved.begin()->size, "200.0 MB");
    const fs::path container = state->vault_dir / saved.begin()->enc_file.value();
    stream_authenticate(state->dek_copy(), container);
}

}  // namespace
}  // namespace calcvault::testing

namespace calcvault::testing {
namespace {

class SecureDeleteAllTest : public VaultFixture {};

TEST_F(SecureDeleteAllTest, RemovesEveryKindOfEntryAndNeverFollowsALink) {
    const fs::path target = home / "target.txt", link = src / "link", fifo = src / "fifo";
    write(target, "must survive");
    fs::create_symlink(target, link);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::vector<fs::path> files{link, fifo, src / "missing"};
    for (int i = 0; i < 300; ++i) {  // more than are kept open at once
        files.push_back(src / ("f" + std::to_string(i)));
        write(files.back(), std::string(static_cast<std::size_t>(i) * 7, 'x'));
    }
    secure_delete_all(files);
    EXPECT_TRUE(fs::is_empty(src));
    EXPECT_EQ(read(target), "must survive");
}

}  // namespace
}  // namespace calcvault::testing
