/*
 * Keeps a random data key (DEK) on disk, sealed under a key derived from the passcode (KEK).
 * Creating, unlocking and resealing share one path: get the salt, stretch the passcode with it
 * into the KEK, then seal or open the 60-byte record. The KEK is never written by this code, and
 * since the DEK doesn't depend on the passcode, a new passcode means rewriting that record alone.
 * A KeyStore object holds just its two paths, so all lasting state is in the files. Creation goes
 * through an exclusive create, while resealing replaces the file.
 */
#include "vault/key_store.h"

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/files.h"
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
    // The cipher calls below take the keys as bare pointers and read 32 bytes whatever the span
    // holds, so a shorter key would be read past its end.
    if (kek.size() != KEY_SIZE || dek.size() != KEY_SIZE) throw std::runtime_error("keys must be 32 bytes");
    std::array<std::uint8_t, MASTER_KEY_FILE_SIZE> out{};
    // The nonce has to be fresh on every call: resealing with the same passcode and salt gives the
    // same KEK, and GCM loses its protection when a nonce repeats under one key.
    random_bytes(std::span(out).first(GCM_NONCE_SIZE));
    auto ctx = new_ctx();
    int len = 0, fin = 0;
    // Offsets in the record: nonce at 0 to 11, sealed key at 12 to 43, tag at 44 to 59. GCM output
    // is as long as its input, so len is 32 and the final call adds no bytes; it must still run,
    // because the tag can't be fetched before it.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, kek.data(), out.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data() + GCM_NONCE_SIZE, &len, dek.data(), KEY_SIZE) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + GCM_NONCE_SIZE + len, &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, GCM_TAG_SIZE,
                            out.data() + GCM_NONCE_SIZE + KEY_SIZE) != 1) {
        throw std::runtime_error("sealing the data key failed");
    }
    return out;
}

// Gives the DEK only if the tag verifies. A wrong KEK and altered bytes fail in the same way, so
// the result can't tell one from the other. The KEK's length isn't checked here: it must be 32
// bytes, as _derive_kek() makes it.
std::optional<SecureBytes> open_dek(std::span<const std::uint8_t> kek,
                                    std::span<const std::uint8_t, MASTER_KEY_FILE_SIZE> sealed) {
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx) return std::nullopt;
    SecureBytes dek(KEY_SIZE);
    std::array<std::uint8_t, GCM_TAG_SIZE> tag{};
    std::memcpy(tag.data(), sealed.data() + GCM_NONCE_SIZE + KEY_SIZE, GCM_TAG_SIZE);
    int len = 0, fin = 0;
    // Decryption fills dek before anything is verified; the final call is what compares the tag,
    // so the tag must be set ahead of it and dek must not leave this function unless that call
    // succeeds.
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, kek.data(), sealed.data()) != 1 ||
        EVP_DecryptUpdate(ctx.get(), dek.data(), &len, sealed.data() + GCM_NONCE_SIZE, KEY_SIZE) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, GCM_TAG_SIZE, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), dek.data() + len, &fin) != 1) {
        return std::nullopt;  // dek is wiped by its allocator
    }
    return dek;
}

// The same description as before ("cannot write PATH: No space left on
// device"), with the error code for the user's message boxes.
using platform::throw_file_error;

// Reads the salt: exactly SALT_SIZE bytes of a regular file, read no further
// than one byte past them. Throws on a read error and on any other size.
std::vector<std::uint8_t> read_salt(const std::filesystem::path& path) {
    platform::OpenOptions options;
    options.follow_links = true;
    // Opening a pipe for reading can wait for a writer; not blocking lets the regular() test below
    // reject it instead.
    options.non_blocking = true;
    std::error_code ec;
    platform::File file = platform::File::open(path, options, ec);
    if (!file) throw_file_error(ec, "cannot open", path);
    const auto info = file.info(ec);
    if (!info) throw_file_error(ec, "cannot read", path);
    if (!info->regular()) throw std::runtime_error("damaged " + platform::path_to_utf8(path) + ": not a file");
    std::array<std::uint8_t, SALT_SIZE + 1> buf{};  // one more to notice a long file
    const std::size_t got = file.read_full(buf.data(), buf.size(), ec);
    if (ec) throw_file_error(ec, "cannot read", path);
    file.close();
    // A 5-byte file is reported as holding 5, while one of 17 bytes or more stops at got = 17 and
    // is reported as "more".
    if (got != SALT_SIZE)
        throw std::runtime_error("damaged " + platform::path_to_utf8(path) + ": a salt is " + std::to_string(SALT_SIZE) +
                                 " bytes, the file holds " +
                                 (got > SALT_SIZE ? "more" : std::to_string(got)));
    return std::vector<std::uint8_t>(buf.begin(), buf.begin() + SALT_SIZE);
}

