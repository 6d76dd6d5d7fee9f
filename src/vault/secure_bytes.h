#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

#include "vault/key_memory.h"

namespace calcvault {

// Allocator for key material: buffers come from the locked pages of
// key_pool() (ordinary memory when those are taken), and every buffer is
// wiped before it is handed back, so that key material held in a container
// never lingers in freed memory (also when a vector grows and moves its
// contents).
template <class T>
struct WipingAllocator {
    static_assert(alignof(T) <= LockedPool::kGranule, "the key pool aligns to its granule");
    using value_type = T;

    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(allocate_key_memory(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { free_key_memory(p, n * sizeof(T)); }

    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

// Bytes of key material (KEK, DEK); in locked pages, wiped when dropped.
using SecureBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

}  // namespace calcvault
