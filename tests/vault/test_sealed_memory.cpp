// Sealing from memory and unsealing in memory: the same files as the file
// functions, and every damage refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "crypto_test_util.h"
#include "support/this_system.h"
#include "vault/sealed_stream.h"

namespace calcvault {
namespace {

using testing::Bytes;
using testing::read_bytes;
using testing::write_bytes;

// Offsets and sizes here follow this constant, but the damage table spells out 65552, which is C +
// 16 for a chunk of 65536 bytes, so a new chunk size needs that text changed too.
constexpr std::size_t C = CHUNK_SIZE;

class SealedMemory : public ::testing::Test {
protected:
    testing::TempDir dir;
    Bytes key = testing::pattern_bytes(32, 11);
    std::filesystem::path plain = dir / "plain";
    std::filesystem::path sealed = dir / "sealed";

    // unseal_in_memory on a copy of `file`; the plaintext, or the error.
    std::string unseal(Bytes file, Bytes* out = nullptr) {
        try {
            // The plaintext replaces the sealed bytes from the start of the same buffer, and n
            // says how many of them count. What lies beyond n is not plaintext, hence the copy of
            // the first n bytes only.
            const std::size_t n = unseal_in_memory(key, file, "f");
            if (out) *out = Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n));
            return {};
        } catch (const SealedStreamError& e) {
            return e.what();
        }
    }
};

TEST_F(SealedMemory, ReadsAndWritesTheFilesOfTheStreamFunctions) {
    // The sizes sit on both sides of a chunk boundary. They make 0, 1, 1, 1, 2, 4 and 10 chunks in
    // turn.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, C - 1, C, C + 1, 4 * C, 9 * C + 3}) {
        SCOPED_TRACE(n);
        const Bytes data = testing::pattern_bytes(n, n + 1);
        // Memory to file, read back by the file function.
        seal_from_memory(key, data, sealed);
        const Bytes file = read_bytes(sealed);
        // Eight bytes of nonce, then 20 bytes of overhead per chunk (4 of length, 16 of tag). For
        // n = C + 1 the division rounds up to 2 chunks, giving 48 + n; for n = 0 only the nonce
        // remains.
        EXPECT_EQ(file.size(), 8 + 20 * ((n + C - 1) / C) + n);
        stream_decrypt(key, sealed, plain);
        EXPECT_EQ(read_bytes(plain), data);
        // File function to memory.
        write_bytes(plain, data);
        stream_encrypt(key, plain, sealed);
        Bytes back;
        EXPECT_EQ(unseal(read_bytes(sealed), &back), "");
        EXPECT_EQ(back, data);
    }
}

TEST_F(SealedMemory, RefusesEveryDamage) {
    const Bytes data = testing::pattern_bytes(2 * C + 100, 3);
    seal_from_memory(key, data, sealed);
    const Bytes good = read_bytes(sealed);
    // Both offsets rely on chunks 0 and 1 being full; the third chunk holds the remaining 100
    // bytes.
    const std::size_t second = 8 + 4 + C + 16;  // the second chunk's length field
    const std::size_t last = second + 4 + C + 16;
    struct Case {
        const char* label;
        std::function<void(Bytes&)> damage;
        const char* in_message;
    };
    // Messages count chunks from 0, so the three sealed chunks are 0 to 2 and a stray byte at the
    // end reads as the start of chunk 3's length field. Lengths are little-endian: a full chunk's
    // field is 10 00 01 00 in hex, and setting its third byte to 2 makes 131088. The field set to
    // 10 is smaller than a tag alone.
    const Case cases[] = {
        {"a flipped byte", [&](Bytes& f) { f[second + 100] ^= 1; }, "chunk 1 failed authentication"},
        {"a flipped nonce", [](Bytes& f) { f[0] ^= 1; }, "chunk 0 failed authentication"},
        {"the last chunk cut", [](Bytes& f) { f.pop_back(); }, "chunk 2 is cut short"},
        {"a length field cut to 1 byte", [&](Bytes& f) { f.resize(last + 1); },
         "chunk 2 has a length field cut short"},
        {"a length field cut to 3 bytes", [&](Bytes& f) { f.resize(last + 3); },
         "chunk 2 has a length field cut short"},
        {"a stray byte after the end", [](Bytes& f) { f.push_back(0); },
         "chunk 3 has a length field cut short"},
        {"a length above a chunk", [&](Bytes& f) { f[second + 2] = 2; }, "more than 65552"},
        {"a length of a short chunk", [&](Bytes& f) { f[second] = 10, f[second + 1] = f[second + 2] = 0; },
         "chunk 1 failed authentication"},
        {"chunks swapped",
         [&](Bytes& f) {
             // Chunk 0 is saved with its length field before chunk 1 is copied over it. Both are
             // full, so they trade places exactly and the lengths stay valid; only authentication
             // can notice the swap.
             Bytes g(f.begin() + 8, f.begin() + static_cast<std::ptrdiff_t>(second));
             std::copy(f.begin() + static_cast<std::ptrdiff_t>(second),
                       f.begin() + static_cast<std::ptrdiff_t>(last), f.begin() + 8);
             std::copy(g.begin(), g.end(), f.begin() + 8 + static_cast<std::ptrdiff_t>(last - second));
         },
         "chunk 0 failed authentication"},
    };
    for (const auto& c : cases) {
        // Each case starts from the intact file, so damages do not add up.
        Bytes f = good;
        c.damage(f);
        const std::string error = unseal(f);
        EXPECT_NE(error.find(c.in_message), std::string::npos) << c.label << ": " << error;
    }
    // Another key; a key of the wrong size.
    Bytes other = key;
    // One flipped bit keeps the key at 32 bytes, so this is refused for its content and the
    // 31-byte keys below for their size.
    other[0] ^= 1;
    Bytes copy = good;
    EXPECT_THROW(unseal_in_memory(other, copy, "f"), SealedStreamError);
    EXPECT_THROW(unseal_in_memory(Bytes(31), copy, "f"), SealedStreamError);
    EXPECT_THROW(seal_from_memory(Bytes(31), data, sealed), SealedStreamError);
    // Only a nonce, or less: nothing inside (as stream_decrypt).
    EXPECT_EQ(unseal(Bytes(good.begin(), good.begin() + 8)), "");
    EXPECT_EQ(unseal(Bytes(good.begin(), good.begin() + 3)), "");
}

TEST_F(SealedMemory, NeverWritesThroughALink) {
    const auto target = dir / "target";
    write_bytes(target, Bytes{1, 2, 3});
    testing::symlink_or_skip(target, sealed);
    // A skip raised inside the helper ends only the helper, so the test must return by itself.
    if (IsSkipped()) return;
    EXPECT_THROW(seal_from_memory(key, Bytes{9}, sealed), SealedStreamError);
    // The throw alone is not enough: the link's target must also keep its bytes.
    EXPECT_EQ(read_bytes(target), (Bytes{1, 2, 3}));
}

}  // namespace
}  // namespace calcvault
