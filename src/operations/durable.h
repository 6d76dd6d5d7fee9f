#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/files.h"

// The steps that make one change durable (write beside, flush, rename, flush
// the folder) and what a failure of each means are in vault/atomic_file.h;
// here are the operations' rules built on them: nothing is destroyed before
// what replaces it is durable, and only what was checked is destroyed.

namespace calcvault {

// A file's identity and content metadata as the system gives them for an
// open file: which file it is (device, inode), how many names it has, and
// what would betray a change of its content (size, modification and change
// times, to the nanosecond).
struct FileIdentity : platform::FileInfo {
    FileIdentity() = default;
    explicit FileIdentity(const platform::FileInfo& info) : platform::FileInfo(info) {}

    // The same file with the same size and times: nobody wrote to it, set its
    // times, renamed it over, or changed its links or mode meanwhile.
    bool unchanged_since(const FileIdentity& then) const {
        return same_file(then) && size == then.size && mtime_ns == then.mtime_ns &&
               ctime_ns == then.ctime_ns && links == then.links;
    }
};

// The identity of an open file; false when the system cannot tell it.
bool identity_of(const platform::File& file, FileIdentity& out);

// Watches the flushes and removals the operations make, as each completes,
// from the thread that made it; tests install one to check that nothing is
// removed before what replaces it is on the disk. Paths are as the
// operations name them.
class FileEvents {
public:
    virtual ~FileEvents() = default;
    virtual void flushed(const std::filesystem::path& path) = 0;
    virtual void removed(const std::filesystem::path& path) = 0;
};

// Installs `events` for the whole process (nullptr: none). Install it while
// no operation runs.
void set_file_events(FileEvents* events);
// Whether one is installed (callers skip building paths otherwise).
bool file_events_installed();
void note_flushed(const std::filesystem::path& path);
void note_removed(const std::filesystem::path& path);

// Up to this many files and folders are flushed one by one; more, by one
// flush of each file system where the system can flush a whole one (see
// sync_files).
inline constexpr std::size_t kFlushOneByOneUpTo = 4;

// Flushes open files (data) and folders (entries) to the disk, by the rule
// above. False when any flush failed.
bool sync_descriptors(const std::vector<platform::File*>& files,
                      const std::vector<const platform::Folder*>& folders);

// Flushes the whole file system of each open file and folder (one syncfs
// each file system, files first); for many files and folders, of which one
// open one per file system is enough. Where the system cannot flush a whole
// file system, each one given is flushed on its own. False when any flush
// failed.
bool sync_file_systems_of(const std::vector<platform::File*>& files,
                          const std::vector<const platform::Folder*>& folders = {});

// Overwrites an open regular file's content with random bytes and flushes
// them; false on any failure.
bool overwrite_descriptor(platform::File& file) noexcept;

// An original to destroy, with its identity when it was sealed.
struct SealedOriginal {
    std::filesystem::path path;
    FileIdentity identity;
};

enum class Destruction {
    destroyed,  // overwritten and removed
    changed,    // not the file sealed any more, or written to since, or linked elsewhere: left as it is
    gone,       // nothing at its path any more: nothing to destroy
    // The file sealed, but it could not be overwritten or removed (a folder
    // the user cannot change, read-only media, a file of another user's that
    // is not writable): it stays, whole when it could not be overwritten.
    left,
};

// The guarded secure_delete for originals whose content is sealed in the
// vault. Each is opened without following links and checked on that
// descriptor to be the file sealed, unchanged since (FileIdentity::
// unchanged_since) and with a single name; only then is it overwritten through
// that descriptor (the overwrites of a batch flushed together) and removed,
// provided its name still leads to it. A read-only file of the user's own is
// made writable for its owner first (after the check, through the checked
// descriptor). A file whose folder does not let it be removed is not
// overwritten either. Never throws.
std::vector<Destruction> destroy_originals(const std::vector<SealedOriginal>& originals) noexcept;

// Flushes the data of every file in `files` to the disk. Where the system
// can flush a whole file system (Linux), one syncfs() per file system does it
// for a batch of many (a per-file fsync costs a journal commit each, which
// dominates an import of many small files); a few files, and every file
// elsewhere, are flushed one by one. Throws std::runtime_error.
void sync_files(const std::vector<std::filesystem::path>& files);

// secure_delete for a batch of files: each is overwritten with random bytes,
// the overwrites are flushed to the disk together, then the files are
// removed. A file that cannot be opened or overwritten is still removed when
// possible. Links are removed, never followed. Where the system cannot flush
// a whole file system, each file is destroyed on its own (secure_delete).
// Never throws.
void secure_delete_all(const std::vector<std::filesystem::path>& files) noexcept;

// Removes files (ordinary removals). Where the file system discards freed
// blocks, freeing them waits for the device (milliseconds per file, a large
// part of a second per gigabyte): each file is held open while its name goes,
// and the descriptors are closed on a thread of their own, so the caller does
// not wait for the device. Returns, per file, the error of its removal (empty
// on success).
std::vector<std::error_code> remove_files(const std::vector<std::filesystem::path>& files) noexcept;

// Removes containers of the vault folder `vault_dir` whose files the saved
// index no longer lists (remove_files), then flushes the folder once, so
// that a power cut cannot bring a container back (where the health check
// would find it and offer it as a file again). Returns how many of them may
// still be there: those whose removal failed, or all when the flush failed.
// Each failure is written as one "Error: " line.
std::size_t remove_containers(const std::vector<std::filesystem::path>& containers,
                              const std::filesystem::path& vault_dir) noexcept;

// While a large file is being written by someone else, asks the system to
// start writing its finished part to the disk, so that the flush at the end
// has little left to do and the disk works while the CPU seals. Only where
// the system can start such writing (Linux); elsewhere it does nothing.
// Stops (and joins) when destroyed.
class EarlyWriteback {
public:
    explicit EarlyWriteback(std::filesystem::path file);
    // The same for a file the caller is writing through `file` (a duplicate
    // of it is used, so the caller may close its own).
    explicit EarlyWriteback(const platform::File& file);
    ~EarlyWriteback();
    EarlyWriteback(const EarlyWriteback&) = delete;
    EarlyWriteback& operator=(const EarlyWriteback&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace calcvault
