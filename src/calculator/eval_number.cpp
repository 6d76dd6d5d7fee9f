#include "calculator/eval_number.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <system_error>

namespace calcvault::eval {
namespace {

std::size_t bit_length(const mpz_class& v) { return mpz_sizeinbase(v.get_mpz_t(), 2); }

[[noreturn]] void fail() { throw EvalFailure{}; }

bool is_odd_integer(double x) { return std::fmod(std::fabs(x), 2.0) == 1.0; }

// Whether a decimal number that no double can hold lies above them all
// (else it is too close to zero): whether its first significant digit
// stands at the units place or to the left of it, its exponent counted.
bool beyond_the_largest(std::string_view text) {
    if (!text.empty() && text.front() == '-') text.remove_prefix(1);
    const std::size_t e = text.find_first_of("eE");
    long long exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view digits = text.substr(e + 1);
        const bool negative = !digits.empty() && digits.front() == '-';
        if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
        for (char c : digits) {
            // Far beyond any digit count that could bring it back.
            if (exponent < (1LL << 40)) exponent = exponent * 10 + (c - '0');
        }
        if (negative) exponent = -exponent;
        text = text.substr(0, e);
    }
    const std::size_t point = std::min(text.find('.'), text.size());
    const std::size_t first = text.find_first_not_of("0.");
    if (first == std::string_view::npos) return false;  // zero is never out of range
    // The power of ten of the first significant digit.
    const long long lead =
        first < point ? static_cast<long long>(point - first) - 1 : -static_cast<long long>(first - point);
    return lead + exponent >= 0;
}

}  // namespace

double ratio_to_double(const mpz_class& a, const mpz_class& b) {
    const int sa = sgn(a);
    const int sb = sgn(b);
    if (sb == 0) fail();
    const bool negative = (sa < 0) != (sb < 0);
    const double zero = negative ? -0.0 : 0.0;
    if (sa == 0) return zero;

    const mpz_class na = abs(a);
    const mpz_class nb = abs(b);
    // Scale so that the truncated quotient q has 55 or 56 bits: enough for 53
    // significant bits, a rounding bit and more; the remainder is the sticky
    // bit. The value then lies in [q, q + 1) * 2^-shift.
    const long shift = 55 - (static_cast<long>(bit_length(na)) - static_cast<long>(bit_length(nb)));
    mpz_class q;
    mpz_class r;
    if (shift >= 0) {
        mpz_class scaled = na << static_cast<mp_bitcnt_t>(shift);
        mpz_tdiv_qr(q.get_mpz_t(), r.get_mpz_t(), scaled.get_mpz_t(), nb.get_mpz_t());
    } else {
        mpz_class scaled = nb << static_cast<mp_bitcnt_t>(-shift);
        mpz_tdiv_qr(q.get_mpz_t(), r.get_mpz_t(), na.get_mpz_t(), scaled.get_mpz_t());
    }
    const bool sticky = sgn(r) != 0;
    const long qbits = static_cast<long>(bit_length(q));
    // Value in [2^e, 2^(e+1)).
    const long e = qbits - 1 - shift;
    if (e > 1023) fail();
    // Bits of q below the last kept one: 53 significant bits for a normal
    // result, or whatever lies above 2^-1074 for a subnormal one.
    const long drop = std::max(qbits - 53, shift - 1074);
    if (drop > qbits) return zero;  // below half the smallest subnormal
    mpz_class mant = q >> static_cast<mp_bitcnt_t>(drop);
    mpz_class rest;
    mpz_tdiv_r_2exp(rest.get_mpz_t(), q.get_mpz_t(), static_cast<mp_bitcnt_t>(drop));
    mpz_class half;
    mpz_setbit(half.get_mpz_t(), static_cast<mp_bitcnt_t>(drop - 1));
    const int cmp_half = cmp(rest, half);
    if (cmp_half > 0 || (cmp_half == 0 && (sticky || mpz_odd_p(mant.get_mpz_t())))) ++mant;
    // mant <= 2^53, so the conversion is exact and ldexp only scales.
    const double magnitude = std::ldexp(mant.get_d(), static_cast<int>(drop - shift));
    if (std::isinf(magnitude)) fail();
    if (magnitude == 0.0) return zero;
    return negative ? -magnitude : magnitude;
}

double floor_divide_doubles(double x, double y) {
    const double r = std::fmod(x, y);
    double q = (x - r) / y;
    // A NaN remainder counts as non-zero, as in C.
    if (r != 0.0 || std::isnan(r)) {
        if ((y < 0.0) != (r < 0.0)) q -= 1.0;
    }
    if (q != 0.0 || std::isnan(q)) {
        double f = std::floor(q);
        if (q - f > 0.5) f += 1.0;
        return f;
    }
    return std::copysign(0.0, x / y);
}

