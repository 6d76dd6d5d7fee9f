#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>

namespace calcvault {

inline constexpr std::size_t CHUNK_SIZE = 65536;

// Raised for every failure of sealing or unsealing (bad key, I/O error,
// failed authentication of a chunk, a length field that no sealing writes).
class SealedStreamError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Seals the whole of in_filename into out_filename (created or truncated):
// an 8-byte random base nonce, then per 64 KiB piece a little-endian 4-byte
// length and the AES-256-GCM ciphertext with its tag; the nonce of piece i is
// base nonce || i as 4 big-endian bytes; no associated data.
// The key is checked and the input opened before the output is touched.
void stream_encrypt(std::span<const std::uint8_t> key, const std::filesystem::path& in_filename,
                    const std::filesystem::path& out_filename);

// Unseals in_filename into out_filename (created or truncated). Throws on the
// first chunk that fails to authenticate, naming the chunk; the output then
// holds the plaintext of the chunks before it.
void stream_decrypt(std::span<const std::uint8_t> key, const std::filesystem::path& in_filename,
                    const std::filesystem::path& out_filename);

// Reads a sealed file and authenticates every chunk without writing any
// plaintext. Throws SealedStreamError as stream_decrypt would.
void stream_authenticate(std::span<const std::uint8_t> key, const std::filesystem::path& in_filename);

}  // namespace calcvault
