/*
 * Serves reads at any plaintext offset of a sealed file through a small cache of decrypted chunks.
 * Opening works out the chunk count, the last chunk's length and the plaintext size from the
 * file's size, and later reads hold every length field against those figures. A read is split at
 * chunk boundaries; each piece comes from chunk_plain, which finds the chunk in a slot or has
 * decrypt_into fill one. Cipher, file and plaintext buffer must all be set up before the first
 * read, as the constructor does.
 */
#include "vault/sealed_reader.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "vault/sealed_chunks.h"
#include "vault/secure_bytes.h"

namespace calcvault {
namespace {

using sealed::kBaseNonceSize;
using sealed::kLengthSize;
using sealed::kSlot;
using sealed::kTagSize;
constexpr std::size_t kFullSealed = sealed::kMaxSealedChunk;  // the length field of every chunk but the last
// 4 + 16 + 1 = 21 bytes. Sealing writes no chunk without plaintext, so a tail of 20 is refused
// too.
constexpr std::size_t kShortestTail = kLengthSize + kTagSize + 1;  // a last chunk of one byte
// kMaxCounter is 64 bits wide, so adding 1 gives 2^32 and does not wrap to 0.
constexpr std::uint64_t kMaxChunks = sealed::kMaxCounter + 1;      // numbers 0 to 2^32 - 1

[[noreturn]] void fail(const std::string& msg) { throw SealedStreamError(msg); }

[[noreturn]] void fail_error(const std::string& what, const std::filesystem::path& path,
                             std::error_code error) {
    sealed::throw_error(what, path, error);
}

}  // namespace

struct SealedReader::Impl {
    // Entry i describes slot i of the plaintext buffer; chunk and used mean something only while
    // valid is set.
    struct Entry {
        std::uint64_t chunk = 0;
        std::uint64_t used = 0;  // when it was last asked for (larger: later)
        bool valid = false;
    };

    std::filesystem::path path;
    platform::File file;
    // Optional because the cipher cannot be built without a key, which Impl does not have when it
    // is made.
    std::optional<sealed::ChunkCipher> cipher;
    std::array<std::uint8_t, kBaseNonceSize> base{};
    std::uint64_t chunks = 0;
    std::size_t last_sealed = 0;  // the last chunk's length field
    std::uint64_t plain_size = 0;

    PlainBuffer plain{cache_chunks * CHUNK_SIZE};  // the cached chunks' plaintext, slot by slot
    std::array<Entry, cache_chunks> entries{};
    std::vector<std::uint8_t> sealed = std::vector<std::uint8_t>(kSlot);  // one chunk as read
    std::uint64_t clock = 0;
    std::uint64_t decrypted = 0;

    // The cache is wiped by PlainBuffer; the cipher's key schedule by
    // EVP_CIPHER_CTX_free; the file is closed by its File.

    std::string where(std::uint64_t chunk) const {
        return "sealed file " + platform::path_to_utf8(path) + ": chunk " + std::to_string(chunk);
    }

    std::size_t pread_full(std::uint8_t* buf, std::size_t n, std::uint64_t off) {
        return sealed::read_at_or_throw(file, buf, n, off, path);
    }

    void open_file() {
        // Never through a symbolic link. Not blocking: a FIFO put in the
        // file's place must not hang the opening (it is refused below);
        // reads of a regular file ignore it.
        platform::OpenOptions options;
        options.non_blocking = true;
        std::error_code ec;
        file = platform::File::open(path, options, ec);
        if (!file) {
            if (ec == std::errc::too_many_symbolic_link_levels)
                throw SealedStreamError("cannot open " + platform::path_to_utf8(path) + ": it is a symbolic link", ec);
            fail_error("cannot open", path, ec);
        }
        const auto info = file.info(ec);
        if (!info) fail_error("cannot read", path, ec);
        // Must come before read_layout, which derives everything from the size, a figure that only
        // means something for a regular file.
        if (!info->regular()) fail("cannot read " + platform::path_to_utf8(path) + ": it is not a regular file");
        read_layout(static_cast<std::uint64_t>(info->size));
    }

