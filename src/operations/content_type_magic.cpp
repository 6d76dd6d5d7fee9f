// Content types through libmagic and its database of file signatures.

#include <magic.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "operations/content_type.h"

namespace calcvault {

namespace {

// Owns one libmagic handle from opening to closing. Copying is deleted because two owners would
// close the same handle twice.
class MagicCookie {
public:
    MagicCookie() : cookie_(::magic_open(MAGIC_NONE)) {
        if (!cookie_) throw std::runtime_error("cannot start the file type detection");
        // A null path makes libmagic load its default database.
        if (::magic_load(cookie_, nullptr) != 0) {
            const char* why = ::magic_error(cookie_);
            // The message belongs to the cookie, so it is copied before the close frees it. The
            // close is done by hand because a constructor that throws never reaches its
            // destructor.
            const std::string words = why ? why : "unknown error";
            ::magic_close(cookie_);
            throw std::runtime_error("cannot load the file type database: " + words);
        }
    }
    ~MagicCookie() { ::magic_close(cookie_); }
    MagicCookie(const MagicCookie&) = delete;
    MagicCookie& operator=(const MagicCookie&) = delete;

    // What libmagic says of `bytes` with `flags`; "" when it says nothing.
    std::string describe(int flags, std::span<const std::uint8_t> bytes) const {
        // Flags stay set on the cookie, so each question sets its own first. This changes shared
        // state even though the method is const: calls on one cookie must not overlap.
        if (::magic_setflags(cookie_, flags) != 0) return {};
        const char* said = ::magic_buffer(cookie_, bytes.data(), bytes.size());
        // The returned text lives in the cookie until its next use, hence the copy.
        return said ? std::string(said) : std::string();
    }

private:
    magic_t cookie_;
};

// Common types libmagic names by their media type but gives no extension for.
std::string extension_of_mime(std::string_view mime) {
    static constexpr std::pair<std::string_view, std::string_view> kKnown[] = {
        {"text/plain", "txt"},
        {"text/html", "html"},
        {"text/csv", "csv"},
        {"text/xml", "xml"},
        {"application/xml", "xml"},
        {"application/json", "json"},
        {"text/x-python", "py"},
        {"text/x-shellscript", "sh"},
        {"text/x-c", "c"},
        {"text/x-c++", "cpp"},
        {"text/rtf", "rtf"},
        {"application/pdf", "pdf"},
        {"application/zip", "zip"},
        {"application/gzip", "gz"},
        {"application/x-tar", "tar"},
        {"application/x-7z-compressed", "7z"},
        {"image/png", "png"},
        {"image/jpeg", "jpeg"},
        {"image/gif", "gif"},
        {"image/webp", "webp"},
        {"image/bmp", "bmp"},
        {"image/svg+xml", "svg"},
        {"audio/mpeg", "mp3"},
        {"audio/x-wav", "wav"},
        {"audio/ogg", "ogg"},
        {"video/mp4", "mp4"},
        {"video/webm", "webm"},
        {"application/msword", "doc"},
        {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
        {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
        {"application/vnd.oasis.opendocument.text", "odt"},
    };
    // Only an exact match counts; a type outside the table, such as "application/octet-stream",
    // gives "".
    for (const auto& [type, ext] : kKnown)
        if (type == mime) return std::string(ext);
    return {};
}

}  // namespace

// Defined here so that the class's header needs nothing from libmagic.
struct ContentTypes::Database {
    MagicCookie magic;
};

ContentTypes::ContentTypes() : database_(std::make_unique<Database>()) {}

// Defaulted here, where Database is complete, because unique_ptr must see the whole type to delete
// it.
ContentTypes::~ContentTypes() = default;

std::string ContentTypes::extension_of(std::span<const std::uint8_t> head) const {
    const MagicCookie& magic = database_->magic;
    if (head.empty()) return {};
    const std::string listed = magic.describe(MAGIC_EXTENSION, head);
    // "jpeg/jpg/jpe/jfif": the first; "???" when the type has none.
    std::string first = listed.substr(0, listed.find('/'));
    // Requiring letters and digits throughout keeps dots, separators and other punctuation out of
    // the extension. The lambda takes unsigned char since isalnum is undefined for negative
    // values.
    const bool plain = !first.empty() && std::all_of(first.begin(), first.end(),
                                                     [](unsigned char c) { return std::isalnum(c); });
    if (plain && first != "???") {
        for (char& c : first) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return first;
    }
    // Second question, asked when the extension list gave nothing usable: content reported as
    // "text/plain" becomes "txt" here.
    return extension_of_mime(magic.describe(MAGIC_MIME_TYPE, head));
}

}  // namespace calcvault
