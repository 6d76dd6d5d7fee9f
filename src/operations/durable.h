#pragma once

#include <atomic>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

namespace calcvault {

// Flushes the data of every file in `files` to the disk. On Linux one
// syncfs() per file system does it for a batch of many (a per-file fsync costs
// a journal commit each, which dominates an import of many small files); a
// few files, and every file elsewhere, are flushed one by one. Throws
// std::runtime_error.
void sync_files(const std::vector<std::filesystem::path>& files);

// secure_delete for a batch of files: each is overwritten with random bytes,
// the overwrites are flushed to the disk together, then the files are
// removed. A file that cannot be opened or overwritten is still removed when
// possible. Links are removed, never followed. Never throws.
void secure_delete_all(const std::vector<std::filesystem::path>& files) noexcept;

// Removes files (ordinary removals). Where the file system discards freed
// blocks, freeing them waits for the device (milliseconds per file, a large
// part of a second per gigabyte): each file is held open while its name goes,
// and the descriptors are closed on a thread of their own, so the caller does
// not wait for the device. Returns, per file, the error of its removal (empty
// on success).
std::vector<std::error_code> remove_files(const std::vector<std::filesystem::path>& files) noexcept;

// While a large file is being written by someone else, asks the kernel to
// start writing its finished part to the disk, so that the flush at the end
// has little left to do and the disk works while the CPU seals. Linux only;
// elsewhere it does nothing. Stops (and joins) when destroyed.
class EarlyWriteback {
public:
    explicit EarlyWriteback(std::filesystem::path file);
    ~EarlyWriteback();
    EarlyWriteback(const EarlyWriteback&) = delete;
    EarlyWriteback& operator=(const EarlyWriteback&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace calcvault
