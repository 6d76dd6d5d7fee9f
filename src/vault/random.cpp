/*
 * Draws random bytes from OpenSSL and builds and recognises UUID text on top of them; a failed
 * draw throws, so random_uuid() never formats bytes that weren't filled.
 */
#include "vault/random.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <stdexcept>

namespace calcvault {

void random_bytes(std::span<std::uint8_t> out) {
    // RAND_bytes takes an int length; large requests are served in pieces.
    std::size_t done = 0;
    while (done < out.size()) {
        // A 3 GiB request takes three pieces of 1,073,741,823 bytes and a last one of 3.
        const std::size_t piece = std::min<std::size_t>(out.size() - done, INT_MAX / 2);
        if (RAND_bytes(out.data() + done, static_cast<int>(piece)) != 1) {
            throw std::runtime_error("the cryptographic random source failed");
        }
        done += piece;
    }
}

std::string random_uuid() {
    std::array<std::uint8_t, 16> b{};
    random_bytes(b);
    // The upper bits are overwritten and the rest stay random: 0xAB becomes 0x4B here. Six bits
    // are fixed in all, leaving 122 random.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    s.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, where
        // is_uuid_text() expects them.
        if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
        s.push_back(kHex[b[i] >> 4]);
        s.push_back(kHex[b[i] & 0x0F]);
    }
    return s;
}

bool is_uuid_text(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            // Uppercase hex is refused, but the version and variant digits aren't looked at.
            return false;
        }
    }
    return true;
}

}  // namespace calcvault
