#pragma once

// Inside the sealed-file code: the layout of a sealed file and the pieces
// every reader and writer of it shares (the chunk cipher, reading at an
// offset). The layout itself is described at stream_encrypt.

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include "platform/files.h"
#include "vault/sealed_stream.h"

namespace calcvault::sealed {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kBaseNonceSize = 8;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kLengthSize = 4;
// The largest length field sealing writes (that of every chunk but the last).
inline constexpr std::size_t kMaxSealedChunk = CHUNK_SIZE + kTagSize;
// One full sealed chunk with its length field.
inline constexpr std::size_t kSlot = kLengthSize + kMaxSealedChunk;
// The highest chunk number a nonce can carry.
inline constexpr std::uint64_t kMaxCounter = 0xFFFFFFFFu;

// The little-endian 4-byte length field at p.
inline std::uint32_t read_le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Throws SealedStreamError "<what> <path>: <the system's words>" carrying `error`.
[[noreturn]] void throw_error(const std::string& what, const std::filesystem::path& path,
                              std::error_code error);

// Reads at `off` until `n` bytes are in or the file ends: the bytes read. On
// a failure of the system `ec` is set and the bytes read before it are
// returned.
std::size_t read_at(platform::File& file, std::uint8_t* buf, std::size_t n, std::uint64_t off,
                    std::error_code& ec);
// As read_at; a failure throws SealedStreamError naming `path`.
std::size_t read_at_or_throw(platform::File& file, std::uint8_t* buf, std::size_t n, std::uint64_t off,
                             const std::filesystem::path& path);

// An AES-256-GCM context keyed once per file; each chunk only sets its nonce.
class ChunkCipher {
public:
    // Throws SealedStreamError for a key that is not 32 bytes.
    ChunkCipher(std::span<const std::uint8_t> key, bool encrypt);

    // Encrypts `n` bytes in place and writes the tag after them.
    void seal(const std::array<std::uint8_t, 12>& nonce, std::uint8_t* data, std::size_t n);

    // Decrypts a sealed chunk (ciphertext followed by tag, `n` bytes in all)
    // into `out`, which may be `sealed` itself; false when it does not
    // authenticate (`out` then holds bytes that must not be used).
    bool open(const std::array<std::uint8_t, 12>& nonce, const std::uint8_t* sealed, std::size_t n,
              std::uint8_t* out);

private:
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx_;
};

}  // namespace calcvault::sealed
