#include "vault/sealed_stream.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "vault/random.h"
#include "vault/sealed_chunks.h"

namespace calcvault {
namespace {

using sealed::kBaseNonceSize;
using sealed::kLengthSize;
using sealed::kMaxCounter;
using sealed::kMaxSealedChunk;
using sealed::kSlot;
using sealed::kTagSize;
using Gcm = sealed::ChunkCipher;
using platform::File;
using platform::IoSlice;

// Chunks handled per system call; each of the (at most two) threads working
// on a file holds one batch: about 0.5 MiB in all, whatever the file.
constexpr std::size_t kChunksPerBatch = 4;
// Below this size a helper thread costs more than it saves.
constexpr std::uint64_t kPipelineFrom = 2 * kChunksPerBatch * CHUNK_SIZE;
std::atomic<std::uint64_t> pipeline_from{kPipelineFrom};  // detail::set_two_threads_from

[[noreturn]] void fail(const std::string& msg) { throw SealedStreamError(msg); }

[[noreturn]] void fail_error(const std::string& what, const std::filesystem::path& path,
                             std::error_code error) {
    sealed::throw_error(what, path, error);
}

// Opened as it is named, a link followed; read from start to end.
File open_input(const std::filesystem::path& path) {
    platform::OpenOptions options;
    options.follow_links = true;
    std::error_code ec;
    File file = File::open(path, options, ec);
    if (!file) fail_error("cannot open", path, ec);
    const auto info = file.info(ec);
    if (info && info->folder())
        fail_error("cannot read", path, std::make_error_code(std::errc::is_a_directory));
    file.advise_sequential();
    return file;
}

std::uint64_t size_of(const File& file) {
    std::error_code ec;
    const auto info = file.info(ec);
    if (!info || !info->regular()) return 0;
    return static_cast<std::uint64_t>(info->size);
}

// Creates or truncates the output, refusing when it is the input itself
// (truncating it would destroy what is about to be read).
File open_output(const std::filesystem::path& path, const File& input) {
    std::error_code ec;
    const auto in_info = input.info(ec);
    if (in_info) {
        const auto out_info = platform::info_of(path, ec, /*follow_links=*/true);
        if (out_info && in_info->same_file(*out_info))
            fail("cannot write " + platform::path_to_utf8(path) + ": it is the file being read");
    }
    platform::OpenOptions options;
    options.access = platform::Access::write;
    options.create = platform::Create::if_missing;
    options.truncate = true;
    options.follow_links = true;
    options.mode = 0600;
    File file = File::open(path, options, ec);
    if (!file) fail_error("cannot create", path, ec);
    return file;
}

void write_all(File& file, const std::uint8_t* data, std::size_t n, const std::filesystem::path& path) {
    std::error_code ec;
    if (!file.write_all(data, n, ec)) fail_error("cannot write", path, ec);
}

void close_output(File& file, const std::filesystem::path& path) {
    std::error_code ec;
    if (!file.close(ec)) fail_error("cannot write", path, ec);
}

// Reads until `n` bytes are in or the file ends; returns the bytes read.
std::size_t pread_full(File& file, std::uint8_t* buf, std::size_t n, std::uint64_t off,
                       const std::filesystem::path& path) {
    return sealed::read_at_or_throw(file, buf, n, off, path);
}

// ---- Moving batches through read, cipher, write --------------------------------
//
// The input is read in order, a batch of chunks at a time; each batch knows
// its first chunk number and where its output goes, so its cipher work and
// its writing (pwrite at that place) need nothing from the other batches.
// Large files are worked by two threads (the caller's and a helper) that take
// turns at reading: while one reads, the other encrypts or decrypts and
// writes. Small files run the same steps in the caller's thread alone.
//
// A failure stops the reading; batches taken earlier are finished, the output
// is cut where the first failing chunk would have begun (so it holds exactly
// the output of the chunks before it), and that failure is raised.

struct Batch {
    std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(kChunksPerBatch * kSlot);
    std::uint64_t first_index = 0;              // chunk number of the first chunk
    std::uint64_t out_offset = 0;               // where the batch's output starts
    std::uint64_t out_end = 0;                  // and where it ends
    std::size_t count = 0;                      // chunks in the batch
    std::size_t sizes[kChunksPerBatch] = {};    // per chunk: plaintext (sealing) or sealed bytes present
    std::size_t offsets[kChunksPerBatch] = {};  // per chunk: where it starts in buf
    bool last = false;                          // nothing follows this batch
    std::exception_ptr error;                   // a reading failure right after the batch's chunks

