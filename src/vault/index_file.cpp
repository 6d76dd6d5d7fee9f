// "vault_index.enc": the index text sealed straight from memory and unsealed
// into memory. The text never touches the disk.
#include <string>
#include <system_error>

#include "platform/files.h"
#include "vault/atomic_file.h"
#include "vault/index_text.h"
#include "vault/plain_buffer.h"
#include "vault/sealed_stream.h"
#include "vault/vault_index.h"

namespace calcvault {

namespace {

[[noreturn]] void throw_file_error(std::error_code ec, const std::string& what,
                                   const std::filesystem::path& path) {
    if (!ec) ec = std::make_error_code(std::errc::io_error);
    throw std::system_error(ec, what + " \"" + platform::path_to_utf8(path) + "\"");
}

// The whole of `path` in a PlainBuffer (which the plaintext later takes
// over, in place); nothing when the file does not exist.
bool read_whole_file(const std::filesystem::path& path, PlainBuffer& out) {
    platform::OpenOptions options;
    options.follow_links = true;
    std::error_code ec;
    platform::File file = platform::File::open(path, options, ec);
    if (!file) {
        if (ec == std::errc::no_such_file_or_directory) return false;
        throw_file_error(ec, "cannot open", path);
    }
    const auto info = file.info(ec);
    if (!info) throw_file_error(ec, "cannot read", path);
    if (!info->regular())
        throw_file_error(
            std::make_error_code(info->folder() ? std::errc::is_a_directory : std::errc::invalid_argument),
            "cannot read", path);
    // +1: see that the end was reached.
    out.reserve(static_cast<std::size_t>(info->size) + 1);
    std::size_t size = 0;
    while (size < out.capacity()) {
        const std::size_t n = file.read(out.data() + size, out.capacity() - size, ec);
        if (ec) throw_file_error(ec, "cannot read", path);
        if (n == 0) break;
        size += n;
    }
    if (size == out.capacity()) throw std::runtime_error("\"" + platform::path_to_utf8(path) + "\" grew while it was read");
    out.resize(size);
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
