#include "vault/plain_buffer.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <new>
#include <utility>

#include "platform/files.h"

namespace calcvault {

namespace {

std::size_t page_rounded(std::size_t n) {
    const std::size_t page = platform::page_size();
    return (n + page - 1) / page * page;
}

}  // namespace

PlainBuffer::PlainBuffer(PlainBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      filled_(std::exchange(other.filled_, 0)) {}

PlainBuffer& PlainBuffer::operator=(PlainBuffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        filled_ = std::exchange(other.filled_, 0);
    }
    return *this;
}

PlainBuffer::~PlainBuffer() { release(); }

void PlainBuffer::release() noexcept {
    if (data_ != nullptr) {
        OPENSSL_cleanse(data_, std::min(capacity_, std::max(size_, filled_)));
        platform::unmap_private_pages(data_, capacity_);
    }
    data_ = nullptr;
    size_ = capacity_ = filled_ = 0;
}

void PlainBuffer::reserve(std::size_t capacity) {
    if (capacity <= capacity_) return;
    const std::size_t bytes = page_rounded(capacity);
    // Out of core dumps. Tens of megabytes faulted in 4 KiB at a time cost
    // more than writing them: large pages from 4 MiB on, where the system
    // offers them on request (a remapping asks for them at that size too).
    void* p;
    if (data_ == nullptr) {
        p = platform::map_private_pages(bytes, bytes >= (std::size_t{4} << 20));
    } else {
        // The pages move; none is left behind.
        p = platform::remap_private_pages(data_, capacity_, bytes);
    }
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
    capacity_ = bytes;
}

void PlainBuffer::resize(std::size_t size) {
    filled_ = std::max({filled_, size_, std::min(size, capacity_)});
    size_ = std::min(size, capacity_);
}

void PlainBuffer::grow(std::size_t needed) { reserve(std::max(needed, capacity_ + capacity_ / 2 + 65536)); }

}  // namespace calcvault
