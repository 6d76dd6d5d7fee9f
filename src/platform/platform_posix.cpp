#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/platform.h"

#if defined(__linux__)
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#endif

extern char** environ;

namespace calcvault::platform {

void set_app_user_model_id() noexcept {}

void hide_folder(const std::filesystem::path&) noexcept {}

void mark_folder_hidden(const std::filesystem::path&) noexcept {}

namespace {

// How long the opener may take to answer before it is taken as having
// started the application (it normally answers within a fraction of a second).
constexpr auto kOpenerPatience = std::chrono::seconds(10);

}  // namespace

OpenOutcome open_with_default_application(const std::filesystem::path& file) {
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) throw std::runtime_error("cannot start the opener");
    // The opener and the application it starts get neither the program's
    // output nor any of its open files.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__)
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif

    std::string program = "gio", verb = "open", target = file.string();
    char* argv[] = {program.data(), verb.data(), target.data(), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "gio", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned == ENOENT) return OpenOutcome::no_opener;
    if (spawned != 0)
        throw std::runtime_error(std::string("cannot start the opener: ") + std::strerror(spawned));

    const auto deadline = std::chrono::steady_clock::now() + kOpenerPatience;
    int status = 0;
    for (;;) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) throw std::runtime_error("lost the opener");
        if (std::chrono::steady_clock::now() > deadline) {
            // Still busy (an application started through the session bus
            // that is slow to answer): leave it to finish on its own.
            std::thread([pid] {
                int ignored;
                while (waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
                }
            }).detach();
            return OpenOutcome::opened;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return OpenOutcome::opened;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return OpenOutcome::no_opener;
    throw std::runtime_error("no application can open the file (the opener answered " +
                             std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")");
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    FileStamp stamp;
    stamp.size = static_cast<std::uintmax_t>(st.st_size);
    stamp.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    stamp.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    stamp.device = static_cast<std::uint64_t>(st.st_dev);
    stamp.inode = static_cast<std::uint64_t>(st.st_ino);
    return stamp;
}

#if defined(__linux__)
namespace {

// What the system sends the holder of a lease when a writer opens the file
// meanwhile. Its own choice, SIGIO, ends the process unless handled; SIGURG
// is ignored unless handled, so it neither ends the process nor interrupts
// any thread's call, and needs no handler installed.
constexpr int kLeaseBreakSignal = SIGURG;

}  // namespace
#endif

std::optional<bool> open_for_writing(const std::filesystem::path& path) {
#if defined(__linux__)
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<bool> answer;
    // The lease's break signal is set before the lease is taken: a writer
    // may come at any moment.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::fcntl(fd, F_SETSIG, kLeaseBreakSignal) == 0) {
        // Given only when no one (this process included) has the file open
        // for writing. Held for no time: a writer opening it meanwhile would
        // have to wait for the lease to be broken.
        if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
            ::fcntl(fd, F_SETLEASE, F_UNLCK);
            answer = false;
        } else if (errno == EAGAIN || errno == EBUSY) {
            answer = true;
        }
    }
    ::close(fd);
    return answer;
#else
    (void)path;
    return std::nullopt;
#endif
}

std::optional<std::filesystem::path> memory_backed_user_folder() {
#if defined(__linux__)
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || runtime[0] != '/') return std::nullopt;
    struct stat st {};
    if (lstat(runtime, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return std::nullopt;
    struct statfs fs {};
    if (statfs(runtime, &fs) != 0) return std::nullopt;
    const auto type = static_cast<unsigned long>(fs.f_type);
    if (type != TMPFS_MAGIC && type != RAMFS_MAGIC) return std::nullopt;
    return std::filesystem::path(runtime);
#else
    return std::nullopt;
#endif
}

// The session's lock, sleep and end are heard on the message buses here.
SessionWatch::SessionWatch(Handlers handlers) : handlers_(std::move(handlers)) {}

SessionWatch::~SessionWatch() = default;

bool SessionWatch::deliver(unsigned, std::uintptr_t) { return false; }

FolderWatch::FolderWatch(const std::filesystem::path& dir) {
#if defined(__linux__)
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return;
    const std::uint32_t mask = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_CREATE | IN_DELETE |
                               IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;
    if (inotify_add_watch(fd_, dir.c_str(), mask) < 0) {
        close(fd_);
        fd_ = -1;
    }
#else
    (void)dir;
#endif
}

FolderWatch::~FolderWatch() {
    if (fd_ >= 0) close(fd_);
}

std::vector<std::string> FolderWatch::wait(std::chrono::milliseconds timeout) {
    std::vector<std::string> names;
    if (fd_ < 0) {
        std::this_thread::sleep_for(timeout);
        return names;
    }
#if defined(__linux__)
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return names;
    alignas(inotify_event) char buffer[8192];
    for (;;) {
        const ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->len > 0) names.emplace_back(event->name);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
#endif
    return names;
}

bool disable_core_dumps() noexcept {
    bool ok = true;
#if defined(__linux__)
    ok = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
#endif
    const rlimit none{0, 0};
    return ::setrlimit(RLIMIT_CORE, &none) == 0 && ok;
}

namespace {

[[noreturn]] void throw_errno(const std::string& what, const std::filesystem::path& path, int err) {
    throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(err));
}

int signal_pipe[2] = {-1, -1};

extern "C" void on_termination_signal(int sig) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(sig);
    [[maybe_unused]] const ssize_t n = ::write(signal_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

std::unique_ptr<ExclusiveFileLock> ExclusiveFileLock::try_acquire(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw_errno("cannot open", file, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw std::runtime_error("cannot lock " + file.string() + ": not a file");
    }
    // flock(), not fcntl(): the lock belongs to this descriptor alone, so no
    // other open() and close() of the file in this process can drop it.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EINTR) continue;
        ::close(fd);
        if (err == EWOULDBLOCK) return nullptr;
        throw_errno("cannot lock", file, err);
    }
    return std::unique_ptr<ExclusiveFileLock>(new ExclusiveFileLock(fd));
}

ExclusiveFileLock::~ExclusiveFileLock() { ::close(static_cast<int>(handle_)); }

int watch_termination_signals() noexcept {
    if (signal_pipe[0] < 0 && ::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    struct sigaction action {};
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) ::sigaction(sig, &action, nullptr);
    return signal_pipe[0];
}

void stop_watching_termination_signals() noexcept {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) ::sigaction(sig, &action, nullptr);
    // A signal caught before this and not yet taken asked for what is already
    // under way: the program is ending.
    if (signal_pipe[0] >= 0)
        while (take_termination_signal(signal_pipe[0]) != 0) {
        }
}

