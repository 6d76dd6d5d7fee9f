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
#include <functional>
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
constexpr std::size_t kFewFiles = kFlushOneByOneUpTo;

#ifdef __linux__
void kick_writeback(int fd, off_t from, off_t to) {
    if (to > from) ::sync_file_range(fd, from, to - from, SYNC_FILE_RANGE_WRITE);
}

// Flushes the given open files: one fdatasync each for a few (a syncfs would
// also wait for everything else written to the file system), else one syncfs
// per file system (one journal commit instead of one per file).
bool sync_file_systems(const std::vector<int>& fds) {
    if (fds.size() > kFewFiles) return sync_file_systems_of(fds);
    bool ok = true;
    for (int fd : fds)
        if (::fdatasync(fd) != 0) ok = false;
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

std::atomic<FileEvents*> g_events{nullptr};

}  // namespace

bool identity_of(int fd, FileIdentity& out) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    out.device = static_cast<std::uint64_t>(st.st_dev);
    out.inode = static_cast<std::uint64_t>(st.st_ino);
    out.links = static_cast<std::uint64_t>(st.st_nlink);
    out.size = static_cast<std::int64_t>(st.st_size);
    out.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    out.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    out.regular = S_ISREG(st.st_mode);
    return true;
}

void set_file_events(FileEvents* events) { g_events.store(events); }

bool file_events_installed() { return g_events.load() != nullptr; }

void note_flushed(const fs::path& path) {
    if (FileEvents* e = g_events.load()) e->flushed(path);
}

void note_removed(const fs::path& path) {
    if (FileEvents* e = g_events.load()) e->removed(path);
}

bool sync_file_systems_of(const std::vector<int>& fds) {
#ifdef __linux__
    std::set<dev_t> done;
    bool ok = true;
    for (int fd : fds) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            ok = false;
            continue;
        }
        if (done.insert(st.st_dev).second && ::syncfs(fd) != 0) ok = false;
    }
    return ok;
#else
    bool ok = true;
    for (int fd : fds)
        if (::fsync(fd) != 0) ok = false;
    return ok;
#endif
}

bool sync_descriptors(const std::vector<int>& files, const std::vector<int>& folders) {
#ifdef __linux__
    if (files.size() + folders.size() > kFlushOneByOneUpTo) {
        std::vector<int> all(files);
        all.insert(all.end(), folders.begin(), folders.end());
        return sync_file_systems(all);
    }
#endif
    bool ok = true;
    for (int fd : files)
        if (::fdatasync(fd) != 0) ok = false;
    for (int fd : folders)
        if (::fsync(fd) != 0) ok = false;
    return ok;
}

bool overwrite_descriptor(int fd) noexcept {
    try {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
        std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::clamp<off_t>(st.st_size, 1, kPiece)));
        RandomStream random;
        const bool ok = overwrite(fd, st.st_size, buf, random) && ::fdatasync(fd) == 0;
        OPENSSL_cleanse(buf.data(), buf.size());
        return ok;
    } catch (...) {
        return false;
    }
}

