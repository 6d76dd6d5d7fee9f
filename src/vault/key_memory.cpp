/*
 * Hands out memory for keys from one fixed block of locked pages, with the ordinary heap as
 * fallback. A bitmap under a mutex records which granules are taken; no size is stored beside a
 * block, so callers must free with the byte count they allocated. The address alone decides on
 * release whether memory returns to the pool or the heap, and both paths wipe it first.
 */
#include "vault/key_memory.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <new>

#include "platform/files.h"

namespace calcvault {

namespace {

constexpr std::size_t kKeyPoolBytes = std::size_t{16} << 10;

}  // namespace

LockedPool::LockedPool(std::size_t bytes) noexcept {
    const std::size_t page = platform::page_size();
    bytes = std::clamp<std::size_t>(bytes, 1, kMaxBytes);
    // Rounds up to whole pages, so 5000 bytes with 4096-byte pages become 8192; the cap is applied
    // again because rounding can pass it.
    bytes = std::min((bytes + page - 1) / page * page, kMaxBytes);
    void* p = platform::map_private_pages(bytes, false);
    if (p == nullptr) return;
    base_ = static_cast<unsigned char*>(p);
    bytes_ = bytes;
    // A failed lock is only remembered: the pool still serves memory, and the destructor skips the
    // unlock.
    locked_ = platform::lock_pages(base_, bytes_);
}

LockedPool::~LockedPool() {
    if (base_ == nullptr) return;
    OPENSSL_cleanse(base_, bytes_);
    if (locked_) platform::unlock_pages(base_, bytes_);
    platform::unmap_private_pages(base_, bytes_);
}

void* LockedPool::allocate(std::size_t bytes) noexcept {
    // One request may take at most a quarter of the pool, 4096 bytes of 16 KiB, so a large buffer
    // cannot crowd out the keys.
    if (base_ == nullptr || bytes == 0 || bytes > bytes_ / 4) return nullptr;
    const std::size_t need = (bytes + kGranule - 1) / kGranule;
    const std::size_t granules = bytes_ / kGranule;
    std::lock_guard<std::mutex> lock(mutex_);
    // First fit: a few hundred granules, mostly single keys.
    std::size_t run = 0;
    for (std::size_t i = 0; i < granules; ++i) {
        if ((taken_[i / 64] >> (i % 64)) & 1u) {
            run = 0;
            continue;
        }
        if (++run < need) continue;
        // The run ends at i: with need 3 and i 6, granules 4 to 6 are taken.
        const std::size_t first = i + 1 - need;
        for (std::size_t g = first; g <= i; ++g) taken_[g / 64] |= std::uint64_t{1} << (g % 64);
        granules_taken_ += need;
        return base_ + first * kGranule;
    }
    return nullptr;
}

bool LockedPool::deallocate(void* p, std::size_t bytes) noexcept {
    if (!owns(p)) return false;
    const std::size_t first = static_cast<std::size_t>(static_cast<unsigned char*>(p) - base_) / kGranule;
    const std::size_t need = (std::max<std::size_t>(bytes, 1) + kGranule - 1) / kGranule;
    // Wiped while still taken: no other thread has these granules yet.
    OPENSSL_cleanse(p, need * kGranule);
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t g = first; g < first + need; ++g) taken_[g / 64] &= ~(std::uint64_t{1} << (g % 64));
    granules_taken_ -= need;
    return true;
}

bool LockedPool::owns(const void* p) const noexcept {
    if (base_ == nullptr || p == nullptr) return false;
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    const auto base = reinterpret_cast<std::uintptr_t>(base_);
    // Subtracting after the lower-bound check avoids forming an end address that could overflow.
    return at >= base && at - base < bytes_;
}

std::size_t LockedPool::in_use() const noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    return granules_taken_ * kGranule;
}

LockedPool* key_pool() noexcept {
    // Never destroyed: a key held by an object destroyed at the process's
    // end may still come back to it.
    static LockedPool* const pool = new (std::nothrow) LockedPool(kKeyPoolBytes);
    return pool;
}

void* allocate_key_memory(std::size_t bytes) {
    if (LockedPool* pool = key_pool()) {
        if (void* p = pool->allocate(bytes)) return p;
    }
    // The pool is full, or the buffer too large for it: ordinary memory,
    // still wiped when freed.
    return ::operator new(bytes);
}

void free_key_memory(void* p, std::size_t bytes) noexcept {
    if (p == nullptr) return;
    // False here means the pointer came from operator new.
    if (LockedPool* pool = key_pool(); pool != nullptr && pool->deallocate(p, bytes)) return;
    OPENSSL_cleanse(p, bytes);
    ::operator delete(p);
}

}  // namespace calcvault
