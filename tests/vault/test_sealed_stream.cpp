#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <functional>
#include <string>

#include "crypto_test_util.h"
#include "platform/files.h"
#include "support/this_system.h"
#include "vault/sealed_stream.h"

namespace calcvault {
namespace {

using testing::Bytes;
using testing::read_bytes;
using testing::write_bytes;

constexpr std::size_t C = CHUNK_SIZE;

std::uint32_t le32(const Bytes& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

void put_le32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Offsets of each chunk's length field in a sealed file, read from the file.
std::vector<std::size_t> chunk_offsets(const Bytes& sealed) {
    std::vector<std::size_t> offs;
    for (std::size_t at = 8; at + 4 <= sealed.size(); at += 4 + le32(sealed, at)) offs.push_back(at);
    return offs;
}

class SealedStream : public ::testing::Test {
protected:
    testing::TempDir dir;
    Bytes key = testing::pattern_bytes(32, 11);
    std::filesystem::path plain = dir / "plain";
    std::filesystem::path sealed = dir / "sealed";
    std::filesystem::path opened = dir / "opened";

    Bytes seal(const Bytes& data) {
        write_bytes(plain, data);
        stream_encrypt(key, plain, sealed);
        return read_bytes(sealed);
    }
};

// The layout decoded by hand with plain EVP calls: base nonce, then per piece
// a little-endian length (plaintext + 16), ciphertext and tag, the nonce being
// base || big-endian counter, no associated data.
TEST_F(SealedStream, LayoutIsExactAndRoundTrips) {
    // 9 * C + 3 is above the size from which reading runs on its own thread.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, C - 1, C, C + 1, 3 * C + 5, 9 * C + 3}) {
        const Bytes data = testing::pattern_bytes(n, n);
        const Bytes file = seal(data);
        const std::size_t pieces = (n + C - 1) / C;
        ASSERT_EQ(file.size(), 8 + 20 * pieces + n) << n;

        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        std::size_t at = 8;
        Bytes decoded;
        for (std::size_t i = 0; i < pieces; ++i) {
            const std::size_t piece = std::min(C, n - i * C);
            ASSERT_EQ(le32(file, at), piece + 16) << n << " chunk " << i;
            std::uint8_t nonce[12];
            std::copy_n(file.begin(), 8, nonce);
            nonce[8] = static_cast<std::uint8_t>(i >> 24);
            nonce[9] = static_cast<std::uint8_t>(i >> 16);
            nonce[10] = static_cast<std::uint8_t>(i >> 8);
            nonce[11] = static_cast<std::uint8_t>(i);
            Bytes out(piece);
            Bytes tag(file.begin() + at + 4 + piece, file.begin() + at + 4 + piece + 16);
            int len = 0, fin = 0;
            ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce), 1);
            ASSERT_EQ(EVP_DecryptUpdate(ctx, out.data(), &len, file.data() + at + 4, static_cast<int>(piece)),
                      1);
            ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()), 1);
            ASSERT_EQ(EVP_DecryptFinal_ex(ctx, out.data() + len, &fin), 1) << n << " chunk " << i;
            decoded.insert(decoded.end(), out.begin(), out.end());
            at += 4 + piece + 16;
        }
        EVP_CIPHER_CTX_free(ctx);
        EXPECT_EQ(decoded, data) << n;

        stream_decrypt(key, sealed, opened);
        EXPECT_EQ(read_bytes(opened), data) << n;
        EXPECT_NO_THROW(stream_authenticate(key, sealed)) << n;
    }
}

