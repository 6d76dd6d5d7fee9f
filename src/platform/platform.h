#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace calcvault::platform {

// Sets the taskbar identity of the process (Windows); nothing elsewhere.
// Failures are ignored.
void set_app_user_model_id() noexcept;

// Marks a folder hidden, system and not content-indexed (Windows); nothing
// elsewhere. Failures are ignored.
void hide_folder(const std::filesystem::path& dir) noexcept;

// What tells one state of a file from another without reading it: a save
// in place changes its size or modification time, a save by writing a new
// file and renaming it over the old one changes its identity (device, inode).
struct FileStamp {
    std::uintmax_t size = 0;
    std::int64_t mtime_ns = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at `path` (following no link), or nothing when there
// is no regular file there.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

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

}  // namespace calcvault::platform