    Batch() = default;
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    ~Batch() { OPENSSL_cleanse(buf.data(), buf.size()); }  // it held plaintext
};

// Where a failure leaves the output: cut at `out_end`, the failure raised.
struct Failure {
    std::uint64_t chunk = 0;
    std::uint64_t out_end = 0;
    std::exception_ptr error;
};

// fill(Batch&) reads the next batch in order (throws on failure, having set
// count to the chunks read before it). process(Batch&, Gcm&) transforms and
// writes a batch; on failure it throws a Failure.
template <class Fill, class Process>
void run_batches(bool threaded, std::span<const std::uint8_t> key, bool encrypt, Gcm& gcm, File* out,
                 Fill fill, Process process) {
    std::mutex mu;
    bool stop = false;
    std::optional<Failure> failure;

    auto record = [&](Failure f) {
        std::lock_guard lock(mu);
        if (!failure || f.chunk < failure->chunk) failure = std::move(f);
        stop = true;
    };
    // Reads one batch; false when nothing more is to be read.
    auto read_one = [&](Batch& b) {
        try {
            b.last = fill(b);
        } catch (...) {
            b.error = std::current_exception();
            b.last = true;
        }
        return !b.last;
    };
    auto work_one = [&](Batch& b, Gcm& g) {
        try {
            process(b, g);
        } catch (Failure& f) {
            record(std::move(f));
            return;
        } catch (...) {
            record(Failure{b.first_index, b.out_offset, std::current_exception()});
            return;
        }
        if (b.error) record(Failure{b.first_index + b.count, b.out_end, b.error});
    };

    if (!threaded) {
        Batch b;
        for (bool more = true; more && !failure;) {
            more = read_one(b);
            work_one(b, gcm);
        }
    } else {
        // Reading is taken in turns, so batches come in file order; the
        // cipher work and the writing of two batches run side by side, each
        // on the thread (and in the cache) that read it.
        std::mutex read_mu;
        bool input_done = false;
        auto worker = [&](Gcm& g) {
            Batch b;
            for (;;) {
                {
                    std::lock_guard lock(read_mu);
                    if (input_done) return;
                    {
                        std::lock_guard state(mu);
                        if (stop) return;
                    }
                    input_done = !read_one(b);
                }
                work_one(b, g);
            }
        };
        std::thread helping;
        try {
            helping = std::thread([&] {
                try {
                    Gcm own(key, encrypt);
                    worker(own);
                } catch (...) {
                    record(Failure{0, 0, std::current_exception()});
                }
            });
        } catch (...) {
            // No second thread: the caller's thread does all the work.
        }
        worker(gcm);
        if (helping.joinable()) helping.join();
    }

    if (failure) {
        if (out != nullptr) {
            std::error_code ignored;
            out->truncate(failure->out_end, ignored);
        }
        std::rethrow_exception(failure->error);
    }
}

void pwrite_all(File& file, const IoSlice* v, std::size_t cnt, std::uint64_t off,
                const std::filesystem::path& path) {
    std::error_code ec;
    if (!file.write_all_gathered_at(v, cnt, off, ec)) fail_error("cannot write", path, ec);
}

// ---- Sealing --------------------------------------------------------------

// Plaintext is read straight into the places its ciphertext takes in the
// sealed file (after each chunk's length field), so that encryption works in
// place and a whole batch goes out with one write.
class PlainReader {
public:
    PlainReader(File& file, const std::filesystem::path& path) : file_(file), path_(path) {}

    bool fill(Batch& b) {
        b.first_index = index_;
        b.out_offset = b.out_end = out_offset_;
        b.count = 0;
        b.error = nullptr;
        std::size_t got = 0;
        const std::size_t want = kChunksPerBatch * CHUNK_SIZE;
        bool ended = false;
        while (got < want) {
            IoSlice iov[kChunksPerBatch];
            std::size_t cnt = 0;
            for (std::size_t pos = got; pos < want; cnt++) {
                const std::size_t chunk = pos / CHUNK_SIZE, within = pos % CHUNK_SIZE;
                iov[cnt].data = b.buf.data() + chunk * kSlot + kLengthSize + within;
                iov[cnt].size = CHUNK_SIZE - within;
                pos += CHUNK_SIZE - within;
            }
            std::error_code ec;
            const std::size_t r = file_.read_scattered(iov, cnt, ec);
            if (ec) {
                got -= got % CHUNK_SIZE;  // a piece read in part is not sealed
                set_chunks(b, got);
                fail_error("cannot read", path_, ec);
            }
            if (r == 0) {
                ended = true;
                break;
            }
            got += r;
        }
        set_chunks(b, got);
        return ended;
    }

private:
    void set_chunks(Batch& b, std::size_t got) {
        for (std::size_t pos = 0; pos < got; pos += CHUNK_SIZE) {
            b.sizes[b.count] = std::min(CHUNK_SIZE, got - pos);
            b.offsets[b.count] = b.count * kSlot;
            out_offset_ += kLengthSize + b.sizes[b.count] + kTagSize;
            b.out_end = out_offset_;
            ++b.count;
            ++index_;
        }
    }

