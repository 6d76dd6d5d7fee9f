#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>

namespace calcvault {

namespace platform {
class File;
}

inline constexpr std::size_t CHUNK_SIZE = 65536;

// Raised for every failure of sealing or unsealing (bad key, I/O error,
// failed authentication of a chunk, a length field that no sealing writes).
// A failure of the system (opening, reading, writing a file) carries its
// error code; the others carry none.
class SealedStreamError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    SealedStreamError(const std::string& what, std::error_code code)
        : std::runtime_error(what), code_(code) {}
    std::error_code code() const noexcept { return code_; }

private:
    std::error_code code_;
};

// Told the plaintext bytes of each group of chunks once they are sealed and
// written, or unsealed and written (or authenticated), so that a long file
// can show how far it has come. Called from the caller's thread or the helper
// thread (never both at once for one file's group), a few times per
// megabyte. What it throws stops the work as a failure would: the output is
// cut where that group began, and its exception is raised to the caller.
using ByteProgress = std::function<void(std::uint64_t)>;

// Seals the whole of in_filename into out_filename (created or truncated):
// an 8-byte random base nonce, then per 64 KiB piece a little-endian 4-byte
// length and the AES-256-GCM ciphertext with its tag; the nonce of piece i is
// base nonce || i as 4 big-endian bytes; no associated data.
// The key is checked and the input opened before the output is touched.
// The output is created private to the user (mode 0600). Its data is not
// flushed to the disk here: a caller that destroys the source afterwards
// calls sync_file(out_filename) first (vault/atomic_file.h).
// Memory stays bounded by a few chunks (about 0.5 MiB) whatever the file
// size; files over 512 KiB are worked by the caller's thread and one helper
// thread, so that reading, encryption and writing overlap.
void stream_encrypt(std::span<const std::uint8_t> key, const std::filesystem::path& in_filename,
                    const std::filesystem::path& out_filename);

// Unseals in_filename into out_filename (created or truncated, mode 0600).
// Throws on the first chunk that fails to authenticate, naming the chunk; the
// output then holds the plaintext of the chunks before it. No plaintext of a
// chunk is written before its tag has been verified. A length field above
// CHUNK_SIZE + 16 (which no sealing writes) fails before anything is read or
// allocated for it. A file that ends early is read as far as it goes: a cut
// chunk fails its tag, a cut length field fails the chunk it starts, and a
// file of 1 to 8 bytes unseals to an empty file.
void stream_decrypt(std::span<const std::uint8_t> key, const std::filesystem::path& in_filename,
                    const std::filesystem::path& out_filename, const ByteProgress& progress = {});

// Reads a sealed file and authenticates every chunk without writing any
// plaintext. Throws SealedStreamError as stream_decrypt would.
void stream_authenticate(std::span<const std::uint8_t> key, const std::filesystem::path& in_filename,
                         const ByteProgress& progress = {});

// As stream_encrypt, reading an open regular file from its start to its end
// through `in` (which stays open); `in_name` names it in messages. A caller
// that checks the file before and after sealing (for instance that it is
// still the same file with the same size and times) reads exactly the file
// it checked.
void stream_encrypt_from(std::span<const std::uint8_t> key, platform::File& in,
                         const std::filesystem::path& in_name, const std::filesystem::path& out_filename,
                         const ByteProgress& progress = {});

// As stream_decrypt, writing into an open regular file through `out`: the
// file is cut to nothing first and holds the plaintext from its first byte;
// it stays open and nothing is flushed. `out_name` names it in messages.
// Lets the caller create the file as it needs (exclusively, without
// following links, with the mode it chooses) and flush it later with others.
void stream_decrypt_into(std::span<const std::uint8_t> key, const std::filesystem::path& in_filename,
                         platform::File& out, const std::filesystem::path& out_name,
                         const ByteProgress& progress = {});

// Seals `plain`, held in memory, into out_filename (created or truncated,
// mode 0600, never through a symbolic link) in the layout stream_encrypt
// writes: the same file as sealing those bytes from a file. Memory beyond
// `plain` stays at a few chunks. Nothing is flushed (see stream_encrypt).
void seal_from_memory(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plain,
                      const std::filesystem::path& out_filename);

// Unseals the whole sealed file held in `sealed` in place: on return its
// first n bytes (n returned) hold the plaintext, and nothing of the sealed
// form is left after them that was not there before. Every chunk is
// authenticated; any failure throws SealedStreamError naming the chunk and
// `name`: a chunk that fails its tag, a length field above CHUNK_SIZE + 16,
// a chunk or length field cut short by the end of the data. As with
// stream_decrypt, 1 to 8 bytes unseal to nothing. On failure the buffer's
// content is unspecified (plaintext of chunks before the failing one may be
// in it): the caller wipes or drops it.
std::size_t unseal_in_memory(std::span<const std::uint8_t> key, std::span<std::uint8_t> sealed,
                             const std::filesystem::path& name);

namespace detail {
// The nonce of chunk `counter`: base nonce || counter as 4 big-endian bytes.
// Throws SealedStreamError when the counter does not fit in 4 bytes.
std::array<std::uint8_t, 12> sealed_chunk_nonce(std::span<const std::uint8_t, 8> base, std::uint64_t counter);

// Files of at least `bytes` are sealed and unsealed by two threads (512 KiB,
// which 0 restores). Lets tests and fuzzing reach that path with small files.
void set_two_threads_from(std::uint64_t bytes);
}  // namespace detail

}  // namespace calcvault
