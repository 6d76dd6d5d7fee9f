/*
 * Decides how a stored file is shown, from its first bytes and its name, and holds the viewer's
 * other rules that need no widget: size limits, text decoding, stepping through a folder and zoom
 * steps. kind_of() tries firm signatures first, then the extension, then whether the bytes look
 * like text, so the order of its checks is part of the result. neighbour() goes by kind_by_name()
 * alone and opens nothing. The functions keep no state between calls.
 */
#include "viewer/view_kind.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

namespace calcvault {

namespace {

// The length is compared first, so a short file cannot be read past its end: "WEBP" at 8 needs at
// least 12 bytes. A magic holding a NUL must come with its length, as the TIFF ones do, since a
// plain literal would be cut at the NUL.
bool starts(std::span<const std::uint8_t> head, std::string_view magic, std::size_t at = 0) {
    return head.size() >= at + magic.size() && std::memcmp(head.data() + at, magic.data(), magic.size()) == 0;
}

// Lower-cased text after the last dot: "photo.JPG" gives "jpg" and "a.tar.gz" gives "gz". A name
// without a dot, one whose only dot comes first (".profile") and one ending in a dot give an empty
// string.
std::string extension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
    std::string ext(name.substr(dot + 1));
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

bool is_one_of(const std::string& ext, std::initializer_list<std::string_view> list) {
    return std::find(list.begin(), list.end(), ext) != list.end();
}

// Within the first bytes, as text compared without case.
bool holds(std::span<const std::uint8_t> head, std::string_view needle) {
    const auto it =
        std::search(head.begin(), head.end(), needle.begin(), needle.end(), [](std::uint8_t a, char b) {
            return std::tolower(a) == std::tolower(static_cast<unsigned char>(b));
        });
    return it != head.end();
}

// ISO base media (MP4, M4A, MOV, 3GP): "ftyp" at 4, the major brand after it.
std::optional<ViewKind> iso_media(std::span<const std::uint8_t> head) {
    // Bytes 0 to 3 are skipped because they hold the box's length, which varies from file to file.
    if (!starts(head, "ftyp", 4)) return std::nullopt;
    if (starts(head, "M4A ", 8) || starts(head, "M4B ", 8) || starts(head, "F4A ", 8)) return ViewKind::audio;
    // Still-picture brands are not video; without a value kind_of() goes on to its later checks.
    if (starts(head, "avif", 8) || starts(head, "heic", 8) || starts(head, "mif1", 8)) return std::nullopt;
    return ViewKind::video;
}

// An empty head counts as text, so an empty file can be shown as an empty page. One NUL is enough
// to refuse. ESC and the usual white space are not counted as control characters.
bool looks_like_text(std::span<const std::uint8_t> head) {
    if (head.empty()) return true;
    std::size_t control = 0;
    for (std::uint8_t b : head) {
        if (b == 0) return false;
        if (b < 0x20 && b != '\n' && b != '\r' && b != '\t' && b != '\f' && b != 0x1b) ++control;
    }
    // In whole numbers: 4096 bytes may hold 40 control characters (4000 <= 4096) but not 41, and
    // fewer than 100 bytes may hold none.
    return control * 100 <= head.size();  // at most 1 %
}

}  // namespace

ViewKind kind_by_name(std::string_view name) {
    const std::string ext = extension(name);
    if (ext.empty()) return ViewKind::none;
    if (is_one_of(ext, {"png",  "jpg", "jpeg", "jpe",  "jfif", "gif", "bmp", "webp", "tif", "tiff", "svg",
                        "svgz", "ico", "tga",  "wbmp", "pbm",  "pgm", "ppm", "xbm",  "xpm", "icns"}))
        return ViewKind::image;
    if (is_one_of(ext, {"txt",  "text", "md",  "markdown", "csv", "tsv",  "log",  "json", "xml",
                        "ini",  "conf", "cfg", "yaml",     "yml", "toml", "html", "htm",  "css",
                        "js",   "ts",   "c",   "cc",       "cpp", "h",    "hpp",  "py",   "sh",
                        "java", "rs",   "go",  "sql",      "srt", "vtt",  "tex",  "rtf",  "nfo"}))
        return ViewKind::text;
    if (ext == "pdf") return ViewKind::pdf;
    if (is_one_of(ext, {"wav", "mp3", "ogg", "oga", "opus", "flac", "m4a", "aac", "weba", "mka"}))
        return ViewKind::audio;
    if (is_one_of(ext, {"mp4", "m4v", "mov", "webm", "mkv", "avi", "ogv", "mpg", "mpeg", "3gp"}))
        return ViewKind::video;
    return ViewKind::none;
}

ViewKind kind_of(std::span<const std::uint8_t> head, std::string_view name) {
    // A caller may pass more than kSniffBytes; cutting here keeps the answer the same however much
    // was read.
    head = head.first(std::min(head.size(), kSniffBytes));
    const ViewKind by_name = kind_by_name(name);
    // Images.
    if (starts(head, "\x89PNG\r\n\x1a\n") || starts(head, "\xff\xd8\xff") || starts(head, "GIF87a") ||
        starts(head, "GIF89a") || starts(head, "BM") || (starts(head, "RIFF") && starts(head, "WEBP", 8)) ||
        starts(head, std::string_view("II*\0", 4)) || starts(head, std::string_view("MM\0*", 4)))
        return ViewKind::image;
    if (starts(head, "%PDF-")) return ViewKind::pdf;
    // Sound and moving pictures.
    if (starts(head, "RIFF") && starts(head, "WAVE", 8)) return ViewKind::audio;
    if (starts(head, "RIFF") && starts(head, "AVI ", 8)) return ViewKind::video;
    if (starts(head, "fLaC") || starts(head, "ID3")) return ViewKind::audio;
    // Ogg carries both sound and video. The Theora header marks video, and a video extension is
    // believed even when that header is not found.
    if (starts(head, "OggS"))
        return holds(head, "\x80theora") || by_name == ViewKind::video ? ViewKind::video : ViewKind::audio;
    // The signature is the same for sound and video, so only an audio extension such as .mka makes
    // it audio.
    if (starts(head, "\x1a\x45\xdf\xa3"))  // Matroska, WebM
        return by_name == ViewKind::audio ? ViewKind::audio : ViewKind::video;
    if (const std::optional<ViewKind> iso = iso_media(head)) return *iso;
    // A PDF may start after some bytes of junk.
    if (holds(head.first(std::min<std::size_t>(head.size(), 1024)), "%PDF-")) return ViewKind::pdf;
    // Formats without a sure signature: their name decides, when the bytes
    // do not contradict it.
    if (by_name == ViewKind::audio || by_name == ViewKind::image) {
        // An image extension is enough by itself. An audio one also needs an MPEG frame sync,
        // eleven set bits: 0xff, then a byte such as 0xfb, for which 0xfb & 0xe0 is 0xe0.
        if (by_name == ViewKind::image || (head.size() >= 2 && head[0] == 0xff && (head[1] & 0xe0) == 0xe0))
            return by_name;
    }
    if (looks_like_text(head)) {
        // Reached by an SVG under some other name, since .svg has been settled by its extension
        // above.
        if (holds(head, "<svg")) return ViewKind::image;
        if (by_name == ViewKind::video || by_name == ViewKind::audio || by_name == ViewKind::pdf)
            return ViewKind::none;  // a damaged or mislabelled file: not worth showing as text
        return ViewKind::text;
    }
    return ViewKind::none;
}

// Kinds that are read through a device break out of the switch to the unlimited value at the end;
// a new kind that is read whole needs a limit of its own here.
std::uint64_t size_limit(ViewKind kind) {
    switch (kind) {
        case ViewKind::image:
            return std::uint64_t{256} << 20;
        case ViewKind::text:
            return std::uint64_t{16} << 20;
        case ViewKind::none:
            return 0;
        case ViewKind::pdf:
        case ViewKind::audio:
        case ViewKind::video:
            break;
    }
    return UINT64_MAX;
}

// Walks the bytes one sequence at a time and gives up at the first that is not strict UTF-8.
// Latin-1 is a fallback that cannot fail, since each byte value has a character there. Empty input
// is UTF-8.
TextEncoding text_encoding(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const std::uint8_t b = bytes[i];
        std::size_t more = 0;
        std::uint32_t cp = 0;
        if (b < 0x80) {
            ++i;
            continue;
        } else if ((b & 0xe0) == 0xc0) {
            more = 1;
            cp = b & 0x1f;
        } else if ((b & 0xf0) == 0xe0) {
            more = 2;
            cp = b & 0x0f;
        } else if ((b & 0xf8) == 0xf0) {
            more = 3;
            cp = b & 0x07;
        } else {
            return TextEncoding::latin1;
        }
        // A sequence cut off by the end is invalid: a lone 0xc3 has i = 0, more = 1, n = 1. The
        // check also keeps the loop below within the bytes.
        if (i + more >= n) return TextEncoding::latin1;
        for (std::size_t k = 1; k <= more; ++k) {
            if ((bytes[i + k] & 0xc0) != 0x80) return TextEncoding::latin1;
            // Each following byte adds six bits: e2 82 ac goes from 0x2 to 0x82 to 0x20ac.
            cp = (cp << 6) | (bytes[i + k] & 0x3f);
        }
        static constexpr std::array<std::uint32_t, 4> kMin{0, 0x80, 0x800, 0x10000};
        // kMin is indexed by the number of following bytes and refuses overlong forms: c0 80 gives
        // 0, below 0x80. Surrogates and values above 0x10ffff are refused too.
        if (cp < kMin[more] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return TextEncoding::latin1;
        i += more + 1;
    }
    return TextEncoding::utf8;
}

// Only the sign of `step` matters and the walk does not wrap round. With a.png, b.zip, c.pdf,
// going on from 0 gives 2. A `current` past the end, as for a file not in the list, has no
// neighbour.
std::optional<std::size_t> neighbour(const std::vector<ViewerEntry>& entries, std::size_t current, int step) {
    if (step == 0 || current >= entries.size()) return std::nullopt;
    for (std::size_t i = current;;) {
        if (step > 0) {
            if (i + 1 >= entries.size()) return std::nullopt;
            ++i;
        } else {
            if (i == 0) return std::nullopt;
            --i;
        }
        if (kind_by_name(entries[i].name) != ViewKind::none) return i;
    }
}

namespace {
// Must stay in ascending order: both zoom functions take the first match of a scan.
constexpr std::array<double, 19> kScales{1.0 / 32, 1.0 / 16, 1.0 / 8, 1.0 / 6, 0.25, 1.0 / 3, 0.5,
                                         2.0 / 3,  0.75,     1.0,     1.25,    1.5,  2.0,     3.0,
                                         4.0,      6.0,      8.0,     16.0,    32.0};
}

// The small margin keeps a scale that equals a step but for rounding from returning that same
// step. 1.0 goes to 1.25, 0.4 to 0.5, and 32 stays.
double zoom_in(double scale) {
    for (double s : kScales)
        if (s > scale * 1.0001) return s;
    return kScales.back();
}

// The same scan from the top: 1.0 goes to 0.75 and 0.4 to 1/3, while 1/32 stays.
double zoom_out(double scale) {
    for (auto it = kScales.rbegin(); it != kScales.rend(); ++it)
        if (*it < scale * 0.9999) return *it;
    return kScales.front();
}

}  // namespace calcvault
