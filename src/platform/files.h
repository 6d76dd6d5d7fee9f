#pragma once

// The file layer: every call the vault, its operations and its session make
// to the operating system's files goes through here. One POSIX side
// (files_posix.cpp) and one Win32 side (files_windows.cpp) behind the same
// small typed API.
//
// Errors: every call that can fail takes a std::error_code and sets it to a
// value of the generic category (std::errc: no_such_file_or_directory,
// no_space_on_device, permission_denied, io_error, too_many_symbolic_link_levels
// for a link refused, ...). Both sides translate their own codes into these,
// so that the messages built above this layer read the same on both systems.
//
// Names: paths are std::filesystem::path (UTF-16 on Windows, bytes on POSIX);
// names inside a folder are UTF-8 std::string on both systems (on POSIX any
// bytes). A name is one name: an empty one, "." or "..", or one with a
// separator is refused with invalid_argument; on Windows so are the names
// its programs cannot use: with a ':' (a stream), ending in a dot or a
// space, or a device's (CON, NUL, COM1, LPT1, ... with any extension).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace calcvault::platform {

// What is at a name, as the system says without following a link there.
enum class EntryType { none, regular, folder, link, other };

// Identity and stamp of a file: which file it is (device and inode; on
// Windows the volume's serial number and the file index), how many names it
// has, and what would betray a change of its content (size, modification and
// change times, to the nanosecond; on Windows to 100 ns, the change time being
// NTFS's own).
struct FileInfo {
    EntryType type = EntryType::none;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t links = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    bool owned_by_user = false;  // the calling user owns it (always true on Windows)

    bool regular() const { return type == EntryType::regular; }
    bool folder() const { return type == EntryType::folder; }
    bool same_file(const FileInfo& other) const { return device == other.device && inode == other.inode; }
};

enum class Access {
    read,
    write,
    read_write,
    // Neither: for the file's identity only, on a file the caller may not
    // read or write (O_PATH; on Windows, attributes only).
    none,
};

enum class Create {
    no,          // the file must exist
    if_missing,  // created when missing
    exclusive,   // created; an existing name (even a link) is an error (file_exists)
};

struct OpenOptions {
    Access access = Access::read;
    Create create = Create::no;
    bool truncate = false;
    // Whether a symbolic link (a reparse point) at the last name is followed.
    // By default it is refused with too_many_symbolic_link_levels; links in
    // the folders above are followed either way.
    bool follow_links = false;
    // A FIFO or a device at the name does not make the open wait (POSIX).
    bool non_blocking = false;
    // The permissions of a created file (POSIX; Windows gives the folder's).
    unsigned mode = 0600;
};

class Folder;

// One piece of memory of a read into several places or a write from several
// places with one call (readv / pwritev; a call per piece on Windows).
struct IoSlice {
    void* data = nullptr;
    std::size_t size = 0;
};

// An open file, owning its descriptor or HANDLE; closed when destroyed. On
// Windows every file is opened sharing read, write and delete, so that a
// file the vault reads may still be replaced or removed by another process,
// as on POSIX.
class File {
public:
    File() noexcept = default;
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Opens `path`; a closed File and `ec` set on failure. A folder opens
    // for reading (nothing created or emptied) as on POSIX: info() tells it
    // is one and reads fail with is_a_directory; for writing it is refused
    // with is_a_directory.
    static File open(const std::filesystem::path& path, const OpenOptions& options,
                     std::error_code& ec) noexcept;
    // Opens `name` inside `folder` (a single name, no separator).
    static File open_in(const Folder& folder, const std::string& name, const OpenOptions& options,
                        std::error_code& ec) noexcept;

    bool is_open() const noexcept { return handle_ != kClosed; }
    explicit operator bool() const noexcept { return is_open(); }

