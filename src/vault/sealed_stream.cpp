#include "vault/sealed_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vault/random.h"

namespace calcvault {
namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kBaseNonceSize = 8;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kLengthSize = 4;
constexpr std::size_t kMaxSealedChunk = CHUNK_SIZE + kTagSize;  // the largest length field sealing writes
constexpr std::size_t kSlot = kLengthSize + kMaxSealedChunk;    // one sealed chunk with its length field
constexpr std::uint64_t kMaxCounter = 0xFFFFFFFFu;

// Chunks handled per system call, and batches in flight between the reading
// thread and the encrypting one: a few hundred KiB in all, whatever the file.
constexpr std::size_t kChunksPerBatch = 4;
constexpr std::size_t kBatchesInFlight = 3;
// Below this size a helper thread costs more than it saves.
constexpr std::uint64_t kPipelineFrom = 2 * kChunksPerBatch * CHUNK_SIZE;

[[noreturn]] void fail(const std::string& msg) { throw SealedStreamError(msg); }

[[noreturn]] void fail_errno(const std::string& what, const std::filesystem::path& path, int err) {
    fail(what + " " + path.string() + ": " + std::strerror(err));
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release_and_close() {
        const int r = ::close(fd_);
        fd_ = -1;
        return r;
    }

private:
    int fd_;
};

Fd open_input(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) fail_errno("cannot open", path, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) fail_errno("cannot read", path, EISDIR);
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return fd;
}

std::uint64_t size_of(const Fd& fd) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

Fd open_output(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) fail_errno("cannot create", path, errno);
    return fd;
}

void write_all(int fd, const std::uint8_t* data, std::size_t n, const std::filesystem::path& path) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            fail_errno("cannot write", path, errno);
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
}

void close_output(Fd& fd, const std::filesystem::path& path) {
    if (fd.release_and_close() != 0) fail_errno("cannot write", path, errno);
}

// Reads until `n` bytes are in or the file ends; returns the bytes read.
std::size_t pread_full(int fd, std::uint8_t* buf, std::size_t n, std::uint64_t off,
                       const std::filesystem::path& path) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(off + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            fail_errno("cannot read", path, errno);
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

// An AES-256-GCM context keyed once per file; each chunk only sets its nonce.
class Gcm {
public:
    Gcm(std::span<const std::uint8_t> key, bool encrypt)
        : ctx_(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free) {
        if (key.size() != kKeySize) fail("the key must be 32 bytes, not " + std::to_string(key.size()));
        if (!ctx_ || EVP_CipherInit_ex(ctx_.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr,
                                       encrypt ? 1 : 0) != 1) {
            fail("cannot set up AES-256-GCM");
        }
    }

    // Encrypts `n` bytes in place and writes the tag after them.
    void seal(const std::array<std::uint8_t, 12>& nonce, std::uint8_t* data, std::size_t n) {
        int len = 0, fin = 0;
        if (EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce.data(), 1) != 1 ||
            EVP_EncryptUpdate(ctx_.get(), data, &len, data, static_cast<int>(n)) != 1 ||
            EVP_EncryptFinal_ex(ctx_.get(), data + len, &fin) != 1 ||
            EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, data + n) != 1) {
            fail("AES-256-GCM encryption failed");
        }
    }

    // Decrypts a sealed chunk (ciphertext followed by tag) into `out`;
    // false when it does not authenticate.
    bool open(const std::array<std::uint8_t, 12>& nonce, const std::uint8_t* sealed, std::size_t n,
              std::uint8_t* out) {
        if (n < kTagSize) return false;
        const std::size_t ct = n - kTagSize;
        int len = 0, fin = 0;
        std::uint8_t tag[kTagSize];
        std::memcpy(tag, sealed + ct, kTagSize);
        return EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce.data(), 0) == 1 &&
               EVP_DecryptUpdate(ctx_.get(), out, &len, sealed, static_cast<int>(ct)) == 1 &&
               EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
               EVP_DecryptFinal_ex(ctx_.get(), out + len, &fin) == 1;
    }

private:
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx_;
};

// ---- Moving batches through read, transform, write -------------------------
//
// Every batch goes through three steps: `fill` reads it (true when the input
// has ended), `transform` encrypts or decrypts it in place and records how
// much of it may be written, `drain` writes that much. A failure in `fill` or
// `transform` still drains what was done before it, so the output ends with
// the last good chunk, and is raised after that.

struct BatchState {
    bool last = false;           // nothing follows this batch
    std::exception_ptr error;    // from `fill`, raised once the batch is through
    bool final = false;          // the writer's last batch (set by the caller's thread)
};

