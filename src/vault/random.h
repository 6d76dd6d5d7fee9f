#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace calcvault {

// Fills `out` from the operating system's cryptographic random source
// (OpenSSL's RAND_bytes). Throws std::runtime_error on failure.
void random_bytes(std::span<std::uint8_t> out);

// A fresh random (version 4) UUID: 36 characters, lowercase hex, 8-4-4-4-12.
std::string random_uuid();

// True for text of random_uuid()'s form: 36 characters, lowercase hex in
// groups of 8-4-4-4-12.
bool is_uuid_text(std::string_view s);

}  // namespace calcvault