    File& file_;
    const std::filesystem::path& path_;
    std::uint64_t index_ = 0;
    std::uint64_t out_offset_ = kBaseNonceSize;
};

// Encrypts the batch in place, chunk by chunk, with length fields and tags,
// and writes the chunks sealed so far.
void seal_batch(Gcm& gcm, const std::array<std::uint8_t, kBaseNonceSize>& base, Batch& b, File& out,
                const std::filesystem::path& out_path) {
    std::size_t sealed = 0;
    std::exception_ptr error;
    for (std::size_t i = 0; i < b.count; ++i) {
        const std::size_t n = b.sizes[i];
        std::uint8_t* slot = b.buf.data() + b.offsets[i];
        try {
            gcm.seal(detail::sealed_chunk_nonce(base, b.first_index + i), slot + kLengthSize, n);
        } catch (...) {
            error = std::current_exception();
            break;
        }
        const std::uint32_t len = static_cast<std::uint32_t>(n + kTagSize);
        slot[0] = static_cast<std::uint8_t>(len);
        slot[1] = static_cast<std::uint8_t>(len >> 8);
        slot[2] = static_cast<std::uint8_t>(len >> 16);
        slot[3] = static_cast<std::uint8_t>(len >> 24);
        sealed += kLengthSize + len;
    }
    // Chunks sit back to back in the buffer: only the batch's last can be short.
    const IoSlice v{b.buf.data(), sealed};
    try {
        pwrite_all(out, &v, sealed ? 1 : 0, b.out_offset, out_path);
    } catch (...) {
        throw Failure{b.first_index, b.out_offset, std::current_exception()};
    }
    if (error) throw Failure{b.first_index + sealed / kSlot, b.out_offset + sealed, error};
}

// ---- Unsealing --------------------------------------------------------------

// Walks the chunk framing of a sealed file. Each read takes a window of a
// batch's size starting at the next chunk: with chunks of the usual size that
// is the whole batch and the length field after it in one system call.
class ChunkReader {
public:
    ChunkReader(File& file, const std::filesystem::path& path) : file_(file), path_(path) {
        std::uint8_t head[kBaseNonceSize + kLengthSize];
        const std::size_t got = pread_full(file_, head, sizeof head, 0, path_);
        // A file of fewer than 8 bytes has no room for any chunk after its nonce.
        std::memcpy(base_.data(), head, std::min(got, kBaseNonceSize));
        offset_ = got;
        take_length(head + kBaseNonceSize, got > kBaseNonceSize ? got - kBaseNonceSize : 0);
    }

    const std::array<std::uint8_t, kBaseNonceSize>& base() const { return base_; }

    // Reads the next chunks into `b`; true when the file has ended.
    bool fill(Batch& b) {
        b.count = 0;
        b.first_index = index_;
        b.out_offset = b.out_end = out_offset_;
        b.error = nullptr;
        if (!have_length_) return true;
        // Refused before a byte of it is read or any room made for it.
        check_length();
        const std::size_t got = pread_full(file_, b.buf.data(), b.buf.size(), offset_, path_);
        const bool file_ends = got < b.buf.size();
        std::size_t pos = 0;  // start of the current chunk in the window
        while (b.count < kChunksPerBatch && have_length_) {
            check_length();  // a chunk before this one is still handed on (count)
            const std::size_t len = next_length_;
            // A chunk not wholly in the window (with the length field after
            // it) is read again, from its start, by the next call.
            if (pos + len + kLengthSize > got && !file_ends) break;
            // Where the file ended inside the length field (pos is then past
            // got), the chunk has no bytes: it fails as a cut chunk does.
            const std::size_t start = std::min(pos, got);
            const std::size_t body = std::min<std::size_t>(len, got - start);
            b.offsets[b.count] = start;
            b.sizes[b.count] = body;
            ++b.count;
            ++index_;
            out_offset_ += body >= kTagSize ? body - kTagSize : 0;
            b.out_end = out_offset_;
            const std::size_t after = pos + len;
            take_length(b.buf.data() + after, got > after ? std::min(kLengthSize, got - after) : 0);
            pos = after + kLengthSize;
        }
        offset_ += pos;
        return !have_length_;
    }

private:
    void check_length() const {
        if (next_length_ > kMaxSealedChunk) {
            fail("sealed file " + platform::path_to_utf8(path_) + ": chunk " + std::to_string(index_) +
                 " has a length field of " + std::to_string(next_length_) + " bytes, more than " +
                 std::to_string(kMaxSealedChunk));
        }
    }