    // Chunks and their lengths from the file's size; the last length field
    // (the only one not fixed by the layout) must state the bytes after it.
    void read_layout(std::uint64_t file_size) {
        const std::string name = "sealed file " + platform::path_to_utf8(path);
        if (file_size < kBaseNonceSize) {
            fail(name + " is " + std::to_string(file_size) + " bytes long, shorter than its 8-byte nonce");
        }
        if (pread_full(base.data(), base.size(), 0) != base.size()) fail(name + " shrank while being opened");
        const std::uint64_t rest = file_size - kBaseNonceSize;
        // A file of 8 + 2 * kSlot + 21 bytes gives full = 2 and tail = 21, so chunks = 3,
        // last_sealed = 17 and plain_size = 2 * CHUNK_SIZE + 1.
        const std::uint64_t full = rest / kSlot;
        const std::uint64_t tail = rest % kSlot;
        if (tail == 0) {
            chunks = full;
            last_sealed = kFullSealed;
        } else {
            // Also keeps the subtractions below from wrapping: last_sealed is at least 17 once
            // this has passed.
            if (tail < kShortestTail) {
                fail(name + " ends with " + std::to_string(tail) +
                     " bytes after its last full chunk, too few " + "for a chunk (" +
                     std::to_string(kShortestTail) + " at least)");
            }
            chunks = full + 1;
            last_sealed = static_cast<std::size_t>(tail - kLengthSize);
        }
        // From here on every chunk number fits the nonce's four counter bytes, so
        // sealed_chunk_nonce does not refuse one later.
        if (chunks > kMaxChunks) {
            fail(name + " has " + std::to_string(chunks) + " chunks, more than a sealed file can number");
        }
        // A file of the nonce alone is a valid empty one: plain_size stays 0, and chunks - 1 below
        // would wrap.
        if (chunks == 0) return;
        std::uint8_t field[kLengthSize];
        if (pread_full(field, sizeof field, chunk_offset(chunks - 1)) != sizeof field) {
            fail(name + " shrank while being opened");
        }
        const std::uint32_t stated = sealed::read_le32(field);
        if (stated != last_sealed) {
            fail(where(chunks - 1) + " (the last) has a length field of " + std::to_string(stated) +
                 " bytes, but " + std::to_string(last_sealed) + " bytes follow it");
        }
        plain_size = (chunks - 1) * CHUNK_SIZE + (last_sealed - kTagSize);
    }

    static std::uint64_t chunk_offset(std::uint64_t chunk) { return kBaseNonceSize + chunk * kSlot; }

    std::uint8_t* slot_data(std::size_t slot) {
        return reinterpret_cast<std::uint8_t*>(plain.data()) + slot * CHUNK_SIZE;
    }

    // The plaintext of `chunk`, authenticated, from the cache or decrypted
    // into it (replacing the chunk asked for least recently).
    const std::uint8_t* chunk_plain(std::uint64_t chunk) {
        ++clock;
        std::size_t slot = 0;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].valid && entries[i].chunk == chunk) {
                entries[i].used = clock;
                return slot_data(i);
            }
            // A free entry wins over any used one, and once slot is free no valid entry displaces
            // it. With all valid and used at 5, 3, 9, 4, slot moves from 0 to 1 and stays there.
            if (!entries[i].valid || (entries[slot].valid && entries[i].used < entries[slot].used)) slot = i;
        }
        Entry& e = entries[slot];
        // The old chunk is given up before the new one is read: if decrypt_into throws, the entry
        // stays free instead of claiming plaintext that is gone. Wiping the whole slot matters
        // when a short last chunk follows a full one.
        if (e.valid) {
            OPENSSL_cleanse(slot_data(slot), CHUNK_SIZE);
            e.valid = false;
        }
        decrypt_into(chunk, slot_data(slot));
        e = Entry{chunk, clock, true};
        ++decrypted;
        // The pointer holds only until a later call reuses the slot, so callers copy from it
        // before asking for another chunk.
        return slot_data(slot);
    }

    // Fills out, which must have room for CHUNK_SIZE bytes, or throws. The length expected comes
    // from the layout fixed at opening, so bytes added to the file since then are ignored.
    void decrypt_into(std::uint64_t chunk, std::uint8_t* out) {
        const std::size_t len = chunk + 1 == chunks ? last_sealed : kFullSealed;
        const std::size_t got = pread_full(sealed.data(), kLengthSize + len, chunk_offset(chunk));
        if (got < kLengthSize + len) {
            fail(where(chunk) + " is cut short: " + std::to_string(got) + " of its " +
                 std::to_string(kLengthSize + len) +
                 " bytes are there (the file shrank since it was opened)");
        }
        const std::uint32_t stated = sealed::read_le32(sealed.data());
        if (stated != len) {
            fail(where(chunk) + " has a length field of " + std::to_string(stated) + " bytes where " +
                 std::to_string(len) + " belong");
        }
        // Base nonce, then the chunk number big-endian: chunk 258 ends in the bytes 0, 0, 1, 2.
        const std::array<std::uint8_t, 12> nonce = detail::sealed_chunk_nonce(base, chunk);
        if (!cipher->open(nonce, sealed.data() + kLengthSize, len, out)) {
            // The cipher wrote plaintext it had not yet authenticated.
            OPENSSL_cleanse(out, CHUNK_SIZE);
            fail(where(chunk) + " failed authentication (wrong key, or damaged, cut or reordered data)");
        }
    }
};

