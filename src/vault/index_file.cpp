// "vault_index.enc": the index text sealed straight from memory and unsealed
// into memory. The text never touches the disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "vault/atomic_file.h"
#include "vault/index_text.h"
#include "vault/plain_buffer.h"
#include "vault/sealed_stream.h"
#include "vault/vault_index.h"

namespace calcvault {

namespace {

[[noreturn]] void throw_file_error(int err, const std::string& what, const std::filesystem::path& path) {
    throw std::system_error(err != 0 ? err : EIO, std::generic_category(),
                            what + " \"" + path.string() + "\"");
}

// The whole of `path` in a PlainBuffer (which the plaintext later takes
// over, in place); nothing when the file does not exist.
bool read_whole_file(const std::filesystem::path& path, PlainBuffer& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return false;
        throw_file_error(errno, "cannot open", path);
    }
    try {
        struct stat st {};
        if (::fstat(fd, &st) != 0) throw_file_error(errno, "cannot read", path);
        if (!S_ISREG(st.st_mode))
            throw_file_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, "cannot read", path);
        // +1: see that the end was reached.
        out.reserve(static_cast<std::size_t>(st.st_size) + 1);
        std::size_t size = 0;
        while (size < out.capacity()) {
            const ssize_t n = ::read(fd, out.data() + size, out.capacity() - size);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw_file_error(errno, "cannot read", path);
            if (n == 0) break;
            size += static_cast<std::size_t>(n);
        }
        if (size == out.capacity())
            throw std::runtime_error("\"" + path.string() + "\" grew while it was read");
        out.resize(size);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    return true;
}

}  // namespace

void save_index_file(const std::filesystem::path& index_file, std::span<const std::uint8_t> key,
                     const VaultIndex& index, const std::function<void()>& before_replace) {
    // About what a file record takes, so that the text seldom has to grow.
    PlainBuffer text(64 + index.size() * 320);
    write_index_text(index, text);
    replace_file_atomically(
        index_file, [&](const std::filesystem::path& sealed) { seal_from_memory(key, text.bytes(), sealed); },
        before_replace);
}

VaultIndex load_index_file(const std::filesystem::path& index_file, std::span<const std::uint8_t> key) {
    PlainBuffer buffer;
    if (!read_whole_file(index_file, buffer)) return VaultIndex();
    buffer.resize(unseal_in_memory(key, buffer.writable_bytes(), index_file));
    return index_from_text(buffer.text());
}

}  // namespace calcvault