namespace {

// Whether the folder of `path` lets this process remove an entry: writable
// and searchable for it (the effective ids and rights, as unlink checks them).
bool removable_from_folder(const fs::path& path) {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// For a checked original that could not be opened for writing: when it is
// the user's own file, gives its owner the right to write (a read-only file
// such as a downloaded document is still the user's to destroy) and opens it
// for writing through the checked descriptor, so that nothing put at its name
// meanwhile is touched. The new descriptor, or -1.
int writable_own_file(int checked, const FileIdentity& identity) {
    struct stat st {};
    if (::fstat(checked, &st) != 0 || st.st_uid != ::geteuid()) return -1;
    const std::string self = "/proc/self/fd/" + std::to_string(checked);
    if (::chmod(self.c_str(), (st.st_mode & 07777) | S_IWUSR) != 0) return -1;
    const int fd = ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // the file itself
    if (fd < 0) return -1;
    struct stat again {};
    if (::fstat(fd, &again) != 0 || static_cast<std::uint64_t>(again.st_dev) != identity.device ||
        static_cast<std::uint64_t>(again.st_ino) != identity.inode) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::vector<Destruction> destroy_originals(const std::vector<SealedOriginal>& originals) noexcept {
    std::vector<Destruction> results(originals.size(), Destruction::changed);
    std::vector<std::uint8_t> buf;
    std::unique_ptr<RandomStream> random;
    try {
        buf.resize(kPiece);
        random = std::make_unique<RandomStream>();
    } catch (...) {
        return results;  // nothing destroyed; every original stays
    }
    struct Open {
        std::size_t index;
        int fd;        // checked descriptor, -1 when it could not be opened at all
        bool written;  // overwritten through fd
    };
    std::vector<Open> open;
    auto flush_and_remove = [&] {
        std::vector<int> written;
        for (const auto& o : open)
            if (o.written) written.push_back(o.fd);
        sync_descriptors(written, {});  // what could not be flushed is removed all the same
        std::vector<int> held;
        for (const auto& o : open) {
            const SealedOriginal& original = originals[o.index];
            // The name still leads to the file checked (nobody renamed
            // another file onto it meanwhile).
            struct stat st {};
            if (::lstat(original.path.c_str(), &st) == 0 &&
                static_cast<std::uint64_t>(st.st_dev) == original.identity.device &&
                static_cast<std::uint64_t>(st.st_ino) == original.identity.inode) {
                if (::unlink(original.path.c_str()) == 0)
                    note_removed(original.path);
                else
                    results[o.index] = Destruction::left;  // overwritten, but its name stays
            }
            if (o.fd >= 0) held.push_back(o.fd);
        }
        open.clear();
        close_later(std::move(held));
    };
    for (std::size_t i = 0; i < originals.size(); ++i) {
        const SealedOriginal& original = originals[i];
        // O_NOFOLLOW: a link put in its place is not the file sealed.
        // O_NONBLOCK: a FIFO put in its place must not hang us.
        int fd = ::open(original.path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        bool writable = fd >= 0;
        if (fd < 0 && errno != ENOENT) {
            // Not writable (its mode, a read-only mount): checked through a
            // descriptor that needs no access.
            fd = ::open(original.path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) {
            results[i] = errno == ENOENT ? Destruction::gone : Destruction::changed;
            continue;
        }
        FileIdentity now;
        if (!identity_of(fd, now) || !now.regular || !now.unchanged_since(original.identity) ||
            now.links != 1) {
            ::close(fd);
            results[i] = Destruction::changed;
            continue;
        }
        // A name its folder does not let go of stays whole: overwriting it
        // would leave noise under the user's file name.
        if (!removable_from_folder(original.path)) {
            ::close(fd);
            results[i] = Destruction::left;
            continue;
        }
        if (!writable) {
            const int reopened = writable_own_file(fd, now);
            if (reopened < 0) {
                ::close(fd);
                results[i] = Destruction::left;
                continue;
            }
            ::close(fd);
            fd = reopened;
        }
        results[i] = Destruction::destroyed;
        const bool written = overwrite(fd, now.size, buf, *random);
        open.push_back({i, fd, written});
        if (open.size() >= kMaxOpen) flush_and_remove();
    }
    flush_and_remove();
    OPENSSL_cleanse(buf.data(), buf.size());
    return results;
}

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
    for (const auto& f : files) note_flushed(f);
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
        if (::unlink(files[i].c_str()) != 0)
            errors[i] = std::error_code(errno, std::system_category());
        else
            note_removed(files[i]);
        if (fd >= 0) held.push_back(fd);
    }
    close_later(std::move(held));
    return errors;
}

namespace {

// Every 20 ms, asks the kernel to start writing what was added to the file
// since the last 16 MiB mark. `fd` (< 0: not open yet) is opened through
// `open` when needed and closed at the end.
void kick_while_growing(std::atomic<bool>& stop, int fd, const std::function<int()>& open) {
#ifdef __linux__
    off_t kicked = 0;
    while (!stop.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (fd < 0) fd = open();
        if (fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) != 0) break;
        if (st.st_size - kicked >= kKick) {
            kick_writeback(fd, kicked, st.st_size);
            kicked = st.st_size;
        }
    }
#else
    (void)stop;
    (void)open;
#endif
    if (fd >= 0) ::close(fd);
}

}  // namespace

EarlyWriteback::EarlyWriteback(fs::path file) {
#ifdef __linux__
    thread_ = std::thread([this, file = std::move(file)] {
        kick_while_growing(stop_, -1, [&file] { return ::open(file.c_str(), O_RDONLY | O_CLOEXEC); });
    });
#else
    (void)file;
#endif
}

EarlyWriteback::EarlyWriteback(int fd) {
#ifdef __linux__
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return;
    thread_ = std::thread([this, own] { kick_while_growing(stop_, own, [] { return -1; }); });
#else
    (void)fd;
#endif
}

EarlyWriteback::~EarlyWriteback() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
}

}  // namespace calcvault
