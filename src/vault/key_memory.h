#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace calcvault {

// A few pages of private memory for key material: locked in memory where the
// system allows (never written to the swap), left out of core dumps, and
// handed out in 32-byte granules, each wiped when it is given back. Safe to
// use from several threads at once.
//
// Where the pages cannot be had, or the system refuses to lock them
// (RLIMIT_MEMLOCK, a Windows working set that cannot grow), nothing fails:
// without pages allocate() gives nothing and the caller takes ordinary
// memory; with pages the system would not lock they are still handed out,
// wiped and out of dumps, and locked() says so.
class LockedPool {
public:
    static constexpr std::size_t kGranule = 32;
    static constexpr std::size_t kMaxBytes = std::size_t{64} << 10;

    // Maps `bytes` (rounded up to whole pages, at most kMaxBytes) and tries
    // to lock them.
    explicit LockedPool(std::size_t bytes) noexcept;
    ~LockedPool();
    LockedPool(const LockedPool&) = delete;
    LockedPool& operator=(const LockedPool&) = delete;

    // `bytes` from the pool (zero-filled, aligned to kGranule); null when the
    // pool has no pages, no run of granules that long is free, or `bytes` is
    // more than a quarter of the pool (which keeps room for keys).
    void* allocate(std::size_t bytes) noexcept;
    // Wipes and gives back what allocate() gave for `bytes`; false, doing
    // nothing, for memory that is not the pool's.
    bool deallocate(void* p, std::size_t bytes) noexcept;

    bool owns(const void* p) const noexcept;
    // Whether the system locked the pages in memory.
    bool locked() const noexcept { return locked_; }
    std::size_t capacity() const noexcept { return bytes_; }
    // Bytes handed out now (whole granules).
    std::size_t in_use() const noexcept;

private:
    static constexpr std::size_t kWords = kMaxBytes / kGranule / 64;

    unsigned char* base_ = nullptr;
    std::size_t bytes_ = 0;
    bool locked_ = false;
    mutable std::mutex mutex_;
    std::array<std::uint64_t, kWords> taken_{};  // one bit per granule
    std::size_t granules_taken_ = 0;
};

// The pool SecureBytes' buffers come from: four pages on the usual 4 KiB page
// (the key store's KEK and DEK, copies of the DEK taken by tasks and workers,
// a key waiting for a question: each 32 bytes, a handful alive at once), made
// at its first use and kept until the process ends. Null when not even the
// bookkeeping could be had.
LockedPool* key_pool() noexcept;

// `bytes` for key material: from key_pool(), else from the heap (throws
// std::bad_alloc when neither has it).
void* allocate_key_memory(std::size_t bytes);
// Wipes and frees what allocate_key_memory() gave for `bytes`.
void free_key_memory(void* p, std::size_t bytes) noexcept;

}  // namespace calcvault
