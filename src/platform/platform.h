#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace calcvault::platform {

// Sets the taskbar identity of the process (Windows); nothing elsewhere.
// Failures are ignored.
void set_app_user_model_id() noexcept;

// Marks a folder hidden, system and not content-indexed (Windows); nothing
// elsewhere. Failures are ignored.
void hide_folder(const std::filesystem::path& dir) noexcept;

// Asks the shell to open a file with its default application (Windows).
// Elsewhere nothing is started. Throws std::runtime_error when the shell
// refuses.
void open_with_default_application(const std::filesystem::path& file);

// Keeps a crash from writing the process's memory (keys, plaintext) to the
// disk: the core size limit becomes zero and, on Linux, the process is marked
// not dumpable (which also keeps other processes of the user from reading its
// memory). False when any of it failed.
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
// where there are no such signals or the pipe cannot be made. Once only per
// process; later calls return the same descriptor.
int watch_termination_signals() noexcept;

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

}  // namespace calcvault::platform
