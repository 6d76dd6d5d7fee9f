/*
 * Tests and repairs single file names against the Windows rules, working on UTF-8 bytes. The
 * accepting check and the repair walk a name in the same way, one sequence at a time, and share
 * the character test and the device test, so a rule changed in a helper changes both. The device
 * test sees just the part before the first dot. Nothing here touches a disk or keeps state between
 * calls.
 */
#include "platform/names.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace calcvault::platform {
namespace {

// The length of the UTF-8 sequence starting at `s[i]`, 0 when the bytes
// there are not one (overlong forms, surrogates and values above U+10FFFF
// included: Windows names are UTF-16, which cannot hold those).
std::size_t utf8_length(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[i + k]); };
    const std::uint8_t c = b(0);
    if (c < 0x80) return 1;
    std::size_t n;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the name counts as invalid, and this check must precede the
    // loop, which reads up to s[i + n - 1].
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    // The lead byte alone does not settle the range: E0 80 80 decodes to 0, an overlong form, and
    // F4 90 80 80 to 0x110000, past the last code point.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
    return n;
}

bool refused_character(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20) return true;
    switch (c) {
        case '<':
        case '>':
        case ':':
        case '"':
        case '/':
        case '\\':
        case '|':
        case '?':
        case '*':
            return true;
        default:
            return false;
    }
}

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Whether `stem` (the name before its first dot, trailing spaces dropped) is
// one of the device names.
bool device_stem(std::string_view stem) {
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    // Folds the case of the stem only, so the names in the list must be in capitals.
    auto is = [&stem](std::string_view device) {
        if (stem.size() != device.size()) return false;
        for (std::size_t i = 0; i < stem.size(); ++i)
            if (upper(stem[i]) != device[i]) return false;
        return true;
    };
    for (std::string_view d : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
        if (is(d)) return true;
    if (stem.size() < 4) return false;
    const std::string_view head = stem.substr(0, 3);
    const bool com = upper(head[0]) == 'C' && upper(head[1]) == 'O' && upper(head[2]) == 'M';
    const bool lpt = upper(head[0]) == 'L' && upper(head[1]) == 'P' && upper(head[2]) == 'T';
    if (!com && !lpt) return false;
    // What follows COM or LPT must be the whole number: "COM1" matches, while "COM10" leaves "10"
    // and is an ordinary name.
    const std::string_view number = stem.substr(3);
    if (number.size() == 1) return number[0] >= '1' && number[0] <= '9';
    // U+00B9, U+00B2, U+00B3 in UTF-8.
    return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

std::size_t stem_end(std::string_view name) {
    const auto dot = name.find('.');
    return dot == std::string_view::npos ? name.size() : dot;
}

}  // namespace

bool windows_device_name(std::string_view name) { return device_stem(name.substr(0, stem_end(name))); }

bool windows_accepts_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (std::size_t i = 0; i < name.size();) {
        const std::size_t n = utf8_length(name, i);
        if (n == 0) return false;
        if (n == 1 && refused_character(name[i])) return false;
        i += n;
    }
    if (name.back() == '.' || name.back() == ' ') return false;
    return !device_stem(name.substr(0, stem_end(name)));
}

std::string windows_safe_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return "_";
    std::string out;
    // Replacements never lengthen the name; the extra byte is for the underscore a device name may
    // get.
    out.reserve(name.size() + 1);
    for (std::size_t i = 0; i < name.size();) {
        const std::size_t n = utf8_length(name, i);
        if (n == 0) {
            out.push_back('_');
            // Skips one byte only, so a valid character right after a broken lead byte survives:
            // E2 41 becomes "_A".
            ++i;
            continue;
        }
        if (n == 1 && refused_character(name[i]))
            out.push_back('_');
        else
            out.append(name.substr(i, n));
        i += n;
    }
    // Each pass of the loop appends something, so out is not empty here. Changing the last
    // character is enough: "a.." becomes "a._".
    if (out.back() == '.' || out.back() == ' ') out.back() = '_';
    const std::size_t stem = stem_end(out);
    // Tests the repaired text, not the input: "CON." is already "CON_" by now and needs no second
    // underscore.
    if (device_stem(std::string_view(out).substr(0, stem)))
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(stem), '_');
    return out;
}

std::string safe_file_name(std::string_view name) {
#ifdef _WIN32
    return windows_safe_name(name);
#else
    if (name.empty() || name == "." || name == "..") return std::string(1, '_');
    std::string out(name);
    // Bytes that are not UTF-8 pass through unchanged here.
    for (char& c : out)
        if (c == '/' || c == '\\' || c == '\0') c = '_';
    return out;
#endif
}

}  // namespace calcvault::platform
