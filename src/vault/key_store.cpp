#include "vault/key_store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "vault/atomic_file.h"
#include "vault/pbkdf2.h"
#include "vault/random.h"

namespace calcvault {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx new_ctx() {
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx) throw std::runtime_error("cannot allocate a cipher context");
    return ctx;
}

// nonce || AES-256-GCM(kek, nonce, dek) || tag: the 60 bytes of "master.key".
std::array<std::uint8_t, MASTER_KEY_FILE_SIZE> seal_dek(std::span<const std::uint8_t> kek,
                                                        std::span<const std::uint8_t> dek) {
    if (kek.size() != KEY_SIZE || dek.size() != KEY_SIZE) throw std::runtime_error("keys must be 32 bytes");
    std::array<std::uint8_t, MASTER_KEY_FILE_SIZE> out{};
    random_bytes(std::span(out).first(GCM_NONCE_SIZE));
    auto ctx = new_ctx();
    int len = 0, fin = 0;
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, kek.data(), out.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data() + GCM_NONCE_SIZE, &len, dek.data(), KEY_SIZE) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + GCM_NONCE_SIZE + len, &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, GCM_TAG_SIZE,
                            out.data() + GCM_NONCE_SIZE + KEY_SIZE) != 1) {
        throw std::runtime_error("sealing the data key failed");
    }
    return out;
}

std::optional<SecureBytes> open_dek(std::span<const std::uint8_t> kek,
                                    std::span<const std::uint8_t, MASTER_KEY_FILE_SIZE> sealed) {
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx) return std::nullopt;
    SecureBytes dek(KEY_SIZE);
    std::array<std::uint8_t, GCM_TAG_SIZE> tag{};
    std::memcpy(tag.data(), sealed.data() + GCM_NONCE_SIZE + KEY_SIZE, GCM_TAG_SIZE);
    int len = 0, fin = 0;
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, kek.data(), sealed.data()) != 1 ||
        EVP_DecryptUpdate(ctx.get(), dek.data(), &len, sealed.data() + GCM_NONCE_SIZE, KEY_SIZE) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, GCM_TAG_SIZE, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), dek.data() + len, &fin) != 1) {
        return std::nullopt;  // dek is wiped by its allocator
    }
    return dek;
}

[[noreturn]] void throw_errno(const std::string& what, const std::filesystem::path& path, int err) {
    throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(err));
}

// Reads a whole file; throws on any error.
std::vector<std::uint8_t> read_whole(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_errno("cannot open", path, errno);
    std::vector<std::uint8_t> data;
    std::uint8_t buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            throw_errno("cannot read", path, err);
        }
        if (n == 0) break;
        data.insert(data.end(), buf, buf + n);
    }
    ::close(fd);
    return data;
}

// Reads "master.key" if it is exactly 60 bytes; nothing otherwise.
std::optional<std::array<std::uint8_t, MASTER_KEY_FILE_SIZE>> read_master_key(
    const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::array<std::uint8_t, MASTER_KEY_FILE_SIZE + 1> buf{};  // one more to notice a long file
    std::size_t got = 0;
    while (got < buf.size()) {
        const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0) got = 0;
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got != MASTER_KEY_FILE_SIZE) return std::nullopt;
    std::array<std::uint8_t, MASTER_KEY_FILE_SIZE> out{};
    std::memcpy(out.data(), buf.data(), out.size());
    return out;
}

}  // namespace

KeyStore::KeyStore(std::filesystem::path salt_file, std::filesystem::path master_key_file)
    : salt_file_(std::move(salt_file)), master_key_file_(std::move(master_key_file)) {}

bool KeyStore::has_master_key() const {
    std::error_code ec;
    return std::filesystem::exists(master_key_file_, ec);
}

std::vector<std::uint8_t> KeyStore::_get_or_create_salt() const {
    std::error_code ec;
    if (!std::filesystem::exists(salt_file_, ec)) {
        if (ec) throw std::runtime_error("cannot look for " + salt_file_.string() + ": " + ec.message());
        // The salt is written whole beside its place and then linked in: a
        // crash leaves either no salt or a complete one, and a salt that
        // appeared meanwhile is never overwritten (link() refuses).
        std::array<std::uint8_t, SALT_SIZE> salt{};
        random_bytes(salt);
        const auto tmp =
            salt_file_.parent_path() / ("." + salt_file_.filename().string() + "." + random_uuid() + ".tmp");
        try {
            write_file_atomically(tmp, salt);
            if (::link(tmp.c_str(), salt_file_.c_str()) != 0 && errno != EEXIST) {
                throw_errno("cannot create", salt_file_, errno);
            }
        } catch (...) {
            std::filesystem::remove(tmp, ec);
            throw;
        }
        std::filesystem::remove(tmp, ec);
        sync_directory(salt_file_.parent_path().empty() ? std::filesystem::path(".")
                                                        : salt_file_.parent_path());
    }
    return read_whole(salt_file_);
}

SecureBytes KeyStore::_derive_kek(std::string_view pin, std::span<const std::uint8_t> salt) {
    return pbkdf2_hmac_sha256(pin, salt, KDF_ITERATIONS, KEY_SIZE);
}

SecureBytes KeyStore::create(std::string_view pin) const {
    const auto salt = _get_or_create_salt();
    const SecureBytes kek = _derive_kek(pin, salt);
    SecureBytes dek(KEY_SIZE);
    random_bytes(dek);
    write_file_atomically(master_key_file_, seal_dek(kek, dek));
    return dek;
}

std::optional<SecureBytes> KeyStore::unlock(std::string_view pin) const {
    if (!has_master_key()) return std::nullopt;
    const auto salt = _get_or_create_salt();  // the one failure that is not an answer
    try {
        const auto sealed = read_master_key(master_key_file_);
        if (!sealed) return std::nullopt;  // no derivation needed to know it cannot open
        const SecureBytes kek = _derive_kek(pin, salt);
        return open_dek(kek, *sealed);
    } catch (...) {
        return std::nullopt;
    }
}

void KeyStore::reseal(std::string_view pin, std::span<const std::uint8_t> dek) const {
    if (dek.size() != KEY_SIZE) throw std::runtime_error("the data key must be 32 bytes");
    const auto salt = _get_or_create_salt();
    const SecureBytes kek = _derive_kek(pin, salt);
    write_file_atomically(master_key_file_, seal_dek(kek, dek));
}

}  // namespace calcvault
