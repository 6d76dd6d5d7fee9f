#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace calcvault::platform {

// Sets the taskbar identity of the process (Windows); nothing elsewhere.
// Failures are ignored.
void set_app_user_model_id() noexcept;

// Marks a folder hidden, system and not content-indexed (Windows); nothing
// elsewhere. Failures are ignored.
void hide_folder(const std::filesystem::path& dir) noexcept;

// Adds the hidden attribute to a folder, keeping its others (Windows, where
// a leading dot hides nothing from Explorer); nothing elsewhere, nor for a
// link standing at the name. Failures are ignored.
void mark_folder_hidden(const std::filesystem::path& dir) noexcept;

// What tells one state of a file from another without reading it: a save
// in place changes its size, modification time and change time (a tool may
// set the modification time back, but no call of a user's sets the change
// time), a save by writing a new file and renaming it over the old one
// changes its identity (device, inode).
struct FileStamp {
    std::uintmax_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;  // 0 where the system keeps none
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at `path` (following no link), or nothing when there
// is no regular file there.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// Whether some process has the regular file at `path` open for writing: on
// Linux a read lease is refused while a writer holds the file (the lease is
// given up again at once). Nothing where the system cannot tell (another
// system, a file system without leases, a file that is not the caller's).
std::optional<bool> open_for_writing(const std::filesystem::path& path);

// What a request to open a file with its default application came to.
enum class OpenOutcome {
    opened,     // handed to the application
    no_opener,  // this system has no opener to ask; the caller may try another way
};

// Asks the system to open a file with the default application for its type:
// the shell on Windows; elsewhere GLib's opener ("gio open"), which follows
// the XDG default-application files (mimeapps.list, .desktop files) and the
// desktop's portal in a full session and on a bare X server alike, and says
// whether an application took the file. Throws std::runtime_error when no
// application can open it. Blocks until the opener has answered (at most a
// few seconds; an opener still busy after that is taken as having opened it).
OpenOutcome open_with_default_application(const std::filesystem::path& file);

// A folder only this user can enter, on a file system kept in memory, for
// plaintext that should never reach a disk: the per-user runtime folder
// ($XDG_RUNTIME_DIR) when it is a folder owned by this user, closed to others
// and on tmpfs or ramfs. Nothing where there is none (and always on Windows).
std::optional<std::filesystem::path> memory_backed_user_folder();

// Wakes a waiting thread when entries of one folder change (inotify on
// Linux). Where the system offers no such notice, active() is false and
// wait() only sleeps.
class FolderWatch {
public:
    explicit FolderWatch(const std::filesystem::path& dir);
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    bool active() const { return fd_ >= 0; }
    // Waits at most `timeout` for changes and returns the names of the
    // entries written, created, moved in or out, or removed meanwhile (empty
    // on timeout; a name may repeat).
    std::vector<std::string> wait(std::chrono::milliseconds timeout);

private:
    int fd_ = -1;
};

// What the system tells a desktop program of the user's session, where it
// tells it to a window (Windows: a hidden window of the watch's own, made on
// the calling thread, whose event loop delivers the messages): the
// workstation locking (WTS_SESSION_LOCK), the machine about to sleep
// (PBT_APMSUSPEND) and waking up, and the session ending
// (WM_QUERYENDSESSION, answered only once `ending` has returned, with the
// shutdown held meanwhile under `ending_reason`). Each handler runs on the
// calling thread and may be empty. Elsewhere active() is false and nothing
// is heard (Linux tells the same on its message buses).
class SessionWatch {
public:
    struct Handlers {
        std::function<void()> locked;
        std::function<void()> sleep_coming;
        std::function<void()> resumed;
        std::function<void()> ending;
        std::wstring ending_reason;
    };
    explicit SessionWatch(Handlers handlers);
    ~SessionWatch();
    SessionWatch(const SessionWatch&) = delete;
    SessionWatch& operator=(const SessionWatch&) = delete;

    bool active() const { return window_ != 0; }
    // The hidden window's handle (an HWND), for a test to send it the
    // system's messages; 0 where there is none.
    std::intptr_t window() const { return window_; }

