#include "vault/secure_delete.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <vector>

#include "platform/files.h"

namespace calcvault {
namespace {

constexpr std::size_t kPiece = 64 * 1024;

// Overwrites the whole file with random bytes and flushes them to the disk;
// false on any failure. Without the flush the new bytes could still sit in the
// page cache when the file is removed, and the old ones stay on the disk.
bool overwrite(const std::filesystem::path& path) noexcept {
    // Not following a link: a symbolic link is removed, never the file it
    // points to overwritten. Not blocking: a FIFO must not hang us; it is not
    // overwritten.
    platform::OpenOptions options;
    options.access = platform::Access::write;
    options.non_blocking = true;
    std::error_code ec;
    platform::File file = platform::File::open(path, options, ec);
    if (!file) return false;
    bool ok = false;
    const auto info = file.info(ec);
    if (info && info->regular()) {
        ok = true;
        const std::int64_t size = info->size;
        std::vector<std::uint8_t> buf;
        try {
            buf.resize(static_cast<std::size_t>(std::min<std::int64_t>(size, kPiece)));
        } catch (...) {
            ok = false;
        }
        for (std::int64_t pos = 0; ok && pos < size;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(size - pos, kPiece));
            if (RAND_bytes(buf.data(), static_cast<int>(n)) != 1) {
                ok = false;
                break;
            }
            if (!file.write_all_at(buf.data(), n, static_cast<std::uint64_t>(pos), ec))
                ok = false;
            else
                pos += static_cast<std::int64_t>(n);
        }
        if (ok && !file.sync_data(ec)) ok = false;
        if (!buf.empty()) OPENSSL_cleanse(buf.data(), buf.size());
    }
    return ok;
}

}  // namespace

void secure_delete(const std::filesystem::path& path) noexcept {
    overwrite(path);  // removed whether or not the overwrite worked
    std::error_code ignored;
    platform::remove_file(path, ignored);
}

}  // namespace calcvault