// Seals `pieces` by hand, chunk by chunk, with plain EVP calls.
Bytes seal_by_hand(const Bytes& key, const std::vector<Bytes>& pieces) {
    Bytes file = testing::pattern_bytes(8, 77);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        std::uint8_t nonce[12];
        std::copy_n(file.begin(), 8, nonce);
        for (int k = 0; k < 4; ++k) nonce[8 + k] = static_cast<std::uint8_t>(i >> (24 - 8 * k));
        const Bytes& p = pieces[i];
        Bytes chunk(4 + p.size() + 16);
        put_le32(chunk, 0, static_cast<std::uint32_t>(p.size() + 16));
        int len = 0, fin = 0;
        EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce);
        EVP_EncryptUpdate(ctx, chunk.data() + 4, &len, p.data(), static_cast<int>(p.size()));
        EVP_EncryptFinal_ex(ctx, chunk.data() + 4 + len, &fin);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, chunk.data() + 4 + p.size());
        file.insert(file.end(), chunk.begin(), chunk.end());
    }
    EVP_CIPHER_CTX_free(ctx);
    return file;
}

// The reader follows the length fields, whatever size each chunk has (up to
// the largest): short chunks in the middle, an empty one, full ones between,
// in a file large enough to be read by two threads.
TEST_F(SealedStream, ReadsChunksOfAnyLengthUpToTheLargest) {
    std::vector<Bytes> pieces;
    for (std::size_t n : {std::size_t{100}, C, std::size_t{0}, C, C - 1, C, C, std::size_t{5}, C, C, C, C, C,
                          C, std::size_t{3}, C, std::size_t{1}}) {
        pieces.push_back(testing::pattern_bytes(n, pieces.size()));
    }
    write_bytes(sealed, seal_by_hand(key, pieces));
    Bytes expected;
    for (const auto& p : pieces) expected.insert(expected.end(), p.begin(), p.end());
    stream_decrypt(key, sealed, opened);
    EXPECT_EQ(read_bytes(opened), expected);

    // Damage in a late chunk still names it and keeps exactly what precedes it.
    Bytes file = read_bytes(sealed);
    const auto offs = chunk_offsets(file);
    file[offs[13] + 4 + 7] ^= 1;
    write_bytes(sealed, file);
    try {
        stream_decrypt(key, sealed, opened);
        ADD_FAILURE() << "no error";
    } catch (const SealedStreamError& e) {
        EXPECT_NE(std::string(e.what()).find("chunk 13 "), std::string::npos) << e.what();
    }
    Bytes before;
    for (std::size_t i = 0; i < 13; ++i) before.insert(before.end(), pieces[i].begin(), pieces[i].end());
    EXPECT_EQ(read_bytes(opened), before);
}

// Many batches through both threads: every byte comes back in its place.
TEST_F(SealedStream, LargeFileRoundTrips) {
    const std::size_t n = 40 * C * 16 + 123;
    const Bytes data = testing::pattern_bytes(n, 99);
    const Bytes file = seal(data);
    EXPECT_EQ(file.size(), 8 + 20 * (n / C + 1) + n);
    stream_decrypt(key, sealed, opened);
    EXPECT_TRUE(read_bytes(opened) == data);
}

// Progress comes in several steps for a file of many chunks, through both
// threads, and adds up to the plaintext's size each way.
TEST_F(SealedStream, ProgressAddsUpToThePlaintextInSteps) {
    for (std::size_t n : {std::size_t{0}, C + 1, 40 * C + 7}) {
        const Bytes data = testing::pattern_bytes(n, 5);
        write_bytes(plain, data);
        std::atomic<std::uint64_t> total{0};
        std::atomic<int> calls{0};
        const ByteProgress count = [&](std::uint64_t b) {
            total += b;
            ++calls;
        };
        std::error_code ec;
        platform::File in = platform::File::open(plain, platform::OpenOptions{}, ec);
        ASSERT_TRUE(in) << ec.message();
        stream_encrypt_from(key, in, plain, sealed, count);
        in.close();
        EXPECT_EQ(total.load(), n) << n;
        if (n > 8 * C) {
            EXPECT_GT(calls.load(), 2) << n;
        }
        total = 0;
        calls = 0;
        stream_decrypt(key, sealed, opened, count);
        EXPECT_EQ(total.load(), n) << n;
        if (n > 8 * C) {
            EXPECT_GT(calls.load(), 2) << n;
        }
        EXPECT_TRUE(read_bytes(opened) == data);
    }
}

