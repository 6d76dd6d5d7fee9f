#pragma once

// Shared by the fuzz targets: reads a fuzzer's input as a recipe, and stops
// the process on a broken property so that libFuzzer (or the corpus replay)
// reports the input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace calcvault::fuzz {

// Takes numbers and byte runs from the front of the input; past its end
// every number reads as zero and every run as empty.
class ByteSource {
public:
    ByteSource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }
    std::size_t remaining() const { return size_ - pos_; }

    // Little-endian numbers. Each read is its own statement: the order of
    // reads must not depend on the compiler.
    std::uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint16_t u16() {
        const std::uint16_t lo = u8();
        return static_cast<std::uint16_t>(lo | (u8() << 8));
    }
    std::uint32_t u32() {
        const std::uint32_t lo = u16();
        return lo | (static_cast<std::uint32_t>(u16()) << 16);
    }

    // Up to n bytes, fewer where the input ends.
    std::string bytes(std::size_t n) {
        if (n > remaining()) n = remaining();
        std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
        pos_ += n;
        return s;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// A property the target checks does not hold: says which, then aborts.
[[noreturn]] inline void broken(const std::string& what) {
    std::fprintf(stderr, "fuzz property broken: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace calcvault::fuzz
