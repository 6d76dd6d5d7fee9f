/*
 * Checks reading at arbitrary offsets in sealed files: the size known on opening, ranges across
 * chunks, failures confined to the damaged chunk, layouts refused on opening, and the cache of
 * decrypted chunks. The tests share a fixture that gives each one a temporary folder, a key and a
 * path to seal to. Tests that damage a file do so before opening a reader on it, except the one
 * that cuts it under an open reader. Where it matters which bytes a read left alone, the buffer is
 * first filled with a sentinel. The tables hold inputs with their expected results, so a new case
 * is usually just a new row.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include "crypto_test_util.h"
#include "support/this_system.h"
#include "vault/sealed_reader.h"
#include "vault/sealed_stream.h"

namespace calcvault {
namespace {

using testing::Bytes;
using testing::read_bytes;
using testing::write_bytes;

constexpr std::size_t C = CHUNK_SIZE;
constexpr std::size_t kSlot = 4 + C + 16;  // a full chunk with its length field
// Three full chunks and a short one, so there is a first, a middle and a last chunk to damage or
// read separately.
constexpr std::size_t kFourChunks = 3 * C + 123;
constexpr std::uint8_t kSentinel = 0xA5;

// Offset of a chunk's length field, past the 8-byte nonce. It holds only while the chunks before
// it are full: chunk 1 starts at 8 + C + 20.
std::size_t chunk_at(std::size_t chunk) { return 8 + chunk * kSlot; }

// Writes the low byte first, as the format does: 17 becomes 11 00 00 00 in hex.
void put_le32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

class SealedReaderTest : public ::testing::Test {
protected:
    testing::TempDir dir;
    Bytes key = testing::pattern_bytes(32, 7);
    std::filesystem::path sealed = dir / "sealed.enc";

    // Leaves the sealed file at `sealed`, replacing an earlier one, and returns the plaintext to
    // compare reads against.
    Bytes seal(std::size_t n) {
        Bytes plain = testing::pattern_bytes(n, n + 1);
        seal_from_memory(key, plain, sealed);
        return plain;
    }

    // Reads [offset, offset + length) into a buffer first filled with the
    // sentinel; the buffer comes back whatever happens.
    static std::size_t read_into(SealedReader& r, std::uint64_t offset, Bytes& out) {
        // Filling first matters when a buffer is reused: bytes from an earlier read would
        // otherwise pass for output of this one.
        std::fill(out.begin(), out.end(), kSentinel);
        return r.read(offset, out);
    }
};

// ---- Sizes: every size sealing makes, sealed both ways -------------------------

struct SizeRow {
    const char* name;
    std::size_t size;
};
// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it must stay
// in the row's namespace. Without it a failure would show the raw bytes of the struct.
void PrintTo(const SizeRow& row, std::ostream* os) { *os << row.name; }

class SealedReaderSizes : public SealedReaderTest, public ::testing::WithParamInterface<SizeRow> {};

TEST_P(SealedReaderSizes, SizeAndWholeContentMatchThePlaintext) {
    const std::size_t n = GetParam().size;
    const Bytes plain = testing::pattern_bytes(n, n + 3);
    const auto from_file = dir / "plain";
    write_bytes(from_file, plain);
    const auto streamed = dir / "streamed.enc";
    stream_encrypt(key, from_file, streamed);
    seal_from_memory(key, plain, sealed);

    // One file comes from the file function and one from memory; the reader must treat them alike.
    for (const auto& path : {sealed, streamed}) {
        SealedReader r(path, key);
        EXPECT_EQ(r.size(), n) << path;
        // The argument is a limit, and a limit equal to the size is accepted, even for the empty
        // file with a limit of 0.
        const PlainBuffer all = r.read_all(n);
        // This must stop the test on a mismatch, because the three-iterator comparison below would
        // run past the end of a shorter result.
        ASSERT_EQ(all.size(), n) << path;
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), all.bytes().begin())) << path;
        // The chunk count is rounded up: C + 1 bytes take 2 decryptions and an empty file none.
        EXPECT_EQ(r.chunks_decrypted(), (n + C - 1) / C) << path;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, SealedReaderSizes,
                         ::testing::Values(SizeRow{"Empty", 0}, SizeRow{"OneByte", 1},
                                           SizeRow{"OneChunkLessOne", C - 1}, SizeRow{"OneChunk", C},
                                           SizeRow{"OneChunkAndOne", C + 1},
                                           SizeRow{"ThreeChunksAndTail", kFourChunks}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Ranges across chunk boundaries --------------------------------------------

struct RangeRow {
    const char* name;
    std::size_t offset;
    std::size_t length;
    // The length clipped to what is left of the file, or 0 from the end on: 1000 bytes asked at 3
    // * C + 100 give 23, since the file ends at 3 * C + 123.
    std::size_t expected;  // bytes read
};
void PrintTo(const RangeRow& row, std::ostream* os) { *os << row.name; }

class SealedReaderRanges : public SealedReaderTest, public ::testing::WithParamInterface<RangeRow> {};

TEST_P(SealedReaderRanges, ReadsExactlyThePlaintextOfTheRange) {
    const RangeRow row = GetParam();
    const Bytes plain = seal(kFourChunks);
    SealedReader r(sealed, key);
    Bytes out(row.length);
    // Reaching the end is no error; the read just reports fewer bytes.
    ASSERT_EQ(read_into(r, row.offset, out), row.expected);
    for (std::size_t i = 0; i < row.expected; ++i) {
        ASSERT_EQ(out[i], plain[row.offset + i]) << "byte " << i;
    }
    // The part of the buffer beyond the returned count must be left as it was.
    for (std::size_t i = row.expected; i < out.size(); ++i) ASSERT_EQ(out[i], kSentinel) << "byte " << i;
}

// The rows touch each side of a boundary as well as crossing it. StraddlesTwoBoundaries, for
// example, takes 5 bytes of chunk 0, all of chunk 1 and 5 bytes of chunk 2 in one read.
INSTANTIATE_TEST_SUITE_P(
    Ranges, SealedReaderRanges,
    ::testing::Values(
        RangeRow{"WholeFile", 0, kFourChunks, kFourChunks},
        RangeRow{"MoreThanTheWholeFile", 0, kFourChunks + 50, kFourChunks}, RangeRow{"FirstByte", 0, 1, 1},
        RangeRow{"LastByte", kFourChunks - 1, 1, 1}, RangeRow{"EndOfFirstChunk", C - 10, 10, 10},
        RangeRow{"FirstByteOfSecondChunk", C, 1, 1}, RangeRow{"StraddlesOneBoundary", C - 100, 200, 200},
        RangeRow{"StraddlesTwoBoundaries", C - 5, C + 10, C + 10}, RangeRow{"WholeMiddleChunk", 2 * C, C, C},
        RangeRow{"WholeLastChunk", 3 * C, 123, 123}, RangeRow{"RunsPastTheEnd", 3 * C + 100, 1000, 23},
        RangeRow{"AtTheEnd", kFourChunks, 10, 0}, RangeRow{"PastTheEnd", kFourChunks + 5000, 10, 0},
        RangeRow{"ZeroLength", 100, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Damage in the second of four chunks ----------------------------------------

struct DamageRow {
    const char* name;
    void (*damage)(Bytes&);
    const char* message;  // part of the failure's description
};
void PrintTo(const DamageRow& row, std::ostream* os) { *os << row.name; }

class SealedReaderDamage : public SealedReaderTest, public ::testing::WithParamInterface<DamageRow> {};

TEST_P(SealedReaderDamage, OnlyReadsTouchingTheChunkFailAndNoneOfItsBytesComeOut) {
    const Bytes plain = seal(kFourChunks);
    Bytes file = read_bytes(sealed);
    GetParam().damage(file);
    write_bytes(sealed, file);
    SealedReader r(sealed, key);
    // Opening succeeds with the right size even when chunk 1's length field is wrong. Damage to an
    // inner chunk shows only when that chunk is read.
    ASSERT_EQ(r.size(), kFourChunks);

    // Chunks 0 and 3 are whole and in their places.
    for (const std::size_t at : {std::size_t{0}, 3 * C}) {
        // A full chunk at offset 0, but only 123 bytes at 3 * C.
        Bytes out(C < kFourChunks - at ? C : kFourChunks - at);
        ASSERT_EQ(read_into(r, at, out), out.size());
        EXPECT_TRUE(std::equal(out.begin(), out.end(), plain.begin() + static_cast<std::ptrdiff_t>(at)));
    }

    struct Touch {
        std::size_t offset, length;
    };
    // Twice each: a failed chunk is never kept.
    for (int pass = 0; pass < 2; ++pass) {
        // In order: inside chunk 1, over its start, over its end, across all of it, and the whole
        // file.
        for (const Touch t : {Touch{C + 500, 10}, Touch{C - 10, 20}, Touch{2 * C - 10, 20},
                              Touch{C - 10, C + 20}, Touch{0, kFourChunks}}) {
            SCOPED_TRACE("offset " + std::to_string(t.offset) + " length " + std::to_string(t.length));
            Bytes out(t.length);
            try {
                read_into(r, t.offset, out);
                ADD_FAILURE() << "the damaged chunk was read";
            } catch (const SealedStreamError& e) {
                EXPECT_NE(std::string(e.what()).find("chunk 1"), std::string::npos) << e.what();
                EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
            }
            // Before chunk 1: its (authenticated) plaintext; from chunk 1 on: untouched.
            const std::size_t before = t.offset < C ? C - t.offset : 0;
            for (std::size_t i = 0; i < before; ++i) ASSERT_EQ(out[i], plain[t.offset + i]) << "byte " << i;
            for (std::size_t i = before; i < out.size(); ++i) ASSERT_EQ(out[i], kSentinel) << "byte " << i;
        }
    }
    EXPECT_LE(r.chunks_cached(), SealedReader::cache_chunks);
}

// The offset 4 + C / 2 lands in the ciphertext and 4 + C + 3 in the tag. A field of 17 would suit
// a chunk of one byte, yet it is refused here because chunk 1 is followed by others and must be
// full.
INSTANTIATE_TEST_SUITE_P(
    Damage, SealedReaderDamage,
    ::testing::Values(DamageRow{"FlippedCiphertextByte", [](Bytes& f) { f[chunk_at(1) + 4 + C / 2] ^= 0x01; },
                                "failed authentication"},
                      DamageRow{"FlippedTagByte", [](Bytes& f) { f[chunk_at(1) + 4 + C + 3] ^= 0x80; },
                                "failed authentication"},
                      DamageRow{"LengthFieldOfAShortChunk", [](Bytes& f) { put_le32(f, chunk_at(1), 17); },
                                "length field"},
                      DamageRow{"LengthFieldBeyondAnySealing",
                                [](Bytes& f) { put_le32(f, chunk_at(1), 0xFFFFFFFF); }, "length field"},
                      DamageRow{"SwappedWithTheThirdChunk",
                                [](Bytes& f) {
                                    // The two slots are equally long and carry equal length
                                    // fields, so the layout stays valid. The chunk number is part
                                    // of the nonce, and that is what makes the moved chunk fail.
                                    std::swap_ranges(f.begin() + static_cast<std::ptrdiff_t>(chunk_at(1)),
                                                     f.begin() + static_cast<std::ptrdiff_t>(chunk_at(2)),
                                                     f.begin() + static_cast<std::ptrdiff_t>(chunk_at(2)));
                                },
                                "failed authentication"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SealedReaderTest, AnotherKeyOpensButReadsNothing) {
    seal(C + 1);
    Bytes other = key;
    other[0] ^= 1;
    SealedReader r(sealed, other);
    EXPECT_EQ(r.size(), C + 1);  // the size comes from the layout alone
    Bytes out(100);
    EXPECT_THROW(read_into(r, 0, out), SealedStreamError);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == kSentinel; }));
    EXPECT_THROW(r.read_all(C + 1), SealedStreamError);
    // Neither failed read may leave a chunk in the cache.
    EXPECT_EQ(r.chunks_cached(), 0u);
    // The constructor checks the key's size, not whether it fits the file: a wrong key of 32 bytes
    // is noticed only on reading.
    EXPECT_THROW(SealedReader(sealed, Bytes(31, 1)), SealedStreamError);
}

// ---- Files whose layout sealing never writes -------------------------------------

struct LayoutRow {
    const char* name;
    std::size_t sealed_size;  // of the plaintext sealed before the change
    void (*change)(Bytes&);
};
void PrintTo(const LayoutRow& row, std::ostream* os) { *os << row.name; }

class SealedReaderLayout : public SealedReaderTest, public ::testing::WithParamInterface<LayoutRow> {};

// Unlike damage to an inner chunk, these changes must be caught by the constructor, before any
// read.
TEST_P(SealedReaderLayout, IsRefusedOnOpening) {
    seal(GetParam().sealed_size);
    Bytes file = read_bytes(sealed);
    GetParam().change(file);
    write_bytes(sealed, file);
    EXPECT_THROW(SealedReader(sealed, key), SealedStreamError);
}

// The last length field must agree with the bytes left in the file. With FullLastChunkCut the
// remainder could pass for a chunk of C - 1 bytes, but its field still says C + 16. Cutting to
// chunk_at(3) + 20 leaves a length field and 16 bytes, room for a tag and no plaintext, which
// sealing never writes. The first two rows start from an empty plaintext, whose file is just the
// 8-byte nonce.
INSTANTIATE_TEST_SUITE_P(
    Layout, SealedReaderLayout,
    ::testing::Values(
        LayoutRow{"EmptyFile", 0, [](Bytes& f) { f.clear(); }},
        LayoutRow{"ShorterThanTheNonce", 0, [](Bytes& f) { f.resize(5); }},
        LayoutRow{"LastChunkCut", kFourChunks, [](Bytes& f) { f.pop_back(); }},
        LayoutRow{"FullLastChunkCut", 2 * C, [](Bytes& f) { f.pop_back(); }},
        LayoutRow{"CutInsideALengthField", kFourChunks, [](Bytes& f) { f.resize(chunk_at(3) + 2); }},
        LayoutRow{"NoRoomForAByteAfterTheLengthField", kFourChunks,
                  [](Bytes& f) { f.resize(chunk_at(3) + 20); }},
        LayoutRow{"ByteAppended", kFourChunks, [](Bytes& f) { f.push_back(0); }},
        LayoutRow{"LastLengthFieldRaised", kFourChunks,
                  [](Bytes& f) { put_le32(f, chunk_at(3), 123 + 16 + 1); }},
        LayoutRow{"LastLengthFieldLowered", C, [](Bytes& f) { put_le32(f, chunk_at(0), C + 15); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SealedReaderTest, FileCutAfterOpeningFailsTheCutChunk) {
    const Bytes plain = seal(kFourChunks);
    SealedReader r(sealed, key);
    // The reader is already open and has taken its layout from the longer file, so the cut can
    // only surface when the missing bytes are read.
    std::filesystem::resize_file(sealed, chunk_at(2) + 2);  // inside chunk 2's length field
    Bytes out(C);
    // Chunk 0 lies wholly before the cut and still reads normally.
    ASSERT_EQ(read_into(r, 0, out), C);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), plain.begin()));
    try {
        read_into(r, 2 * C, out);
        ADD_FAILURE() << "a cut chunk was read";
    } catch (const SealedStreamError& e) {
        EXPECT_NE(std::string(e.what()).find("chunk 2 is cut short"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == kSentinel; }));

    // Chunk 1 has not been read so far, so it cannot come from the cache and the read has to go to
    // the shortened file.
    std::filesystem::resize_file(sealed, chunk_at(1) + 4 + 1000);  // inside chunk 1
    EXPECT_THROW(read_into(r, C, out), SealedStreamError);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == kSentinel; }));
}

// ---- What may stand in the file's place -----------------------------------------

struct PlaceRow {
    const char* name;
    void (*make)(const std::filesystem::path& sealed, const std::filesystem::path& at);
    // A link and a missing file carry the system's error code; a directory and a pipe are refused
    // for what they are, with code 0.
    int error;  // the error code carried, 0 for none
};
void PrintTo(const PlaceRow& row, std::ostream* os) { *os << row.name; }

class SealedReaderPlace : public SealedReaderTest, public ::testing::WithParamInterface<PlaceRow> {};

TEST_P(SealedReaderPlace, IsRefused) {
    seal(100);
    const auto at = dir / "other";
    GetParam().make(sealed, at);
    // GTEST_SKIP and ASSERT_TRUE inside a row's function return only from that function. Without
    // this check the test would go on with nothing at the path.
    if (IsSkipped() || HasFatalFailure()) return;
    try {
        SealedReader r(at, key);
        ADD_FAILURE() << "opened";
    } catch (const SealedStreamError& e) {
        EXPECT_EQ(e.code().value(), GetParam().error) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Place, SealedReaderPlace,
    ::testing::Values(
        PlaceRow{"SymbolicLinkToASealedFile",
                 [](const auto& s, const auto& at) {
                     // The overload with an error code turns a system that forbids links into a
                     // skip instead of an exception.
                     std::error_code ec;
                     std::filesystem::create_symlink(s, at, ec);
                     if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
                 },
                 ELOOP},
        PlaceRow{"Directory", [](const auto&, const auto& at) { std::filesystem::create_directory(at); }, 0},
        PlaceRow{"Fifo",
                 [](const auto&, const auto& at) {
                     if (testing::kWindows) GTEST_SKIP() << testing::kNeedsFifos;
                     // A blocking open of a pipe without a writer waits for one, so a reader that
                     // lost its check would hang here rather than fail.
                     ASSERT_TRUE(testing::make_fifo(at));
                 },
                 0},
        PlaceRow{"Missing", [](const auto&, const auto&) {}, ENOENT}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The cache of decrypted chunks -------------------------------------------------

TEST_F(SealedReaderTest, SmallSequentialReadsDecryptEachChunkOnce) {
    const Bytes plain = seal(kFourChunks);
    SealedReader r(sealed, key);
    Bytes got;
    Bytes piece(1000);  // does not divide a chunk: reads straddle every boundary
    // The end is recognised by a read of 0 bytes. The last piece is shorter than the buffer, so
    // the offset advances by what was read and not by the buffer's size.
    for (std::uint64_t at = 0;;) {
        const std::size_t n = r.read(at, piece);
        if (n == 0) break;
        got.insert(got.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
        at += n;
    }
    EXPECT_EQ(got, plain);
    // Far more reads than chunks, and many fall in the same chunk; without the cache each of those
    // would decrypt it again.
    EXPECT_EQ(r.chunks_decrypted(), 4u);
}

TEST_F(SealedReaderTest, CacheHoldsTheLastFewChunksUsed) {
    constexpr std::size_t kChunks = 8;
    // With room for all eight chunks nothing would ever be replaced, and the checks below would
    // prove nothing.
    static_assert(SealedReader::cache_chunks < kChunks);
    seal(kChunks * C);
    SealedReader r(sealed, key);
    Bytes b(1);
    for (std::size_t i = 0; i < kChunks; ++i) r.read(i * C, b);
    EXPECT_EQ(r.chunks_decrypted(), kChunks);
    EXPECT_EQ(r.chunks_cached(), SealedReader::cache_chunks);

    // The last ones used are kept; the first is gone.
    for (std::size_t i = kChunks - SealedReader::cache_chunks; i < kChunks; ++i) r.read(i * C + 7, b);
    EXPECT_EQ(r.chunks_decrypted(), kChunks);
    // Chunk 0 was replaced long ago, so it costs one more decryption and pushes out the least
    // recently used chunk.
    r.read(0, b);
    EXPECT_EQ(r.chunks_decrypted(), kChunks + 1);

    // What goes is the chunk used least recently, not the one decrypted
    // first: the cache holds 5, 6, 7, 0 (decrypted in that order); after 5 is
    // used again, reading chunk 1 replaces 6 and 5 is still there.
    const std::uint64_t before = r.chunks_decrypted();
    // These numbers fit a cache of four. With three, chunk 5 would already be gone and this read
    // would add a decryption of its own.
    r.read(5 * C, b);
    r.read(C, b);
    r.read(5 * C, b);
    // Only chunk 1 is decrypted. If the oldest decrypted chunk were replaced instead, reading
    // chunk 1 would drop 5 and the last read would bring the count to before + 2.
    EXPECT_EQ(r.chunks_decrypted(), before + 1);
    EXPECT_EQ(r.chunks_cached(), SealedReader::cache_chunks);
}

TEST_F(SealedReaderTest, ReadAllRefusesAboveTheLimitBeforeDecrypting) {
    const Bytes plain = seal(C + 1);
    SealedReader r(sealed, key);
    EXPECT_THROW(r.read_all(C), SealedStreamError);
    // The limit is compared with the size known from opening, so a file one byte too large costs
    // no decryption.
    EXPECT_EQ(r.chunks_decrypted(), 0u);
    const PlainBuffer all = r.read_all(C + 1);
    // With both ends given, the comparison also fails when the lengths differ.
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), all.bytes().begin(), all.bytes().end()));
}

}  // namespace
}  // namespace calcvault