    // Reads up to `n` bytes at the current position / at `offset`; the count
    // read (0 at the end), retrying interrupted calls. On failure 0 and `ec`.
    std::size_t read(void* buf, std::size_t n, std::error_code& ec) noexcept;
    std::size_t read_at(void* buf, std::size_t n, std::uint64_t offset, std::error_code& ec) noexcept;
    // Reads until `n` bytes or the end: the count read.
    std::size_t read_full(void* buf, std::size_t n, std::error_code& ec) noexcept;
    // Writes all `n` bytes at the current position / at `offset` (short
    // writes continued); false and `ec` when any byte could not be written.
    bool write_all(const void* buf, std::size_t n, std::error_code& ec) noexcept;
    bool write_all_at(const void* buf, std::size_t n, std::uint64_t offset, std::error_code& ec) noexcept;
    // Reads up to the slices' total at the current position, filling them in
    // order (readv): the count read (0 at the end), retrying interrupted
    // calls; on failure 0 and `ec`. A short count fills a slice in part and
    // leaves those after it untouched.
    std::size_t read_scattered(const IoSlice* slices, std::size_t count, std::error_code& ec) noexcept;
    // Writes all the slices' bytes, one after the other, at `offset`
    // (pwritev; short writes continued); false and `ec` when any byte could
    // not be written. Threads may write different ranges of one file at once.
    bool write_all_gathered_at(const IoSlice* slices, std::size_t count, std::uint64_t offset,
                               std::error_code& ec) noexcept;
    // Moves the current position.
    bool seek(std::uint64_t offset, std::error_code& ec) noexcept;

    std::optional<FileInfo> info(std::error_code& ec) const noexcept;
    bool truncate(std::uint64_t size, std::error_code& ec) noexcept;

    // Flushes the file's data (and what is needed to read it back: its
    // size) to the disk: fdatasync / FlushFileBuffers.
    bool sync_data(std::error_code& ec) noexcept;
    // Flushes data and metadata: fsync / FlushFileBuffers.
    bool sync_all(std::error_code& ec) noexcept;
    // Flushes the whole file system the file is on (syncfs): one journal
    // commit for many files written. function_not_supported where the system
    // has no such call; the caller then flushes file by file.
    bool sync_file_system(std::error_code& ec) noexcept;

    // Hints to the system, each best effort and silent: the file is read
    // from start to end; the cached pages of a range will not be needed
    // again; start writing a range to the disk now (sync_file_range).
    void advise_sequential() const noexcept;
    void drop_cached(std::uint64_t offset, std::uint64_t length) const noexcept;
    void start_writeback(std::uint64_t offset, std::uint64_t length) const noexcept;

    // A second handle to the same open file (its own descriptor).
    File duplicate(std::error_code& ec) const noexcept;

    // For a file of the user's own opened without the right to write (see
    // Access::none): gives its owner the right to write and opens the same
    // file (never what its name leads to now) for writing. A closed File and
    // `ec` when it is not the user's or cannot be made writable.
    File reopen_writable_own(std::error_code& ec) const noexcept;

    // Closes, reporting the close's own error (a write the system could not
    // finish); the File is closed either way.
    bool close(std::error_code& ec) noexcept;
    void close() noexcept;

    // The descriptor or HANDLE, for the few calls of the platform's own that
    // need it.
    std::intptr_t native() const noexcept { return handle_; }

    // Takes over a descriptor or HANDLE opened by the system's own calls
    // (closed with the File; -1 gives a closed File), and gives it up again
    // without closing it: for code that holds one bare and hands it to
    // code that takes a File.
    static File adopt(std::intptr_t native) noexcept { return File(native); }
    std::intptr_t release() noexcept { return std::exchange(handle_, kClosed); }

private:
    static constexpr std::intptr_t kClosed = -1;
    explicit File(std::intptr_t handle) noexcept : handle_(handle) {}
    std::intptr_t handle_ = kClosed;
    friend class Folder;
};

struct FolderEntry {
    std::string name;
    EntryType type = EntryType::none;  // as the listing tells it; none when it does not
};

