// Reading the index text.
//
// A small strict JSON reader of its own, rather than a library's: the index
// must read any JSON text, and JSON text may hold lone surrogate escapes
// (\udc80..\udcff carry the bytes of names that are not UTF-8), which
// nlohmann-json, RapidJSON and simdjson all refuse. It reads the whole JSON
// grammar (RFC 8259), checks that the text is UTF-8, and builds the nodes
// straight into the index: the known members' texts go into the index's
// arena, and whatever else a record holds is kept as the text the writer
// gives it (numbers in their written form, a repeated name's later value in
// its first place), so that a record is written back as it was read.
//
// Lone surrogate escapes read back as: \udc80..\udcff the byte 0x80..0xff;
// any other the surrogate's generalized UTF-8 bytes (ED A0..BF 80..BF), which
// no UTF-8 text holds and which the writer turns back into the same escape.
#include <openssl/crypto.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vault/index_text.h"
#include "vault/vault_index.h"

namespace calcvault {

namespace {

// Containers open at once, the document itself counted: deeper is refused
// (the writer recurses, and nothing the program writes goes past three).
constexpr std::size_t kMaxDepth = 512;
// Members of one record looked through one by one for a repeated name.
constexpr std::size_t kScanMembersUpTo = 8;

// Bytes inside a string: 0 copied as they are, 1 '"', 2 '\\', 3 a control
// character, 4 the first byte of a UTF-8 sequence (or not UTF-8).
constexpr std::array<std::uint8_t, 256> kStringByte = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 3;
    t['"'] = 1;
    t['\\'] = 2;
    for (int c = 0x80; c < 0x100; ++c) t[static_cast<std::size_t>(c)] = 4;
    return t;
}();

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {  // surrogates too: the generalized form
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The length of the well-formed UTF-8 sequence at p (RFC 3629: no overlong
// forms, no surrogates, nothing past U+10FFFF), or 0.
std::size_t utf8_length(const unsigned char* p, const unsigned char* end) {
    const unsigned b0 = p[0];
    const std::size_t avail = static_cast<std::size_t>(end - p);
    auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
        return k < avail && p[k] >= lo && p[k] <= hi;
    };
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
    if (b0 == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (b0 == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (b0 == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (b0 >= 0xF1 && b0 <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (b0 == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

class Reader {
public:
    explicit Reader(std::string_view text) : begin_(text.data()), p_(begin_), end_(begin_ + text.size()) {}
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader() {
        for (std::string* s : {&key_, &val_, &raw_}) OPENSSL_cleanse(s->data(), s->capacity());
    }

    // The whole document: {"nodes": {...}, ...}.
    VaultIndex document() {
        if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;  // a byte order mark
        skip_space();
        if (p_ == end_) fail("unexpected end of input; expected a JSON value");
        if (*p_ != '{') {
            if (*p_ != '[' && *p_ != '"') {
                canonical(raw_, 1);  // a number or a literal: its own error first
            }
            throw IndexError("the index is not a JSON object");
        }
        ++p_;
        VaultIndex index;
        bool saw_nodes = false;
        skip_space();
        if (!take('}')) {
            for (;;) {
                member_name_into(key_);
                if (key_ == "nodes") {
                    if (p_ == end_ || *p_ != '{') {
                        if (p_ == end_) fail("unexpected end of input; expected a JSON value");
                        throw IndexError("the index member \"nodes\" is not a JSON object");
                    }
                    ++p_;
                    index.clear();  // a repeated "nodes" replaces the earlier one
                    index.reserve(static_cast<std::size_t>(end_ - p_) / 256);
                    nodes_object(index);
                    saw_nodes = true;
                } else {
                    raw_.clear();
                    canonical(raw_, 2);  // not part of the index
                }
                if (!next_member('}')) break;
            }
        }
        skip_space();
        if (p_ != end_) fail("syntax error: text after the end of the JSON value");
        if (!saw_nodes) throw IndexError("the index has no \"nodes\" member");
        return index;
    }

private:
    [[noreturn]] void fail(const std::string& what) const {
        std::size_t line = 1;
        const char* line_start = begin_;
        for (const char* q = begin_; q < p_; ++q) {
            if (*q == '\n') {
                ++line;
                line_start = q + 1;
            }
        }
        throw IndexError("parse error at line " + std::to_string(line) + ", column " +
                         std::to_string(p_ - line_start + 1) + ": " + what);
    }

    void skip_space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    bool take(char c) {
        if (p_ != end_ && *p_ == c) {
            ++p_;
            return true;
        }
        return false;
    }

    // After a member: true at ',' (and the next member's start), false at
    // `close` (taken).
    bool next_member(char close) {
        skip_space();
        if (take(',')) {
            skip_space();
            return true;
        }
        if (take(close)) return false;
        fail(p_ == end_ ? std::string("unexpected end of input; expected ',' or '") + close + "'"
                        : std::string("syntax error: expected ',' or '") + close + "'");
    }

    // "name" : into `out` (spaces after the colon skipped)
    void member_name_into(std::string& out) {
        if (p_ == end_ || *p_ != '"') {
            fail(p_ == end_ ? "unexpected end of input; expected a member name"
                            : "syntax error: expected a member name in quotes");
        }
        string_into(out);
        skip_space();
        if (!take(':'))
            fail(p_ == end_ ? "unexpected end of input; expected ':'" : "syntax error: expected ':'");
        skip_space();
    }

    void nodes_object(VaultIndex& out) {
        skip_space();
        if (take('}')) return;
        do {
            member_name_into(key_);
            VaultIndex::RawNode node;
            node.id = out.arena().store(key_);
            record(out, node);
            out.append_raw(std::move(node));
        } while (next_member('}'));
    }

    static int field_of(std::string_view name) {
        for (std::size_t f = 0; f < kFieldCount; ++f)
            if (field_name(static_cast<Field>(f)) == name) return static_cast<int>(f);
        return -1;
    }

    // A node's record (its containers at depth 3): the known members with
    // text values into the node, the rest as written text.
    void record(VaultIndex& out, VaultIndex::RawNode& node) {
        if (p_ == end_) fail("unexpected end of input; expected a JSON value");
        if (*p_ != '{') {
            raw_.clear();
            canonical(raw_, 3);
            VaultIndex::Layout l;
            l.object = false;
            l.raw = out.arena().store(raw_);
            node.layout = std::move(l);
            return;
        }
        enter(3);
        members_.clear();
        positions_.clear();
        if (!take('}')) {
            do {
                member_name_into(key_);
                const int field = field_of(key_);
                VaultIndex::Member m;
                std::string_view text;
                if (field >= 0 && p_ != end_ && *p_ == '"') {
                    string_into(val_);
                    m.field = static_cast<std::int8_t>(field);
                    if (field == static_cast<int>(Field::parent)) {
                        text = out.intern(val_);
                    } else if (field == static_cast<int>(Field::type) &&
                               (val_ == "file" || val_ == "folder")) {
                        text = val_ == "file" ? std::string_view("file") : std::string_view("folder");
                    } else {
                        text = out.arena().store(val_);
                    }
                } else {
                    raw_.clear();
                    canonical(raw_, 4);
                    m.raw = out.arena().store(raw_);
                }
                // A repeated name keeps its first place and takes the later value.
                std::size_t at = members_.size();
                if (members_.size() <= kScanMembersUpTo) {
                    for (std::size_t k = 0; k < members_.size(); ++k)
                        if (members_[k].name == key_) {
                            at = k;
                            break;
                        }
                } else {
                    if (positions_.empty())
                        for (std::size_t k = 0; k < members_.size(); ++k)
                            positions_.emplace(members_[k].name, k);
                    if (const auto found = positions_.find(key_); found != positions_.end())
                        at = found->second;
                }
                if (at == members_.size()) {
                    m.name = field >= 0 ? field_name(static_cast<Field>(field)) : out.arena().store(key_);
                    if (!positions_.empty()) positions_.emplace(m.name, members_.size());
                    members_.push_back(m);
                } else {
                    members_[at].field = m.field;
                    members_[at].raw = m.raw;
                }
                if (field >= 0) {
                    const auto b = static_cast<std::uint8_t>(1u << static_cast<unsigned>(field));
                    if (m.field >= 0) {
                        node.text[static_cast<std::size_t>(field)] = text;
                        node.has = static_cast<std::uint8_t>(node.has | b);
                    } else {
                        node.has = static_cast<std::uint8_t>(node.has & ~b);
                    }
                }
            } while (next_member('}'));
        }
        // The usual record: known members with text values, in their order.
        bool plain = true;
        int last = -1;
        for (const VaultIndex::Member& m : members_) {
            if (m.field <= last) {
                plain = false;
                break;
            }
            last = m.field;
        }
        if (!plain) {
            VaultIndex::Layout l;
            l.members = members_;
            node.layout = std::move(l);
        }
    }

    // A value (its containers at `depth`, the document being 1), appended to
    // `out` as the writer writes it.
    void canonical(std::string& out, std::size_t depth) {
        if (p_ == end_) fail("unexpected end of input; expected a JSON value");
        switch (*p_) {
            case '{':
                canonical_object(out, depth);
                return;
            case '[':
                canonical_array(out, depth);
                return;
            case '"': {
                std::string s;
                string_into(s);
                append_json_string(out, s);
                OPENSSL_cleanse(s.data(), s.size());
                return;
            }
            case 't':
                literal("true", out);
                return;
            case 'f':
                literal("false", out);
                return;
            case 'n':
                literal("null", out);
                return;
            default:
                if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return number(out);
                fail("syntax error: unexpected character; expected a JSON value");
        }
    }

    void literal(std::string_view word, std::string& out) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
            fail("syntax error: invalid literal");
        }
        p_ += word.size();
        out.append(word);
    }

    void enter(std::size_t depth) {
        if (depth > kMaxDepth) fail("the index is nested too deeply");
        ++p_;
        skip_space();
    }

    void canonical_object(std::string& out, std::size_t depth) {
        enter(depth);
        out.push_back('{');
        if (take('}')) {
            out.push_back('}');
            return;
        }
        std::vector<std::pair<std::string, std::string>> members;
        std::unordered_map<std::string, std::size_t> positions;
        do {
            std::string key;
            member_name_into(key);
            std::string member;
            canonical(member, depth + 1);
            std::size_t at = members.size();
            if (members.size() <= kScanMembersUpTo) {
                for (std::size_t k = 0; k < members.size(); ++k)
                    if (members[k].first == key) {
                        at = k;
                        break;
                    }
            } else {
                if (positions.empty())
                    for (std::size_t k = 0; k < members.size(); ++k) positions.emplace(members[k].first, k);
                if (const auto found = positions.find(key); found != positions.end()) at = found->second;
            }
            if (at != members.size()) {
                members[at].second = std::move(member);
            } else {
                if (!positions.empty()) positions.emplace(key, members.size());
                members.emplace_back(std::move(key), std::move(member));
            }
        } while (next_member('}'));
        bool first = true;
        for (auto& [key, member] : members) {
            if (!first) out.append(", ");
            first = false;
            append_json_string(out, key);
            out.append(": ");
            out.append(member);
            OPENSSL_cleanse(key.data(), key.size());
            OPENSSL_cleanse(member.data(), member.size());
        }
        out.push_back('}');
    }

    void canonical_array(std::string& out, std::size_t depth) {
        enter(depth);
        out.push_back('[');
        if (take(']')) {
            out.push_back(']');
            return;
        }
        bool first = true;
        do {
            if (!first) out.append(", ");
            first = false;
            canonical(out, depth + 1);
        } while (next_member(']'));
        out.push_back(']');
    }

    void number(std::string& out) {
        const char* start = p_;
        const bool negative = take('-');
        if (p_ == end_ || *p_ < '0' || *p_ > '9') fail("syntax error: invalid number; expected a digit");
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        }
        bool integer = true;
        if (p_ != end_ && *p_ == '.') {
            integer = false;
            ++p_;
            if (p_ == end_ || *p_ < '0' || *p_ > '9')
                fail("syntax error: invalid number; expected a digit after '.'");
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            integer = false;
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_ || *p_ < '0' || *p_ > '9')
                fail("syntax error: invalid number; expected a digit in the exponent");
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        }
        if (integer) {
            if (negative) {
                std::int64_t n = 0;
                if (std::from_chars(start, p_, n).ec == std::errc()) {
                    out.append(std::to_string(n));
                    return;
                }
            } else {
                std::uint64_t n = 0;
                if (std::from_chars(start, p_, n).ec == std::errc()) {
                    out.append(std::to_string(n));
                    return;
                }
            }
        }
        double d = 0;
        const auto res = std::from_chars(start, p_, d);
        if (res.ec == std::errc::result_out_of_range) {
            // Too small is read as zero (as strtod does); too large has no
            // value in JSON's numbers as read here.
            long double wide = 0;
            const auto wide_res = std::from_chars(start, p_, wide);
            const bool tiny = wide_res.ec == std::errc()
                                  ? (wide < 1 && wide > -1)
                                  : std::string_view(start, p_).find("e-") != std::string_view::npos ||
                                        std::string_view(start, p_).find("E-") != std::string_view::npos;
            if (!tiny) fail("number overflow parsing '" + std::string(start, p_) + "'");
            d = negative ? -0.0 : 0.0;
        } else if (res.ec != std::errc() || res.ptr != p_) {
            fail("syntax error: invalid number");
        }
        out.append(float_text(d));
    }

    // A string at '"'; its text, with escapes resolved, into `out`.
    void string_into(std::string& out) {
        ++p_;
        const char* start = p_;
        while (p_ != end_ && kStringByte[static_cast<unsigned char>(*p_)] == 0) ++p_;
        if (p_ != end_ && *p_ == '"') {
            out.assign(start, p_);  // the common case: plain ASCII
            ++p_;
            return;
        }
        out.assign(start, p_);
        for (;;) {
            if (p_ == end_) fail("invalid string: missing closing quote");
            const auto c = static_cast<unsigned char>(*p_);
            switch (kStringByte[c]) {
                case 0: {
                    const char* run = p_;
                    while (p_ != end_ && kStringByte[static_cast<unsigned char>(*p_)] == 0) ++p_;
                    out.append(run, p_);
                    break;
                }
                case 1:
                    ++p_;
                    return;
                case 2:
                    escape(out);
                    break;
                case 3: {
                    static constexpr char kHex[] = "0123456789ABCDEF";
                    fail(std::string("invalid string: control character U+00") + kHex[c >> 4] + kHex[c & 15] +
                         " must be escaped");
                }
                default: {
                    const std::size_t n = utf8_length(reinterpret_cast<const unsigned char*>(p_),
                                                      reinterpret_cast<const unsigned char*>(end_));
                    if (n == 0) fail("invalid string: ill-formed UTF-8 byte");
                    out.append(p_, n);
                    p_ += n;
                    break;
                }
            }
        }
    }

    // Four hex digits at p_ (taken), or -1 with nothing taken.
    int hex4() {
        if (end_ - p_ < 4) return -1;
        int v = 0;
        for (int k = 0; k < 4; ++k) {
            const int h = hex_value(p_[k]);
            if (h < 0) return -1;
            v = v * 16 + h;
        }
        p_ += 4;
        return v;
    }

    void escape(std::string& out) {
        ++p_;  // the backslash
        if (p_ == end_) fail("invalid string: missing closing quote");
        const char e = *p_++;
        switch (e) {
            case '"':
            case '\\':
            case '/':
                out.push_back(e);
                return;
            case 'b':
                out.push_back('\b');
                return;
            case 'f':
                out.push_back('\f');
                return;
            case 'n':
                out.push_back('\n');
                return;
            case 'r':
                out.push_back('\r');
                return;
            case 't':
                out.push_back('\t');
                return;
            case 'u':
                break;
            default:
                --p_;
                fail("invalid string: forbidden character after backslash");
        }
        const int u = hex4();
        if (u < 0) fail("invalid string: '\\u' must be followed by 4 hex digits");
        const auto unit = static_cast<std::uint32_t>(u);
        if (unit >= 0xD800 && unit <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            const char* back = p_;
            p_ += 2;
            const int low = hex4();
            if (low >= 0xDC00 && low <= 0xDFFF) {
                append_utf8(out,
                            0x10000 + ((unit - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00));
                return;
            }
            p_ = back;  // not a pair: the next escape is read on its own
        }
        if (unit >= 0xDC80 && unit <= 0xDCFF) {
            out.push_back(static_cast<char>(unit & 0xFF));  // a byte that is not UTF-8
            return;
        }
        append_utf8(out, unit);  // a lone surrogate in its generalized UTF-8 form
    }

    const char* begin_;
    const char* p_;
    const char* end_;
    // Scratch texts, reused from member to member and wiped at the end.
    std::string key_, val_, raw_;
    std::vector<VaultIndex::Member> members_;
    std::unordered_map<std::string_view, std::size_t> positions_;
};

}  // namespace

VaultIndex index_from_text(std::string_view text) { return Reader(text).document(); }

}  // namespace calcvault
