#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "vault/secure_bytes.h"

namespace calcvault {

// PBKDF2-HMAC-SHA256 (RFC 8018), byte for byte the same as OpenSSL's
// PKCS5_PBKDF2_HMAC with EVP_sha256(), but keying the inner and outer SHA-256
// states once instead of on every iteration. SHA-256 itself is OpenSSL's.
// Throws std::runtime_error on failure.
SecureBytes pbkdf2_hmac_sha256(std::string_view password, std::span<const std::uint8_t> salt,
                               std::uint32_t iterations, std::size_t out_len);

}  // namespace calcvault
