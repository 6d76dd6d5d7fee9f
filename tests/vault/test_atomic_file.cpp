#include <gtest/gtest.h>

#include <stdexcept>

#include "crypto_test_util.h"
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

}  // namespace
}  // namespace calcvault
