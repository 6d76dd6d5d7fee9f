#pragma once

// Shared by the fuzz targets of the sealed-file readers: the targets' key,
// the format written out from its description with plain EVP calls, a recipe
// that builds a sealed file from a fuzzer's input, and files to hand a reader.
//
// Random bytes almost never authenticate, so a target mostly reads its input
// as a recipe (build()) that builds a sealed file with the targets' key:
// proper chunks, chunks sealed for another place, chunks that carry a sealed
// chunk inside their plaintext, loose bytes, bare or cut length fields,
// altered length fields, flipped bytes, and cuts.

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "vault/sealed_stream.h"

namespace calcvault::fuzz {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t C = calcvault::CHUNK_SIZE;
inline constexpr std::size_t kTag = 16;
inline constexpr std::size_t kLargestSealed = C + kTag;
inline constexpr std::size_t kMostChunks = 20;  // keeps a run fast; enough for 1.25 MiB

inline constexpr std::array<std::uint8_t, 32> kKey = {
    0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae, 0xf0, 0x85, 0x7d, 0x77, 0x81,
    0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61, 0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};

// ---- The format, from its description -------------------------------------

inline std::array<std::uint8_t, 12> nonce_of(const std::uint8_t* base, std::uint64_t counter) {
    std::array<std::uint8_t, 12> n{};
    std::memcpy(n.data(), base, 8);
    for (int k = 0; k < 4; ++k) n[8 + k] = static_cast<std::uint8_t>(counter >> (24 - 8 * k));
    return n;
}

using Ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Ciphertext and tag of `plain` as chunk `counter` of a file with this base nonce.
inline Bytes seal_chunk(const std::uint8_t* base, std::uint64_t counter, const Bytes& plain) {
    Ctx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    const auto nonce = nonce_of(base, counter);
    Bytes out(plain.size() + kTag);
    int len = 0, fin = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, kKey.data(), nonce.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &len, plain.data(), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, out.data() + plain.size()) != 1) {
        broken("EVP sealing failed");
    }
    return out;
}

// Plaintext of a sealed chunk, or false when it does not authenticate.
inline bool open_chunk(const std::uint8_t* base, std::uint64_t counter, const std::uint8_t* p, std::size_t n,
                       Bytes& plain) {
    if (n < kTag) return false;
    Ctx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    const auto nonce = nonce_of(base, counter);
    plain.assign(n - kTag, 0);
    std::uint8_t tag[kTag];
    std::memcpy(tag, p + n - kTag, kTag);
    int len = 0, fin = 0;
    return ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, kKey.data(), nonce.data()) == 1 &&
           EVP_DecryptUpdate(ctx.get(), plain.data(), &len, p, static_cast<int>(n - kTag)) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag) == 1 &&
           EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &fin) == 1;
}

// The little-endian length field of up to four bytes at `p`.
inline std::uint64_t get_le(const std::uint8_t* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < n; ++k) v |= std::uint64_t{p[k]} << (8 * k);
    return v;
}

// ---- Building a file from a recipe ------------------------------------------

inline void put_le(Bytes& f, std::uint32_t v, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) f.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}

// Plaintext of n bytes, told apart by its first bytes (a pattern made once:
// filling 64 KiB per chunk anew would cost more than the reading checked).
inline Bytes piece(std::size_t n, std::uint64_t seed) {
    static const Bytes pattern = [] {
        Bytes p(C);
        std::uint32_t x = 1;
        for (auto& b : p) {
            x = x * 1103515245u + 12345u;
            b = static_cast<std::uint8_t>(x >> 24);
        }
        return p;
    }();
    Bytes p(pattern.begin(), pattern.begin() + static_cast<std::ptrdiff_t>(std::min(n, C)));
    for (std::size_t k = 0; k < 8 && k < p.size(); ++k) p[k] ^= static_cast<std::uint8_t>(seed >> (8 * k));
    return p;
}