TEST_F(SealedStream, EverySealingHasItsOwnNonce) {
    const Bytes data = testing::pattern_bytes(1000);
    const Bytes a = seal(data);
    const Bytes b = seal(data);
    EXPECT_NE(Bytes(a.begin(), a.begin() + 8), Bytes(b.begin(), b.begin() + 8));
    EXPECT_NE(Bytes(a.begin() + 12, a.end()), Bytes(b.begin() + 12, b.end()));
    for (const Bytes& f : {a, b}) {
        write_bytes(sealed, f);
        stream_decrypt(key, sealed, opened);
        EXPECT_EQ(read_bytes(opened), data);
    }
}

// Every kind of damage fails at the chunk it first touches; the output then
// holds exactly the plaintext of the chunks before it. Run on a small file
// and on one large enough to be read on a helper thread.
TEST_F(SealedStream, DamageFailsAtTheChunkItTouches) {
    struct Case {
        const char* name;
        std::function<std::size_t(Bytes& file, Bytes& key, Bytes& text, std::size_t chunks)>
            damage;  // returns failing chunk; `text` is the plaintext the file holds
    };
    const std::vector<Case> cases = {
        {"byte flipped in a chunk's ciphertext",
         [](Bytes& f, Bytes&, Bytes&, std::size_t) {
             f[chunk_offsets(f)[1] + 4 + 100] ^= 1;
             return std::size_t{1};
         }},
        {"byte flipped in the last tag",
         [](Bytes& f, Bytes&, Bytes&, std::size_t n) {
             f.back() ^= 0x40;
             return n - 1;
         }},
        {"base nonce altered",
         [](Bytes& f, Bytes&, Bytes&, std::size_t) {
             f[3] ^= 1;
             return std::size_t{0};
         }},
        {"first length field lowered",
         [](Bytes& f, Bytes&, Bytes&, std::size_t) {
             f[8] ^= 1;
             return std::size_t{0};
         }},
        {"inner length field raised past the largest chunk",
         [](Bytes& f, Bytes&, Bytes&, std::size_t) {
             f[chunk_offsets(f)[1] + 3] = 0x7f;
             return std::size_t{1};
         }},
        {"another key",
         [](Bytes&, Bytes& k, Bytes&, std::size_t) {
             k[0] ^= 1;
             return std::size_t{0};
         }},
        {"first two chunks swapped",
         [](Bytes& f, Bytes&, Bytes&, std::size_t) {
             const auto o = chunk_offsets(f);
             std::swap_ranges(f.begin() + o[0], f.begin() + o[1], f.begin() + o[1]);
             return std::size_t{0};
         }},
        {"last chunk cut short",
         [](Bytes& f, Bytes&, Bytes&, std::size_t n) {
             f.erase(f.end() - 5, f.end());
             return n - 1;
         }},
        {"last chunk cut below a tag",
         [](Bytes& f, Bytes&, Bytes&, std::size_t n) {
             f.resize(chunk_offsets(f).back() + 4 + 10);
             return n - 1;
         }},
        {"last length field cut to two bytes",
         [](Bytes& f, Bytes&, Bytes&, std::size_t n) {
             f.resize(chunk_offsets(f).back() + 2);
             return n - 1;
         }},
        {"a forged chunk appended",
         [](Bytes& f, Bytes&, Bytes&, std::size_t n) {
             Bytes extra(4 + 40, 0x5a);
             put_le32(extra, 0, 40);
             f.insert(f.end(), extra.begin(), extra.end());
             return n;
         }},
        {"length field cut to three bytes, a valid chunk for its place left in memory",
         [](Bytes& f, Bytes& k, Bytes& text, std::size_t chunks) {
             // Full chunks, a short one, then three bytes of a length field. The reader's windows
             // span four full chunks each; the last one holds the short chunk and the three bytes.
             // Every chunk that starts a window carries in its plaintext a chunk sealed with this
             // key for the place after the cut field, where a reader overlooking the cut would
             // take it from the buffer. Eight full chunks make the file large enough for the
             // helper thread.
             const std::size_t full = chunks > 4 ? 8 : 4;
             const std::size_t cut = full + 1;
             const std::size_t short_piece = 100;
             std::vector<Bytes> pieces(cut + 1);
             pieces[cut] = testing::pattern_bytes(1000, 5);
             const Bytes donor = seal_by_hand(k, pieces);
             const Bytes planted(donor.end() - (1000 + 16), donor.end());
             pieces.resize(full + 1);
             for (std::size_t i = 0; i < full; ++i) {
                 pieces[i] = testing::pattern_bytes(C, 40 + i);
                 if (i % 4 == 0)
                     std::copy(planted.begin(), planted.end(), pieces[i].begin() + short_piece + 16 + 4);
             }
             pieces[full] = testing::pattern_bytes(short_piece, 50);
             f = seal_by_hand(k, pieces);
             for (int b = 0; b < 3; ++b) f.push_back(static_cast<std::uint8_t>(planted.size() >> (8 * b)));
             text.clear();
             for (const auto& p : pieces) text.insert(text.end(), p.begin(), p.end());
             return cut;
         }},
    };
    for (std::size_t size : {2 * C + 100, 9 * C + 100}) {
        const Bytes data = testing::pattern_bytes(size, 3);
        const Bytes good = seal(data);
        const std::size_t chunks = size / C + 1;
        for (const auto& c : cases) {
            Bytes file = good;
            Bytes k = key;
            Bytes text = data;
            const std::size_t bad = c.damage(file, k, text, chunks);
            write_bytes(sealed, file);
            const std::string where = std::string(c.name) + ", " + std::to_string(size) + " bytes";
            try {
                stream_decrypt(k, sealed, opened);
                ADD_FAILURE() << where << ": no error";
            } catch (const SealedStreamError& e) {
                EXPECT_NE(std::string(e.what()).find("chunk " + std::to_string(bad) + " "), std::string::npos)
                    << where << ": " << e.what();
            }
            EXPECT_EQ(read_bytes(opened), Bytes(text.begin(), text.begin() + std::min(text.size(), bad * C)))
                << where;
            EXPECT_THROW(stream_authenticate(k, sealed), SealedStreamError) << where;
        }
    }
}

