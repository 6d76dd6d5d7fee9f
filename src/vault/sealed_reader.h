#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "vault/plain_buffer.h"
#include "vault/sealed_stream.h"

namespace calcvault {

// Random access to the plaintext of one sealed file (vault/sealed_stream.h)
// without unsealing the whole of it: for viewers that show a stored file
// from memory and for players that seek in it.
//
// Every chunk but the last of a sealed file is full, so chunk i starts at
// 8 + i * (4 + CHUNK_SIZE + 16) and any plaintext offset maps to one chunk
// without reading the chunks before it. Opening checks that the file's size
// fits that layout and that the last length field states the bytes that
// remain; each chunk is read with its own pread and authenticated before any
// of its bytes are handed out. A chunk's number is part of its nonce, so a
// chunk moved from another place (or another file) fails its tag.
//
// As with the sealed format itself, a file cut exactly after a whole chunk
// reads as a shorter file: dropping whole chunks from the end is not detected.
//
// The last few decrypted chunks are kept (cache_chunks of them) in memory
// outside the heap, out of core dumps, and wiped when they are replaced and
// when the reader is destroyed, so that small sequential reads decrypt each
// chunk once; memory stays at a few chunks whatever the file's size.
//
// Threads: a reader is not safe for use from two threads at once (its cache
// and cipher are unguarded); give each thread its own reader. Reading uses
// pread only, so readers on the same file never disturb one another and
// nothing depends on a shared file offset.
class SealedReader {
public:
    // Decrypted chunks kept at most.
    static constexpr std::size_t cache_chunks = 4;

    // Opens `path` (never through a symbolic link; it must be a regular
    // file) and keeps it open; keys its cipher with `key` (32 bytes), whose
    // schedule is wiped when the reader goes. Throws SealedStreamError for a key of
    // another size, a file that cannot be opened (carrying the error code),
    // one that is not a regular file, and one whose size or last length field
    // does not fit the layout sealing writes (less than the 8-byte nonce, a
    // tail too short to hold a chunk, a last length field that does not
    // match the bytes after it, more chunks than a nonce can number).
    SealedReader(const std::filesystem::path& path, std::span<const std::uint8_t> key);
    ~SealedReader();
    SealedReader(const SealedReader&) = delete;
    SealedReader& operator=(const SealedReader&) = delete;

    // The plaintext size, known from the file's size at opening.
    std::uint64_t size() const noexcept;

    // Copies the plaintext from `offset` into `out`: min(out.size(),
    // size() - offset) bytes, returned; 0 at or past the end. Throws
    // SealedStreamError naming the chunk that fails: one whose tag does not
    // verify (wrong key, damaged or moved data), whose length field is not
    // the one its place calls for, or that is cut short because the file
    // shrank since opening; also on a failure to read (with its error code).
    // On a throw, `out` holds the plaintext of the chunks before the failing
    // one (all of them authenticated) from its start, and nothing at all of
    // the failing chunk or of the range after it: those bytes are as they
    // were before the call.
    std::size_t read(std::uint64_t offset, std::span<std::uint8_t> out);

    // The whole plaintext in wiped memory outside the heap, for files meant
    // to be shown whole (images, text). Throws SealedStreamError when the
    // plaintext is larger than `limit` bytes, before anything is decrypted,
    // and as read() does; on a throw nothing decrypted is left behind.
    PlainBuffer read_all(std::uint64_t limit);

    // Chunks decrypted and authenticated since opening (cache misses).
    std::uint64_t chunks_decrypted() const noexcept;
    // Decrypted chunks held now (at most cache_chunks).
    std::size_t chunks_cached() const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace calcvault
