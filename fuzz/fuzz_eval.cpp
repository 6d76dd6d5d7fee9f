// Fuzz target for the calculator's evaluator (safe_math_eval), which reads
// whatever text is on the display. Beyond never crashing (the sanitizers
// watch memory and undefined behaviour) and staying within libFuzzer's time
// limit, every result must be one of the two error texts or a well-formed
// value, and values must agree with the evaluator itself read another way:
//  - text holding a character that is neither allowed nor any kind of
//    whitespace is invalid input, and so is the empty text;
//  - an integer or a fixed-notation result reads back as itself;
//  - "-(" text ")" gives the negated value (the same work, one sign more).

#include <cstdint>
#include <string>
#include <string_view>

#include "calculator/safe_math_eval.h"
#include "fuzz_input.h"

namespace {

using calcvault::fuzz::broken;

const std::string kMathError = "שגיאה מתמטית";
const std::string kInvalidInput = "שגיאה: קלט לא חוקי";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An ASCII character that neither the whitelist nor any reading of
// whitespace lets through.
bool has_foreign_ascii(std::string_view t) {
    for (const char ch : t) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80 || is_digit(ch)) continue;
        if (c == '+' || c == '-' || c == '*' || c == '/' || c == '.' || c == '(' || c == ')') continue;
        if ((c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20)) continue;
        return true;
    }
    return false;
}

// Counts a run of digits from `i`; false when the run is empty or has a
// needless leading zero.
bool integer_digits(std::string_view s, std::size_t& i, std::size_t& count) {
    const std::size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    count = i - start;
    return count > 0 && !(count > 1 && s[start] == '0');
}

enum class Kind { kInteger, kFixed, kScientific, kSpecial };

// The kind of a value text, or the property breaks.
Kind value_kind(const std::string& r) {
    if (r == "inf" || r == "-inf" || r == "nan") return Kind::kSpecial;
    std::string_view s = r;
    if (!s.empty() && s.front() == '-') s.remove_prefix(1);
    const std::size_t e = s.find('e');
    if (e != std::string_view::npos) {
        // 1e+16, 1.5e+17: one digit, maybe a point and more, e, sign, two or three digits.
        const std::string_view mant = s.substr(0, e), exp = s.substr(e + 1);
        const bool mant_ok =
            mant.size() == 1 ? is_digit(mant[0]) && mant[0] != '0'
                             : mant.size() > 2 && mant[0] != '0' && is_digit(mant[0]) && mant[1] == '.' &&
                                   mant.back() != '0' &&
                                   mant.substr(2).find_first_not_of("0123456789") == std::string_view::npos;
        const bool exp_ok = exp.size() >= 3 && exp.size() <= 4 && (exp[0] == '+' || exp[0] == '-') &&
                            exp.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
        if (!mant_ok || !exp_ok) broken("malformed result: " + r);
        return Kind::kScientific;
    }
    std::size_t i = 0, digits = 0;
    if (!integer_digits(s, i, digits)) broken("malformed result: " + r);
    if (i == s.size()) {
        if (digits > 4300) broken("an integer result over 4300 digits");
        if (r == "-0") broken("minus zero as an integer");
        return Kind::kInteger;
    }
    if (s[i] != '.' || i + 1 == s.size() ||
        s.substr(i + 1).find_first_not_of("0123456789") != std::string_view::npos) {
        broken("malformed result: " + r);
    }
    return Kind::kFixed;
}

std::string negated(const std::string& r, Kind kind) {
    if (r == "nan") return r;
    if (r.front() == '-') return r.substr(1);
    if (kind == Kind::kInteger && r == "0") return r;
    return "-" + r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string r = calcvault::safe_math_eval(text);
    if (text.empty() || has_foreign_ascii(text)) {
        if (r != kInvalidInput) broken("text outside the whitelist gave: " + r);
        return 0;
    }
    if (r == kMathError || r == kInvalidInput) return 0;

    const Kind kind = value_kind(r);
    if (kind == Kind::kInteger || kind == Kind::kFixed) {
        const std::string again = calcvault::safe_math_eval(r);
        if (again != r) broken("result " + r + " reads back as " + again);
    }
    const std::string minus = calcvault::safe_math_eval("-(" + text + ")");
    if (minus != negated(r, kind)) broken("value " + r + " negated in parentheses gives " + minus);
    return 0;
}