// Dropping whole chunks from the end goes unnoticed (the format has no end
// marker), and a last length field raised up to the largest chunk still reads
// the whole last chunk.
TEST_F(SealedStream, LenientEndings) {
    const Bytes data = testing::pattern_bytes(2 * C + 7, 4);
    Bytes file = seal(data);
    put_le32(file, chunk_offsets(file).back(), C + 16);
    write_bytes(sealed, file);
    stream_decrypt(key, sealed, opened);
    EXPECT_EQ(read_bytes(opened), data);

    file.resize(chunk_offsets(file).back());
    write_bytes(sealed, file);
    stream_decrypt(key, sealed, opened);
    EXPECT_EQ(read_bytes(opened), Bytes(data.begin(), data.begin() + 2 * C));
}

TEST_F(SealedStream, FilesOfOneToEightBytesUnsealToEmpty) {
    for (std::size_t n = 0; n <= 8; ++n) {
        write_bytes(sealed, testing::pattern_bytes(n, n));
        write_bytes(opened, Bytes{1, 2, 3});
        EXPECT_NO_THROW(stream_decrypt(key, sealed, opened)) << n;
        EXPECT_TRUE(read_bytes(opened).empty()) << n;
    }
}

// A length field of 2 GiB in a sparse 5 GiB file: refused before the reader
// asks for (or makes room for) the chunk.
TEST_F(SealedStream, OversizeLengthRefusedWithoutAllocating) {
    Bytes head = testing::pattern_bytes(12, 8);
    put_le32(head, 8, 0x80000000u);
    write_bytes(sealed, head);
    std::filesystem::resize_file(sealed, 5ull << 30);
    const std::int64_t before = testing::peak_memory_kib();
    try {
        stream_decrypt(key, sealed, opened);
        ADD_FAILURE() << "no error";
    } catch (const SealedStreamError& e) {
        EXPECT_NE(std::string(e.what()).find("chunk 0 "), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("2147483648"), std::string::npos) << e.what();
    }
    EXPECT_LT(testing::peak_memory_kib() - before, 32 * 1024) << "KiB";
    EXPECT_TRUE(read_bytes(opened).empty());
}