double power_doubles(double x, double y) {
    if (y == 0.0) return 1.0;
    if (std::isnan(x)) return x;
    if (std::isnan(y)) return x == 1.0 ? 1.0 : y;
    // Zero to any negative power, an infinite one included, is an error.
    if (x == 0.0 && y < 0.0) fail();
    if (std::isinf(y)) {
        const double ax = std::fabs(x);
        if (ax == 1.0) return 1.0;
        if ((y > 0.0) == (ax > 1.0)) return std::fabs(y);
        return 0.0;
    }
    if (std::isinf(x)) {
        const bool odd = is_odd_integer(y);
        if (y > 0.0) return odd ? x : std::fabs(x);
        return odd ? std::copysign(0.0, x) : 0.0;
    }
    if (x == 0.0) {
        if (y < 0.0) fail();
        return is_odd_integer(y) ? x : 0.0;
    }
    bool negate = false;
    if (x < 0.0) {
        // A negative base with a fractional exponent has no real value.
        if (y != std::floor(y)) fail();
        x = -x;
        negate = is_odd_integer(y);
    }
    if (x == 1.0) return negate ? -1.0 : 1.0;
    const double result = std::pow(x, y);
    // Overflow of finite operands is an error; underflow is just zero.
    if (std::isinf(result)) fail();
    return negate ? -result : result;
}

double Arithmetic::reciprocal_power(const mpz_class& base, const mpz_class& exponent) {
    // base ** exponent for a negative exponent, as 1 / base ** -exponent
    // correctly rounded: the same digits on every system (a C library's pow
    // may be a unit in the last place off, and "10××-5" must read 1e-05).
    const bool negative = sgn(base) < 0 && mpz_odd_p(exponent.get_mpz_t());
    if (mpz_cmpabs_ui(base.get_mpz_t(), 1) == 0) return negative ? -1.0 : 1.0;
    const double zero = negative ? -0.0 : 0.0;
    // |base| >= 2: past 1100 bits the value lies below half the smallest
    // subnormal double.
    const mpz_class n = -exponent;  // at most 1100 (see power)
    const unsigned long count = n.get_ui();
    const double bits = static_cast<double>(count) * std::log2(std::fabs(to_double(Number::integer(base))));
    if (!(bits <= 1100.0)) return zero;
    charge(2 * static_cast<std::uint64_t>(bits) + bit_length(base));
    mpz_class denominator;
    mpz_pow_ui(denominator.get_mpz_t(), base.get_mpz_t(), count);
    return ratio_to_double(mpz_class(1), denominator);
}

void Arithmetic::charge(std::uint64_t bits) {
    spent_ += bits;
    if (spent_ > kWorkBudgetBits) fail();
}

mpz_class Arithmetic::checked(mpz_class v) {
    if (bit_length(v) > kMaxIntermediateBits) fail();
    return v;
}

double Arithmetic::to_double(const Number& a) {
    if (!a.is_int()) return a.real_value();
    charge(bit_length(a.int_value()));
    return ratio_to_double(a.int_value(), mpz_class(1));
}

Number Arithmetic::add(const Number& a, const Number& b) {
    if (a.is_int() && b.is_int()) {
        charge(2 * (bit_length(a.int_value()) + bit_length(b.int_value())));
        return Number::integer(checked(a.int_value() + b.int_value()));
    }
    return Number::real(to_double(a) + to_double(b));
}

Number Arithmetic::subtract(const Number& a, const Number& b) {
    if (a.is_int() && b.is_int()) {
        charge(2 * (bit_length(a.int_value()) + bit_length(b.int_value())));
        return Number::integer(checked(a.int_value() - b.int_value()));
    }
    return Number::real(to_double(a) - to_double(b));
}

Number Arithmetic::multiply(const Number& a, const Number& b) {
    if (a.is_int() && b.is_int()) {
        const std::size_t bits = bit_length(a.int_value()) + bit_length(b.int_value());
        // The product has at least bits - 1 bits.
        if (bits - 1 > kMaxIntermediateBits) fail();
        charge(2 * bits);
        return Number::integer(checked(a.int_value() * b.int_value()));
    }
    return Number::real(to_double(a) * to_double(b));
}

Number Arithmetic::divide(const Number& a, const Number& b) {
    if (a.is_int() && b.is_int()) {
        charge(2 * (bit_length(a.int_value()) + bit_length(b.int_value())));
        return Number::real(ratio_to_double(a.int_value(), b.int_value()));
    }
    const double x = to_double(a);
    const double y = to_double(b);
    if (y == 0.0) fail();
    return Number::real(x / y);
}

Number Arithmetic::floor_divide(const Number& a, const Number& b) {
    if (a.is_int() && b.is_int()) {
        if (sgn(b.int_value()) == 0) fail();
        // Long division costs a few multiplications.
        charge(3 * (bit_length(a.int_value()) + bit_length(b.int_value())));
        mpz_class q;
        mpz_fdiv_q(q.get_mpz_t(), a.int_value().get_mpz_t(), b.int_value().get_mpz_t());
        return Number::integer(std::move(q));
    }
    const double x = to_double(a);
    const double y = to_double(b);
    if (y == 0.0) fail();
    return Number::real(floor_divide_doubles(x, y));
}

