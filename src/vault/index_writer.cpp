// The index's exact text: the form described in vault_index.h, written into a
// std::string or a PlainBuffer.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "vault/index_text.h"
#include "vault/plain_buffer.h"
#include "vault/vault_index.h"

namespace calcvault {

namespace {

// The writer emits into a sink with put(char) and write(const char*, size):
// a string for index_to_text, a PlainBuffer when saving.
class StringSink {
public:
    explicit StringSink(std::string& out) : out_(out) {}
    void put(char c) { out_.push_back(c); }
    void write(const char* p, std::size_t n) { out_.append(p, n); }

private:
    std::string& out_;
};

template <class Sink>
void write_literal(Sink& out, std::string_view s) {
    out.write(s.data(), s.size());
}

constexpr char kHex[] = "0123456789abcdef";

template <class Sink>
void write_u_escape(Sink& out, std::uint32_t unit) {
    const char esc[6] = {'\\',
                         'u',
                         kHex[(unit >> 12) & 0xF],
                         kHex[(unit >> 8) & 0xF],
                         kHex[(unit >> 4) & 0xF],
                         kHex[unit & 0xF]};
    out.write(esc, 6);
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

// Writes the byte at s[i], which does not start a UTF-8 character, as the
// lone low surrogate \udc80..\udcff, the usual way to carry such bytes
// through text (Python's "surrogateescape" reads it back the same way), and
// returns the bytes taken. Every such byte gets its own escape, also the
// three of a lone surrogate the reader kept as its generalized UTF-8 bytes
// (ED A0..BF 80..BF): written as one escape they would read back as
// other bytes whenever they came from the disk.
template <class Sink>
std::size_t write_not_utf8(Sink& out, std::string_view s, std::size_t i) {
    write_u_escape(out, 0xDC00u | static_cast<unsigned char>(s[i]));
    return 1;
}

template <class Sink>
void write_string(Sink& out, std::string_view s) {
    out.put('"');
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
        out.write(s.data() + i, run - i);
        i = run;
        if (i == s.size()) {
            break;
        }
        const auto c = static_cast<unsigned char>(s[i]);
        const char* short_escape = nullptr;
        switch (c) {
            case '"':
                short_escape = "\\\"";
                break;
            case '\\':
                short_escape = "\\\\";
                break;
            case '\b':
                short_escape = "\\b";
                break;
            case '\f':
                short_escape = "\\f";
                break;
            case '\n':
                short_escape = "\\n";
                break;
            case '\r':
                short_escape = "\\r";
                break;
            case '\t':
                short_escape = "\\t";
                break;
            default:
                break;
        }
        if (short_escape != nullptr) {
            out.write(short_escape, 2);
            ++i;
            continue;
        }
        if (c < 0x80) {  // other control characters and DEL
            write_u_escape(out, c);
            ++i;
            continue;
        }
        std::uint32_t cp = 0;
        const std::size_t len = decode_utf8(s, i, cp);
        if (len == 0) {
            // Bytes that are not UTF-8: a name taken from the disk, or a lone
            // surrogate read from a text (see write_not_utf8).
            i += write_not_utf8(out, s, i);
            continue;
        }
        if (cp > 0xFFFF) {
            cp -= 0x10000;
            write_u_escape(out, 0xD800 + (cp >> 10));
            write_u_escape(out, 0xDC00 + (cp & 0x3FF));
        } else {
            write_u_escape(out, cp);
        }
        i += len;
    }
    out.put('"');
}

}  // namespace

// The shortest text that reads back as the same double, laid out as Python's
// repr() does: positional when the decimal point falls between 1e-4 and 1e16
// (with ".0" for whole numbers), otherwise d.ddde+XX.
std::string float_text(double v) {
    if (!std::isfinite(v)) {
        // JSON has no NaN or infinity; "null" keeps the document readable.
        return "null";
    }
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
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
        return out;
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
    return out;
}

namespace {

template <class Sink>
void write_index(Sink& out, const VaultIndex& index) {
    write_literal(out, "{\"nodes\": {");
    bool first = true;
    index.for_each_written([&](const auto& slot, const VaultIndex::Layout* layout) {
        if (!first) out.write(", ", 2);
        first = false;
        write_string(out, slot.id);
        out.write(": ", 2);
        if (layout && !layout->object) {
            write_literal(out, layout->raw);
            return;
        }
        out.put('{');
        bool first_member = true;
        auto text_member = [&](std::size_t f) {
            if (!first_member) out.write(", ", 2);
            first_member = false;
            out.put('"');
            write_literal(out, field_name(static_cast<Field>(f)));
            out.write("\": ", 3);
            write_string(out, slot.text[f]);
        };
        if (!layout) {
            for (std::size_t f = 0; f < kFieldCount; ++f)
                if (slot.has & (1u << f)) text_member(f);
        } else {
            for (const VaultIndex::Member& m : layout->members) {
                if (m.field >= 0) {
                    text_member(static_cast<std::size_t>(m.field));
                    continue;
                }
                if (!first_member) out.write(", ", 2);
                first_member = false;
                write_string(out, m.name);
                out.write(": ", 2);
                write_literal(out, m.raw);
            }
        }
        out.put('}');
    });
    write_literal(out, "}}");
}
}  // namespace

std::string index_to_text(const VaultIndex& index) {
    std::string out;
    StringSink sink(out);
    write_index(sink, index);
    return out;
}

void write_index_text(const VaultIndex& index, PlainBuffer& out) { write_index(out, index); }

void append_json_string(std::string& out, std::string_view s) {
    StringSink sink(out);
    write_string(sink, s);
}

}  // namespace calcvault
