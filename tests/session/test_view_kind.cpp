// What the viewer makes of a stored file before showing it: the kind told by
// its first bytes and its name, the text's encoding, and the neighbours the
// arrows move to.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "viewer/view_kind.h"

namespace calcvault {
namespace {

using namespace std::string_literals;

// The span points into the string and copies nothing, so the string has to outlive it. The tests
// pass fields of the parameter object, which stays alive for the whole test.
std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct KindRow {
    const char* name;
    // Held as a std::string, not a char pointer, so a head can carry zero bytes as long as it is
    // built with an explicit length or the s suffix.
    std::string head;
    std::string file_name;
    ViewKind kind;
};
// GoogleTest finds this overload by the row's namespace and prints the short name on failure
// instead of the raw bytes.
void PrintTo(const KindRow& row, std::ostream* os) { *os << row.name; }

class KindOf : public ::testing::TestWithParam<KindRow> {};

TEST_P(KindOf, ComesFromTheBytesFirstThenTheName) {
    const KindRow& row = GetParam();
    EXPECT_EQ(kind_of(bytes(row.head), row.file_name), row.kind);
}

// The explicit length is essential: the first byte is zero, so without it the string would be
// empty, and the table expects an empty head to be text, not none.
const std::string kBinary("\x00\x01\x02\x03\xfe\xff\x00\x10", 8);

// The rows play the two sources against each other: PNG bytes named a.txt are still an image,
// while plain text named clip.mp4 is none. RIFF files differ only in the tag at bytes 8 to 11, and
// the ftyp files in the brand after that word. The s suffix keeps the zeros in the RIFF length
// field, giving 16 bytes for the webp row where a plain literal would end after 5. Row names
// become test name suffixes, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Signatures, KindOf,
    ::testing::Values(KindRow{"png", "\x89PNG\r\n\x1a\n....", "a.png", ViewKind::image},
                      KindRow{"png_named_as_text", "\x89PNG\r\n\x1a\n....", "a.txt", ViewKind::image},
                      KindRow{"jpeg_without_extension", "\xff\xd8\xff\xe0....", "photo", ViewKind::image},
                      KindRow{"gif", "GIF89a....", "x", ViewKind::image},
                      KindRow{"webp", "RIFF\x10\0\0\0WEBPVP8 "s, "x", ViewKind::image},
                      KindRow{"tiff", std::string("II*\0", 4) + "..", "x", ViewKind::image},
                      KindRow{"svg_by_content", "<?xml version=\"1.0\"?>\n<svg xmlns=...>", "drawing",
                              ViewKind::image},
                      KindRow{"pdf", "%PDF-1.7\n", "doc", ViewKind::pdf},
                      KindRow{"pdf_after_junk", "garbage line\n%PDF-1.4\n", "doc.pdf", ViewKind::pdf},
                      KindRow{"wav", "RIFF\x10\0\0\0WAVEfmt "s, "x", ViewKind::audio},
                      KindRow{"mp3_with_tag", "ID3\x03\0\0\0", "x", ViewKind::audio},
                      KindRow{"mp3_frame_by_name", "\xff\xfb\x90\x44\0\0", "song.mp3", ViewKind::audio},
                      KindRow{"flac", "fLaC\0\0\0\x22", "x", ViewKind::audio},
                      KindRow{"mp4", std::string("\0\0\0\x20", 4) + "ftypisom", "clip", ViewKind::video},
                      KindRow{"m4a", std::string("\0\0\0\x20", 4) + "ftypM4A ", "clip", ViewKind::audio},
                      KindRow{"webm", "\x1a\x45\xdf\xa3\x9f", "x", ViewKind::video},
                      KindRow{"avi", "RIFF\x10\0\0\0AVI LIST"s, "x", ViewKind::video},
                      KindRow{"utf8_text", "שלום\nworld\n", "notes", ViewKind::text},
                      KindRow{"latin1_text", "caf\xe9\n", "x.txt", ViewKind::text},
                      KindRow{"empty", "", "empty.txt", ViewKind::text},
                      KindRow{"binary", kBinary, "data.txt", ViewKind::none},
                      KindRow{"zip_document", "PK\x03\x04\x14\0\x06\0", "report.docx", ViewKind::none},
                      KindRow{"text_named_as_video", "not really a video\n", "clip.mp4", ViewKind::none}),
    [](const ::testing::TestParamInfo<KindRow>& info) { return std::string(info.param.name); });

struct EncodingRow {
    const char* name;
    std::string bytes;
    TextEncoding encoding;
};
void PrintTo(const EncodingRow& row, std::ostream* os) { *os << row.name; }

class Encoding : public ::testing::TestWithParam<EncodingRow> {};

// One sequence that is not valid UTF-8 turns the answer for the whole text to latin1.
TEST_P(Encoding, IsUtf8OnlyWhenEveryByteFits) {
    EXPECT_EQ(text_encoding(bytes(GetParam().bytes)), GetParam().encoding);
}

// The last four rows look like UTF-8 but break its rules. 0xd7 announces a second byte that never
// comes; c0 af spends two bytes on 0x2f, which fits in one; ed a0 80 works out to U+D800, a
// surrogate; f4 90 80 80 gives 0x110000, one past the last code point.
INSTANTIATE_TEST_SUITE_P(
    Texts, Encoding,
    ::testing::Values(EncodingRow{"ascii", "plain", TextEncoding::utf8},
                      EncodingRow{"hebrew", "שלום", TextEncoding::utf8},
                      EncodingRow{"four_bytes", "\xf0\x9f\x98\x80", TextEncoding::utf8},
                      EncodingRow{"latin1_letter", "caf\xe9", TextEncoding::latin1},
                      EncodingRow{"cut_sequence_at_the_end", "ok \xd7", TextEncoding::latin1},
                      EncodingRow{"overlong", "\xc0\xaf", TextEncoding::latin1},
                      EncodingRow{"surrogate", "\xed\xa0\x80", TextEncoding::latin1},
                      EncodingRow{"above_unicode", "\xf4\x90\x80\x80", TextEncoding::latin1}),
    [](const ::testing::TestParamInfo<EncodingRow>& info) { return std::string(info.param.name); });

TEST(Neighbour, SkipsNamesNoViewerShowsAndStopsAtTheEnds) {
    // Results are positions counted from 0, not the strings in the first field: 2u means c.txt,
    // whose first field is "3". Only positions 0, 2 and 4 are ever expected as answers.
    const std::vector<ViewerEntry> folder{{"1", "a.png"},       {"2", "b.docx"}, {"3", "c.txt"},
                                          {"4", "archive.zip"}, {"5", "d.mp4"},  {"6", "e.exe"}};
    EXPECT_EQ(neighbour(folder, 0, +1), 2u);
    EXPECT_EQ(neighbour(folder, 2, +1), 4u);
    // Only e.exe follows, so the search runs off the end and gives nullopt rather than wrapping
    // round to a.png.
    EXPECT_EQ(neighbour(folder, 4, +1), std::nullopt);
    EXPECT_EQ(neighbour(folder, 4, -1), 2u);
    EXPECT_EQ(neighbour(folder, 2, -1), 0u);
    EXPECT_EQ(neighbour(folder, 0, -1), std::nullopt);
    // From a file no viewer shows (opened all the same) to the nearest one.
    EXPECT_EQ(neighbour(folder, 1, +1), 2u);
    EXPECT_EQ(neighbour(folder, 1, -1), 0u);
    // Not in the folder: nowhere to go.
    EXPECT_EQ(neighbour(folder, folder.size(), +1), std::nullopt);
    // With an empty folder, index 0 is already past the end.
    EXPECT_EQ(neighbour({}, 0, +1), std::nullopt);
}

TEST(Limits, ImagesAndTextsAreBoundedOthersStream) {
    // The shift by 20 counts in MiB: 16u << 20 is 16,777,216 bytes.
    EXPECT_EQ(size_limit(ViewKind::text), 16u << 20);
    EXPECT_EQ(size_limit(ViewKind::image), 256u << 20);
    // The largest 64-bit value means no practical bound, while the 0 for none leaves no room for
    // any content.
    EXPECT_EQ(size_limit(ViewKind::video), UINT64_MAX);
    EXPECT_EQ(size_limit(ViewKind::none), 0u);
}

}  // namespace
}  // namespace calcvault
