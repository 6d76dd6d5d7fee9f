#include "vault/plain_buffer.h"

#include <openssl/crypto.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <utility>

namespace calcvault {

namespace {

std::size_t page_rounded(std::size_t n) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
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
        ::munmap(data_, capacity_);
    }
    data_ = nullptr;
    size_ = capacity_ = filled_ = 0;
}

void PlainBuffer::reserve(std::size_t capacity) {
    if (capacity <= capacity_) return;
    const std::size_t bytes = page_rounded(capacity);
    void* p;
    if (data_ == nullptr) {
        p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    } else {
        // The pages move; none is copied or left behind.
        p = ::mremap(data_, capacity_, bytes, MREMAP_MAYMOVE);
    }
    if (p == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_DONTDUMP
    ::madvise(p, bytes, MADV_DONTDUMP);
#endif
#ifdef MADV_HUGEPAGE
    // Tens of megabytes faulted in 4 KiB at a time cost more than writing
    // them; large pages where the system offers them on request.
    if (bytes >= (std::size_t{4} << 20)) ::madvise(p, bytes, MADV_HUGEPAGE);
#endif
    data_ = static_cast<char*>(p);
    capacity_ = bytes;
}

void PlainBuffer::resize(std::size_t size) {
    filled_ = std::max({filled_, size_, std::min(size, capacity_)});
    size_ = std::min(size, capacity_);
}

void PlainBuffer::grow(std::size_t needed) { reserve(std::max(needed, capacity_ + capacity_ / 2 + 65536)); }

}  // namespace calcvault
