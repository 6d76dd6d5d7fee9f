#include "vault/vault_index.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include <openssl/crypto.h>

#include "vault/atomic_file.h"
#include "vault/sealed_stream.h"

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

// ---------------------------------------------------------------- writer

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, std::uint32_t unit) {
    const char esc[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF], kHex[(unit >> 4) & 0xF],
                         kHex[unit & 0xF]};
    out.append(esc, 6);
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the bytes
// there are not well-formed UTF-8 (overlong forms and surrogates included).
std::size_t decode_utf8(std::string_view s, std::size_t i, std::uint32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t min;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > s.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return len;
}

void write_string(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        // Copy the longest run that needs no escaping in one go.
        std::size_t run = i;
        while (run < s.size()) {
            const auto c = static_cast<unsigned char>(s[run]);
            if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') {
                break;
            }
            ++run;
        }
        out.append(s.data() + i, run - i);
        i = run;
        if (i == s.size()) {
            break;
        }
        const auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': out.append("\\\""); ++i; continue;
            case '\\': out.append("\\\\"); ++i; continue;
            case '\b': out.append("\\b"); ++i; continue;
            case '\f': out.append("\\f"); ++i; continue;
            case '\n': out.append("\\n"); ++i; continue;
            case '\r': out.append("\\r"); ++i; continue;
            case '\t': out.append("\\t"); ++i; continue;
            default: break;
        }
        if (c < 0x80) {  // other control characters and DEL
            append_u_escape(out, c);
            ++i;
            continue;
        }
        std::uint32_t cp = 0;
        const std::size_t len = decode_utf8(s, i, cp);
        if (len == 0) {
            // Text the program made from bytes that are not UTF-8 (a file
            // name, say). A replacement character keeps the index readable;
            // writing the raw byte or a lone surrogate would make the whole
            // index fail to load.
            append_u_escape(out, 0xFFFD);
            ++i;
            continue;
        }
        if (cp > 0xFFFF) {
            cp -= 0x10000;
            append_u_escape(out, 0xD800 + (cp >> 10));
            append_u_escape(out, 0xDC00 + (cp & 0x3FF));
        } else {
            append_u_escape(out, cp);
        }
        i += len;
    }
    out.push_back('"');
}

// The shortest text that reads back as the same double, laid out as Python's
// repr() does: positional between 1e-4 and 1e16 (with ".0" for whole
// numbers), otherwise d.ddde+XX.
void write_float(std::string& out, double v) {
    if (!std::isfinite(v)) {
        // JSON has no NaN or infinity; "null" keeps the document readable.
        out.append("null");
        return;
    }
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const std::size_t e_pos = sci.find('e');
    std::string digits;
    for (char ch : sci.substr(0, e_pos)) {
        if (ch != '.') {
            digits.push_back(ch);
        }
    }
    int exponent = 0;
    std::string_view exp_text = sci.substr(e_pos + 1);
    if (exp_text.front() == '+') {
        exp_text.remove_prefix(1);
    }
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    const int decpt = exponent + 1;  // digits before the decimal point
    const int ndigits = static_cast<int>(digits.size());
    if (decpt > -4 && decpt <= 16) {
        if (decpt <= 0) {
            out.append("0.");
            out.append(static_cast<std::size_t>(-decpt), '0');
            out.append(digits);
        } else if (decpt >= ndigits) {
            out.append(digits);
            out.append(static_cast<std::size_t>(decpt - ndigits), '0');
            out.append(".0");
        } else {
            out.append(digits, 0, static_cast<std::size_t>(decpt));
            out.push_back('.');
            out.append(digits, static_cast<std::size_t>(decpt));
        }
        return;
    }
    out.push_back(digits[0]);
    if (ndigits > 1) {
        out.push_back('.');
        out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    const int mag = exponent < 0 ? -exponent : exponent;
    if (mag < 10) {
        out.push_back('0');
    }
    out.append(std::to_string(mag));
}

void write_value(std::string& out, const NodeRecord& v) {
    using value_t = NodeRecord::value_t;
    switch (v.type()) {
        case value_t::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [key, member] : v.get_ref<const NodeRecord::object_t&>()) {
                if (!first) {
                    out.append(", ");
                }
                first = false;
                write_string(out, key);
                out.append(": ");
                write_value(out, member);
            }
            out.push_back('}');
            return;
        }
        case value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& element : v) {
                if (!first) {
                    out.append(", ");
                }
                first = false;
                write_value(out, element);
            }
            out.push_back(']');
            return;
        }
        case value_t::string:
            write_string(out, v.get_ref<const std::string&>());
            return;
        case value_t::boolean:
            out.append(v.get<bool>() ? "true" : "false");
            return;
        case value_t::number_integer:
            out.append(std::to_string(v.get<NodeRecord::number_integer_t>()));
            return;
        case value_t::number_unsigned:
            out.append(std::to_string(v.get<NodeRecord::number_unsigned_t>()));
            return;
        case value_t::number_float:
            write_float(out, v.get<double>());
            return;
        case value_t::binary: {
            // Never read from a file; written as the array of its bytes.
            out.push_back('[');
            bool first = true;
            for (std::uint8_t byte : v.get_binary()) {
                if (!first) {
                    out.append(", ");
                }
                first = false;
                out.append(std::to_string(byte));
            }
            out.push_back(']');
            return;
        }
        case value_t::null:
        case value_t::discarded:
            out.append("null");
            return;
    }
}

