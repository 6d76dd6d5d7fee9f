#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace calcvault {

// What the viewer makes of a stored file. Decided without any widget, so
// that tests drive it directly.
enum class ViewKind {
    none,   // not shown: offered to its application instead
    image,  // Qt's image plugins (animated GIF and WebP move)
    text,   // plain text, UTF-8 or else Latin-1
    pdf,
    audio,
    video,
};

// Bytes of a file's start the kind is told from.
inline constexpr std::size_t kSniffBytes = 4096;

// The kind told by the first bytes (at most kSniffBytes) of a file: the
// signatures of the formats shown, then, for formats without a sure
// signature (MP3 without a tag, ICO, TGA, SVG written without its
// declaration), the name's extension, and last text: bytes with no NUL and
// few control characters. Content wins over the name (a PNG named .txt is an
// image).
ViewKind kind_of(std::span<const std::uint8_t> head, std::string_view name);

// The kind the name's extension promises (none when it promises nothing the
// viewer shows). Moving to the next or previous file goes by this, so that
// no other file is opened on the way.
ViewKind kind_by_name(std::string_view name);

// The largest plaintext shown of a kind, in bytes: images and texts are
// read whole into memory (256 MiB and 16 MiB); PDF, audio and video are read
// through a device a few chunks at a time, whatever their size.
std::uint64_t size_limit(ViewKind kind);

// Text: the bytes as UTF-8 when they are valid UTF-8, else as Latin-1.
enum class TextEncoding { utf8, latin1 };
TextEncoding text_encoding(std::span<const std::uint8_t> bytes);

// One file of the folder the viewer walks through, in the file list's order.
struct ViewerEntry {
    std::string id;
    std::string name;
};

// The nearest entry after (step +1) or before (step -1) `current` whose name
// promises a kind the viewer shows; none at the folder's end.
std::optional<std::size_t> neighbour(const std::vector<ViewerEntry>& entries, std::size_t current, int step);

// Zoom of an image: the scales +/- step through, and the next one up or down
// from `scale` (within 1/32 and 32).
double zoom_in(double scale);
double zoom_out(double scale);

}  // namespace calcvault