// Reads "master.key" if it is exactly 60 bytes; nothing otherwise.
std::optional<std::array<std::uint8_t, MASTER_KEY_FILE_SIZE>> read_master_key(
    const std::filesystem::path& path) {
    platform::OpenOptions options;
    options.follow_links = true;
    std::error_code ec;
    platform::File file = platform::File::open(path, options, ec);
    if (!file) return std::nullopt;
    std::array<std::uint8_t, MASTER_KEY_FILE_SIZE + 1> buf{};  // one more to notice a long file
    const std::size_t got = file.read_full(buf.data(), buf.size(), ec);
    file.close();
    if (ec || got != MASTER_KEY_FILE_SIZE) return std::nullopt;
    std::array<std::uint8_t, MASTER_KEY_FILE_SIZE> out{};
    std::memcpy(out.data(), buf.data(), out.size());
    return out;
}

}  // namespace

KeyStore::KeyStore(std::filesystem::path salt_file, std::filesystem::path master_key_file)
    : salt_file_(std::move(salt_file)), master_key_file_(std::move(master_key_file)) {}

bool KeyStore::has_master_key() const {
    std::error_code ec;
    // Errors count as absence: if the path can't be examined, exists() gives false and sets ec,
    // which is dropped here.
    return std::filesystem::exists(master_key_file_, ec);
}

std::vector<std::uint8_t> KeyStore::_get_or_create_salt() const {
    std::error_code ec;
    if (!std::filesystem::exists(salt_file_, ec)) {
        // Not being able to look is different from finding nothing. Going on could put a new salt
        // where one already exists but can't be seen.
        if (ec) throw std::system_error(ec, "cannot look for " + platform::path_to_utf8(salt_file_));
        // A crash leaves either no salt or a complete one, and a salt that
        // appeared meanwhile is never overwritten.
        std::array<std::uint8_t, SALT_SIZE> salt{};
        random_bytes(salt);
        // The result is ignored on purpose: if another process created the file first, the read
        // below picks up its salt, so both derive from the same bytes.
        create_file_exclusively(salt_file_, salt);
    }
    return read_salt(salt_file_);
}

SecureBytes KeyStore::_derive_kek(std::string_view pin, std::span<const std::uint8_t> salt) {
    // The 32 bytes asked for are exactly one SHA-256 output, so this costs one PBKDF2 block of
    // 600,000 rounds. Any change to the salt, the count or the length gives another KEK, and
    // existing records stop opening.
    return pbkdf2_hmac_sha256(pin, salt, KDF_ITERATIONS, KEY_SIZE);
}

SecureBytes KeyStore::create(std::string_view pin) const {
    const auto refuse = [this] {
        throw VaultExists("a key store already exists: " + platform::path_to_utf8(master_key_file_));
    };
    std::error_code ec;
    // The link itself is examined, so even a dangling link counts as an existing store. When the
    // status can't be read the type is none and creation goes on, leaving the decision to the
    // exclusive create below.
    const auto type = std::filesystem::symlink_status(master_key_file_, ec).type();
    if (type != std::filesystem::file_type::not_found && type != std::filesystem::file_type::none) refuse();
    const auto salt = _get_or_create_salt();
    const SecureBytes kek = _derive_kek(pin, salt);
    SecureBytes dek(KEY_SIZE);
    random_bytes(dek);
    // Derivation takes long enough for another process to create the file after the first check;
    // false here means that happened, and the new DEK is dropped rather than returned without a
    // record.
    if (!create_file_exclusively(master_key_file_, seal_dek(kek, dek))) refuse();
    return dek;
}

std::optional<SecureBytes> KeyStore::unlock(std::string_view pin) const {
    // Tested before the salt is fetched, since _get_or_create_salt() would otherwise write a salt
    // file merely because someone tried to unlock.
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
    // Checked ahead of the slow derivation. The length is all that is checked: the caller must
    // pass the DEK obtained from create() or unlock(), because whatever is given here replaces the
    // sealed one.
    if (dek.size() != KEY_SIZE) throw std::runtime_error("the data key must be 32 bytes");
    const auto salt = _get_or_create_salt();
    const SecureBytes kek = _derive_kek(pin, salt);
    write_file_atomically(master_key_file_, seal_dek(kek, dek));
}

}  // namespace calcvault