// ---------------------------------------------------------------- reader

// Nesting beyond this is refused: the writer recurses, and nothing the
// program writes goes deeper than three levels.
constexpr std::size_t kMaxDepth = 512;

// Streams the document into a VaultIndex: node records are built one at a
// time, and the index itself never goes through ordered_json (whose object
// inserts scan linearly and would make a large index quadratic).
class IndexSaxHandler {
public:
    using json = NodeRecord;

    bool null() { return scalar(json(nullptr)); }
    bool boolean(bool v) { return scalar(json(v)); }
    bool number_integer(json::number_integer_t v) { return scalar(json(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return scalar(json(v)); }
    bool number_float(json::number_float_t v, const json::string_t&) { return scalar(json(v)); }
    bool string(json::string_t& v) { return scalar(json(std::move(v))); }
    bool binary(json::binary_t& v) { return scalar(json::binary(std::move(v))); }

    bool start_object(std::size_t) { return open(json::value_t::object); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(json::value_t::array); }
    bool end_array() { return close(); }

    bool key(json::string_t& k) {
        if (skip_ > 0) {
            return true;
        }
        if (depth_ == 1) {
            member_is_nodes_ = k == "nodes";
        } else if (depth_ == 2) {
            node_id_ = std::move(k);
        } else {
            member_key_ = std::move(k);
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error_ = ex.what();
        return false;
    }

    VaultIndex take_index() { return std::move(index_); }
    bool saw_nodes() const { return saw_nodes_; }
    const std::string& error() const { return error_; }

private:
    bool fail(std::string message) {
        error_ = std::move(message);
        return false;
    }

    // Places a value at the current position; returns where it now lives
    // inside the record being built, or nullptr when it went elsewhere.
    json* place(json&& v) {
        if (depth_ == 2) {
            index_.append(std::move(node_id_), std::move(v));
            return nullptr;
        }
        json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        // A repeated key keeps its first place and takes the later value.
        json& slot = parent[std::move(member_key_)];
        slot = std::move(v);
        return &slot;
    }

    bool scalar(json&& v) {
        if (skip_ > 0) {
            return true;
        }
        if (depth_ == 0) {
            return fail("the index is not a JSON object");
        }
        if (depth_ == 1) {
            return member_is_nodes_ ? fail("the index member \"nodes\" is not a JSON object") : true;
        }
        place(std::move(v));
        return true;
    }

    bool open(json::value_t type) {
        if (depth_ + skip_ >= kMaxDepth) {
            return fail("the index is nested too deeply");
        }
        if (skip_ > 0) {
            ++skip_;
            return true;
        }
        switch (depth_) {
            case 0:
                if (type != json::value_t::object) {
                    return fail("the index is not a JSON object");
                }
                depth_ = 1;
                return true;
            case 1:
                if (!member_is_nodes_) {
                    // Members other than "nodes" are not part of the index.
                    skip_ = 1;
                    return true;
                }
                if (type != json::value_t::object) {
                    return fail("the index member \"nodes\" is not a JSON object");
                }
                index_.clear();  // a repeated "nodes" replaces the earlier one
                saw_nodes_ = true;
                depth_ = 2;
                return true;
            case 2:
                record_ = json(type);
                stack_.assign(1, &record_);
                depth_ = 3;
                return true;
            default:
                stack_.push_back(place(json(type)));
                ++depth_;
                return true;
        }
    }

    bool close() {
        if (skip_ > 0) {
            --skip_;
            return true;
        }
        if (depth_ >= 3) {
            stack_.pop_back();
            if (--depth_ == 2) {
                index_.append(std::move(node_id_), std::move(record_));
                record_ = json();
            }
            return true;
        }
        --depth_;
        return true;
    }

    VaultIndex index_;
    std::size_t depth_ = 0;  // containers open: 1 the document, 2 "nodes", 3+ a record
    std::size_t skip_ = 0;   // containers open inside an ignored member
    bool member_is_nodes_ = false;
    bool saw_nodes_ = false;
    std::string node_id_;
    std::string member_key_;
    json record_;
    std::vector<json*> stack_;
    std::string error_;
};

// ---------------------------------------------------------------- files

[[noreturn]] void throw_file_error(int err, const std::string& what, const std::filesystem::path& path) {
    throw std::system_error(err, std::generic_category(), what + " \"" + path.string() + "\"");
}

void write_text_file(const std::filesystem::path& path, std::string_view text) {
    errno = 0;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        throw_file_error(errno != 0 ? errno : EIO, "cannot create", path);
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    int err = errno;
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed) {
        if (err == 0) {
            err = errno != 0 ? errno : EIO;
        }
        throw_file_error(err, "cannot write", path);
    }
}

std::string read_text_file(const std::filesystem::path& path) {
    errno = 0;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        throw_file_error(errno != 0 ? errno : EIO, "cannot open", path);
    }
    std::string text;
    char buf[65536];
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) {
        text.append(buf, got);
    }
    const bool failed = std::ferror(f) != 0;
    const int err = errno;
    std::fclose(f);
    OPENSSL_cleanse(buf, sizeof buf);
    if (failed) {
        OPENSSL_cleanse(text.data(), text.size());
        throw_file_error(err != 0 ? err : EIO, "cannot read", path);
    }
    return text;
}