template <class Batch, class Fill, class Transform, class Drain>
void run_inline(Fill& fill, Transform& transform, Drain& drain) {
    Batch b;
    for (;;) {
        try {
            b.last = fill(b);
        } catch (...) {
            b.error = std::current_exception();
            b.last = true;
        }
        std::exception_ptr error;
        try {
            transform(b);
        } catch (...) {
            error = std::current_exception();
        }
        if (!error) error = b.error;
        drain(b);
        if (error) std::rethrow_exception(error);
        if (b.last) return;
    }
}

// The same with reading and writing on two helper threads, so that reading,
// the cipher and writing overlap. `kBatchesInFlight` buffers circulate from
// the reader to the caller's thread to the writer and back: memory is bounded
// whatever the file size.
template <class Batch>
class ThreeStagePipeline {
public:
    template <class Fill, class Drain>
    ThreeStagePipeline(Fill& fill, Drain& drain) {
        for (std::size_t i = 0; i < kBatchesInFlight; ++i) {
            storage_.push_back(std::make_unique<Batch>());
            free_.push_back(storage_.back().get());
        }
        try {
            reader_ = std::thread([this, &fill] {
                for (;;) {
                    Batch* b = take(free_);
                    if (!b) return;
                    try {
                        b->last = fill(*b);
                    } catch (...) {
                        b->error = std::current_exception();
                        b->last = true;
                    }
                    const bool last = b->last;
                    put(filled_, b);
                    if (last) return;
                }
            });
            writer_ = std::thread([this, &drain] {
                for (;;) {
                    Batch* b = take(written_);
                    if (!b) return;
                    try {
                        drain(*b);
                    } catch (...) {
                        std::lock_guard lock(mu_);
                        writer_error_ = std::current_exception();
                        stop_ = true;
                        cv_.notify_all();
                        return;
                    }
                    if (b->final) {
                        std::lock_guard lock(mu_);
                        writer_done_ = true;
                        cv_.notify_all();
                        return;
                    }
                    put(free_, b);
                }
            });
        } catch (...) {
            shut_down();
            throw;
        }
    }
    ThreeStagePipeline(const ThreeStagePipeline&) = delete;
    ThreeStagePipeline& operator=(const ThreeStagePipeline&) = delete;
    ~ThreeStagePipeline() { shut_down(); }

    template <class Transform>
    void run(Transform& transform) {
        for (;;) {
            Batch* b = take(filled_);
            if (!b) break;  // the writer failed
            std::exception_ptr error;
            try {
                transform(*b);
            } catch (...) {
                error = std::current_exception();
            }
            if (!error) error = b->error;
            const bool final = error || b->last;
            b->final = final;
            put(written_, b);
            if (!final) continue;
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [&] { return writer_done_ || writer_error_; });
            }
            if (writer_error_) break;
            if (error) std::rethrow_exception(error);
            return;
        }
        std::rethrow_exception(writer_error_);
    }

private:
    void shut_down() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        if (reader_.joinable()) reader_.join();
        if (writer_.joinable()) writer_.join();
    }

    Batch* take(std::deque<Batch*>& q) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !q.empty(); });
        if (stop_) return nullptr;
        Batch* b = q.front();
        q.pop_front();
        return b;
    }
    void put(std::deque<Batch*>& q, Batch* b) {
        {
            std::lock_guard lock(mu_);
            q.push_back(b);
        }
        cv_.notify_all();
    }

    std::vector<std::unique_ptr<Batch>> storage_;
    std::deque<Batch*> free_, filled_, written_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    bool writer_done_ = false;
    std::exception_ptr writer_error_;
    std::thread reader_, writer_;
};

template <class Batch, class Fill, class Transform, class Drain>
void run_batches(bool threaded, Fill fill, Transform transform, Drain drain) {
    if (!threaded) return run_inline<Batch>(fill, transform, drain);
    ThreeStagePipeline<Batch> pipe(fill, drain);
    pipe.run(transform);
}

// ---- Sealing --------------------------------------------------------------

// Plaintext is read straight into the places its ciphertext takes in the
// sealed file (after each chunk's length field), so that encryption works in
// place and a whole batch goes out with one write.
struct SealBatch : BatchState {
    std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(kChunksPerBatch * kSlot);
    std::size_t plain = 0;    // plaintext bytes read
    std::size_t sealed = 0;   // bytes of the batch ready to be written
};

// Fills the batch's chunk slots in file order; true when the input has ended.
bool read_seal_batch(int fd, SealBatch& b, const std::filesystem::path& path) {
    b.plain = 0;
    b.sealed = 0;
    const std::size_t want = kChunksPerBatch * CHUNK_SIZE;
    while (b.plain < want) {
        iovec iov[kChunksPerBatch];
        int cnt = 0;
        for (std::size_t pos = b.plain; pos < want; cnt++) {
            const std::size_t chunk = pos / CHUNK_SIZE, within = pos % CHUNK_SIZE;
            iov[cnt].iov_base = b.buf.data() + chunk * kSlot + kLengthSize + within;
            iov[cnt].iov_len = CHUNK_SIZE - within;
            pos += CHUNK_SIZE - within;
        }
        const ssize_t r = ::readv(fd, iov, cnt);
        if (r < 0) {
            if (errno == EINTR) continue;
            fail_errno("cannot read", path, errno);
        }
        if (r == 0) return true;
        b.plain += static_cast<std::size_t>(r);
    }
    return false;
}