// A bad key or an input that cannot be opened fails before the output is
// created or truncated.
TEST_F(SealedStream, OutputUntouchedWhenKeyOrInputIsBad) {
    write_bytes(plain, testing::pattern_bytes(100));
    seal(testing::pattern_bytes(100));
    std::filesystem::create_directory(dir / "folder");
    struct Case {
        const char* name;
        Bytes key;
        std::filesystem::path in;
    };
    const std::vector<Case> cases = {
        {"empty key", {}, sealed},
        {"31-byte key", Bytes(31, 1), sealed},
        {"33-byte key", Bytes(33, 1), sealed},
        {"missing input", key, dir / "missing"},
        {"input is a folder", key, dir / "folder"},
    };
    using Path = std::filesystem::path;
    using Fn = std::function<void(std::span<const std::uint8_t>, const Path&, const Path&)>;
    const Fn fns[] = {
        [](std::span<const std::uint8_t> k, const Path& in, const Path& out) { stream_encrypt(k, in, out); },
        [](std::span<const std::uint8_t> k, const Path& in, const Path& out) { stream_decrypt(k, in, out); },
    };
    for (const Fn& fn : fns) {
        for (const auto& c : cases) {
            std::filesystem::remove(opened);
            EXPECT_THROW(fn(c.key, c.in, opened), SealedStreamError) << c.name;
            EXPECT_FALSE(std::filesystem::exists(opened)) << c.name;
            write_bytes(opened, Bytes{1, 2, 3});
            EXPECT_THROW(fn(c.key, c.in, opened), SealedStreamError) << c.name;
            EXPECT_EQ(read_bytes(opened), (Bytes{1, 2, 3})) << c.name;
        }
    }
    EXPECT_THROW(stream_authenticate(Bytes(16), sealed), SealedStreamError);
}

TEST_F(SealedStream, OutputThatIsTheInputIsRefused) {
    const Bytes data = testing::pattern_bytes(1000);
    const Bytes file = seal(data);
    EXPECT_THROW(stream_decrypt(key, sealed, sealed), SealedStreamError);
    EXPECT_EQ(read_bytes(sealed), file);
    std::filesystem::create_hard_link(plain, dir / "same");
    EXPECT_THROW(stream_encrypt(key, plain, dir / "same"), SealedStreamError);
    EXPECT_EQ(read_bytes(plain), data);
}

TEST_F(SealedStream, OutputsArePrivate) {
    if (testing::kWindows) GTEST_SKIP() << testing::kNeedsFileModes << " (a file's rights come from its folder)";
    seal(testing::pattern_bytes(10));
    stream_decrypt(key, sealed, opened);
    for (const auto& p : {sealed, opened}) {
        EXPECT_EQ(std::filesystem::status(p).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
            << p;
    }
}

// Chunk numbers are 4 bytes: the last one encodes, the next one cannot.
TEST(SealedChunkNonce, CounterIsBigEndianAndBounded) {
    const std::array<std::uint8_t, 8> base{1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(detail::sealed_chunk_nonce(base, 0x01020304),
              (std::array<std::uint8_t, 12>{1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4}));
    EXPECT_EQ(detail::sealed_chunk_nonce(base, 0xFFFFFFFFu),
              (std::array<std::uint8_t, 12>{1, 2, 3, 4, 5, 6, 7, 8, 0xff, 0xff, 0xff, 0xff}));
    EXPECT_THROW(detail::sealed_chunk_nonce(base, 0x100000000ull), SealedStreamError);
}

}  // namespace
}  // namespace calcvault
