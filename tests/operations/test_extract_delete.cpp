#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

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
        f.seekp(8 + 4 + 65536 + 16 + 4 + 10);
        f.put('\x01');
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
    const auto before_home = files_below(home);
    const auto res = _extract_nodes_recursive(*state, ids, out, false);
    EXPECT_EQ(res.failed, 0u);
    EXPECT_EQ(res.extracted, 2 * hostile.size());
    EXPECT_TRUE(nodes().empty());
    // Everything new lies below the chosen folder, one level of folders deep.
    std::set<std::string> added;
    for (const auto& f : files_below(home))
        if (!before_home.contains(f)) added.insert(f);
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
    {
        std::lock_guard g(state->state_lock);
        (*state->decrypted_index.find(bad))["original_path"] = original.string();
    }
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
    add_node(random_uuid(),
             {{"type", "file"}, {"name", "odd"}, {"parent", "root"}, {"enc_file", "none.enc"}});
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

TEST_F(DeleteTest, ContainerNamesNeverReachOutsideTheVaultFolder) {
    write(state->vault_dir / "master.key", "key store");
    for (const char* enc : {"../.calc_vault_data/master.key", "/etc/passwd", "..", ""})
        add_node(random_uuid(), {{"type", "file"}, {"name", "x"}, {"parent", ""}, {"enc_file", enc}});
    delete_nodes(*state, top_level_nodes(*state));
    EXPECT_TRUE(nodes().empty());
    EXPECT_EQ(read(state->vault_dir / "master.key"), "key store");
}

}  // namespace
}  // namespace calcvault::testing
