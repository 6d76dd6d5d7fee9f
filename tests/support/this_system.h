#pragma once

// What the tests need to know of the system they run on, and the few calls
// of theirs whose form differs by system, so that one test source serves
// Linux and Windows alike. A case that needs what only one system has skips
// on the other with one of the reasons below.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#if defined(_WIN32)
// clang-format off
#include <windows.h>
#include <psapi.h>  // after windows.h, whose types it uses
// clang-format on
#else
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace calcvault::testing {

#if defined(_WIN32)
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

// Why a case skips on Windows.
inline constexpr const char* kNeedsFileModes =
    "Windows has no file modes: a folder or file made unreadable or unwritable by its mode";
inline constexpr const char* kNeedsFileSizeLimit =
    "Windows has no limit on a file's size that makes a write fail part-way";
inline constexpr const char* kNeedsFifos = "Windows has no FIFOs in its file systems";
inline constexpr const char* kNeedsFork = "Windows has no fork()";
inline constexpr const char* kNeedsSignals =
    "Windows has no termination signals (SIGTERM, SIGHUP, SIGINT) to catch";

// For SIGTERM, SIGHUP and SIGINT in turn, whether the process catches it (its
// handler is not the default); nothing on Windows.
inline std::vector<bool> termination_signals_caught() {
    std::vector<bool> caught;
#if !defined(_WIN32)
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
        struct sigaction now {};
        ::sigaction(sig, nullptr, &now);
        caught.push_back(now.sa_handler != SIG_DFL);
    }
#endif
    return caught;
}

// Whether the program runs under Wine rather than Windows itself.
inline bool under_wine() {
#if defined(_WIN32)
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

inline unsigned long process_id() {
#if defined(_WIN32)
    return ::GetCurrentProcessId();
#else
    return static_cast<unsigned long>(::getpid());
#endif
}

// Sets (or, with null, removes) an environment variable of this process.
inline void set_env(const char* name, const char* value) {
#if defined(_WIN32)
    ::_putenv_s(name, value ? value : "");
#else
    if (value)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
#endif
}

// Makes a symbolic link (to a folder with `folder`); where the system gives
// this user none (Windows without the right to make them, Wine), marks the
// case skipped, which its caller checks with IsSkipped().
inline void symlink_or_skip(const std::filesystem::path& target, const std::filesystem::path& link,
                            bool folder = false) {
    std::error_code ec;
    if (folder)
        std::filesystem::create_directory_symlink(target, link, ec);
    else
        std::filesystem::create_symlink(target, link, ec);
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
}

// Holds a file open as another program can on Windows: sharing reading but
// neither writing nor its removal or renaming, which Windows then refuses
// to everyone until the holder lets go. Not active elsewhere, where an open
// file never refuses them.
class HeldWithoutSharing {
public:
    explicit HeldWithoutSharing(const std::filesystem::path& file) {
#if defined(_WIN32)
        handle_ = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
#else
        (void)file;
#endif
    }
    ~HeldWithoutSharing() { release(); }
    HeldWithoutSharing(const HeldWithoutSharing&) = delete;
    HeldWithoutSharing& operator=(const HeldWithoutSharing&) = delete;

    bool active() const {
#if defined(_WIN32)
        return handle_ != INVALID_HANDLE_VALUE;
#else
        return false;
#endif
    }
    void release() {
#if defined(_WIN32)
        if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
#endif
    }

private:
#if defined(_WIN32)
    HANDLE handle_ = INVALID_HANDLE_VALUE;
#endif
};

// Makes a FIFO at `path`; false where the system has none (kNeedsFifos).
inline bool make_fifo(const std::filesystem::path& path) {
#if defined(_WIN32)
    (void)path;
    return false;
#else
    return ::mkfifo(path.c_str(), 0600) == 0;
#endif
}

// The most memory the process has held at once, in KiB (its peak resident
// set; on Windows its peak working set).
inline std::int64_t peak_memory_kib() {
#if defined(_WIN32)
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!::K32GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return 0;
    return static_cast<std::int64_t>(counters.PeakWorkingSetSize / 1024);
#else
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
#endif
}

// While alive, writes of this process beyond `bytes` into any file fail
// part-way with EFBIG, as on a full disk (SIGXFSZ, which would end the
// process, is ignored meanwhile). Not active where the system has no such
// limit (kNeedsFileSizeLimit).
class FileSizeLimit {
public:
    explicit FileSizeLimit(std::uint64_t bytes) {
#if defined(_WIN32)
        (void)bytes;
#else
        if (::getrlimit(RLIMIT_FSIZE, &saved_) != 0) return;
        saved_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved_;
        small.rlim_cur = static_cast<rlim_t>(bytes);
        active_ = ::setrlimit(RLIMIT_FSIZE, &small) == 0;
        if (!active_) ::signal(SIGXFSZ, saved_handler_);
#endif
    }
    ~FileSizeLimit() {
#if !defined(_WIN32)
        if (!active_) return;
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, saved_handler_);
#endif
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    bool active() const { return active_; }

private:
    bool active_ = false;
#if !defined(_WIN32)
    rlimit saved_{};
    void (*saved_handler_)(int) = SIG_DFL;
#endif
};

}  // namespace calcvault::testing
