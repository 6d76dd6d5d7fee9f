// The real program started as separate processes on one home folder: one
// program per vault folder, a later start that touches nothing there, a
// killed holder that leaves nothing stale, and no core dumps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/platform.h"

extern char** environ;

namespace calcvault {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One run of the program with its own home folder, on the offscreen platform.
class Program {
public:
    Program(const fs::path& home, const fs::path& output) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string var = *e;
            if (var.rfind("HOME=", 0) == 0 || var.rfind("QT_QPA_PLATFORM=", 0) == 0) continue;
            env.push_back(var);
        }
        env.push_back("HOME=" + home.string());
        env.push_back("QT_QPA_PLATFORM=offscreen");
        std::vector<char*> envp;
        for (auto& v : env) envp.push_back(v.data());
        envp.push_back(nullptr);
        std::string program = CALCVAULT_PROGRAM;
        char* argv[] = {program.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Program() {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            wait(10s);
        }
    }

    pid_t pid() const { return pid_; }

    // The wait status once the program has ended, or nothing after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!status_) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                status_ = status;
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(20ms);
        }
        return status_;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Everything a start could change in a folder tree: names, kinds, sizes,
// contents' identity and times.
using Entry = std::tuple<unsigned, long long, ino_t, long long, long long, long long, long long>;
std::map<std::string, Entry> listing(const fs::path& dir) {
    std::map<std::string, Entry> out;
    auto add = [&](const fs::path& p) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return;
        out[fs::relative(p, dir).string()] = Entry{st.st_mode,
                                                   static_cast<long long>(st.st_size),
                                                   st.st_ino,
                                                   static_cast<long long>(st.st_mtim.tv_sec),
                                                   static_cast<long long>(st.st_mtim.tv_nsec),
                                                   static_cast<long long>(st.st_ctim.tv_sec),
                                                   static_cast<long long>(st.st_ctim.tv_nsec)};
    };
    add(dir);
    for (const auto& e : fs::recursive_directory_iterator(dir)) add(e.path());
    return out;
}

std::string read_text(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

void write_text(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

class ProgramInstances : public ::testing::Test {
protected:
    ProgramInstances() {
        std::random_device rd;
        root = fs::temp_directory_path() /
               ("calcvault-instances-" + std::to_string(rd()) + std::to_string(rd()));
        home = root / "home";
        fs::create_directories(home);
        vault = home / ".calc_vault_data";
    }
    ~ProgramInstances() override {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // Starts the program and waits until it has made its "SecureTemp".
    std::unique_ptr<Program> start_holder(const std::string& log) {
        auto p = std::make_unique<Program>(home, root / log);
        EXPECT_TRUE(wait_for([&] { return fs::is_directory(vault / "SecureTemp"); }))
            << read_text(root / log);
        return p;
    }

    fs::path root, home, vault;
};

TEST_F(ProgramInstances, SecondStartTouchesNothingAndTheFirstAnswersIt) {
    auto first = start_holder("first.log");
    // What the first one has in the folder: an opened copy and a file a
    // crash left, which a start of its own would remove.
    write_text(vault / "SecureTemp" / "0123.txt", "plaintext of an opened file");
    write_text(vault / ".master.key.00000000-0000-4000-8000-000000000000.tmp", "k");
    const auto before = listing(vault);

    Program second(home, root / "second.log");
    const auto status = second.wait(20s);
    ASSERT_TRUE(status.has_value()) << "the second start did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << read_text(root / "second.log");
    EXPECT_EQ(listing(vault), before);
    EXPECT_FALSE(first->wait(0ms).has_value()) << "the first program ended";
}

// A holder killed outright leaves its lock (released by the system) and its
// socket name behind: the next start takes the folder over, and answers the
// start after it.
TEST_F(ProgramInstances, KilledHolderLeavesNothingStale) {
    auto first = start_holder("first.log");
    ::kill(first->pid(), SIGKILL);
    ASSERT_TRUE(first->wait(10s).has_value());
    write_text(vault / "SecureTemp" / ".left.txt.swp", "x");  // an editor's, beside a copy

    Program second(home, root / "second.log");
    ASSERT_TRUE(wait_for([&] { return !fs::exists(vault / "SecureTemp" / ".left.txt.swp"); }))
        << read_text(root / "second.log");
    EXPECT_FALSE(second.wait(500ms).has_value()) << read_text(root / "second.log");

    Program third(home, root / "third.log");
    const auto status = third.wait(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << read_text(root / "third.log");
    EXPECT_FALSE(second.wait(0ms).has_value());
}

// A crash while the vault is open must not write its memory to the disk.
TEST_F(ProgramInstances, TheProgramRunsWithoutCoreDumps) {
    auto first = start_holder("first.log");
    const std::string limits = read_text("/proc/" + std::to_string(first->pid()) + "/limits");
    const auto at = limits.find("Max core file size");
    ASSERT_NE(at, std::string::npos) << limits;
    std::istringstream line(limits.substr(at + std::strlen("Max core file size")));
    std::string soft, hard;
    line >> soft >> hard;
    EXPECT_EQ(soft, "0");
    EXPECT_EQ(hard, "0");
}

TEST(CoreDumps, DisablingMarksTheProcessNotDumpableWithAZeroLimit) {
    const pid_t child = ::fork();
    if (child == 0) {
        const bool ok = platform::disable_core_dumps();
        rlimit core{};
        ::getrlimit(RLIMIT_CORE, &core);
        const bool right = ok && ::prctl(PR_GET_DUMPABLE) == 0 && core.rlim_cur == 0 && core.rlim_max == 0;
        ::_exit(right ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace calcvault