// No chunk is decrypted here, so a wrong key of the right size shows only at the first read that
// needs a chunk.
SealedReader::SealedReader(const std::filesystem::path& path, std::span<const std::uint8_t> key)
    : impl_(std::make_unique<Impl>()) {
    Impl& m = *impl_;
    m.cipher.emplace(key, /*encrypt=*/false);
    m.path = path;
    m.open_file();
    // Slots are reached by pointer arithmetic, so the buffer's size must cover them all before the
    // first read.
    m.plain.resize(m.plain.capacity());  // wiped whole when it goes
}

// Defined here because unique_ptr needs the complete Impl to destroy it.
SealedReader::~SealedReader() = default;

std::uint64_t SealedReader::size() const noexcept { return impl_->plain_size; }

std::size_t SealedReader::read(std::uint64_t offset, std::span<std::uint8_t> out) {
    Impl& m = *impl_;
    // Keeps plain_size - offset below from wrapping.
    if (offset >= m.plain_size || out.empty()) return 0;
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), m.plain_size - offset));
    std::size_t done = 0;
    while (done < n) {
        const std::uint64_t at = offset + done;
        const std::uint64_t chunk = at / CHUNK_SIZE;
        const std::size_t within = static_cast<std::size_t>(at % CHUNK_SIZE);
        // Stops at the chunk's end or the request's, whichever is nearer: 30 bytes from offset
        // CHUNK_SIZE - 10 take 10 from chunk 0, then 20 from the start of chunk 1.
        const std::size_t take = std::min(CHUNK_SIZE - within, n - done);
        const std::uint8_t* p = m.chunk_plain(chunk);
        std::memcpy(out.data() + done, p + within, take);
        done += take;
    }
    return n;
}

PlainBuffer SealedReader::read_all(std::uint64_t limit) {
    Impl& m = *impl_;
    if (m.plain_size > limit) {
        fail("sealed file " + platform::path_to_utf8(m.path) + " holds " + std::to_string(m.plain_size) +
             " bytes, more than the " + std::to_string(limit) + " that may be read whole");
    }
    const std::size_t n = static_cast<std::size_t>(m.plain_size);
    PlainBuffer buf(n);
    buf.resize(n);
    // The count needs no check: from offset 0 with exactly plain_size bytes of room, read fills
    // the buffer or throws. It goes through the cache, so it replaces the chunks held there.
    read(0, buf.writable_bytes());
    return buf;
}

std::uint64_t SealedReader::chunks_decrypted() const noexcept { return impl_->decrypted; }

std::size_t SealedReader::chunks_cached() const noexcept {
    std::size_t n = 0;
    // A failed decryption leaves its entry free, so the count can drop, for instance from 4 to 3.
    for (const auto& e : impl_->entries) n += e.valid ? 1 : 0;
    return n;
}

}  // namespace calcvault
