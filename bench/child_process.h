#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <type_traits>

namespace calcvault::bench {

// Runs `work` in a child process and returns what it gave back (a plain
// struct, sent through a pipe), so that each measurement starts from a fresh
// process: its own peak memory, no heap or caches left by the one before.
template <class Result, class Work>
Result in_child_process(Work work) {
    static_assert(std::is_trivially_copyable_v<Result>);
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        ::close(fds[0]);
        const Result r = work();
        (void)!::write(fds[1], &r, sizeof r);
        ::_exit(0);
    }
    ::close(fds[1]);
    Result r{};
    if (::read(fds[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) std::abort();
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return r;
}

// Runs `work` in a child process and returns the child's peak resident
// memory in KiB; throws when the child fails.
inline long child_max_rss_kib(const std::function<void()>& work) {
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        try {
            work();
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    rusage ru{};
    if (::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("child failed");
    }
    return ru.ru_maxrss;
}

}  // namespace calcvault::bench
