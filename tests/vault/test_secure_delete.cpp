#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "crypto_test_util.h"
#include "support/this_system.h"
#include "vault/secure_delete.h"

namespace calcvault {
namespace {

using testing::Bytes;
using testing::read_bytes;
using testing::write_bytes;

class SecureDelete : public ::testing::Test {
protected:
    testing::TempDir dir;
};

// A second hard link to the same inode shows what secure_delete left on it:
// the same number of bytes, none of the old ones in place.
TEST_F(SecureDelete, OverwritesEveryByteBeforeRemoving) {
    for (std::size_t n : {std::size_t{1}, std::size_t{4096}, std::size_t{200000}}) {
        const auto file = dir / "secret";
        const auto link = dir / "witness";
        const Bytes data(n, 0xA5);
        write_bytes(file, data);
        std::filesystem::create_hard_link(file, link);
        secure_delete(file);
        EXPECT_FALSE(std::filesystem::exists(file)) << n;
        const Bytes left = read_bytes(link);
        ASSERT_EQ(left.size(), n);
        // Random bytes equal 0xA5 about once in 256; long runs of it would
        // mean a piece was skipped.
        std::size_t same = 0, run = 0, longest = 0;
        for (auto b : left) {
            run = b == 0xA5 ? run + 1 : 0;
            same += b == 0xA5;
            longest = std::max(longest, run);
        }
        EXPECT_LE(same, n / 100 + 3) << n;
        EXPECT_LE(longest, 4u) << n;
        std::filesystem::remove(link);
    }
}

TEST_F(SecureDelete, EmptyAndMissingFiles) {
    write_bytes(dir / "empty", {});
    secure_delete(dir / "empty");
    EXPECT_FALSE(std::filesystem::exists(dir / "empty"));
    secure_delete(dir / "missing");  // noexcept: a throw would end the program
    secure_delete(dir / "no" / "such" / "folder");
    EXPECT_TRUE(testing::names_in(dir.path()).empty());
}

// A running program's file cannot be opened for writing, not even by root
// (ETXTBSY): it is removed all the same, its bytes unchanged.
TEST_F(SecureDelete, RemovesAFileThatCannotBeOpenedForWriting) {
#if defined(_WIN32)
    GTEST_SKIP() << testing::kNeedsFork << "; a running program's file refusing writes alone (ETXTBSY) is Linux's";
#else
    const auto exe = dir / "busy";
    std::filesystem::copy_file("/bin/sleep", exe);
    const Bytes original = read_bytes(exe);
    std::filesystem::create_hard_link(exe, dir / "witness");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        execl(exe.c_str(), "busy", "30", static_cast<char*>(nullptr));
        _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let exec finish
    secure_delete(exe);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(std::filesystem::exists(exe));
    EXPECT_EQ(read_bytes(dir / "witness"), original);
#endif
}

// A symbolic link is removed; the file it points to is neither overwritten
// nor removed. A FIFO is removed without waiting for a reader.
TEST_F(SecureDelete, LinksAndSpecialFilesAreOnlyRemoved) {
    const Bytes data = testing::pattern_bytes(5000);
    write_bytes(dir / "target", data);
    std::error_code ec;
    std::filesystem::create_symlink(dir / "target", dir / "link", ec);
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    secure_delete(dir / "link");
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "link"));
    EXPECT_EQ(read_bytes(dir / "target"), data);

    if (testing::kWindows) GTEST_SKIP() << testing::kNeedsFifos;
    ASSERT_TRUE(testing::make_fifo(dir / "fifo"));
    secure_delete(dir / "fifo");
    EXPECT_FALSE(std::filesystem::exists(dir / "fifo"));
}

}  // namespace
}  // namespace calcvault