// A sealed file from the rest of the input: up to 8 bytes of base nonce, then
// steps of one op byte each (bit 7: a full chunk, else a 16-bit size follows;
// bits 0-2: the kind of step) until the input or kMostChunks chunks end.
inline Bytes build(ByteSource& in) {
    std::array<std::uint8_t, 8> nonce{};
    const std::string given = in.bytes(8);
    std::copy(given.begin(), given.end(), nonce.begin());
    Bytes f(nonce.begin(), nonce.end());
    const std::uint8_t* base = nonce.data();  // stays when a cut reaches into the file's nonce
    std::uint64_t index = 0;
    while (!in.empty() && index < kMostChunks) {
        const std::uint8_t op = in.u8();
        const std::size_t n = (op & 0x80) ? C : in.u16() % (C + 1);
        switch (op & 7) {
            case 0:    // a proper chunk
            case 1:    // a chunk sealed for another place
            case 2:    // a proper chunk whose plaintext carries a sealed chunk for a later place
            case 3:    // a proper chunk with a byte flipped
            case 4: {  // a proper chunk with its length field altered
                Bytes p = piece(n, index * 977 + n);
                std::uint64_t counter = index;
                if ((op & 7) == 1) counter = index + 1 + in.u8() % 4 - ((op & 0x40) ? 2 : 0);
                if ((op & 7) == 2) {
                    const std::uint64_t later = index + 1 + in.u8() % 16;
                    const std::size_t inner_size = in.u8() * 4u;
                    const Bytes inner = seal_chunk(base, later, piece(inner_size, index));
                    Bytes carried;
                    if (op & 0x40) put_le(carried, static_cast<std::uint32_t>(inner.size()), 4);
                    carried.insert(carried.end(), inner.begin(), inner.end());
                    const std::size_t at = in.u16();
                    if (at + carried.size() <= p.size())
                        std::copy(carried.begin(), carried.end(), p.begin() + at);
                }
                Bytes sealed = seal_chunk(base, counter, p);
                std::uint32_t len = static_cast<std::uint32_t>(sealed.size());
                if ((op & 7) == 3) {
                    const std::size_t at = in.u16() % sealed.size();
                    sealed[at] ^= static_cast<std::uint8_t>(1 + in.u8() % 255);
                }
                if ((op & 7) == 4) len = (op & 0x40) ? in.u32() : len + static_cast<std::int8_t>(in.u8());
                put_le(f, len, 4);
                f.insert(f.end(), sealed.begin(), sealed.end());
                ++index;
                break;
            }
            case 5: {  // loose bytes
                const std::string raw = in.bytes(in.u8());
                f.insert(f.end(), raw.begin(), raw.end());
                break;
            }
            case 6:  // a bare length field of 0 to 4 bytes
            {
                const std::uint32_t value = in.u32();
                put_le(f, value, in.u8() % 5);
                break;
            }
            case 7:  // the file cut
                f.resize(f.size() - std::min<std::size_t>(f.size(), (op & 0x40) ? n : in.u8() % 24));
                break;
        }
    }
    return f;
}

// The rest of the input as it stands: a file of any bytes.
inline Bytes rest_as_file(ByteSource& in) {
    const std::string raw = in.bytes(in.remaining());
    return Bytes(raw.begin(), raw.end());
}

// ---- Files -------------------------------------------------------------------

inline void write_all_at(int fd, const Bytes& b) {
    if (::ftruncate(fd, 0) != 0) broken("ftruncate failed");
    for (std::size_t done = 0; done < b.size();) {
        const ssize_t w = ::pwrite(fd, b.data() + done, b.size() - done, static_cast<off_t>(done));
        if (w <= 0) broken("pwrite failed");
        done += static_cast<std::size_t>(w);
    }
}

inline Bytes read_all_at(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) broken("fstat failed");
    Bytes b(static_cast<std::size_t>(st.st_size));
    for (std::size_t done = 0; done < b.size();) {
        const ssize_t r = ::pread(fd, b.data() + done, b.size() - done, static_cast<off_t>(done));
        if (r <= 0) broken("pread failed");
        done += static_cast<std::size_t>(r);
    }
    return b;
}

// A file in memory (memfd), named through /proc/self/fd: for readers that
// open a path as it is.
class MemFile {
public:
    explicit MemFile(const char* name) : fd_(::memfd_create(name, MFD_CLOEXEC)) {
        if (fd_ < 0) broken("memfd_create failed");
    }
    ~MemFile() { ::close(fd_); }
    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;

    int fd() const { return fd_; }
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

    void write(const Bytes& b) const { write_all_at(fd_, b); }
    Bytes read() const { return read_all_at(fd_); }

private:
    int fd_;
};

// A regular file of its own name (in /dev/shm where there is one), for
// readers that refuse to open through a link, which /proc/self/fd/N is.
// Removed when the process ends normally.
class NamedFile {
public:
    explicit NamedFile(const std::string& name) {
        namespace fs = std::filesystem;
        std::error_code ec;
        const fs::path dir =
            fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
        path_ = dir / ("calcvault-fuzz-" + name + "-" + std::to_string(::getpid()));
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) broken("cannot create " + path_.string());
    }
    ~NamedFile() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    NamedFile(const NamedFile&) = delete;
    NamedFile& operator=(const NamedFile&) = delete;

    const std::filesystem::path& path() const { return path_; }

    void write(const Bytes& b) const { write_all_at(fd_, b); }
    Bytes read() const { return read_all_at(fd_); }
    void cut(std::uint64_t size) const {
        if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) broken("ftruncate failed");
    }

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

// The chunk a reader's message names ("... chunk 12 ...").
inline std::uint64_t chunk_named(const std::string& msg) {
    const auto at = msg.find("chunk ");
    if (at == std::string::npos || at + 6 >= msg.size() ||
        !std::isdigit(static_cast<unsigned char>(msg[at + 6])))
        broken("a failure that names no chunk: " + msg);
    return std::stoull(msg.substr(at + 6));
}

}  // namespace calcvault::fuzz