// Removes the plaintext "idx.json"; a failure is reported unless another
// error is already on its way.
void remove_plaintext(const std::filesystem::path& path, bool report) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec && report) {
        throw std::system_error(ec, "cannot remove \"" + path.string() + "\"");
    }
}

void wipe(std::string& s) {
    OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

constexpr const char* kPlainIndexName = "idx.json";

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

std::optional<std::string> node_text(const NodeRecord& node, std::string_view key) {
    if (!node.is_object()) {
        return std::nullopt;
    }
    const auto it = node.find(key);
    if (it == node.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

// ---------------------------------------------------------------- VaultIndex

VaultIndex::VaultIndex(const VaultIndex& other) {
    for (const Entry& e : other.entries_) {
        append(e.id, e.node);
    }
}

VaultIndex& VaultIndex::operator=(const VaultIndex& other) {
    if (this != &other) {
        VaultIndex copy(other);
        *this = std::move(copy);
    }
    return *this;
}

bool VaultIndex::contains(std::string_view id) const { return by_id_.find(id) != by_id_.end(); }

NodeRecord* VaultIndex::find(std::string_view id) {
    const auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : &it->second->node;
}

const NodeRecord* VaultIndex::find(std::string_view id) const {
    const auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : &it->second->node;
}

void VaultIndex::append(std::string id, NodeRecord node) {
    if (const auto it = by_id_.find(id); it != by_id_.end()) {
        it->second->node = std::move(node);
        return;
    }
    entries_.push_back(Entry{std::move(id), std::move(node)});
    const auto last = std::prev(entries_.end());
    try {
        by_id_.emplace(std::string_view(last->id), last);
    } catch (...) {
        entries_.pop_back();
        throw;
    }
}

bool VaultIndex::erase(std::string_view id) {
    const auto it = by_id_.find(id);
    if (it == by_id_.end()) {
        return false;
    }
    const iterator entry = it->second;
    by_id_.erase(it);  // before the entry whose id the key views
    entries_.erase(entry);
    return true;
}

void VaultIndex::clear() {
    by_id_.clear();
    entries_.clear();
}

std::vector<std::string> VaultIndex::ids() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const Entry& e : entries_) {
        out.push_back(e.id);
    }
    return out;
}

// ---------------------------------------------------------------- text

std::string index_to_text(const VaultIndex& index) {
    std::string out;
    out.reserve(32 + index.size() * 256);
    out.append("{\"nodes\": {");
    bool first = true;
    for (const auto& entry : index) {
        if (!first) {
            out.append(", ");
        }
        first = false;
        write_string(out, entry.id);
        out.append(": ");
        write_value(out, entry.node);
    }
    out.append("}}");
    return out;
}

VaultIndex index_from_text(std::string_view text) {
    IndexSaxHandler handler;
    const bool ok = NodeRecord::sax_parse(text.begin(), text.end(), &handler);
    if (!ok) {
        throw IndexError(handler.error().empty() ? std::string("the index could not be read") : handler.error());
    }
    if (!handler.saw_nodes()) {
        throw IndexError("the index has no \"nodes\" member");
    }
    return handler.take_index();
}

// ---------------------------------------------------------------- files

void save_index_file(const std::filesystem::path& index_file, const std::filesystem::path& temp_dir,
                     std::span<const std::uint8_t> key, const VaultIndex& index) {
    const std::filesystem::path plain = temp_dir / kPlainIndexName;
    std::string text = index_to_text(index);
    try {
        write_text_file(plain, text);
        wipe(text);
        replace_file_atomically(index_file,
                                [&](const std::filesystem::path& sealed) { stream_encrypt(key, plain, sealed); });
    } catch (...) {
        wipe(text);
        remove_plaintext(plain, false);
        throw;
    }
    remove_plaintext(plain, true);
}

VaultIndex load_index_file(const std::filesystem::path& index_file, const std::filesystem::path& temp_dir,
                           std::span<const std::uint8_t> key) {
    std::error_code ec;
    const auto st = std::filesystem::status(index_file, ec);
    if (st.type() == std::filesystem::file_type::not_found) {
        return VaultIndex();
    }
    if (ec) {
        throw std::system_error(ec, "cannot open \"" + index_file.string() + "\"");
    }
    const std::filesystem::path plain = temp_dir / kPlainIndexName;
    std::string text;
    try {
        stream_decrypt(key, index_file, plain);
        text = read_text_file(plain);
    } catch (...) {
        remove_plaintext(plain, false);
        throw;
    }
    try {
        remove_plaintext(plain, true);
        VaultIndex index = index_from_text(text);
        wipe(text);
        return index;
    } catch (...) {
        wipe(text);
        throw;
    }
}

}  // namespace calcvault
