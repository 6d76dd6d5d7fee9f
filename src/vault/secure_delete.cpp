#include "vault/secure_delete.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace calcvault {
namespace {

constexpr std::size_t kPiece = 64 * 1024;

// Overwrites the whole file with random bytes and flushes them to the disk;
// false on any failure. Without the flush the new bytes could still sit in the
// page cache when the file is removed, and the old ones stay on the disk.
bool overwrite(const std::filesystem::path& path) noexcept {
    // O_NOFOLLOW: a symbolic link is removed, never the file it points to
    // overwritten. O_NONBLOCK: a FIFO must not hang us; it is not overwritten.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = false;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        ok = true;
        std::vector<std::uint8_t> buf;
        try {
            buf.resize(static_cast<std::size_t>(std::min<off_t>(st.st_size, kPiece)));
        } catch (...) {
            ok = false;
        }
        for (off_t pos = 0; ok && pos < st.st_size;) {
            const std::size_t n = static_cast<std::size_t>(std::min<off_t>(st.st_size - pos, kPiece));
            if (RAND_bytes(buf.data(), static_cast<int>(n)) != 1) {
                ok = false;
                break;
            }
            const ssize_t w = ::pwrite(fd, buf.data(), n, pos);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0)
                ok = false;
            else
                pos += w;
        }
        if (ok && ::fdatasync(fd) != 0) ok = false;
        if (!buf.empty()) OPENSSL_cleanse(buf.data(), buf.size());
    }
    ::close(fd);
    return ok;
}

}  // namespace

void secure_delete(const std::filesystem::path& path) noexcept {
    overwrite(path);  // removed whether or not the overwrite worked
    ::unlink(path.c_str());
}

}  // namespace calcvault
