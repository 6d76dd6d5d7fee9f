// Tests of the calculator's arithmetic. Fixed tables pin each rule; the
// generated checks compare against models written here (exact __int128
// arithmetic, MPFR rounding, exact rationals, and a digit-string formatter
// built on printf/strtod), never against this evaluator's own output.

#include <gmpxx.h>
#include <gtest/gtest.h>
#include <mpfr.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "calculator/safe_math_eval.h"

namespace {

using calcvault::safe_math_eval;

// kMath and kInvalid are the two texts that stand in for a number in the tables. The comparisons
// are on whole strings, so the wording here has to match the evaluator's byte for byte. kInvalid
// is expected for a character or byte sequence that is not accepted, kMath for syntax errors,
// division by zero, overflow of an integer's conversion and too many digits.
const std::string kMath = "שגיאה מתמטית";
const std::string kInvalid = "שגיאה: קלט לא חוקי";

struct Case {
    std::string input;
    std::string expected;
};

// Repeats a whole string, which std::string's fill constructor cannot do for "×2" or "+1", nor for
// a sign that takes several bytes in UTF-8.
std::string rep(const std::string& s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// A decimal literal that reads as infinity (it cannot be typed otherwise).
const std::string kInf = "1" + std::string(309, '0') + ".";

// Uses EXPECT rather than ASSERT, so one wrong row does not hide the rows after it. The input is
// cut to 200 bytes in the message because some rows are thousands of characters long.
void check_table(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        EXPECT_EQ(safe_math_eval(c.input), c.expected) << "input: " << c.input.substr(0, 200);
    }
}

// ---------------------------------------------------------------------------
// Models used by the generated checks.

// Python-style text for a double, built without std::to_chars: the shortest
// digit count p for which the nearest p-digit string (printf rounds
// correctly) or one of its two neighbours reads back (strtod); the nearest of
// those that do. Then fixed notation for exponents -4..15, else scientific.
std::string model_repr(double x) {
    // A NaN is answered before the sign is looked at, so it prints as "nan" even when its sign bit
    // is set, as after a unary minus.
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    // The sign bit is read instead of comparing with zero, because -0.0 < 0 is false and the
    // result must still be "-0.0".
    const bool negative = std::signbit(x);
    const double ax = std::fabs(x);
    // These defaults are the answer for zero: the search is skipped, and digits "0" with exponent
    // 0 come out of the fixed branch below as "0.0".
    std::string digits = "0";
    int exponent = 0;
    if (ax != 0.0) {
        bool found = false;
        // Seventeen significant digits identify any double, so the search ends with a match at the
        // latest there. For 0.1 it stops at p = 1: printf gives "1e-01", the candidate is 1 with
        // exponent -1, and "1e-1" reads back as the same double.
        for (int p = 1; p <= 17 && !found; ++p) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.*e", p - 1, ax);
            std::string mant;
            const char* e = std::strchr(buf, 'e');
            for (const char* c = buf; c < e; ++c) {
                if (*c != '.') mant.push_back(*c);
            }
            const int exp10 = std::atoi(e + 1);
            // The mantissa without its point is a p-digit integer. With p at most 17, both it and
            // ten_p (at most 10^17) fit in 64 bits.
            const std::uint64_t d = std::stoull(mant);
            std::uint64_t ten_p = 1;
            for (int k = 0; k < p; ++k) ten_p *= 10;
            // Candidates in order of preference: nearest, then its neighbours.
            struct Cand {
                std::uint64_t d;
                int exp10;
            };
            // The neighbours matter at powers of two, where the gap to the next double below is
            // half the gap above. The nearest p-digit string can then miss on the narrow side
            // while a slightly farther one on the wide side still reads back.
            std::vector<Cand> cands = {{d, exp10}};
            // The number above 99...9 has one digit more, so it is renormalised to p digits. With
            // p = 2, d = 99 and exponent 4 (9.9e4), the neighbour is 10 with exponent 5 (1.0e5).
            if (d + 1 == ten_p) {
                cands.push_back({ten_p / 10, exp10 + 1});
            } else {
                cands.push_back({d + 1, exp10});
            }
            // Going below 10...0 drops to the next decade, where p digits lie closer together.
            // With p = 2, d = 10 and exponent 5, the neighbour is 99 with exponent 4. For a single
            // digit no lower neighbour is tried here.
            if (d == ten_p / 10) {
                if (p > 1) cands.push_back({ten_p - 1, exp10 - 1});
            } else {
                cands.push_back({d - 1, exp10});
            }
            for (const Cand& c : cands) {
                // The candidate is an integer, so its exponent is lowered by the p - 1 digits that
                // stood after the point: 1.5e-05 has d = 15, p = 2, exponent -5, and is tried as
                // "15e-6".
                const std::string s = std::to_string(c.d) + "e" + std::to_string(c.exp10 - (p - 1));
                if (std::strtod(s.c_str(), nullptr) == ax) {
                    digits = std::to_string(c.d);
                    exponent = c.exp10;
                    found = true;
                    break;
                }
            }
        }
        while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    }
    std::string out = negative ? "-" : "";
    if (exponent >= -4 && exponent < 16) {
        // An exponent of -n puts n - 1 zeros after the point. For 0.00123 the digits are "123" and
        // the exponent is -3, which gives "0." then "00" then "123".
        if (exponent < 0) return out + "0." + std::string(-exponent - 1, '0') + digits;
        const std::size_t int_len = static_cast<std::size_t>(exponent) + 1;
        // Stripped trailing zeros are put back up to the units place, and ".0" marks the value as
        // a double. 1e15 has the single digit "1" and int_len 16, so 15 zeros are added.
        if (digits.size() <= int_len) return out + digits + std::string(int_len - digits.size(), '0') + ".0";
        // Here some digits belong after the point: 123456789.125 has twelve digits and exponent 8,
        // so it is split after the ninth.
        return out + digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char exp_text[16];
    // The exponent has a sign and at least two digits, so the results read "1e-05", "1e+16" and
    // "1e+100". A single digit gets no point before the "e".
    std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out + exp_text;
}

// Exact decimal spelling of a finite double's magnitude, usable as a decimal
// literal (every binary fraction has a finite decimal expansion).
std::string exact_literal(double x) {
    // The largest double has 309 digits before the point. With the point, 1100 decimals and the
    // terminator that is 1411 bytes, so nothing is cut off.
    std::vector<char> buf(1500);
    // The smallest subnormal, 2^-1074, needs 1074 decimals, so 1100 print every finite double
    // exactly and the literal itself brings in no rounding. The sign is left out because a minus
    // is an operator in the grammar; double_literal() adds it.
    std::snprintf(buf.data(), buf.size(), "%.1100f", std::fabs(x));
    std::string s(buf.data());
    while (s.back() == '0') s.pop_back();
    return s;  // ends in "." for integers, which is still a decimal literal
}

// The double range in MPFR terms, for correctly rounded results with
// subnormals. Restores MPFR's exponent range afterwards.
class DoubleRange {
public:
    // MPFR writes a number as a fraction in [0.5, 1) times a power of two, so its exponents are
    // one higher than the usual ones: the smallest subnormal 2^-1074 is 0.5 × 2^-1073, and every
    // finite double is below 1 × 2^1024. The old limits are read in the initialisers, before they
    // are changed.
    DoubleRange() : emin_(mpfr_get_emin()), emax_(mpfr_get_emax()) {
        mpfr_set_emin(-1073);
        mpfr_set_emax(1024);
    }
    // The exponent range is a setting of the library and not of one number, so without this it
    // would stay narrowed for later MPFR work on the thread.
    ~DoubleRange() {
        mpfr_set_emin(emin_);
        mpfr_set_emax(emax_);
    }

private:
    mpfr_exp_t emin_;
    mpfr_exp_t emax_;
};

// a / b rounded to the nearest double; nullopt-like flag for overflow.
double mpfr_quotient(const mpz_class& a, const mpz_class& b, bool* overflow) {
    // Has to exist before the first rounding and until after the subnormalisation, as both depend
    // on the narrowed exponent range.
    DoubleRange range;
    mpq_class q(a, b);
    // GMP expects a rational in lowest terms with a positive denominator, and the two-argument
    // constructor does not bring it there. The divisor b must not be zero.
    q.canonicalize();
    mpfr_t x;
    mpfr_init2(x, 53);
    // The returned value t tells on which side of the exact quotient the 53-bit result lies.
    // mpfr_subnormalize needs it to round a subnormal as if once: a quotient just above a tie
    // could first land on the tie and then go to even in the wrong direction.
    const int t = mpfr_set_q(x, q.get_mpq_t(), MPFR_RNDN);
    mpfr_subnormalize(x, t, MPFR_RNDN);
    *overflow = mpfr_inf_p(x) != 0;
    // After the steps above x is already a value a double can hold, or infinity, so this
    // conversion rounds nothing.
    const double d = mpfr_get_d(x, MPFR_RNDN);
    mpfr_clear(x);
    return d;
}

// Rounds in the same two steps as mpfr_quotient(), but reports no overflow, since a decimal
// literal beyond the range is expected to read as infinity and not as an error. The end of the
// parsed part is not checked, so callers pass digits with one point and nothing else.
double mpfr_decimal(const std::string& text) {
    DoubleRange range;
    mpfr_t x;
    mpfr_init2(x, 53);
    const int t = mpfr_strtofr(x, text.c_str(), nullptr, 10, MPFR_RNDN);
    mpfr_subnormalize(x, t, MPFR_RNDN);
    const double d = mpfr_get_d(x, MPFR_RNDN);
    mpfr_clear(x);
    return d;
}

// ---------------------------------------------------------------------------
// Fixed tables.

TEST(SafeMathEval, WorkedExamples) {
    // 10^4299 has 4300 digits, the longest integer that is still shown. The last rows of this kind
    // multiply it by ten and expect kMath.
    const std::string ten_4299 = "1" + std::string(4299, '0');
    // The rows together fix the main rules. ÷ gives a double even when it divides evenly (6÷3 is
    // 2.0), ÷÷ rounds down (-7÷÷2 is -4), ×× groups from the right (2××3××2 is 2^9 = 512) and
    // binds tighter than a minus before it (-2××2 is -4).
    check_table({
        {"6÷3", "2.0"},
        {"7÷2", "3.5"},
        {"1÷3", "0.3333333333333333"},
        {"7÷÷2", "3"},
        {"-7÷÷2", "-4"},
        {"7.5÷÷2", "3.0"},
        {"2××10", "1024"},
        {"-2××2", "-4"},
        {"2××-1", "0.5"},
        {"2××3××-1", "1.2599210498948732"},
        {"2××64", "18446744073709551616"},
        {"2××64×1", "18446744073709551616"},
        {"10××15÷1", "1000000000000000.0"},
        {"10××16÷1", "1e+16"},
        {"10××17×15÷1", "1.5e+18"},
        {"10××308÷1×10", "inf"},
        {"0.0×-1", "-0.0"},
        {"0÷-3", "-0.0"},
        {"-0÷3", "0.0"},
        {"1÷÷10××-1", "9.0"},
        {"10××308÷1×10÷÷1", "nan"},
        {"10××308÷1÷÷10××-5", "inf"},
        {"0.0÷÷-1", "-0.0"},
        {"2××-366", "6.653062250012736e-111"},
        {"00", "0"},
        {"007", kMath},
        {"5-", kMath},
        {"1÷0", kMath},
        {"0××-1", kMath},
        {"10××400÷1", kMath},
        {"0.5×10××400", kMath},
        {"0.0×10××400", kMath},
        {"5--3", "8"},
        {"1+-+-1", "2"},
        {"2××3××2", "512"},
        {"", kInvalid},
        {"1e+16+5", kInvalid},
        {"הגדר סיסמה ולחץ =", kInvalid},
        {"10××4299", ten_4299},
        {"10××4299×10", kMath},
        // A result extended by more keys (the display keeps it as text).
        {"2×3", "6"},
        {"65", "65"},
        {"2.0×3", "6.0"},
        {"6×7", "42"},
    });
}

TEST(SafeMathEval, WhitelistDecidesInvalidInputFirst) {
    // Result texts with letters, such as "inf" or "1.5e+18", become invalid input once they are
    // evaluated again. Among blanks, space, tab and form feed are skipped between tokens, while
    // line breaks and the Unicode spaces are accepted as characters but fail as syntax. The string
    // with a NUL is built with its length, 4, since a plain literal would end at the NUL.
    check_table({
        {"a", kInvalid},
        {"1e5", kInvalid},
        {"inf", kInvalid},
        {"-inf+1", kInvalid},
        {"nan", kInvalid},
        {"1.5e+18+5", kInvalid},
        {"שגיאה מתמטית", kInvalid},
        {"1,5", kInvalid},
        {"2^3", kInvalid},
        {"1 % 2", kInvalid},
        {"١+١", kInvalid},        // Arabic-Indic digits are not ASCII digits
        {"１+１", kInvalid},      // fullwidth digits
        {"1\u200B+1", kInvalid},  // zero width space is not whitespace
        {"1+1=", kInvalid},
        {"x1", kInvalid},
        {"1 2 a", kInvalid},  // invalid input wins over the syntax error
        {std::string("1\0+1", 4), kInvalid},
        {"\xff", kInvalid},   // not UTF-8
        {"1\xc3", kInvalid},  // truncated sequence
        {"\xc3\x97\xc3", kInvalid},
        {"\xc0\xaa", kInvalid},      // overlong encoding
        {"\xed\xa0\x80", kInvalid},  // surrogate
        // Everything that passes the whitelist and fails later is a math error.
        {"×", kMath},
        {"÷", kMath},
        {" ", kMath},
        {"()", kMath},
        {".", kMath},
        {"+", kMath},
        {"1\n+1", kMath},
        {"1\r", kMath},
        {"1\v+1", kMath},
        {"\x1c", kMath},
        {"1\u00A0+\u00A01", kMath},  // no-break spaces pass the whitelist only
        {"1\u3000", kMath},
        {"\u2028", kMath},
        {"1\u0085", kMath},
        {"1\u2009", kMath},
        // Blanks the tokenizer skips.
        {" 2 × 3 ", "6"},
        {"\t2\f+\t3", "5"},
        {"2 ×× 3", "8"},
        {"7 ÷÷ 2", "3"},
        // ASCII operators pass as well.
        {"2**3//3", "2"},
        {"1/4", "0.25"},
    });
}

TEST(SafeMathEval, Literals) {
    // Leading zeros are refused in an integer unless all its digits are zero, but allowed once
    // there is a point: "007" fails and "007.5" is 7.5. Literals round to even on a tie:
    // 9007199254740993 is 2^53 + 1, halfway between two doubles, and goes down to ...992, while
    // ...995 goes up to ...996.
    check_table({
        {"0", "0"},
        {"000", "0"},
        {"10", "10"},
        {"100", "100"},
        {"05", kMath},
        {"007", kMath},
        {"0 7", kMath},
        {"1 0", kMath},
        {"0.5", "0.5"},
        {"00.5", "0.5"},
        {"007.5", "7.5"},
        {"5.", "5.0"},
        {".5", "0.5"},
        {"00.", "0.0"},
        {"0.", "0.0"},
        {"-.5", "-0.5"},
        {"1.2.3", kMath},
        {"1..2", kMath},
        {"...", kMath},
        {"1. 5", kMath},
        {"1 .5", kMath},
        {"0.1+0.2", "0.30000000000000004"},
        {"1.0000000000000001", "1.0"},
        {"9007199254740993.", "9007199254740992.0"},
        {"9007199254740995.", "9007199254740996.0"},
        {"123456789012345678901234567890.", "1.2345678901234568e+29"},
        {"0.1", "0.1"},
        {"123456789.125", "123456789.125"},
        {"12345678901234567890.", "1.2345678901234567e+19"},
        // Decimal literals round to nearest at any length and overflow to inf.
        {kInf, "inf"},
        {"0." + std::string(400, '0') + "1", "0.0"},
        {"0." + std::string(323, '0') + "5", "5e-324"},
        {std::string(5000, '0') + ".25", "0.25"},
        {"1." + std::string(5000, '0') + "1", "1.0"},
        {"2." + std::string(5000, '9'), "3.0"},
    });
}

TEST(SafeMathEval, Grammar) {
    // A sign binds tighter than × and looser than a ×× to its right, yet may itself start an
    // exponent: 2××-2××2 is 2^-(2^2) = 0.0625. Double signs are one operator and may not be split
    // by a blank, and two operands side by side are an error, not a product.
    check_table({
        {"2-3-4", "-5"},        {"2÷2÷2", "0.5"},   {"100÷÷7÷÷2", "7"},
        {"2×3+4×5", "26"},      {"2+3×4", "14"},    {"2××3×2", "16"},
        {"2×3××2", "18"},       {"-3××2", "-9"},    {"(-3)××2", "9"},
        {"--2××2", "4"},        {"2××--2", "4"},    {"-2××-2", "-0.25"},
        {"2××-2××2", "0.0625"}, {"2××3××0", "2"},   {"(2××3)××2", "64"},
        {"2×-3", "-6"},         {"7÷÷-2", "-4"},    {"-7÷÷-2", "3"},
        {"2××-1×3", "1.5"},     {"1--2××2", "5"},   {"+3", "3"},
        {"+-3", "-3"},          {"-+-+3", "3"},     {"((2))", "2"},
        {"(1+2)×3", "9"},       {"-(1+2)", "-3"},   {"5-", kMath},
        {"×5", kMath},          {"5×", kMath},      {"5××", kMath},
        {"5÷÷", kMath},         {"-", kMath},       {"2×××3", kMath},
        {"2××××3", kMath},      {"2÷÷÷3", kMath},   {"2×÷3", kMath},
        {"2÷×3", kMath},        {"2 × × 3", kMath}, {"1+", kMath},
        {"(1", kMath},          {"1)", kMath},      {"(1))", kMath},
        {"(1)(2)", kMath},      {"2(3)", kMath},    {"(2)3", kMath},
        {"1 2", kMath},
    });
}

TEST(SafeMathEval, ExactIntegers) {
    // Floor division goes towards minus infinity, so a remainder makes a negative quotient one
    // lower: -(10^30+7)÷÷10^15 is -10^15 - 1. The bases 0, 1 and -1 must give their short answer
    // even for an exponent of 5001 digits.
    check_table({
        {"2××64-1", "18446744073709551615"},
        {"99999999999999999999×99999999999999999999", "9999999999999999999800000000000000000001"},
        {"-5÷÷3", "-2"},
        {"5÷÷-3", "-2"},
        {"-5÷÷-3", "1"},
        {"0÷÷-3", "0"},
        {"6÷÷3", "2"},
        {"1÷÷0", kMath},
        {"0÷÷0", kMath},
        {"0××0", "1"},
        {"2××0", "1"},
        {"(-2)××3", "-8"},
        {"(-2)××64", "18446744073709551616"},
        {"1××10××5000", "1"},
        {"0××10××5000", "0"},
        {"(-1)××(10××5000)", "1"},
        {"(-1)××(10××5000+1)", "-1"},
        {"-0", "0"},
        {"3-3", "0"},
        {"(10××30+7)÷÷(10××15)", "1000000000000000"},
        {"-(10××30+7)÷÷(10××15)", "-1000000000000001"},
    });
}

TEST(SafeMathEval, IntegerDivisionRoundsOnce) {
    // The exact quotient is rounded, not the operands, so 10^400÷10^399 is 10.0 although neither
    // fits in a double. At the top, 2^1024 - 2^970 lies halfway between the largest double and
    // 2^1024; that tie goes up and is an error, while one less rounds down to
    // 1.7976931348623157e+308.
    check_table({
        {"2÷3", "0.6666666666666666"},
        {"(2××53+1)÷1", "9007199254740992.0"},  // tie, to even (down)
        {"(2××53+3)÷1", "9007199254740996.0"},  // tie, to even (up)
        {"(2××53+1)÷2", "4503599627370496.0"},
        {"(10××16-1)÷1", "1e+16"},
        {"(10××16-2)÷1", "9999999999999998.0"},
        {"10××23÷1", "1e+23"},
        {"10××400÷10××399", "10.0"},
        {"(3×10××400+1)÷(10××400)", "3.0"},
        // Subnormal results and their ties.
        {"1÷2××1074", "5e-324"},
        {"1÷2××1075", "0.0"},
        {"3÷2××1076", "5e-324"},
        {"3÷2××1075", "1e-323"},
        {"(2××1075+1)÷2××2149", "5e-324"},
        {"1÷2××1022", "2.2250738585072014e-308"},
        {"(2××52-1)÷2××1074", "2.225073858507201e-308"},
        {"1÷10××400", "0.0"},
        // The top of the range.
        {"(2××1024-2××970-1)÷1", "1.7976931348623157e+308"},
        {"(2××1024-2××970-1)÷-1", "-1.7976931348623157e+308"},
        {"(2××1024-2××970)÷1", kMath},
        {"(2××1025-2××971-1)÷2", "1.7976931348623157e+308"},
        {"(2××1025-2××971)÷2", kMath},
        {"2××1024÷2", "8.98846567431158e+307"},
        {"-2××1024÷2", "-8.98846567431158e+307"},
        {"2××1025÷2", kMath},
        {"2××1024÷1", kMath},
        {"0÷0", kMath},
    });
}

TEST(SafeMathEval, IntegerToDoubleConversion) {
    // An integer that meets a double is converted first, and fails if it rounds beyond the range.
    // That is why 1.0÷10××400 is an error here while 1÷10××400, with two integers, is 0.0. A
    // negative exponent between integers converts both as well, so even 1××-(10××400) fails.
    check_table({
        {"(2××1024-2××970-1)+0.0", "1.7976931348623157e+308"},
        {"(2××1024-2××970)+0.0", kMath},
        {"0.5×(2××1024-2××970-1)", "8.988465674311579e+307"},
        {"0.5×(2××1024-2××970)", kMath},
        {"(2××53+1)+0.0", "9007199254740992.0"},
        {"(2××53+3)×1.0", "9007199254740996.0"},
        {"-(2××53+1)+0.0", "-9007199254740992.0"},
        {"10××400+0.0", kMath},
        {"10××400-0.5", kMath},
        {"10××400÷÷1.0", kMath},
        {"1.0÷10××400", kMath},
        {"1.0××(10××400)", kMath},
        {"2.0××2××1024", kMath},
        {"1××-(10××400)", kMath},
        {"(10××400)××-1", kMath},
        {"0.0+7", "7.0"},
        {"3+0.5", "3.5"},
        {"3-0.5", "2.5"},
        {"3×0.5", "1.5"},
        {"3÷0.5", "6.0"},
    });
}

TEST(SafeMathEval, DoubleArithmetic) {
    // Sums that pass the range become infinity and are not an error, unlike the conversion of a
    // large integer. A zero divisor is an error for every dividend in the table, infinity
    // included.
    check_table({
        {"1.5+1.5", "3.0"},
        {"0.1×3", "0.30000000000000004"},
        {"1÷0.0", kMath},
        {"0.0÷0.0", kMath},
        {"1.0÷0", kMath},
        {kInf + "÷0.0", kMath},
        {kInf + "+1", "inf"},
        {"-" + kInf + "+1", "-inf"},
        {kInf + "-" + kInf, "nan"},
        {"-(" + kInf + "-" + kInf + ")", "nan"},
        {kInf + "×0", "nan"},
        {"1÷" + kInf, "0.0"},
        {"-1÷" + kInf, "-0.0"},
        {"10××308÷1+10××308÷1", "inf"},
        {"-10××308÷1-10××308÷1", "-inf"},
        {"10××308÷1÷10××-10", "inf"},
        {"1e308", kInvalid},
    });
}

TEST(SafeMathEval, FloorDivisionOfDoubles) {
    // The floor is that of the exact quotient of the two doubles: 0.7 is stored slightly low and
    // 0.1 slightly high, so 0.7÷÷0.1 is 6.0 and not 7.0. A zero result keeps the sign the division
    // gives it, and a small negative quotient such as -1÷÷inf goes down to -1.0.
    check_table({
        {"-7.5÷÷2", "-4.0"},
        {"7.5÷÷-2", "-4.0"},
        {"-7.5÷÷-2", "3.0"},
        {"7÷÷2.0", "3.0"},
        {"0.0÷÷1", "0.0"},
        {"-0.0÷÷1", "-0.0"},
        {"0.5÷÷2", "0.0"},
        {"-0.5÷÷-2", "0.0"},
        {"0.5÷÷-2", "-1.0"},
        {"-0.5÷÷2", "-1.0"},
        {"5÷÷0.0", kMath},
        {"5.0÷÷0", kMath},
        {"0.0÷÷0.0", kMath},
        {"1÷÷" + kInf, "0.0"},
        {"-1÷÷" + kInf, "-1.0"},
        {kInf + "÷÷1", "nan"},
        {"1÷÷(" + kInf + "-" + kInf + ")", "nan"},
        {"0.7÷÷0.1", "6.0"},
        {"2.0××60÷÷3", "3.843071682022823e+17"},
    });
}

TEST(SafeMathEval, Powers) {
    // Whether an operand is an integer decides the outcome: 2××1024 is printed in full, while
    // 2.××1024 and 2××1024. exceed the double range and fail. A zero exponent gives one even for
    // NaN, as does base 1 with a NaN exponent, which follows the C library's pow.
    check_table({
        {"4××0.5", "2.0"},
        {"2××0.5", "1.4142135623730951"},
        {"(-8)××-1", "-0.125"},
        {"(-8)××(1÷3)", kMath},  // no real value
        {"(-2)××0.5", kMath},
        {"(-2)××2.0", "4.0"},
        {"(-2)××3.0", "-8.0"},
        {"1.5××2", "2.25"},
        {"(-1.5)××3", "-3.375"},
        {"0××-1", kMath},
        {"0.0××-1", kMath},
        {"0××-1.5", kMath},
        {"0.0××0", "1.0"},
        {"0××0.0", "1.0"},
        {"0.0××3", "0.0"},
        {"2.××1023", "8.98846567431158e+307"},
        {"2.××1024", kMath},
        {"2××1024.", kMath},
        {"10.××400", kMath},
        {"(10××308÷1)××2", kMath},
        {"(-10.)××401", kMath},
        {"10.××-400", "0.0"},
        {"2××-1074", "5e-324"},
        {"2××-1075", "0.0"},
        {"0.5××1075", "0.0"},
        {"2××1024",
         "179769313486231590772930519078902473361797697894230657273430081157732675805500963132708477322407536"
         "021120113879871393357658789768814416622492847430639474124377767893424865485276302219601246094119453"
         "082952085005768838150682342462881473913110540827237163350510684586298239947245938479716304835356329"
         "624224137216"},
        // Infinite operands are not an overflow.
        {kInf + "××2", "inf"},
        {kInf + "××-1", "0.0"},
        {"(-" + kInf + ")××3", "-inf"},
        {"(-" + kInf + ")××2", "inf"},
        {"(-" + kInf + ")××0.5", "inf"},
        {"(-" + kInf + ")××-3", "-0.0"},
        {"2.0××" + kInf, "inf"},
        {"2.0××-" + kInf, "0.0"},
        {"0.5××" + kInf, "0.0"},
        {"0.0××" + kInf, "0.0"},
        {"0××-" + kInf, kMath},
        {"(-0.0)××-" + kInf, kMath},
        {"(-1)××" + kInf, "1.0"},
        {"1××(" + kInf + "-" + kInf + ")", "1.0"},
        {"2××(" + kInf + "-" + kInf + ")", "nan"},
        {"(" + kInf + "-" + kInf + ")××0", "1.0"},
    });
}

TEST(SafeMathEval, NegativeZero) {
    // Integers have no negative zero, so the minus in -0÷3 is lost and the result is 0.0, while
    // 0÷-3 takes its sign from the divisor. The power binds first in -0.0××2, giving -(0.0),
    // whereas (-0.0)××2 is a positive zero.
    check_table({
        {"-0.0", "-0.0"},       {"+-0.0", "-0.0"},       {"--0.0", "0.0"},         {"0.0×-1", "-0.0"},
        {"-0.0×-1", "0.0"},     {"-0.0×5", "-0.0"},      {"-0.0+0", "0.0"},        {"-0.0-0", "-0.0"},
        {"-0.0+-0.0", "-0.0"},  {"0.0-0.0", "0.0"},      {"-0.0÷5", "-0.0"},       {"0.0÷-5", "-0.0"},
        {"0÷-3", "-0.0"},       {"-0÷3", "0.0"},         {"-0÷-3", "-0.0"},        {"0÷3", "0.0"},
        {"1÷-10××400", "-0.0"}, {"-1÷10××400", "-0.0"},  {"-1÷-10××400", "0.0"},   {"-1÷2××1075", "-0.0"},
        {"0.0÷÷-1", "-0.0"},    {"-0.0÷÷1", "-0.0"},     {"-0.0÷÷-1", "0.0"},      {"(-0.0)××3", "-0.0"},
        {"(-0.0)××2", "0.0"},   {"(-0.0)××0", "1.0"},    {"(-0.0)××-1", kMath},    {"-0.0××2", "-0.0"},
        {"-2××-1075", "-0.0"},  {"(-2)××-1075", "-0.0"}, {"(-0.5)××1075", "-0.0"}, {"-10.××-400", "-0.0"},
        {"0.0×-1÷÷-1", "0.0"},
    });
}

TEST(SafeMathEval, ResultText) {
    // Pins both switches of notation: 0.0001 is still fixed and 0.00001 becomes 1e-05; sixteen
    // digits before the point are fixed and seventeen become scientific. 10^16 - 1 prints as 1e+16
    // because it is a tie between doubles that rounds up to 10^16.
    check_table({
        {"1÷10000", "0.0001"},
        {"1÷100000", "1e-05"},
        {"123÷100000", "0.00123"},
        {"123÷1000000", "0.000123"},
        {"123÷10000000", "1.23e-05"},
        {"1.5÷10××5", "1.5e-05"},
        {"(10××16-1)÷1", "1e+16"},
        {"10××22÷1", "1e+22"},
        {"2××-1022", "2.2250738585072014e-308"},
        {"100.", "100.0"},
        {"-1÷3", "-0.3333333333333333"},
        {"1÷1000", "0.001"},
        {"1234567890123456.", "1234567890123456.0"},
        {"12345678901234567.", "1.2345678901234568e+16"},
        {"10××100÷1", "1e+100"},
        {"10××-100", "1e-100"},
        {"7×10××-300", "7e-300"},
        {"-2××-1074", "-5e-324"},
        {"10××-5", "1e-05"},
    });
}

TEST(SafeMathEval, DigitLimits) {
    // The limit of 4300 digits applies to an integer literal and to the integer shown, not to
    // values in between and not counting the sign. So 10××4300-1 gives 4300 nines, but the same
    // power alone, with 4301 digits, is an error. A literal of zeros alone is accepted at any
    // length tried here.
    const std::string ten_4299 = "1" + std::string(4299, '0');
    check_table({
        {ten_4299, ten_4299},
        {"-" + ten_4299, "-" + ten_4299},
        {ten_4299 + "0", kMath},
        {"-" + ten_4299 + "0", kMath},
        {"10××4300", kMath},
        {"-10××4300", kMath},
        {"10××4300-1", std::string(4300, '9')},  // intermediates may pass the limit
        {"1-10××4300", "-" + std::string(4300, '9')},
        {"10××4300÷÷10", ten_4299},
        {"10××4300÷1", kMath},  // the divide rule: beyond the double range
        {"10××5000÷÷10××1000", "1" + std::string(4000, '0')},
        {std::string(10000, '0'), "0"},
        {std::string(10000, '0') + "×5", "0"},
        {std::string(5000, '0') + "1", kMath},
        {ten_4299 + "0÷÷10", kMath},  // the literal itself is over the limit
        // The digit limit is for integers; a decimal literal this long is a
        // double, here beyond the range.
        {"1" + std::string(4300, '0') + ".", "inf"},
    });
}

// ---------------------------------------------------------------------------
// Bounded time and stack.

double thread_cpu_ms() {
    // This clock advances only while the calling thread runs, so a single reading means nothing by
    // itself: two must be taken on the same thread and subtracted. Work done on another thread
    // would not be counted.
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The name goes into the failure messages, as the inputs run to hundreds of thousands of
// characters.
struct TimedCase {
    std::string name;
    std::string input;
    std::vector<std::string> accepted;  // more than one where refusing is allowed
};

TEST(SafeMathEval, StaysBoundedOnHugeWork) {
    const std::string ten_4299 = "1" + std::string(4299, '0');
    // The expected values follow from the inputs. The sign run holds 100000 minus signs, an even
    // number, so the value stays positive. In the powers row every 3××82000÷÷3××81999 is 3, and
    // 3001 of them make 9003. In the products row the terms add up to -2999 × 3^80000, far over
    // 4300 digits, so kMath is the sole answer.
    std::vector<TimedCase> cases = {
        {"tower of nines", "9××9××9××9", {kMath}},
        {"tower of tens", "10××10××10", {kMath}},
        {"millions of digits", "2××10000000", {kMath}},
        {"millions of digits, big base", "123456789××123456789", {kMath}},
        {"negative base", "(-3)××5000000", {kMath}},
        {"even run of minus signs", std::string(100000, '-') + "1", {"1"}},
        {"odd run of minus signs", std::string(99999, '-') + "1", {"-1"}},
        {"signs on a 4300-digit number", rep("-+", 100000) + ten_4299, {ten_4299}},
        {"signs after a power", "2××" + std::string(99999, '-') + "1", {"0.5"}},
        {"sum of 100000 terms", "1" + rep("+1", 99999), {"100000"}},
        {"product of 1000 twos", "1" + rep("×2", 1000), {mpz_class(mpz_class(1) << 1000).get_str()}},
        {"chain of powers", "2" + rep("××2", 100000), {kMath}},
        {"chain of powers of one", "1" + rep("××1", 100000), {"1", kMath}},
        {"deep parentheses", std::string(100000, '(') + "1" + std::string(100000, ')'), {"1", kMath}},
        {"1000 operators on 4300-digit values", "10××4299" + rep("+10××4299-10××4299", 249), {ten_4299}},
        {"3000 operators on 8600-digit values",
         "10××4299" + rep("×10××4299÷÷10××4299", 999),
         {ten_4299, kMath}},
        {"many powers near the intermediate cap",
         "3××82000÷÷3××81999" + rep("+3××82000÷÷3××81999", 3000),
         {"9003", kMath}},
        {"many products near the intermediate cap",
         "3××40000×3××40000" + rep("-3××40000×3××40000", 3000),
         {kMath}},
    };
    for (const TimedCase& c : cases) {
        // CPU time of this thread, so that a busy machine does not count.
        const double start = thread_cpu_ms();
        const std::string result = safe_math_eval(c.input);
        const double elapsed = thread_cpu_ms() - start;
        bool ok = false;
        // One match is enough, so an input may either be worked out or refused where both answers
        // are listed.
        for (const std::string& a : c.accepted) ok = ok || result == a;
        EXPECT_TRUE(ok) << c.name << ": " << result.substr(0, 60);
        // Milliseconds in an optimised build; the bound leaves room for sanitizers.
        EXPECT_LT(elapsed, 1500.0) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Generated checks against the models above.

// Random integer expressions without true division, evaluated exactly with
// __int128 and printed with as few parentheses as the grammar needs (plus
// some redundant ones), using the keypad's signs.
class IntExpr {
public:
    // True division is left out because it would turn the value into a double, which __int128
    // cannot model.
    enum Kind { kLit, kNeg, kPos, kAdd, kSub, kMul, kFloorDiv, kPow };

    // A node owns its operands. A literal has none, a sign has only l, and the other kinds have
    // both; eval() and the printing dereference l and r on the strength of this. lit and lit_text
    // must stand for the same number, though zero may be spelled "000".
    struct Node {
        Kind kind;
        __int128 lit = 0;
        std::string lit_text;
        std::unique_ptr<Node> l, r;
    };

    // Keeps a reference, so the generator must outlive this object. Printing draws from it too,
    // which means the order of generate() and print() calls decides which expressions a seed
    // yields.
    explicit IntExpr(std::mt19937_64& rng) : rng_(rng) {}

    std::unique_ptr<Node> generate(int depth) {
        auto node = std::make_unique<Node>();
        // Of ten picks, three make a literal and the other seven one operator each. Depth zero or
        // below forces a literal, which ends the recursion; the test has to include negative
        // depths because exponents are generated at depth - 2.
        const int pick = depth <= 0 ? 0 : static_cast<int>(rng_() % 10);
        if (pick <= 2) {
            node->kind = kLit;
            const int shape = static_cast<int>(rng_() % 8);
            // One literal in eight is zero, to reach divisions by zero and 0××0; five are below
            // 100 and two below 10^12, so that products grow large without most trees leaving the
            // 120-bit range.
            const std::uint64_t v = shape == 0 ? 0 : shape < 6 ? rng_() % 100 : rng_() % 1000000000000ULL;
            node->lit = v;
            // Only zero gets extra leading zeros, since a spelling such as "007" is an error in
            // the grammar.
            node->lit_text = (v == 0 && rng_() % 2) ? "000" : std::to_string(v);
            return node;
        }
        static const Kind kinds[] = {kNeg, kPos, kAdd, kSub, kMul, kFloorDiv, kPow};
        node->kind = kinds[(pick - 3) % 7];
        node->l = generate(depth - 1);
        if (node->kind == kPow) {
            // Small exponents keep the value within 128 bits more often.
            node->r = std::make_unique<Node>();
            node->r->kind = kLit;
            node->r->lit = rng_() % 5;
            node->r->lit_text = std::to_string(static_cast<int>(node->r->lit));
            // A third of the exponents become a signed subexpression, which prints as "2××-3"
            // without parentheses. Those that turn out negative are dropped by eval(), as the
            // result would be a double.
            if (rng_() % 3 == 0) {
                auto wrapped = std::make_unique<Node>();
                wrapped->kind = rng_() % 2 ? kPos : kNeg;
                wrapped->l = generate(depth - 2);
                node->r = std::move(wrapped);
            }
        } else if (node->kind != kNeg && node->kind != kPos) {
            node->r = generate(depth - 1);
        }
        return node;
    }

    enum class Outcome { kValue, kError, kSkip };

    // kSkip when the value leaves the integers (a negative exponent) or
    // 120 bits; kError for a division by zero.
    static Outcome eval(const Node& n, __int128& out) {
        // Operands are at most 2^120 in size, so negating, adding or subtracting them stays within
        // 2^121 and cannot overflow __int128. Products and powers can, and are checked where they
        // are made.
        constexpr __int128 kLimit = static_cast<__int128>(1) << 120;
        if (n.kind == kLit) {
            out = n.lit;
            return Outcome::kValue;
        }
        __int128 a = 0, b = 0;
        if (const Outcome o = eval(*n.l, a); o != Outcome::kValue) return o;
        if (n.r) {
            if (const Outcome o = eval(*n.r, b); o != Outcome::kValue) return o;
        }
        __int128 v = 0;
        switch (n.kind) {
            case kLit:
                break;
            case kNeg:
                v = -a;
                break;
            case kPos:
                v = a;
                break;
            case kAdd:
                v = a + b;
                break;
            case kSub:
                v = a - b;
                break;
            case kMul:
                if (__builtin_mul_overflow(a, b, &v)) return Outcome::kSkip;
                break;
            case kFloorDiv:
                if (b == 0) return Outcome::kError;
                v = a / b;
                // C++ division cuts towards zero, so the quotient is lowered by one when there is
                // a remainder and the signs differ: -7 / 2 is -3 with remainder -1, and becomes
                // -4.
                if (a % b != 0 && ((a < 0) != (b < 0))) v -= 1;
                break;
            case kPow:
                if (b < 0) return Outcome::kSkip;
                v = 1;
                // The exponent can be as large as 2^120, but the loop stays short: a base of size
                // two or more passes the limit after about 120 steps, and 0, 1 and -1 leave early.
                // With an exponent of zero the loop does not run and v stays 1, also for base 0.
                for (__int128 k = 0; k < b; ++k) {
                    if (__builtin_mul_overflow(v, a, &v) || v > kLimit || v < -kLimit) return Outcome::kSkip;
                    if (v == 0 || v == 1) break;
                    // Only base -1 gets here, on its first step; the parity of the exponent then
                    // settles the result without further multiplying.
                    if (v == -1) {
                        v = (b % 2 == 0) ? 1 : -1;
                        break;
                    }
                }
                break;
        }
        if (v > kLimit || v < -kLimit) return Outcome::kSkip;
        out = v;
        return Outcome::kValue;
    }

    std::string print(const Node& n) { return print_bare(n); }

private:
    // Binding strength of each kind, higher being tighter; it must mirror the evaluator's grammar,
    // or the printed text would mean something other than the tree. Signs stand between the
    // products and the powers.
    static int prec(const Node& n) {
        switch (n.kind) {
            case kAdd:
            case kSub:
                return 1;
            case kMul:
            case kFloorDiv:
                return 2;
            case kNeg:
            case kPos:
                return 3;
            case kPow:
                return 4;
            case kLit:
                break;
        }
        return 5;
    }

    // Blanks are put between tokens and not inside "××" or "÷÷", which would split the operator
    // and make the text a syntax error.
    std::string sp() { return rng_() % 6 == 0 ? " " : ""; }

    std::string child(const Node& c, bool needs_parens) {
        const std::string inner = print_bare(c);
        // One operand in twelve gets parentheses it does not need, which must not change the
        // value.
        if (needs_parens || rng_() % 12 == 0) return "(" + sp() + inner + sp() + ")";
        return inner;
    }

    std::string print_bare(const Node& n) {
        switch (n.kind) {
            case kLit:
                return n.lit_text;
            case kNeg:
                // A power under a sign stays bare, since -3××2 already reads as -(3××2), the same
                // shape as the tree. A sum or product needs parentheses.
                return "-" + sp() + child(*n.l, prec(*n.l) < 3);
            case kPos:
                return "+" + sp() + child(*n.l, prec(*n.l) < 3);
            case kPow:
                // A base that is not a literal is put in parentheses: without them a sign would
                // apply to the whole power, and (2××3)××2 = 64 would read as 2××(3××2) = 512. An
                // exponent may be a bare sign or power.
                return child(*n.l, n.l->kind != kLit) + sp() + "××" + sp() + child(*n.r, prec(*n.r) < 3);
            default:
                break;
        }
        const int p = prec(n);
        const char* sign = n.kind == kAdd ? "+" : n.kind == kSub ? "-" : n.kind == kMul ? "×" : "÷÷";
        // Operators of one level group from the left, so an equal level is bare on the left but
        // needs parentheses on the right: 2-(3-4) is 3, while 2-3-4 is -5.
        return child(*n.l, prec(*n.l) < p) + sp() + sign + sp() + child(*n.r, prec(*n.r) <= p);
    }

    std::mt19937_64& rng_;
};

std::string int128_text(__int128 v) {
    if (v == 0) return "0";
    const bool negative = v < 0;
    // The negation is done on the unsigned value, where it is defined even for the most negative
    // __int128, whose magnitude has no signed counterpart.
    unsigned __int128 m = negative ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
    std::string s;
    while (m != 0) {
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
        m /= 10;
    }
    return negative ? "-" + s : s;
}

TEST(SafeMathEvalModel, IntegerExpressionsMatchExactArithmetic) {
    std::mt19937_64 rng(20261216);
    IntExpr gen(rng);
    int checked = 0;
    // Skipped trees do not count towards the 4000, and the cap on attempts keeps the loop finite
    // if many are skipped. The check after the loop fails the test if too few expressions were
    // compared, so it cannot pass on nothing.
    for (int attempt = 0; attempt < 20000 && checked < 4000; ++attempt) {
        const auto tree = gen.generate(5);
        __int128 value = 0;
        const IntExpr::Outcome outcome = IntExpr::eval(*tree, value);
        if (outcome == IntExpr::Outcome::kSkip) continue;
        const std::string text = gen.print(*tree);
        const std::string expected = outcome == IntExpr::Outcome::kError ? kMath : int128_text(value);
        ASSERT_EQ(safe_math_eval(text), expected) << "input: " << text;
        ++checked;
    }
    EXPECT_GT(checked, 1000);
}

// Needs bits of at least 1, because bit number bits - 1 is set at the end.
mpz_class random_int(std::mt19937_64& rng, unsigned bits) {
    mpz_class v = 0;
    for (unsigned i = 0; i < bits; i += 32) v = (v << 32) + static_cast<unsigned long>(rng() & 0xffffffffu);
    // Whole 32-bit words were drawn, and the surplus is shifted out: for 54 bits two words give
    // 64, so the shift is 10.
    v >>= static_cast<mp_bitcnt_t>((bits + 31) / 32 * 32 - bits);
    mpz_setbit(v.get_mpz_t(), bits - 1);  // exactly `bits` bits
    return v;
}

TEST(SafeMathEvalModel, IntegerDivisionMatchesMpfrRounding) {
    std::mt19937_64 rng(7);
    for (int i = 0; i < 3000; ++i) {
        unsigned la = 1 + static_cast<unsigned>(rng() % 300);
        unsigned lb = 1 + static_cast<unsigned>(rng() % 300);
        switch (i % 5) {
            case 1:  // near the subnormal range
                // Puts the quotient between about 2^-1104 and 2^-1043, on both sides of the
                // smallest subnormal 2^-1074, so that some results are subnormal and others round
                // to zero.
                lb = 1104 + static_cast<unsigned>(rng() % 100);
                la = lb - 1104 + 1 + static_cast<unsigned>(rng() % 60);
                break;
            case 2:  // near the top of the range
                lb = 1 + static_cast<unsigned>(rng() % 200);
                // The numerator is 1022 to 1025 bits longer, which puts the quotient between
                // 2^1021 and 2^1026, around the overflow at 2^1024.
                la = lb + 1022 + static_cast<unsigned>(rng() % 4);
                break;
            case 3: {  // exact ties: an odd 54-bit numerator over a power of two
                mpz_class m = random_int(rng, 54);
                // The lowest bit must be set for the 54-bit value to lie exactly between two
                // 53-bit ones. Adding one to an even number cannot carry, so the length stays 54
                // bits. For k above 1075 the quotient can be subnormal and lose more than that one
                // bit.
                if (mpz_even_p(m.get_mpz_t())) m += 1;
                const unsigned k = static_cast<unsigned>(rng() % 1100);
                const mpz_class b = mpz_class(1) << k;
                bool overflow = false;
                const double expected = mpfr_quotient(m, b, &overflow);
                ASSERT_EQ(safe_math_eval(m.get_str() + "÷" + b.get_str()), model_repr(expected))
                    << m << "/2^" << k;
                continue;
            }
            default:
                break;
        }
        mpz_class a = random_int(rng, la);
        mpz_class b = random_int(rng, lb);
        if (rng() % 2) a = -a;
        if (rng() % 2) b = -b;
        if (rng() % 50 == 0) a = 0;
        bool overflow = false;
        double expected = mpfr_quotient(a, b, &overflow);
        // A rational zero has no sign, so it is rebuilt from the operands. With a = 0 the
        // numerator counts as positive: 0÷-3 is expected as -0.0.
        if (expected == 0.0) expected = ((a < 0) != (b < 0)) ? -0.0 : 0.0;
        const std::string text = a.get_str() + "÷" + b.get_str();
        ASSERT_EQ(safe_math_eval(text), overflow ? kMath : model_repr(expected)) << text;
    }
}

TEST(SafeMathEvalModel, IntegerToDoubleMatchesMpfrRounding) {
    std::mt19937_64 rng(11);
    for (int i = 0; i < 2000; ++i) {
        const unsigned bits = 1 + static_cast<unsigned>(rng() % 1030);
        mpz_class a = random_int(rng, bits);
        if (i % 3 == 0 && bits > 60) {
            // Make the bits below the 54th a tie or just around it.
            const mp_bitcnt_t low = bits - 54;
            // The two shifts clear everything below the top 54 bits. If the 54th bit is set the
            // number is an exact tie, and the steps below move it by 0, +1, -2 or -1, so the
            // rounding must notice a difference in the very last bits.
            a >>= low;
            a <<= low;
            if (rng() % 2) a += 1;
            if (rng() % 2) a -= 2;
        }
        if (rng() % 2) a = -a;
        bool overflow = false;
        const double expected = mpfr_quotient(a, 1, &overflow);
        // Adding 0.0 forces the integer to become a double and changes nothing else, as a is not
        // zero here.
        ASSERT_EQ(safe_math_eval(a.get_str() + "+0.0"), overflow ? kMath : model_repr(expected)) << a;
    }
}

double random_double(std::mt19937_64& rng) {
    switch (rng() % 4) {
        case 0: {  // any finite bit pattern
            double d;
            do {
                // Random bits spread the values over all exponents, from subnormals to the top of
                // the range. A pattern with all exponent bits set is infinity or NaN and is drawn
                // again, because exact_literal() can spell finite values only.
                const std::uint64_t bits = rng();
                std::memcpy(&d, &bits, sizeof d);
            } while (!std::isfinite(d));
            return d;
        }
        case 1:  // moderate magnitudes
            // The shift leaves 53 bits, which convert to a double exactly; the scale runs from
            // 2^-90 to 2^29.
            return std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 120) - 90);
        case 2:  // short decimals
            return static_cast<double>(rng() % 100000) / std::pow(10.0, static_cast<double>(rng() % 8));
        default:  // small integers
            // Gives -20 to 20, zero included, so callers must expect a zero divisor. The cast to
            // int comes before the subtraction, which would wrap in the unsigned type.
            return static_cast<double>(static_cast<int>(rng() % 41) - 20);
    }
}

// Goes by the sign bit, so -0.0 keeps its minus. The minus is read as an operator, and a negative
// value needs parentheses wherever something binds tighter than a sign.
std::string double_literal(double x) { return (std::signbit(x) ? "-" : "") + exact_literal(x); }

TEST(SafeMathEvalModel, DoubleResultTextMatchesShortestDigitsModel) {
    std::mt19937_64 rng(3);
    for (int i = 0; i < 3000; ++i) {
        const double x = random_double(rng);
        ASSERT_EQ(safe_math_eval(double_literal(x)), model_repr(x)) << double_literal(x);
    }
    // These sit at the edges: both zeros, the smallest subnormal and normal values, the largest
    // double, and neighbours of the points where the notation changes, near 1e16 and 0.0001.
    for (double x : {0.0, -0.0, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e+308, 1e16,
                     9999999999999998.0, 1e-5, 0.0001, 1e-4 * (1 - 1e-16), 0.1, 1.0 / 3}) {
        ASSERT_EQ(safe_math_eval(double_literal(x)), model_repr(x)) << x;
    }
}

TEST(SafeMathEvalModel, DecimalLiteralsMatchMpfrRounding) {
    std::mt19937_64 rng(5);
    for (int i = 0; i < 2000; ++i) {
        std::string text;
        if (i % 2 == 0) {
            // Random digits with the point anywhere.
            const std::size_t n = 1 + rng() % (i % 10 == 0 ? 800 : 40);
            for (std::size_t k = 0; k < n; ++k) text.push_back(static_cast<char>('0' + rng() % 10));
            // The point may come first or last, so forms such as ".5" and "5." occur. Leading
            // zeros are fine, as the point makes it a decimal literal.
            text.insert(rng() % (n + 1), ".");
        } else {
            // Exactly half way between two neighbouring doubles, or just above.
            const double x = std::fabs(random_double(rng));
            const double next = std::nextafter(x, std::numeric_limits<double>::infinity());
            // Above the largest double the next value is infinity, which leaves no midpoint to
            // spell.
            if (!std::isfinite(next)) continue;
            // The midpoint needs one bit more than a double has, so it is exact only where long
            // double is wider, as with the 64-bit significand on x86.
            const long double mid = (static_cast<long double>(x) + static_cast<long double>(next)) / 2;
            std::vector<char> buf(1600);
            std::snprintf(buf.data(), buf.size(), "%.1200Lf", mid);
            text = buf.data();
            while (text.back() == '0') text.pop_back();
            // The added digits put the value just above the tie, so it must round up however far
            // behind the point the difference lies.
            if (rng() % 2) text += "0000001";
        }
        ASSERT_EQ(safe_math_eval(text), model_repr(mpfr_decimal(text))) << text.substr(0, 300);
    }
}

TEST(SafeMathEvalModel, DoubleOperationsMatchIeeeArithmetic) {
    std::mt19937_64 rng(9);
    for (int i = 0; i < 1500; ++i) {
        const double x = random_double(rng);
        const double y = random_double(rng);
        const std::string a = double_literal(x);
        const std::string b = "(" + double_literal(y) + ")";
        ASSERT_EQ(safe_math_eval(a + "+" + b), model_repr(x + y)) << a << " + " << b;
        ASSERT_EQ(safe_math_eval(a + "-" + b), model_repr(x - y)) << a << " - " << b;
        ASSERT_EQ(safe_math_eval(a + "×" + b), model_repr(x * y)) << a << " * " << b;
        // The machine's division would give infinity or NaN for a zero divisor, where the
        // calculator reports an error. The comparison holds for -0.0 as well.
        ASSERT_EQ(safe_math_eval(a + "÷" + b), y == 0.0 ? kMath : model_repr(x / y)) << a << " / " << b;
    }
}

// Where the quotient is small enough, the floor-division algorithm must give
// the floor of the exact rational quotient (zero signed like x / y).
TEST(SafeMathEvalModel, FloorDivisionMatchesExactFloor) {
    std::mt19937_64 rng(13);
    int checked = 0;
    for (int i = 0; i < 6000 && checked < 2000; ++i) {
        const double x = random_double(rng);
        const double y = random_double(rng);
        if (y == 0.0) continue;
        const mpq_class q = mpq_class(x) / mpq_class(y);
        // Up to 2^50 the floor is an integer that a double holds exactly, so the model itself
        // rounds nothing. Larger quotients are left out.
        if (abs(q) > mpq_class(mpz_class(1) << 50)) continue;
        mpz_class fl;
        mpz_fdiv_q(fl.get_mpz_t(), q.get_num_mpz_t(), q.get_den_mpz_t());
        double expected = fl.get_d();
        // An integer zero has no sign. With different signs the floor is zero only when x is zero,
        // since any other such quotient is negative and goes down to -1 or less.
        if (expected == 0.0) expected = (std::signbit(x) != std::signbit(y)) ? -0.0 : 0.0;
        const std::string text = double_literal(x) + "÷÷(" + double_literal(y) + ")";
        ASSERT_EQ(safe_math_eval(text), model_repr(expected)) << text.substr(0, 300);
        ++checked;
    }
    EXPECT_GT(checked, 1000);
}

}  // namespace
