#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include <openssl/crypto.h>

namespace calcvault {

// Allocator that wipes every buffer before handing it back, so that key
// material held in a container never lingers in freed memory (also when a
// vector grows and moves its contents).
template <class T>
struct WipingAllocator {
    using value_type = T;

    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept {
        OPENSSL_cleanse(p, n * sizeof(T));
        ::operator delete(p);
    }

    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

// Bytes of key material (KEK, DEK); wiped when dropped.
using SecureBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

}  // namespace calcvault