Number Arithmetic::power(const Number& a, const Number& b) {
    // A small negative exponent of an integer: exactly (a larger one goes the
    // way of doubles, where it underflows, or is an error when it is not a
    // finite double).
    if (a.is_int() && b.is_int() && sgn(b.int_value()) < 0 && cmp(b.int_value(), -1100) >= 0 &&
        sgn(a.int_value()) != 0)
        return Number::real(reciprocal_power(a.int_value(), b.int_value()));
    if (!a.is_int() || !b.is_int() || sgn(b.int_value()) < 0) {
        const double x = to_double(a);
        const double y = to_double(b);
        return Number::real(power_doubles(x, y));
    }
    const mpz_class& base = a.int_value();
    const mpz_class& exponent = b.int_value();
    if (sgn(exponent) == 0) return Number::integer(mpz_class(1));
    if (sgn(base) == 0) return Number::integer(mpz_class(0));
    if (mpz_cmpabs_ui(base.get_mpz_t(), 1) == 0) {
        const bool negative = sgn(base) < 0 && mpz_odd_p(exponent.get_mpz_t());
        return Number::integer(mpz_class(negative ? -1 : 1));
    }
    // |base| >= 2, so the result has at least `exponent` bits: estimate its
    // size before computing anything.
    if (cmp(exponent, static_cast<unsigned long>(kMaxIntermediateBits)) > 0) fail();
    const unsigned long n = exponent.get_ui();
    long exp2 = 0;
    const double mantissa = mpz_get_d_2exp(&exp2, base.get_mpz_t());  // |base| = m * 2^exp2
    const double estimated_bits =
        static_cast<double>(n) * (static_cast<double>(exp2) + std::log2(std::fabs(mantissa)));
    if (estimated_bits > static_cast<double>(kMaxIntermediateBits) + 1.0) fail();
    charge(2 * static_cast<std::uint64_t>(estimated_bits) + bit_length(base));
    mpz_class result;
    mpz_pow_ui(result.get_mpz_t(), base.get_mpz_t(), n);
    return Number::integer(checked(std::move(result)));
}

Number parse_integer_literal(std::string_view digits) {
    if (digits.size() > kMaxIntDigits) {
        if (digits.find_first_not_of('0') != std::string_view::npos) fail();
        return Number::integer(mpz_class(0));
    }
    // Digits that fit an unsigned long (18 where it has 64 bits, 9 where it
    // has 32, as on Windows) are read directly.
    if (digits.size() <= std::min<std::size_t>(18, std::numeric_limits<unsigned long>::digits10)) {
        unsigned long small = 0;
        for (char c : digits) small = small * 10 + static_cast<unsigned long>(c - '0');
        return Number::integer(mpz_class(small));
    }
    mpz_class v;
    if (mpz_set_str(v.get_mpz_t(), std::string(digits).c_str(), 10) != 0) fail();
    return Number::integer(std::move(v));
}

Number parse_decimal_literal(std::string_view text) {
    // Read with the same conventions whatever locale the program runs in
    // (the point is always the decimal separator here), correctly rounded.
    double v = 0.0;
    const char* const last = text.data() + text.size();
    const auto [end, error] = std::from_chars(text.data(), last, v);
    if (end != last || (error != std::errc() && error != std::errc::result_out_of_range)) fail();
    if (error == std::errc::result_out_of_range) {
        // Rounded, that is infinity above the doubles and zero below them.
        const double magnitude = beyond_the_largest(text) ? std::numeric_limits<double>::infinity() : 0.0;
        v = text.front() == '-' ? -magnitude : magnitude;
    }
    return Number::real(v);
}

std::string format_double(double x) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    // Shortest digits that read back to x (nearest among equally short),
    // as d[.ddd]e±NN.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    if (res.ec != std::errc{}) fail();
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const bool negative = sci.front() == '-';
    const std::size_t epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(negative ? 1 : 0, epos - (negative ? 1 : 0))) {
        if (c != '.') digits.push_back(c);
    }
    int exponent = 0;
    std::string_view exp_text = sci.substr(epos + 1);
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

    std::string out = negative ? "-" : "";
    if (exponent >= -4 && exponent < 16) {
        if (exponent >= 0) {
            const std::size_t int_len = static_cast<std::size_t>(exponent) + 1;
            if (digits.size() <= int_len) {
                out += digits;
                out.append(int_len - digits.size(), '0');
                out += ".0";
            } else {
                out += digits.substr(0, int_len);
                out += '.';
                out += digits.substr(int_len);
            }
        } else {
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        }
        return out;
    }
    out += digits.front();
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
    return out;
}

std::string format_number(const Number& n) {
    if (!n.is_int()) return format_double(n.real_value());
    const mpz_class& v = n.int_value();
    // 2^14286 > 10^4300: anything that long has too many digits.
    if (bit_length(v) > 14290) fail();
    std::string text = v.get_str(10);
    const std::size_t digit_count = text.size() - (sgn(v) < 0 ? 1 : 0);
    if (digit_count > kMaxIntDigits) fail();
    return text;
}

}  // namespace calcvault::eval
