/*
 * Checks the text human_readable_size gives for byte counts, from zero to the largest 64-bit
 * value, by running one table of inputs and expected strings through a single loop.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "vault/vault_index.h"

namespace calcvault {
namespace {

struct SizeCase {
    std::uint64_t n;
    const char* text;
};

TEST(HumanReadableSize, Table) {
    // The unit limits come in pairs: 1023 and 1024, 1048575 and 1048576, 1073741823 and
    // 1073741824. No unit follows GB, so 1 << 40 reads 1024.00 GB and 2^64 - 1 rounds to 2^34 GB.
    const SizeCase cases[] = {
        {0, "0 B"},
        {1, "1 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        // Exact halves go to the even digit; anything above a half goes up.
        {1280, "1.2 KB"},  // 1.25
        {1281, "1.3 KB"},
        {1279, "1.2 KB"},
        {1792, "1.8 KB"},        // 1.75
        {2304, "2.2 KB"},        // 2.25
        {1048575, "1024.0 KB"},  // rounds up but stays in KB
        {1048576, "1.0 MB"},
        {1310720, "1.2 MB"},  // 1.25
        {1572864, "1.5 MB"},
        {1073741823, "1024.0 MB"},
        {1073741824, "1.00 GB"},
        {1207959552, "1.12 GB"},  // 1.125
        {1476395008, "1.38 GB"},  // 1.375
        {1084479242, "1.01 GB"},  // 1.00999999...
        {std::uint64_t{1} << 40, "1024.00 GB"},
        {std::numeric_limits<std::uint64_t>::max(), "17179869184.00 GB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(human_readable_size(c.n), c.text) << "n = " << c.n;
    }
}

}  // namespace
}  // namespace calcvault
