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

// A bounded hand-over of batches from one reading thread to the caller's
// thread: `kBatchesInFlight` buffers circulate between a free and a full queue.
template <class Batch>
class Pipeline {
public:
    template <class Fill>
    Pipeline(std::size_t batches, Fill fill) {
        for (std::size_t i = 0; i < batches; ++i) {
            storage_.push_back(std::make_unique<Batch>());
            free_.push_back(storage_.back().get());
        }
        reader_ = std::thread([this, fill]() mutable {
            for (;;) {
                Batch* b = take(free_);
                if (!b) return;
                bool last = false;
                try {
                    last = fill(*b);
                } catch (...) {
                    b->error = std::current_exception();
                    b->last = last = true;
                }
                put(full_, b);
                if (last) return;
            }
        });
    }
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;
    ~Pipeline() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        reader_.join();
    }

    Batch* next() { return take(full_); }
    void recycle(Batch* b) { put(free_, b); }

private:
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
    std::deque<Batch*> free_, full_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread reader_;
};

// ---- Sealing --------------------------------------------------------------

// Plaintext read straight into the places its ciphertext takes in the sealed
// file (after each chunk's length field), so that encryption works in place
// and a whole batch goes out with one write.
struct SealBatch {
    std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(kChunksPerBatch * kSlot);
    std::size_t plain = 0;  // plaintext bytes read
    bool last = false;
    std::exception_ptr error;
};

// Fills the batch's chunk slots in file order; true when the input has ended.
bool read_seal_batch(int fd, SealBatch& b, const std::filesystem::path& path) {
    b.plain = 0;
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
        if (r == 0) {
            b.last = true;
            return true;
        }
        b.plain += static_cast<std::size_t>(r);
    }
    b.last = false;
    return false;
}

// Encrypts the batch in place and writes it.
void seal_batch(Gcm& gcm, const std::array<std::uint8_t, kBaseNonceSize>& base, std::uint64_t& counter,
                SealBatch& b, int out, const std::filesystem::path& out_path) {
    std::size_t out_len = 0;
    for (std::size_t pos = 0; pos < b.plain; pos += CHUNK_SIZE) {
        const std::size_t n = std::min(CHUNK_SIZE, b.plain - pos);
        std::uint8_t* slot = b.buf.data() + (pos / CHUNK_SIZE) * kSlot;
        const auto nonce = detail::sealed_chunk_nonce(base, counter);
        gcm.seal(nonce, slot + kLengthSize, n);
        const std::uint32_t len = static_cast<std::uint32_t>(n + kTagSize);
        slot[0] = static_cast<std::uint8_t>(len);
        slot[1] = static_cast<std::uint8_t>(len >> 8);
        slot[2] = static_cast<std::uint8_t>(len >> 16);
        slot[3] = static_cast<std::uint8_t>(len >> 24);
        out_len += kLengthSize + n + kTagSize;
        ++counter;
    }
    write_all(out, b.buf.data(), out_len, out_path);
}

// ---- Unsealing --------------------------------------------------------------

struct SealedChunk {
    std::size_t offset = 0;  // in the batch buffer
    std::size_t size = 0;    // bytes of ciphertext and tag actually present
};

struct OpenBatch {
    std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(kChunksPerBatch * kSlot);
    std::size_t count = 0;
    SealedChunk chunks[kChunksPerBatch];
    bool last = false;
    std::exception_ptr error;  // raised once the chunks before it are out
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
        b.last = false;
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
        b.last = !have_length_;
        return b.last;
    }

    std::uint64_t index() const { return index_; }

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

// Authenticates and decrypts the batch's chunks, writing the plaintext of
// each verified chunk (out < 0: nothing is written).
void open_batch(Gcm& gcm, const std::array<std::uint8_t, kBaseNonceSize>& base, std::uint64_t& counter,
                const OpenBatch& b, std::vector<std::uint8_t>& plain, int out,
                const std::filesystem::path& in_path, const std::filesystem::path& out_path) {
    std::size_t plain_len = 0;
    for (std::size_t i = 0; i < b.count; ++i) {
        const SealedChunk& c = b.chunks[i];
        const std::uint64_t index = counter++;
        if (index > kMaxCounter) {
            if (out >= 0) write_all(out, plain.data(), plain_len, out_path);
            fail("sealed file " + in_path.string() + ": chunk " + std::to_string(index) +
                 " lies beyond the last chunk number a sealed file can have");
        }
        if (!gcm.open(detail::sealed_chunk_nonce(base, index), b.buf.data() + c.offset, c.size,
                      plain.data() + plain_len)) {
            if (out >= 0) write_all(out, plain.data(), plain_len, out_path);
            fail("sealed file " + in_path.string() + ": chunk " + std::to_string(index) +
                 " failed authentication (wrong key, or damaged, cut or reordered data)");
        }
        plain_len += c.size - kTagSize;
    }
    if (out >= 0) write_all(out, plain.data(), plain_len, out_path);
}

void unseal(std::span<const std::uint8_t> key, const std::filesystem::path& in_path,
            const std::filesystem::path* out_path) {
    Gcm gcm(key, false);
    Fd in = open_input(in_path);
    Fd out(-1);
    if (out_path) out = open_output(*out_path);
    const std::filesystem::path& opath = out_path ? *out_path : in_path;

    ChunkReader reader(in.get(), in_path);
    std::vector<std::uint8_t> plain(kChunksPerBatch * CHUNK_SIZE);
    std::uint64_t counter = 0;
    if (size_of(in) < kPipelineFrom) {
        OpenBatch b;
        bool last = false;
        while (!last) {
            try {
                last = reader.fill(b);
            } catch (...) {
                open_batch(gcm, reader.base(), counter, b, plain, out.get(), in_path, opath);
                throw;
            }
            open_batch(gcm, reader.base(), counter, b, plain, out.get(), in_path, opath);
        }
    } else {
        Pipeline<OpenBatch> pipe(kBatchesInFlight, [&reader](OpenBatch& b) { return reader.fill(b); });
        for (;;) {
            OpenBatch* b = pipe.next();
            open_batch(gcm, reader.base(), counter, *b, plain, out.get(), in_path, opath);
            if (b->error) std::rethrow_exception(b->error);
            if (b->last) break;
            pipe.recycle(b);
        }
    }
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
    if (size_of(in) < kPipelineFrom) {
        SealBatch b;
        bool last = false;
        while (!last) {
            last = read_seal_batch(in.get(), b, in_filename);
            seal_batch(gcm, base, counter, b, out.get(), out_filename);
        }
    } else {
        const int in_fd = in.get();
        Pipeline<SealBatch> pipe(kBatchesInFlight, [in_fd, &in_filename](SealBatch& b) {
            return read_seal_batch(in_fd, b, in_filename);
        });
        for (;;) {
            SealBatch* b = pipe.next();
            if (b->error) std::rethrow_exception(b->error);
            seal_batch(gcm, base, counter, *b, out.get(), out_filename);
            if (b->last) break;
            pipe.recycle(b);
        }
    }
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
