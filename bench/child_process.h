#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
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

}  // namespace calcvault::bench
