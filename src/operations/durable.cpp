#include "operations/durable.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "vault/atomic_file.h"
#include "vault/secure_delete.h"

namespace fs = std::filesystem;

namespace calcvault {

namespace {

constexpr std::size_t kPiece = 1 << 20;
constexpr off_t kKick = 16 << 20;  // start writeback every 16 MiB
constexpr std::size_t kMaxOpen = 128;
constexpr std::size_t kFewFiles = 4;

#ifdef __linux__
void kick_writeback(int fd, off_t from, off_t to) {
    if (to > from) ::sync_file_range(fd, from, to - from, SYNC_FILE_RANGE_WRITE);
}

// Flushes the given open files: one fdatasync each for a few (a syncfs would
// also wait for everything else written to the file system), else one syncfs
// per file system (one journal commit instead of one per file).
bool sync_file_systems(const std::vector<int>& fds) {
    if (fds.size() <= kFewFiles) {
        bool ok = true;
        for (int fd : fds)
            if (::fdatasync(fd) != 0) ok = false;
        return ok;
    }
    std::set<dev_t> done;
    bool ok = true;
    for (int fd : fds) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            ok = false;
            continue;
        }
        if (!done.insert(st.st_dev).second) continue;
        if (::syncfs(fd) != 0) ok = false;
    }
    return ok;
}
#endif

// Random bytes for overwriting: AES-256-CTR keystream under a key drawn from
// the operating system's random source, several times faster than drawing
// every byte from it (a gigabyte costs a fraction of a second, not a second).
class RandomStream {
public:
    RandomStream() : ctx_(EVP_CIPHER_CTX_new()) {
        std::uint8_t key[32], iv[16];
        ok_ = ctx_ && RAND_bytes(key, sizeof key) == 1 && RAND_bytes(iv, sizeof iv) == 1 &&
              EVP_EncryptInit_ex(ctx_, EVP_aes_256_ctr(), nullptr, key, iv) == 1;
        OPENSSL_cleanse(key, sizeof key);
    }
    ~RandomStream() { EVP_CIPHER_CTX_free(ctx_); }
    RandomStream(const RandomStream&) = delete;
    RandomStream& operator=(const RandomStream&) = delete;

    bool fill(std::uint8_t* out, std::size_t n) {
        if (!ok_) return RAND_bytes(out, static_cast<int>(n)) == 1;
        std::memset(out, 0, n);
        int len = 0;
        return EVP_EncryptUpdate(ctx_, out, &len, out, static_cast<int>(n)) == 1 &&
               static_cast<std::size_t>(len) == n;
    }

private:
    EVP_CIPHER_CTX* ctx_;
    bool ok_ = false;
};

// Overwrites an open regular file with random bytes; false on any failure.
bool overwrite(int fd, off_t size, std::vector<std::uint8_t>& buf, RandomStream& random) {
    off_t kicked = 0;
    for (off_t pos = 0; pos < size;) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<off_t>(size - pos, static_cast<off_t>(buf.size())));
        if (!random.fill(buf.data(), n)) return false;
        std::size_t written = 0;
        while (written < n) {
            const ssize_t w =
                ::pwrite(fd, buf.data() + written, n - written, pos + static_cast<off_t>(written));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            written += static_cast<std::size_t>(w);
        }
        pos += static_cast<off_t>(n);
#ifdef __linux__
        if (pos - kicked >= kKick) {
            kick_writeback(fd, kicked, pos);
            kicked = pos;
        }
#endif
    }
    return true;
}

// Closes descriptors of removed files on a thread of its own: on file systems
// that discard freed blocks, the last close of a removed file waits for the
// device, and nobody needs to wait for that.
void close_later(std::vector<int> fds) noexcept {
    if (fds.empty()) return;
    std::shared_ptr<std::vector<int>> shared;
    try {
        shared = std::make_shared<std::vector<int>>(std::move(fds));
        std::thread([shared] {
            for (int fd : *shared) ::close(fd);
        }).detach();
    } catch (...) {
        if (shared)
            for (int fd : *shared) ::close(fd);
        else
            for (int fd : fds) ::close(fd);
    }
}

}  // namespace

void sync_files(const std::vector<fs::path>& files) {
#ifdef __linux__
    std::vector<int> fds;
    std::string failed;
    for (const auto& f : files) {
        const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            failed = f.string() + ": " + std::strerror(errno);
            break;
        }
        fds.push_back(fd);
        if (fds.size() >= kMaxOpen) {
            if (!sync_file_systems(fds)) failed = "cannot flush " + f.string();
            for (int d : fds) ::close(d);
            fds.clear();
            if (!failed.empty()) break;
        }
    }
    if (failed.empty() && !sync_file_systems(fds)) failed = "cannot flush the file system";
    for (int d : fds) ::close(d);
    if (!failed.empty()) throw std::runtime_error("flush failed: " + failed);
#else
    for (const auto& f : files) sync_file(f);
#endif
}

void secure_delete_all(const std::vector<fs::path>& files) noexcept {
#ifdef __linux__
    std::vector<std::uint8_t> buf;
    std::unique_ptr<RandomStream> random;
    try {
        buf.resize(kPiece);
        random = std::make_unique<RandomStream>();
    } catch (...) {
        for (const auto& f : files) secure_delete(f);
        return;
    }
    struct Open {
        const fs::path* path;
        int fd;
    };
    std::vector<Open> open;
    auto flush_and_remove = [&] {
        std::vector<int> fds;
        for (const auto& o : open)
            if (o.fd >= 0) fds.push_back(o.fd);
        sync_file_systems(fds);  // what could not be flushed is removed all the same
        for (const auto& o : open) ::unlink(o.path->c_str());
        open.clear();
        close_later(std::move(fds));
    };
    for (const auto& f : files) {
        // O_NOFOLLOW: a link is removed, never its target overwritten.
        // O_NONBLOCK: a FIFO must not hang us.
        int fd = ::open(f.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            struct stat st {};
            if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !overwrite(fd, st.st_size, buf, *random)) {
                ::close(fd);
                fd = -1;
            }
        }
        open.push_back({&f, fd});
        if (open.size() >= kMaxOpen) flush_and_remove();
    }
    flush_and_remove();
    OPENSSL_cleanse(buf.data(), buf.size());
#else
    for (const auto& f : files) secure_delete(f);
#endif
}

std::vector<std::error_code> remove_files(const std::vector<fs::path>& files) noexcept {
    std::vector<std::error_code> errors(files.size());
    std::vector<int> held;
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Held open, the file loses only its name here; its blocks are freed
        // when the descriptor is closed, later and elsewhere.
        const int fd = ::open(files[i].c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (::unlink(files[i].c_str()) != 0) errors[i] = std::error_code(errno, std::system_category());
        if (fd >= 0) held.push_back(fd);
    }
    close_later(std::move(held));
    return errors;
}

EarlyWriteback::EarlyWriteback(fs::path file) {
#ifdef __linux__
    thread_ = std::thread([this, file = std::move(file)] {
        int fd = -1;
        off_t kicked = 0;
        while (!stop_.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (fd < 0) fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            struct stat st {};
            if (::fstat(fd, &st) != 0) break;
            if (st.st_size - kicked >= kKick) {
                kick_writeback(fd, kicked, st.st_size);
                kicked = st.st_size;
            }
        }
        if (fd >= 0) ::close(fd);
    });
#else
    (void)file;
#endif
}

EarlyWriteback::~EarlyWriteback() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
}

}  // namespace calcvault
