#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto_test_util.h"
#include "support/obey_file_modes.h"
#include "support/this_system.h"
#include "vault/atomic_file.h"

namespace calcvault {
namespace {

using testing::Bytes;
using testing::names_in;
using testing::read_bytes;
using testing::write_bytes;

class AtomicFile : public ::testing::Test {
protected:
    testing::TempDir dir;
    std::filesystem::path target = dir / "data.bin";
};

TEST_F(AtomicFile, CreatesAndReplacesWithoutLeftovers) {
    write_file_atomically(target, Bytes{1, 2, 3});
    EXPECT_EQ(read_bytes(target), (Bytes{1, 2, 3}));
    const Bytes big = testing::pattern_bytes(300000);
    write_file_atomically(target, big);
    EXPECT_EQ(read_bytes(target), big);
    write_file_atomically(target, Bytes{});
    EXPECT_TRUE(read_bytes(target).empty());
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"data.bin"});
}

// Every way the replacement can fail leaves the old content and no temporary file.
TEST_F(AtomicFile, FailureKeepsPreviousContent) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> writer;
    };
    const std::vector<Case> cases = {
        {"writer throws after writing part",
         [](const std::filesystem::path& tmp) {
             write_bytes(tmp, Bytes{9, 9});
             throw std::runtime_error("disk full");
         }},
        {"writer creates nothing", [](const std::filesystem::path&) {}},
    };
    write_file_atomically(target, Bytes{1, 2, 3});
    for (const auto& c : cases) {
        EXPECT_THROW(replace_file_atomically(target, c.writer), std::runtime_error) << c.name;
        EXPECT_EQ(read_bytes(target), (Bytes{1, 2, 3})) << c.name;
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"data.bin"}) << c.name;
    }
}

TEST_F(AtomicFile, TargetThatIsAFolderIsNotReplaced) {
    std::filesystem::create_directory(target);
    write_bytes(target / "inside", Bytes{7});
    EXPECT_THROW(write_file_atomically(target, Bytes{1}), std::runtime_error);
    EXPECT_EQ(read_bytes(target / "inside"), Bytes{7});
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"data.bin"});
}

TEST_F(AtomicFile, MissingFolderFails) {
    EXPECT_THROW(write_file_atomically(dir / "no/such/file", Bytes{1}), std::runtime_error);
    EXPECT_THROW(sync_file(dir / "missing"), std::runtime_error);
    EXPECT_THROW(sync_directory(dir / "missing"), std::runtime_error);
    EXPECT_NO_THROW(sync_directory(dir.path()));
}

// Once the new name is in place the write has happened: a folder that cannot
// be flushed afterwards (here: one without read permission, which rename and
// link do not need) is written to standard output, not thrown.
// A folder that cannot be flushed after the rename: the new content is in
// place, but a power cut may still undo it, so the write has not succeeded.
TEST_F(AtomicFile, FolderFlushFailingAfterTheRenameFailsTheWrite) {
    if (testing::kWindows) GTEST_SKIP() << testing::kNeedsFileModes << "; nor does it flush folders";
    const std::filesystem::path folder = dir / "unreadable";
    std::filesystem::create_directory(folder);
    write_bytes(folder / "replaced.bin", Bytes{1});
    std::filesystem::permissions(folder,
                                 std::filesystem::perms::owner_write | std::filesystem::perms::owner_exec);
    testing::ObeyFileModes obey;
    ASSERT_TRUE(obey.active());

    struct Case {
        const char* name;
        std::function<void()> write;
        std::filesystem::path target;
    };
    const std::vector<Case> cases = {
        {"replace",
         [&] {
             write_file_atomically(folder / "replaced.bin", Bytes{2, 2});
         },
         folder / "replaced.bin"},
        {"create",
         [&] {
             EXPECT_TRUE(create_file_exclusively(folder / "created.bin", Bytes{2, 2}));
         },
         folder / "created.bin"},
    };
    for (const auto& c : cases) {
        try {
            c.write();
            ADD_FAILURE() << c.name << ": no failure told";
        } catch (const NotDurable& e) {
            EXPECT_NE(std::string(e.what()).find("cannot flush"), std::string::npos) << c.name << ": " << e.what();
        }
        EXPECT_EQ(read_bytes(c.target), (Bytes{2, 2})) << c.name;
    }
    // A failure before the rename is still a failure of its own kind.
    EXPECT_THROW(replace_file_atomically(folder / "replaced.bin", [](const std::filesystem::path&) {}),
                 std::runtime_error);
}

// An existing name, whatever it is, is never replaced; nothing is left beside it.
TEST_F(AtomicFile, ExclusiveCreationLeavesAnExistingNameAlone) {
    write_bytes(dir / "file", Bytes{7});
    std::filesystem::create_directory(dir / "folder");
    std::vector<std::string> names = {"file", "folder"};
    // A link to nowhere, where the system lets a user make one.
    std::error_code no_link;
    std::filesystem::create_symlink(dir / "nowhere", dir / "dangling", no_link);
    if (!no_link) names.insert(names.begin(), "dangling");
    for (const std::string& name : names) EXPECT_FALSE(create_file_exclusively(dir / name, Bytes{1, 2})) << name;
    EXPECT_EQ(read_bytes(dir / "file"), Bytes{7});
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
    EXPECT_EQ(names_in(dir.path()), names);
    EXPECT_TRUE(create_file_exclusively(dir / "new", Bytes{1, 2}));
    EXPECT_EQ(read_bytes(dir / "new"), (Bytes{1, 2}));
    names.push_back("new");
    EXPECT_EQ(names_in(dir.path()), names);
}

}  // namespace
}  // namespace calcvault