// An open folder: the folder itself stays the one opened whatever happens
// to its path, and names are taken relative to it without following a link
// at the name (POSIX *at calls; on Windows the folder is held open and names
// are joined to the path the system gives for it now, checked to lead to
// the folder held, each name checked for a reparse point). Where the system
// removes a folder only once nothing holds it (Windows without POSIX
// semantics, Wine), a folder removed while a Folder holds it stays, under
// another name, until that Folder is closed: close Folders before removing
// what holds them.
class Folder {
public:
    Folder() noexcept = default;
    ~Folder();
    Folder(Folder&& other) noexcept;
    Folder& operator=(Folder&& other) noexcept;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    // Opens the folder at `path` (a link at its last name refused unless
    // `follow_links`).
    static Folder open(const std::filesystem::path& path, std::error_code& ec,
                       bool follow_links = false) noexcept;
    // Opens the folder `name` inside `parent`, never through a link. With
    // `pass_through`, a folder this process may enter but not list (mode
    // 711) opens too: names inside it can be opened and looked at, but it
    // cannot be listed, changed or flushed through (O_PATH; on Windows,
    // traverse rights only).
    static Folder open_in(const Folder& parent, const std::string& name, std::error_code& ec,
                          bool pass_through = false) noexcept;

    bool is_open() const noexcept { return handle_ != -1; }
    explicit operator bool() const noexcept { return is_open(); }
    // The path it was opened by, for messages (on Windows in its absolute,
    // normalized form; the calls there use it only where the system cannot
    // name the open folder).
    const std::filesystem::path& path() const noexcept { return path_; }

    // Identity of the folder itself, as opened (fstat; on Windows from the
    // folder's handle).
    std::optional<FileInfo> info(std::error_code& ec) const noexcept;
    // What is at `name` (not following a link); nothing, with `ec`
    // no_such_file_or_directory, when nothing is.
    std::optional<FileInfo> info_of(const std::string& name, std::error_code& ec) const noexcept;
    // The names in the folder, without "." and "..".
    std::vector<FolderEntry> list(std::error_code& ec) const noexcept;

    bool make_folder(const std::string& name, unsigned mode, std::error_code& ec) const noexcept;
    // Removes the file (or link) `name` / the empty folder `name`.
    bool remove(const std::string& name, std::error_code& ec) const noexcept;
    bool remove_folder(const std::string& name, std::error_code& ec) const noexcept;
    // Renames `from` here to `to` in `target`, replacing a file there.
    bool rename(const std::string& from, const Folder& target, const std::string& to,
                std::error_code& ec) const noexcept;
    // Gives the file `from` here a second name `to` in `target`; an existing
    // `to` is never replaced (file_exists).
    bool link(const std::string& from, const Folder& target, const std::string& to,
              std::error_code& ec) const noexcept;

    // Flushes the folder's entries, so that a name created, renamed or
    // removed in it survives a power cut (fsync on the folder; Windows flushes
    // them with the change itself, so it does nothing there).
    bool sync(std::error_code& ec) const noexcept;
    // Flushes the whole file system the folder is on, as
    // File::sync_file_system (function_not_supported where there is no
    // such call).
    bool sync_file_system(std::error_code& ec) const noexcept;

    // Takes every right of other users away from the folder itself (POSIX:
    // keeps only the owner's bits of its mode, 0700 at most); a folder that
    // is not the user's own is left as it is (permission_denied). Windows:
    // a folder's rights are its ACL's, inherited from the folder above;
    // nothing changes.
    bool keep_to_owner(std::error_code& ec) const noexcept;

    std::intptr_t native() const noexcept { return handle_; }

private:
    std::intptr_t handle_ = -1;
    std::filesystem::path path_;
    friend class File;
};

// The same by path, for callers without an open folder.

// What is at `path`: without following a link at its last name unless
// `follow_links`. Nothing (and `ec`) when nothing is there or it cannot be
// told.
std::optional<FileInfo> info_of(const std::filesystem::path& path, std::error_code& ec,
                                bool follow_links = false) noexcept;
// Removes a file or link (never a folder).
bool remove_file(const std::filesystem::path& path, std::error_code& ec) noexcept;
// Removes an empty folder.
bool remove_folder(const std::filesystem::path& path, std::error_code& ec) noexcept;
// Renames within one file system, replacing a file at `to` (on Windows with
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH).
bool rename(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec) noexcept;
// A second name for a file; never replaces (file_exists).
bool link(const std::filesystem::path& existing, const std::filesystem::path& new_name,
          std::error_code& ec) noexcept;
