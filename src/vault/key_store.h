#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "vault/secure_bytes.h"

namespace calcvault {

inline constexpr std::uint32_t KDF_ITERATIONS = 600000;
inline constexpr std::size_t SALT_SIZE = 16;
inline constexpr std::size_t KEY_SIZE = 32;
inline constexpr std::size_t GCM_NONCE_SIZE = 12;
inline constexpr std::size_t GCM_TAG_SIZE = 16;
inline constexpr std::size_t MASTER_KEY_FILE_SIZE = GCM_NONCE_SIZE + KEY_SIZE + GCM_TAG_SIZE;  // 60

// Creating a vault where "master.key" already exists: nothing is written.
class VaultExists : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The key store: "salt.bin" (16 random bytes, written once) and "master.key"
// (12-byte nonce, then the DEK sealed with AES-256-GCM under the KEK, then the
// tag: 60 bytes). The KEK is PBKDF2-HMAC-SHA256(passcode, salt, 600,000).
class KeyStore {
public:
    KeyStore(std::filesystem::path salt_file, std::filesystem::path master_key_file);

    const std::filesystem::path& salt_file() const { return salt_file_; }
    const std::filesystem::path& master_key_file() const { return master_key_file_; }

    // True when "master.key" exists (a vault has been created).
    bool has_master_key() const;

    // Writes 16 fresh random bytes to "salt.bin" if it does not exist, then
    // returns its 16 bytes. A "salt.bin" of any other size (or not a regular
    // file) is damaged: std::runtime_error, as for one that cannot be read or
    // created. No more than a salt and one byte is ever read.
    std::vector<std::uint8_t> _get_or_create_salt() const;

    // PBKDF2-HMAC-SHA256 over the passcode's UTF-8 bytes, 600,000 iterations,
    // 32 bytes.
    static SecureBytes _derive_kek(std::string_view pin, std::span<const std::uint8_t> salt);

    // Makes a fresh DEK, seals it under the passcode and writes "master.key"
    // beside it and links it into place. Returns the DEK. Throws VaultExists,
    // writing nothing, when "master.key" already exists (also when it appears
    // meanwhile: an existing key store is never replaced), and
    // std::runtime_error on other failures.
    SecureBytes create(std::string_view pin) const;

    // The DEK, or nothing for a wrong passcode or a missing, short, long,
    // damaged or unreadable "master.key". Throws only when "salt.bin" can be
    // neither read nor created.
    std::optional<SecureBytes> unlock(std::string_view pin) const;

    // Seals `dek` under a new passcode (same salt, fresh nonce) and replaces
    // "master.key" beside-and-rename. Throws std::runtime_error.
    void reseal(std::string_view pin, std::span<const std::uint8_t> dek) const;

private:
    std::filesystem::path salt_file_;
    std::filesystem::path master_key_file_;
};

}  // namespace calcvault
