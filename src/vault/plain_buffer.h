#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace calcvault {

// Plaintext of a size known only as it is made (the index text): anonymous
// memory outside the heap, kept out of core dumps, grown by remapping its
// pages (so growing leaves no copy behind in freed memory), and wiped as far
// as it was ever filled before it is unmapped (pages handed back keep their
// bytes until the kernel reuses them). Appends are amortised O(1).
// Throws std::bad_alloc when no memory can be had.
class PlainBuffer {
public:
    PlainBuffer() = default;
    explicit PlainBuffer(std::size_t capacity) { reserve(capacity); }
    PlainBuffer(const PlainBuffer&) = delete;
    PlainBuffer& operator=(const PlainBuffer&) = delete;
    PlainBuffer(PlainBuffer&& other) noexcept;
    PlainBuffer& operator=(PlainBuffer&& other) noexcept;
    ~PlainBuffer();

    void put(char c) {
        if (size_ == capacity_) grow(size_ + 1);
        data_[size_++] = c;
    }
    void write(const char* p, std::size_t n) {
        if (n > capacity_ - size_) grow(size_ + n);
        std::memcpy(data_ + size_, p, n);
        size_ += n;
    }

    // Makes room for `capacity` bytes in all.
    void reserve(std::size_t capacity);
    // Sets the size (at most the capacity): for bytes written through data().
    void resize(std::size_t size);

    char* data() { return data_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    std::string_view text() const { return {data_, size_}; }
    std::span<const std::uint8_t> bytes() const {
        return {reinterpret_cast<const std::uint8_t*>(data_), size_};
    }
    std::span<std::uint8_t> writable_bytes() { return {reinterpret_cast<std::uint8_t*>(data_), size_}; }

private:
    void grow(std::size_t needed);
    void release() noexcept;

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::size_t filled_ = 0;  // the largest size set by resize()
};

}  // namespace calcvault
