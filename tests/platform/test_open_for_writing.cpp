// Whether another program is writing a file, asked while an application may
// be saving it at that very moment: the answer for each way the file is held,
// and the asking process surviving writers that come while it asks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>

#include "platform/platform.h"

namespace calcvault {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class OpenForWriting : public ::testing::Test {
protected:
    void SetUp() override {
        std::string dir = (fs::temp_directory_path() / "calcvault-writers-XXXXXX").string();
        ASSERT_NE(::mkdtemp(dir.data()), nullptr);
        folder = dir;
        file = folder / "copy.txt";
        std::ofstream(file) << "the user's text";
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }

    // The system refuses leases on some file systems: then nothing is known.
    bool leases_given() { return platform::open_for_writing(file).has_value(); }

    fs::path folder, file;
};

// A child process that holds the file open with `flags` until it is ended.
class Holder {
public:
    Holder(const fs::path& file, int flags) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(file.c_str(), flags);
            const char byte = fd >= 0 ? 'y' : 'n';
            [[maybe_unused]] const ssize_t n = ::write(ready[1], &byte, 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char byte = 'n';
        held_ = ::read(ready[0], &byte, 1) == 1 && byte == 'y';
        ::close(ready[0]);
    }
    ~Holder() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    bool held() const { return held_; }

private:
    pid_t pid_ = -1;
    bool held_ = false;
};

struct HoldCase {
    const char* name;
    int flags;  // how another program has the file open; -1: it has not
    bool writing;
};

void PrintTo(const HoldCase& c, std::ostream* out) { *out << c.name; }

class WhoHoldsTheFile : public OpenForWriting, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(WhoHoldsTheFile, OnlyAWriterCounts) {
    const HoldCase& c = GetParam();
    if (!leases_given()) GTEST_SKIP() << "no leases on " << folder;
    std::optional<Holder> holder;
    if (c.flags >= 0) {
        holder.emplace(file, c.flags);
        ASSERT_TRUE(holder->held()) << c.name;
    }
    EXPECT_EQ(platform::open_for_writing(file), std::optional<bool>(c.writing)) << c.name;
    holder.reset();
    EXPECT_EQ(platform::open_for_writing(file), std::optional<bool>(false)) << c.name << ", once closed";
}

INSTANTIATE_TEST_SUITE_P(Holders, WhoHoldsTheFile,
                         ::testing::Values(HoldCase{"Nobody", -1, false},
                                           HoldCase{"AReader", O_RDONLY, false},
                                           HoldCase{"AWriter", O_WRONLY, true},
                                           HoldCase{"AReaderAndWriter", O_RDWR, true},
                                           HoldCase{"AnAppender", O_WRONLY | O_APPEND, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(OpenForWriting, NothingIsKnownOfWhatIsNoRegularFile) {
    EXPECT_EQ(platform::open_for_writing(folder / "missing"), std::nullopt);
    EXPECT_EQ(platform::open_for_writing(folder), std::nullopt);
    fs::create_symlink(file, folder / "link");
    EXPECT_EQ(platform::open_for_writing(folder / "link"), std::nullopt);
}

// An editor saving in place opens the file for writing at any moment, also
// while the lease of a check is held: the break of the lease must not end
// the asking process. The checks run in a child of their own (a death test),
// so that a signal that ends it is told as a failure.
TEST_F(OpenForWriting, TheCheckerSurvivesWritersOpeningTheFileWhileItAsks) {
    if (!leases_given()) GTEST_SKIP() << "no leases on " << folder;
    const fs::path target = file;
    auto checks_against_writers = [target] {
        const pid_t checker = ::getpid();
        const pid_t writer = ::fork();
        if (writer == 0) {
            // Ends with the checker, however it ends: the death test waits
            // for every holder of its output to go.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != checker) ::_exit(0);
            for (;;) {
                const int fd = ::open(target.c_str(), O_WRONLY);
                if (fd >= 0) ::close(fd);
            }
        }
        int unknown = 0;
        const auto end = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < end)
            if (!platform::open_for_writing(target).has_value()) ++unknown;
        ::kill(writer, SIGKILL);
        ::waitpid(writer, nullptr, 0);
        std::exit(unknown == 0 ? 0 : 2);
    };
    EXPECT_EXIT(checks_against_writers(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace calcvault