    void take_length(const std::uint8_t* p, std::size_t n) {
        // One to four bytes form a length, little-endian; none means the end.
        have_length_ = n > 0;
        next_length_ = 0;
        for (std::size_t i = 0; i < n; ++i) next_length_ |= static_cast<std::uint32_t>(p[i]) << (8 * i);
    }

    File& file_;
    const std::filesystem::path& path_;
    std::array<std::uint8_t, kBaseNonceSize> base_{};
    std::uint64_t offset_ = 0;
    std::uint64_t index_ = 0;
    std::uint64_t out_offset_ = 0;
    std::uint32_t next_length_ = 0;
    bool have_length_ = false;
};

// Authenticates and decrypts the batch's chunks in place, stopping at the
// first that fails, and writes the plaintext of those that passed (no `out`:
// nothing is written).
void open_batch(Gcm& gcm, const std::array<std::uint8_t, kBaseNonceSize>& base, Batch& b,
                const std::filesystem::path& in_path, File* out, const std::filesystem::path& out_path) {
    IoSlice iov[kChunksPerBatch];
    std::size_t cnt = 0;
    std::uint64_t plain = 0;
    std::exception_ptr error;
    std::size_t i = 0;
    for (; i < b.count; ++i) {
        const std::uint64_t index = b.first_index + i;
        std::uint8_t* chunk = b.buf.data() + b.offsets[i];
        const std::size_t n = b.sizes[i];
        if (index > kMaxCounter) {
            error = std::make_exception_ptr(
                SealedStreamError("sealed file " + platform::path_to_utf8(in_path) + ": chunk " + std::to_string(index) +
                                  " lies beyond the last chunk number a sealed file can have"));
            break;
        }
        if (!gcm.open(detail::sealed_chunk_nonce(base, index), chunk, n, chunk)) {
            error = std::make_exception_ptr(
                SealedStreamError("sealed file " + platform::path_to_utf8(in_path) + ": chunk " + std::to_string(index) +
                                  " failed authentication (wrong key, or damaged, cut or reordered data)"));
            break;
        }
        if (n > kTagSize) iov[cnt++] = IoSlice{chunk, n - kTagSize};
        plain += n - kTagSize;
    }
    if (out != nullptr) {
        try {
            pwrite_all(*out, iov, cnt, b.out_offset, out_path);
        } catch (...) {
            throw Failure{b.first_index, b.out_offset, std::current_exception()};
        }
    }
    if (error) throw Failure{b.first_index + i, b.out_offset + plain, error};
}

// Unseals into `out` (none: authenticates only); `out_name` names it in
// messages.
void unseal_to(Gcm& gcm, std::span<const std::uint8_t> key, const std::filesystem::path& in_path, File& in,
               File* out, const std::filesystem::path& out_name, const ByteProgress& progress) {
    ChunkReader reader(in, in_path);
    run_batches(
        size_of(in) >= pipeline_from.load(std::memory_order_relaxed), key, false, gcm, out,
        [&reader](Batch& b) { return reader.fill(b); },
        [&](Batch& b, Gcm& g) {
            open_batch(g, reader.base(), b, in_path, out, out_name);
            if (progress) progress(b.out_end - b.out_offset);
        });
}

void unseal(std::span<const std::uint8_t> key, const std::filesystem::path& in_path,
            const std::filesystem::path* out_path, const ByteProgress& progress = {}) {
    Gcm gcm(key, false);  // the key is checked before any file is touched
    File in = open_input(in_path);
    File out;
    if (out_path) out = open_output(*out_path, in);
    unseal_to(gcm, key, in_path, in, out_path ? &out : nullptr, out_path ? *out_path : in_path, progress);
    if (out_path) close_output(out, *out_path);
}

// Seals from `in`, read from its start to its end, into out_filename.
void seal(Gcm& gcm, std::span<const std::uint8_t> key, File& in, const std::filesystem::path& in_name,
          const std::filesystem::path& out_filename, const ByteProgress& progress = {}) {
    std::array<std::uint8_t, kBaseNonceSize> base{};
    random_bytes(base);
    File out = open_output(out_filename, in);
    write_all(out, base.data(), base.size(), out_filename);

    PlainReader reader(in, in_name);
    run_batches(
        size_of(in) >= pipeline_from.load(std::memory_order_relaxed), key, true, gcm, &out,
        [&reader](Batch& b) { return reader.fill(b); },
        [&](Batch& b, Gcm& g) {
            seal_batch(g, base, b, out, out_filename);
            if (progress) {
                std::uint64_t plain = 0;
                for (std::size_t i = 0; i < b.count; ++i) plain += b.sizes[i];
                progress(plain);
            }
        });
    close_output(out, out_filename);
}

}  // namespace

namespace detail {
std::array<std::uint8_t, 12> sealed_chunk_nonce(std::span<const std::uint8_t, 8> base,
                                                std::uint64_t counter) {
    if (counter > kMaxCounter) {
        fail("chunk " + std::to_string(counter) +
             " cannot be numbered: a sealed file holds at most 2^32 chunks");
    }
    std::array<std::uint8_t, 12> nonce{};
    std::memcpy(nonce.data(), base.data(), kBaseNonceSize);
    nonce[8] = static_cast<std::uint8_t>(counter >> 24);
    nonce[9] = static_cast<std::uint8_t>(counter >> 16);
    nonce[10] = static_cast<std::uint8_t>(counter >> 8);
    nonce[11] = static_cast<std::uint8_t>(counter);
    return nonce;
}

void set_two_threads_from(std::uint64_t bytes) {
    pipeline_from.store(bytes ? bytes : kPipelineFrom, std::memory_order_relaxed);
}
}  // namespace detail

void stream_encrypt(std::span<const std::uint8_t> key, const std::filesystem::path& in_filename,
                    const std::filesystem::path& out_filename) {
    Gcm gcm(key, true);
    File in = open_input(in_filename);
    seal(gcm, key, in, in_filename, out_filename);
}

void stream_encrypt_from(std::span<const std::uint8_t> key, File& in, const std::filesystem::path& in_name,
                         const std::filesystem::path& out_filename, const ByteProgress& progress) {
    Gcm gcm(key, true);
    std::error_code ec;
    const auto info = in.info(ec);
    if (!info) fail_error("cannot read", in_name, ec);
    if (info->folder()) fail_error("cannot read", in_name, std::make_error_code(std::errc::is_a_directory));
    if (!in.seek(0, ec)) fail_error("cannot read", in_name, ec);
    in.advise_sequential();
    seal(gcm, key, in, in_name, out_filename, progress);
}

void stream_decrypt(std::span<const std::uint8_t> key, const std::filesystem::path& in_filename,
                    const std::filesystem::path& out_filename, const ByteProgress& progress) {
    unseal(key, in_filename, &out_filename, progress);
}

void stream_decrypt_into(std::span<const std::uint8_t> key, const std::filesystem::path& in_filename,
                         File& out, const std::filesystem::path& out_name, const ByteProgress& progress) {
    Gcm gcm(key, false);  // the key is checked before any file is touched
    File in = open_input(in_filename);
    std::error_code ec;
    const auto out_info = out.info(ec);
    if (!out_info) fail_error("cannot write", out_name, ec);
    const auto in_info = in.info(ec);
    if (in_info && in_info->same_file(*out_info))
        fail("cannot write " + platform::path_to_utf8(out_name) + ": it is the file being read");
    if (!out.truncate(0, ec)) fail_error("cannot write", out_name, ec);
    unseal_to(gcm, key, in_filename, in, &out, out_name, progress);
}

void stream_authenticate(std::span<const std::uint8_t> key, const std::filesystem::path& in_filename,
                         const ByteProgress& progress) {
    unseal(key, in_filename, nullptr, progress);
}

// ---- Sealing from memory, unsealing in memory --------------------------------
//
// The same layout as the file functions above, with the chunk framing of
// seal_batch and the Gcm of every other path, for callers that hold the
// plaintext in memory and must not pass it through a file (the index).

void seal_from_memory(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plain,
                      const std::filesystem::path& out_filename) {
    Gcm gcm(key, true);
    std::array<std::uint8_t, kBaseNonceSize> base{};
    random_bytes(base);
    platform::OpenOptions options;  // never through a symbolic link
    options.access = platform::Access::write;
    options.create = platform::Create::if_missing;
    options.truncate = true;
    options.mode = 0600;
    std::error_code ec;
    File out = File::open(out_filename, options, ec);
    if (!out) fail_error("cannot create", out_filename, ec);
    write_all(out, base.data(), base.size(), out_filename);

    // A batch of chunks sealed in place, then written with one call; the
    // buffer holds plaintext between the copy and the sealing, so it is
    // wiped when done (also on failure).
    Batch b;
    std::uint64_t counter = 0;
    std::size_t pos = 0;
    while (pos < plain.size()) {
        std::size_t used = 0;
        for (std::size_t i = 0; i < kChunksPerBatch && pos < plain.size(); ++i) {
            const std::size_t n = std::min(CHUNK_SIZE, plain.size() - pos);
            std::uint8_t* slot = b.buf.data() + used;
            std::memcpy(slot + kLengthSize, plain.data() + pos, n);
            gcm.seal(detail::sealed_chunk_nonce(base, counter), slot + kLengthSize, n);
            const std::uint32_t len = static_cast<std::uint32_t>(n + kTagSize);
            slot[0] = static_cast<std::uint8_t>(len);
            slot[1] = static_cast<std::uint8_t>(len >> 8);
            slot[2] = static_cast<std::uint8_t>(len >> 16);
            slot[3] = static_cast<std::uint8_t>(len >> 24);
            used += kLengthSize + len;
            pos += n;
            ++counter;
        }
        write_all(out, b.buf.data(), used, out_filename);
    }
    close_output(out, out_filename);
}

std::size_t unseal_in_memory(std::span<const std::uint8_t> key, std::span<std::uint8_t> sealed,
                             const std::filesystem::path& name) {
    Gcm gcm(key, false);
    if (sealed.size() <= kBaseNonceSize) return 0;  // no room for a chunk after the nonce
    std::array<std::uint8_t, kBaseNonceSize> base{};
    std::memcpy(base.data(), sealed.data(), kBaseNonceSize);
    // Each chunk is opened into a scratch buffer and moved to its place: the
    // plaintext of chunk i starts 12 + 20 i bytes before its ciphertext, too
    // close for the cipher to work across.
    std::vector<std::uint8_t> scratch(CHUNK_SIZE);
    struct Wipe {
        std::vector<std::uint8_t>& v;
        ~Wipe() { OPENSSL_cleanse(v.data(), v.size()); }
    } wipe{scratch};

    const auto where = [&](std::uint64_t chunk) {
        return "sealed file " + platform::path_to_utf8(name) + ": chunk " + std::to_string(chunk);
    };
    std::size_t pos = kBaseNonceSize;
    std::size_t out = 0;
    for (std::uint64_t chunk = 0; pos < sealed.size(); ++chunk) {
        const std::size_t left = sealed.size() - pos;
        if (left < kLengthSize) {
            fail(where(chunk) + " has a length field cut short by the end of the data (" +
                 std::to_string(left) + " of 4 bytes)");
        }
        const std::uint8_t* p = sealed.data() + pos;
        const std::size_t len = sealed::read_le32(p);
        if (len > kMaxSealedChunk) {
            fail(where(chunk) + " has a length field of " + std::to_string(len) + " bytes, more than " +
                 std::to_string(kMaxSealedChunk));
        }
        if (len > left - kLengthSize) {
            fail(where(chunk) + " is cut short: " + std::to_string(left - kLengthSize) + " of its " +
                 std::to_string(len) + " bytes are there");
        }
        if (chunk > kMaxCounter) {
            fail(where(chunk) + " lies beyond the last chunk number a sealed file can have");
        }
        if (!gcm.open(detail::sealed_chunk_nonce(base, chunk), p + kLengthSize, len, scratch.data())) {
            fail(where(chunk) + " failed authentication (wrong key, or damaged, cut or reordered data)");
        }
        const std::size_t plain = len - kTagSize;
        std::memcpy(sealed.data() + out, scratch.data(), plain);
        out += plain;
        pos += kLengthSize + len;
    }
    return out;
}

}  // namespace calcvault
