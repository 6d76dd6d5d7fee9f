// Reading the index text.
//
// A small strict JSON reader of its own, rather than a library's: the index
// must read any JSON text, and JSON text may hold lone surrogate escapes
// (\udc80..\udcff carry the bytes of names that are not UTF-8), which
// nlohmann-json, RapidJSON and simdjson all refuse. It reads the whole JSON
// grammar (RFC 8259), checks that the text is UTF-8, and builds the records
// (ordered_json, members in the order read) straight into the index.
//
// Lone surrogate escapes read back as: \udc80..\udcff the byte 0x80..0xff;
// any other the surrogate's generalized UTF-8 bytes (ED A0..BF 80..BF), which
// no UTF-8 text holds and which the writer turns back into the same escape.
//
// The text is read in one piece on the calling thread. Reading slices of it
// on several threads was tried: the records' heap blocks, not the parsing,
// are the cost, and a second thread's heap made the read slower.
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vault/vault_index.h"

namespace calcvault {

namespace {

// Containers open at once, the document itself counted: deeper is refused
// (the writer recurses, and nothing the program writes goes past three).
constexpr std::size_t kMaxDepth = 512;
// Members of one record looked through one by one for a repeated name.
constexpr std::size_t kScanMembersUpTo = 8;

using Members = NodeRecord::object_t::Container;  // the vector under ordered_map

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