    // Runs the handler a message of the system calls for (its message, its
    // wParam); whether the message was one the watch hears.
    bool deliver(unsigned message, std::uintptr_t wparam);

private:
    Handlers handlers_;
    std::intptr_t window_ = 0;
};

// Keeps a crash from writing the process's memory (keys, plaintext) to the
// disk: on Linux the core size limit becomes zero and the process is marked
// not dumpable (which also keeps other processes of the user from reading its
// memory); on Windows a crash ends the process before Windows Error
// Reporting sees it, and the program is on that service's list of programs
// left out. False when any of it failed.
bool disable_core_dumps() noexcept;

// An exclusive advisory lock on one file, held while the object lives and
// released by the system when the process ends, a crash included.
class ExclusiveFileLock {
public:
    // Opens `file` (created empty when missing, never through a symbolic
    // link) and locks it without waiting. Null when another process holds
    // the lock. Throws std::runtime_error when the file cannot be opened or
    // locked.
    static std::unique_ptr<ExclusiveFileLock> try_acquire(const std::filesystem::path& file);
    ~ExclusiveFileLock();
    ExclusiveFileLock(const ExclusiveFileLock&) = delete;
    ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

private:
    explicit ExclusiveFileLock(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_;
};

// Catches the signals that end a session or a terminal (SIGTERM, SIGHUP,
// SIGINT): each one is written as one byte to a pipe instead of ending the
// process. Returns the pipe's read end, to be watched by the event loop; -1
// where there are no such signals or the pipe cannot be made. The pipe is
// made once per process; later calls catch the signals again and return the
// same descriptor.
int watch_termination_signals() noexcept;

// Gives the signals watch_termination_signals() caught back their default
// handling (each ends the process again), dropping any caught and not taken.
void stop_watching_termination_signals() noexcept;

// Takes one caught signal from the descriptor watch_termination_signals()
// returned: its number, or 0 when none is pending.
int take_termination_signal(int fd) noexcept;

// A folder only this user can enter, for the program's local sockets: the
// session's runtime folder (XDG_RUNTIME_DIR) when it is an absolute folder
// owned by the user and closed to everyone else; nothing otherwise.
std::optional<std::filesystem::path> private_runtime_dir();

// Text that tells this user apart from the others on the machine (the user
// id); empty where there is none.
std::string user_identity();

// Where the session has an X display but no message bus, the toolkit (for
// its accessibility bridge) and GLib's opener would each have D-Bus start
// one through dbus-launch ("autolaunch"), and that bus outlives the program:
// it stays for the display's whole life. This starts a private bus instead,
// held by a small keeper process that ends it when this process ends, however
// it ends, and names it in this process's environment
// (DBUS_SESSION_BUS_ADDRESS) for the toolkit, the opener and the application
// the opener starts. True when it did; false where the session has a bus or
// no display, where no bus could be started (no dbus-daemon), after an
// earlier call that did, and on Windows. Call it before the toolkit starts
// and before any other thread exists (it changes the environment).
bool use_private_session_bus_where_none() noexcept;

// The user id the system's login manager (logind) knows this process's user
// by: the real user id. Nothing where there is none (Windows).
std::optional<std::uint32_t> login_user_id() noexcept;

// The generic error a few of the system's own codes stand for, where
// std::errc has no name for them or the standard library maps them to
// something else: a disk quota reached (EDQUOT) is no_space_on_device, a
// file handle gone stale (ESTALE, a network file system) is
// no_such_file_or_directory, and on Windows a sharing or lock violation
// (another program holds the file) is device_or_resource_busy. Nothing for
// any other code.
std::optional<std::errc> generic_cause(std::error_code code) noexcept;

// Whether a removed file may keep an entry in its folder (under another name
// there, or pending) until its last handle closes: where the system or the
// file system has no POSIX removal (Windows before 10, FAT, Wine). Handles to
// removed files are then closed at once rather than later elsewhere.
#if defined(_WIN32)
inline constexpr bool kRemovedFilesLingerWhileHeld = true;
#else
inline constexpr bool kRemovedFilesLingerWhileHeld = false;
#endif

// Whether a file an application holds open refuses to be renamed or removed
// meanwhile (Windows' sharing rules), so that a probe tells when the
// application has let go of it; elsewhere it never does.
#if defined(_WIN32)
inline constexpr bool kHeldFilesRefuseRenames = true;
#else
inline constexpr bool kHeldFilesRefuseRenames = false;
#endif

}  // namespace calcvault::platform