// Encrypts the batch in place, chunk by chunk, with length fields and tags.
void seal_batch(Gcm& gcm, const std::array<std::uint8_t, kBaseNonceSize>& base, std::uint64_t& counter,
                SealBatch& b) {
    for (std::size_t pos = 0; pos < b.plain; pos += CHUNK_SIZE) {
        const std::size_t n = std::min(CHUNK_SIZE, b.plain - pos);
        std::uint8_t* slot = b.buf.data() + (pos / CHUNK_SIZE) * kSlot;
        gcm.seal(detail::sealed_chunk_nonce(base, counter), slot + kLengthSize, n);
        const std::uint32_t len = static_cast<std::uint32_t>(n + kTagSize);
        slot[0] = static_cast<std::uint8_t>(len);
        slot[1] = static_cast<std::uint8_t>(len >> 8);
        slot[2] = static_cast<std::uint8_t>(len >> 16);
        slot[3] = static_cast<std::uint8_t>(len >> 24);
        b.sealed += kLengthSize + n + kTagSize;
        ++counter;
    }
}

// ---- Unsealing --------------------------------------------------------------

struct SealedChunk {
    std::size_t offset = 0;  // in the batch buffer
    std::size_t size = 0;    // bytes of ciphertext and tag actually present
};

// Sealed chunks packed one after another; each is decrypted in place, so its
// plaintext is the first size - 16 bytes of it.
struct OpenBatch : BatchState {
    std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(kChunksPerBatch * kSlot);
    std::size_t count = 0;     // chunks read
    std::size_t verified = 0;  // leading chunks that authenticated
    std::uint64_t first_index = 0;
    SealedChunk chunks[kChunksPerBatch];
};

// Walks the chunk framing of a sealed file. Each read takes one chunk together
// with the length field of the next, so a chunk costs one system call.
class ChunkReader {
public:
    ChunkReader(int fd, const std::filesystem::path& path) : fd_(fd), path_(path) {
        std::uint8_t head[kBaseNonceSize + kLengthSize];
        const std::size_t got = pread_full(fd_, head, sizeof head, 0, path_);
        // A file of fewer than 8 bytes has no room for any chunk after its nonce.
        std::memcpy(base_.data(), head, std::min(got, kBaseNonceSize));
        offset_ = got;
        take_length(head + kBaseNonceSize, got > kBaseNonceSize ? got - kBaseNonceSize : 0);
    }

    const std::array<std::uint8_t, kBaseNonceSize>& base() const { return base_; }

    // Reads the next chunks into `b`; true when the file has ended.
    bool fill(OpenBatch& b) {
        b.count = 0;
        b.verified = 0;
        b.first_index = index_;
        std::size_t used = 0;
        while (b.count < kChunksPerBatch && have_length_) {
            if (next_length_ > kMaxSealedChunk) {
                // Refused before a byte of it is read or any room made for it.
                fail("sealed file " + path_.string() + ": chunk " + std::to_string(index_) +
                     " has a length field of " + std::to_string(next_length_) + " bytes, more than " +
                     std::to_string(kMaxSealedChunk));
            }
            const std::size_t len = next_length_;
            std::uint8_t* dst = b.buf.data() + used;
            const std::size_t got = pread_full(fd_, dst, len + kLengthSize, offset_, path_);
            offset_ += got;
            const std::size_t body = std::min(got, len);
            b.chunks[b.count++] = SealedChunk{used, body};
            used += body;
            ++index_;
            take_length(dst + len, got > len ? got - len : 0);
        }
        return !have_length_;
    }

private:
    void take_length(const std::uint8_t* p, std::size_t n) {
        // One to four bytes form a length, little-endian; none means the end.
        have_length_ = n > 0;
        next_length_ = 0;
        for (std::size_t i = 0; i < n; ++i) next_length_ |= static_cast<std::uint32_t>(p[i]) << (8 * i);
    }

    int fd_;
    const std::filesystem::path& path_;
    std::array<std::uint8_t, kBaseNonceSize> base_{};
    std::uint64_t offset_ = 0;
    std::uint64_t index_ = 0;
    std::uint32_t next_length_ = 0;
    bool have_length_ = false;
};

