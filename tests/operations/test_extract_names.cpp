// Names written out on a system that refuses some of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "operations/common.h"
#include "operations/extract.h"
#include "ops_fixture.h"

namespace calcvault::testing {
namespace {

class ExtractNamesTest : public VaultFixture {
protected:
    void SetUp() override {
        VaultFixture::SetUp();
        out = home / "chosen";
        fs::create_directories(out);
    }

    static std::string read(const fs::path& p) {
        std::ifstream f(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }

    fs::path out;
};

// Names another system allowed and this one may refuse (Windows refuses all
// but the first): each file comes out whole under the nearest name this
// system accepts, and the outcome names every one that changed.
TEST_F(ExtractNamesTest, NamesThisSystemRefusesAreWrittenUnderTheNearestOneAndListed) {
    const std::vector<std::string> names = {"plain.txt", "CON",    "nul.txt", "a:b",    "q?.txt",
                                            "notes.",    "trail ", "caf\xE9", "x<>|*\""};
    const std::string folder = add_folder_node("COM1", "");
    std::vector<std::string> ids = {folder};
    for (const auto& name : names) {
        ids.push_back(add_file_node(name, "", "top " + name));
        add_file_node(name, folder, "inner " + name);
    }
    const auto res = _extract_nodes_recursive(*state, ids, out, false);
    EXPECT_EQ(res.failed, 0u);
    EXPECT_EQ(res.extracted, 2 * names.size());
    EXPECT_TRUE(nodes().empty());
    std::vector<RenamedOnTheWay> expected;
    const std::string folder_written = safe_path_component("COM1");
    for (const auto& name : names) {
        const std::string written = safe_path_component(name);
        EXPECT_EQ(read(out / path_from_utf8(written)), "top " + name) << name;
        EXPECT_EQ(read(out / path_from_utf8(folder_written) / path_from_utf8(written)), "inner " + name)
            << name;
        if (written != name) expected.push_back({name, written});
    }
    std::vector<RenamedOnTheWay> want;
    if (folder_written != "COM1") want.push_back({"COM1", folder_written});
    // Top-level files come first (in the order asked), then the folder's.
    want.insert(want.end(), expected.begin(), expected.end());
    want.insert(want.end(), expected.begin(), expected.end());
    auto sorted = [](std::vector<RenamedOnTheWay> v) {
        std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
            return std::tie(a.name, a.written) < std::tie(b.name, b.written);
        });
        return v;
    };
    EXPECT_EQ(sorted(res.renamed), sorted(want));
}

}  // namespace
}  // namespace calcvault::testing