    // The whole document: {"nodes": {...}, ...}.
    VaultIndex document() {
        if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;  // a byte order mark
        skip_space();
        if (p_ == end_) fail("unexpected end of input; expected a JSON value");
        if (*p_ != '{') {
            if (*p_ != '[' && *p_ != '"') {
                (void)value(1);  // a number or a literal: its own error first
            }
            throw IndexError("the index is not a JSON object");
        }
        ++p_;
        VaultIndex index;
        bool saw_nodes = false;
        skip_space();
        if (!take('}')) {
            for (;;) {
                std::string key = member_name();
                if (key == "nodes") {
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
                    (void)value(2);  // not part of the index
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

    // "name" : (spaces after the colon skipped)
    std::string member_name() {
        if (p_ == end_ || *p_ != '"') {
            fail(p_ == end_ ? "unexpected end of input; expected a member name"
                            : "syntax error: expected a member name in quotes");
        }
        std::string name = string();
        skip_space();
        if (!take(':'))
            fail(p_ == end_ ? "unexpected end of input; expected ':'" : "syntax error: expected ':'");
        skip_space();
        return name;
    }

    template <class Nodes>
    void node_member(Nodes& out) {
        std::string id = member_name();
        out.append(std::move(id), value(3));
    }

    template <class Nodes>
    void nodes_object(Nodes& out) {
        skip_space();
        if (take('}')) return;
        do {
            node_member(out);
        } while (next_member('}'));
    }

    // A value whose containers would be at `depth` (the document is 1).
    NodeRecord value(std::size_t depth) {
        if (p_ == end_) fail("unexpected end of input; expected a JSON value");
        switch (*p_) {
            case '{':
                return object(depth);
            case '[':
                return array(depth);
            case '"':
                return NodeRecord(string());
            case 't':
                return literal("true", NodeRecord(true));
            case 'f':
                return literal("false", NodeRecord(false));
            case 'n':
                return literal("null", NodeRecord(nullptr));
            default:
                if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return number();
                fail("syntax error: unexpected character; expected a JSON value");
        }
    }

    NodeRecord literal(std::string_view word, NodeRecord v) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
            fail("syntax error: invalid literal");
        }
        p_ += word.size();
        return v;
    }

    void enter(std::size_t depth) {
        if (depth > kMaxDepth) fail("the index is nested too deeply");
        ++p_;
        skip_space();
    }

    NodeRecord object(std::size_t depth) {
        enter(depth);
        NodeRecord v(NodeRecord::value_t::object);
        if (take('}')) return v;
        Members& members = v.get_ref<NodeRecord::object_t&>();
        members.reserve(6);  // a file record's members in one allocation
        // Repeated names are found by a scan while a record is small, and
        // through a table of positions once it has more members than that.
        std::unordered_map<std::string, std::size_t> positions;
        do {
            std::string key = member_name();
            NodeRecord member = value(depth + 1);
            // A repeated name keeps its first place and takes the later value.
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
        return v;
    }

    NodeRecord array(std::size_t depth) {
        enter(depth);
        NodeRecord v(NodeRecord::value_t::array);
        if (take(']')) return v;
        auto& elements = v.get_ref<NodeRecord::array_t&>();
        do {
            elements.push_back(value(depth + 1));
        } while (next_member(']'));
        return v;
    }

    NodeRecord number() {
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
                NodeRecord::number_integer_t n = 0;
                if (std::from_chars(start, p_, n).ec == std::errc()) return NodeRecord(n);
            } else {
                NodeRecord::number_unsigned_t n = 0;
                if (std::from_chars(start, p_, n).ec == std::errc()) return NodeRecord(n);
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
        return NodeRecord(d);
    }

    // A string at '"'; its text, with escapes resolved.
    std::string string() {
        ++p_;
        const char* start = p_;
        while (p_ != end_ && kStringByte[static_cast<unsigned char>(*p_)] == 0) ++p_;
        if (p_ != end_ && *p_ == '"') {
            std::string s(start, p_);  // the common case: plain ASCII, one allocation
            ++p_;
            return s;
        }
        std::string out(start, p_);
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
                    return out;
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
};

// Records are small heap blocks, about three times the text in all, and
// faulting them in 4 KiB at a time costs more than reading the text (several
// times more under virtualisation). Where the system gives large pages on
// request, the heap is grown once by about what the read will take and that
// stretch marked for large pages: the read then faults 2 MiB at a time. Only
// the heap of the thread that reads (the main one, for the program's loads)
// is grown this way; nothing is touched, so nothing unused is kept in memory.
// Where the heap (the "[heap]" mapping) begins; 0 when it cannot be told.
std::uintptr_t heap_mapping_start() noexcept {
    try {
        std::ifstream maps("/proc/self/maps");
        for (std::string line; std::getline(maps, line);) {
            if (!line.ends_with("[heap]")) continue;
            std::uintptr_t start = 0;
            std::from_chars(line.data(), line.data() + line.size(), start, 16);
            return start;
        }
    } catch (...) {
    }
    return 0;
}

void prepare_heap(std::size_t text_size) noexcept {
#if defined(__GLIBC__) && defined(MADV_HUGEPAGE)
    constexpr std::size_t kLarge = std::size_t{2} << 20;
    if (text_size < (std::size_t{1} << 20)) return;
    static const bool offered = [] {
        std::ifstream f("/sys/kernel/mm/transparent_hugepage/enabled");
        std::string modes;
        std::getline(f, modes);
        return modes.find("[madvise]") != std::string::npos;  // "[always]": nothing to do
    }();
    if (!offered) return;
    const std::size_t want = std::min<std::size_t>(text_size / 2 * 7, std::size_t{1} << 30);
    // A block above the top's free room, taken from the heap (not mapped on
    // its own), grows the heap by that much and the pad; given back, it is
    // kept (not trimmed) for the read to fill.
    ::mallopt(M_TOP_PAD, static_cast<int>(want));
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(4 * kLarge));
    void* volatile probe = ::malloc(3 * kLarge);  // volatile: the pair is not optimised away
    const auto after = reinterpret_cast<std::uintptr_t>(::sbrk(0));
    // The heap's last `want` bytes (grown now, or free room left at its top
    // by earlier work), within the heap itself.
    const std::uintptr_t heap_start = heap_mapping_start();
    std::uintptr_t start = after > want + 3 * kLarge ? after - want - 3 * kLarge : 0;
    start = std::max(start, heap_start);
    start = (start + kLarge - 1) & ~(kLarge - 1);
    if (heap_start != 0 && after > start)
        ::madvise(reinterpret_cast<void*>(start), after - start, MADV_HUGEPAGE);
    ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(want + 4 * kLarge));
    ::free(probe);
    // Setting any of these stops glibc from adapting its thresholds, so they
    // are left where its adaptation takes a working program: blocks up to
    // 32 MiB (the sealed streams' buffers among them) come from the heap and
    // are reused rather than mapped and faulted in anew for every file.
    ::mallopt(M_TOP_PAD, 128 * 1024);
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
#else
    (void)text_size;
#endif
}

}  // namespace

VaultIndex index_from_text(std::string_view text) {
    prepare_heap(text.size());
    return Reader(text).document();
}

}  // namespace calcvault