// Authenticates and decrypts the batch's chunks in place, stopping at the
// first that fails.
void open_batch(Gcm& gcm, const std::array<std::uint8_t, kBaseNonceSize>& base, OpenBatch& b,
                const std::filesystem::path& in_path) {
    for (std::size_t i = 0; i < b.count; ++i) {
        const std::uint64_t index = b.first_index + i;
        if (index > kMaxCounter) {
            fail("sealed file " + in_path.string() + ": chunk " + std::to_string(index) +
                 " lies beyond the last chunk number a sealed file can have");
        }
        std::uint8_t* chunk = b.buf.data() + b.chunks[i].offset;
        if (!gcm.open(detail::sealed_chunk_nonce(base, index), chunk, b.chunks[i].size, chunk)) {
            fail("sealed file " + in_path.string() + ": chunk " + std::to_string(index) +
                 " failed authentication (wrong key, or damaged, cut or reordered data)");
        }
        b.verified = i + 1;
    }
}

// Writes the plaintext of the batch's verified chunks with one call.
void write_opened(int fd, const OpenBatch& b, const std::filesystem::path& path) {
    iovec iov[kChunksPerBatch];
    int cnt = 0;
    for (std::size_t i = 0; i < b.verified; ++i) {
        const std::size_t n = b.chunks[i].size - kTagSize;
        if (n == 0) continue;
        iov[cnt].iov_base = const_cast<std::uint8_t*>(b.buf.data() + b.chunks[i].offset);
        iov[cnt].iov_len = n;
        ++cnt;
    }
    iovec* v = iov;
    while (cnt > 0) {
        ssize_t w = ::writev(fd, v, cnt);
        if (w < 0) {
            if (errno == EINTR) continue;
            fail_errno("cannot write", path, errno);
        }
        while (cnt > 0 && static_cast<std::size_t>(w) >= v->iov_len) {
            w -= static_cast<ssize_t>(v->iov_len);
            ++v;
            --cnt;
        }
        if (cnt > 0) {
            v->iov_base = static_cast<std::uint8_t*>(v->iov_base) + w;
            v->iov_len -= static_cast<std::size_t>(w);
        }
    }
}

void unseal(std::span<const std::uint8_t> key, const std::filesystem::path& in_path,
            const std::filesystem::path* out_path) {
    Gcm gcm(key, false);
    Fd in = open_input(in_path);
    Fd out(-1);
    if (out_path) out = open_output(*out_path);

    ChunkReader reader(in.get(), in_path);
    const int out_fd = out.get();
    run_batches<OpenBatch>(
        size_of(in) >= kPipelineFrom, [&reader](OpenBatch& b) { return reader.fill(b); },
        [&](OpenBatch& b) { open_batch(gcm, reader.base(), b, in_path); },
        [&](const OpenBatch& b) {
            if (out_path) write_opened(out_fd, b, *out_path);
        });
    if (out_path) close_output(out, *out_path);
}

}  // namespace

namespace detail {
std::array<std::uint8_t, 12> sealed_chunk_nonce(std::span<const std::uint8_t, 8> base, std::uint64_t counter) {
    if (counter > kMaxCounter) {
        fail("chunk " + std::to_string(counter) + " cannot be numbered: a sealed file holds at most 2^32 chunks");
    }
    std::array<std::uint8_t, 12> nonce{};
    std::memcpy(nonce.data(), base.data(), kBaseNonceSize);
    nonce[8] = static_cast<std::uint8_t>(counter >> 24);
    nonce[9] = static_cast<std::uint8_t>(counter >> 16);
    nonce[10] = static_cast<std::uint8_t>(counter >> 8);
    nonce[11] = static_cast<std::uint8_t>(counter);
    return nonce;
}
}  // namespace detail

void stream_encrypt(std::span<const std::uint8_t> key, const std::filesystem::path& in_filename,
                    const std::filesystem::path& out_filename) {
    Gcm gcm(key, true);
    Fd in = open_input(in_filename);
    std::array<std::uint8_t, kBaseNonceSize> base{};
    random_bytes(base);
    Fd out = open_output(out_filename);
    write_all(out.get(), base.data(), base.size(), out_filename);

    std::uint64_t counter = 0;
    const int in_fd = in.get(), out_fd = out.get();
    run_batches<SealBatch>(
        size_of(in) >= kPipelineFrom,
        [in_fd, &in_filename](SealBatch& b) { return read_seal_batch(in_fd, b, in_filename); },
        [&](SealBatch& b) { seal_batch(gcm, base, counter, b); },
        [out_fd, &out_filename](const SealBatch& b) { write_all(out_fd, b.buf.data(), b.sealed, out_filename); });
    close_output(out, out_filename);
}

void stream_decrypt(std::span<const std::uint8_t> key, const std::filesystem::path& in_filename,
                    const std::filesystem::path& out_filename) {
    unseal(key, in_filename, &out_filename);
}

void stream_authenticate(std::span<const std::uint8_t> key, const std::filesystem::path& in_filename) {
    unseal(key, in_filename, nullptr);
}

}  // namespace calcvault