bool make_folder(const std::filesystem::path& path, unsigned mode, std::error_code& ec) noexcept;
// Flushes a folder's entries (see Folder::sync).
bool sync_folder(const std::filesystem::path& path, std::error_code& ec) noexcept;
// Whether this process may remove names from the folder `folder` (writable
// and searchable for it, as unlink checks).
bool may_remove_names_in(const std::filesystem::path& folder) noexcept;

// A path from UTF-8 text, and the UTF-8 text of a path, for names the vault
// stores and compares and for messages: byte for byte on POSIX; through
// UTF-16 on Windows, a surrogate without its pair as WTF-8, as Folder::list
// names it (whatever the code page, which std::filesystem may use there).
// path_from_utf8 throws std::system_error (illegal_byte_sequence) on Windows
// for bytes that are not such text.
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

// What this system's side can do, for callers that choose their way by it.
// Whether File::sync_file_system and Folder::sync_file_system flush a whole
// file system (Linux's syncfs): a batch of many files is then made durable
// by one flush per file system; elsewhere file by file.
bool can_sync_file_systems() noexcept;
// Whether File::start_writeback starts anything (Linux's sync_file_range);
// elsewhere nothing need watch a growing file for it.
bool can_start_writeback() noexcept;

// What a test may put between the program and the disk: it is asked before
// each call of this layer that changes the disk, may fail the call (a write
// failed this way first writes `partial` of its bytes: a short write), and is
// told of each flush that succeeded, so that it can model what a power cut
// would keep. One for the whole process, installed while no file call runs;
// without one nothing is asked.
enum class FileCall {
    create,            // an open that creates or truncates
    write,             // a write (each write_all*, whatever its pieces)
    truncate,          // File::truncate
    sync_data,         // File::sync_data / sync_all
    sync_folder,       // Folder::sync / sync_folder
    sync_file_system,  // File:: / Folder::sync_file_system
    rename,            // Folder::rename / rename
    link,              // Folder::link / link
    remove,            // Folder::remove / remove_folder / remove_file / remove_folder
    make_folder,       // Folder::make_folder / make_folder
};

class FileCallWatch {
public:
    struct Verdict {
        std::error_code error;    // set: the call fails with it
        std::size_t partial = 0;  // for a failed write: bytes written first
    };
    virtual ~FileCallWatch() = default;
    // Before the call; `bytes` is a write's length (0 for the other calls).
    virtual Verdict before(FileCall call, std::size_t bytes) noexcept = 0;
    // After a flush succeeded, with the descriptor or HANDLE of the file or
    // folder it flushed (sync_data, sync_folder, sync_file_system).
    virtual void flushed(FileCall call, std::intptr_t native) noexcept = 0;
};

void set_file_call_watch(FileCallWatch* watch) noexcept;

// Throws std::system_error with `ec` and the text "<what> <path>" (for
// example "cannot write /x/y: No space left on device").
[[noreturn]] void throw_file_error(const std::error_code& ec, const std::string& what,
                                   const std::filesystem::path& path);

// Memory for keys and plaintext, kept out of the swap where the system
// allows and out of core dumps (mmap with MADV_DONTDUMP / VirtualAlloc, which
// Windows' dumps of a process may still hold: the process is left out of
// Windows Error Reporting instead). Whole pages; zero-filled.
std::size_t page_size() noexcept;
// Null when the system has no memory for it. `large` asks for large pages
// where the system gives them on request (for tens of megabytes).
void* map_private_pages(std::size_t bytes, bool large) noexcept;
// Grows a mapping to `new_bytes`; the content moves, nothing is left behind
// in the old pages (wiped where they cannot be moved). Null when it fails,
// the old mapping being kept. Locked pages stay locked where they move
// (Linux); where they are copied (Windows) the new ones are not locked.
void* remap_private_pages(void* pages, std::size_t old_bytes, std::size_t new_bytes) noexcept;
void unmap_private_pages(void* pages, std::size_t bytes) noexcept;
// Keeps pages in memory (mlock / VirtualLock); false when the system refused.
bool lock_pages(void* pages, std::size_t bytes) noexcept;
void unlock_pages(void* pages, std::size_t bytes) noexcept;

}  // namespace calcvault::platform