int take_termination_signal(int fd) noexcept {
    unsigned char byte = 0;
    for (;;) {
        const ssize_t n = ::read(fd, &byte, 1);
        if (n == 1) return byte;
        if (n < 0 && errno == EINTR) continue;
        return 0;
    }
}

std::optional<std::filesystem::path> private_runtime_dir() {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    if (!dir || dir[0] != '/') return std::nullopt;
    struct stat st {};
    if (::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return std::nullopt;
    return std::filesystem::path(dir);
}

std::string user_identity() { return std::to_string(::geteuid()); }

std::optional<std::uint32_t> login_user_id() noexcept { return static_cast<std::uint32_t>(::getuid()); }

std::optional<std::errc> generic_cause(std::error_code code) noexcept {
    // A POSIX system reports errno values in either category.
    if (code.category() != std::generic_category() && code.category() != std::system_category())
        return std::nullopt;
#if defined(EDQUOT)
    if (code.value() == EDQUOT) return std::errc::no_space_on_device;
#endif
#if defined(ESTALE)
    if (code.value() == ESTALE) return std::errc::no_such_file_or_directory;
#endif
    return std::nullopt;
}

namespace {

// How long a private bus may take to say its address.
constexpr int kBusStartMillis = 5000;

// Whether the session offers a message bus that D-Bus's libraries find by
// themselves: an address in the environment, or the user's bus socket in the
// runtime folder.
bool session_bus_present() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && address[0] != '\0') return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || runtime[0] != '/') return false;
    const std::string socket = std::string(runtime) + "/bus";
    struct stat st {};
    return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid();
}

// The write end of the pipe the private bus's keeper waits on; never closed
// by the program, so that the bus ends exactly when the process does.
int private_bus_keep = -1;

}  // namespace

bool use_private_session_bus_where_none() noexcept {
    const char* display = std::getenv("DISPLAY");
    if (!display || display[0] == '\0' || session_bus_present() || private_bus_keep >= 0) return false;
    int keep[2], out[2];
    if (::pipe2(keep, O_CLOEXEC) != 0) return false;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(keep[0]);
        ::close(keep[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, keep[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__)
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // A session of its own: a terminal's Ctrl+C or hang-up reaches only the
    // program, which ends in order, and the bus with it.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
#endif
    // The keeper: starts the daemon, which writes its address to the pipe
    // (the shell's own output goes, so that the pipe ends with the daemon
    // should it fail), waits for the program's end of the other pipe to
    // close, and ends the daemon.
    char shell[] = "/bin/sh", flag[] = "-c",
         script[] =
             "dbus-daemon --session --nofork --print-address & bus=$!\n"
             "exec >/dev/null\n"
             "read -r _\n"
             "kill \"$bus\"\n";
    char* argv[] = {shell, flag, script, nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, shell, &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(keep[0]);
    ::close(out[1]);

    std::string line;
    if (spawned == 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusStartMillis);
        while (line.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            pollfd p{out[0], POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
            char buffer[512];
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            line.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(out[0]);
    const auto end = line.find('\n');
    if (end != std::string::npos && end > 0 &&
        ::setenv("DBUS_SESSION_BUS_ADDRESS", line.substr(0, end).c_str(), 1) == 0) {
        private_bus_keep = keep[1];
        return true;
    }
    ::close(keep[1]);  // the keeper ends the daemon, if there is one, and ends
    if (spawned == 0)
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    return false;
}

}  // namespace calcvault::platform
