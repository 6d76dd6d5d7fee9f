#include <cstdint>
#include <string>

#include "vault/vault_index.h"

namespace calcvault {

namespace {

// n / 2^shift rounded half-to-even to `decimals` places, as "I.F".
std::string scaled_text(std::uint64_t n, unsigned shift, unsigned decimals, const char* unit) {
    const std::uint64_t scale = decimals == 1 ? 10 : 100;
    const std::uint64_t divisor = std::uint64_t{1} << shift;
    // Split n so that n * scale cannot overflow: n = high * divisor + low.
    const std::uint64_t high = n >> shift;
    const std::uint64_t low = n & (divisor - 1);
    std::uint64_t q = high * scale + (low * scale >> shift);
    const std::uint64_t r = (low * scale) & (divisor - 1);
    const std::uint64_t half = divisor / 2;
    if (r > half || (r == half && (q & 1) != 0)) {
        ++q;
    }
    std::string frac = std::to_string(q % scale);
    frac.insert(0, decimals - frac.size(), '0');
    return std::to_string(q / scale) + "." + frac + " " + unit;
}

}  // namespace

std::string human_readable_size(std::uint64_t n) {
    if (n < (std::uint64_t{1} << 10)) {
        return std::to_string(n) + " B";
    }
    if (n < (std::uint64_t{1} << 20)) {
        return scaled_text(n, 10, 1, "KB");
    }
    if (n < (std::uint64_t{1} << 30)) {
        return scaled_text(n, 20, 1, "MB");
    }
    return scaled_text(n, 30, 2, "GB");
}

}  // namespace calcvault
