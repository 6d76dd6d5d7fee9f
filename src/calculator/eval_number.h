#pragma once

// The values and operations behind safe_math_eval: exact integers (GMP) and
// IEEE doubles, combined the way the calculator's arithmetic defines them.
// Internal to the evaluator; every failure is reported by throwing
// EvalFailure, which the evaluator turns into the math error text.

#include <gmpxx.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace calcvault::eval {

// Any failure of evaluation: syntax, division by zero, overflow, a number over
// the digit limit, or work refused because it would grow beyond bounds.
struct EvalFailure {};

// The most decimal digits an integer may have, in a literal or in the result.
inline constexpr std::size_t kMaxIntDigits = 4300;

// Integers in the middle of a calculation may grow past the result limit (an
// expression like 10××5000÷÷10××1000 is still computed exactly), but no
// further than this; beyond it the work is refused, which bounds time and
// memory for inputs such as 9××9××9××9.
inline constexpr std::size_t kMaxIntermediateBits = std::size_t{1} << 17;

// Limits the total size of all integer work of one evaluation (sum of operand
// and result sizes, in bits), so that a long chain of large operations stays
// within tens of milliseconds. A thousand operations on 4300-digit values
// need about a twentieth of it.
inline constexpr std::uint64_t kWorkBudgetBits = std::uint64_t{1} << 28;

class Number {
public:
    static Number integer(mpz_class v) {
        Number n;
        n.is_int_ = true;
        n.int_ = std::move(v);
        return n;
    }
    static Number real(double v) {
        Number n;
        n.is_int_ = false;
        n.real_ = v;
        return n;
    }

    // Unary minus, in place: a run of signs costs nothing per sign, whatever
    // the size of the number. (Unary plus is the identity.)
    void negate() {
        if (is_int_) {
            mpz_neg(int_.get_mpz_t(), int_.get_mpz_t());
        } else {
            real_ = -real_;
        }
    }

    bool is_int() const { return is_int_; }
    const mpz_class& int_value() const { return int_; }
    double real_value() const { return real_; }

private:
    bool is_int_ = true;
    mpz_class int_;
    double real_ = 0.0;
};

// Carries the work budget of one evaluation.
class Arithmetic {
public:
    Number add(const Number& a, const Number& b);
    Number subtract(const Number& a, const Number& b);
    Number multiply(const Number& a, const Number& b);
    Number divide(const Number& a, const Number& b);
    Number floor_divide(const Number& a, const Number& b);
    Number power(const Number& a, const Number& b);

private:
    void charge(std::uint64_t bits);
    mpz_class checked(mpz_class v);
    double to_double(const Number& a);
    // base ** exponent for integers, exponent < 0 and base != 0, correctly
    // rounded.
    double reciprocal_power(const mpz_class& base, const mpz_class& exponent);

    std::uint64_t spent_ = 0;
};

// Integer literal: digits only, already checked for leading zeros. Over
// kMaxIntDigits digits fails unless all of them are zeros.
Number parse_integer_literal(std::string_view digits);

// Decimal literal (digits with one point), correctly rounded; values beyond
// the double range read as infinity, like any correctly rounded conversion.
Number parse_decimal_literal(std::string_view text);

// a / b rounded once to the nearest double, ties to even, with subnormals;
// a zero result is negative when exactly one operand is below zero. Fails
// when b is zero or the rounded magnitude is 2^1024 or more.
double ratio_to_double(const mpz_class& a, const mpz_class& b);

// Floor division of doubles as the calculator defines it (y not zero).
double floor_divide_doubles(double x, double y);

// Double power with the calculator's special cases; fails on zero to a
// negative power, on a negative finite base with a non-integer exponent
// (no real result), and on overflow of finite operands.
double power_doubles(double x, double y);

// The text shown for a value; fails for an integer over kMaxIntDigits digits.
std::string format_number(const Number& n);
std::string format_double(double x);

}  // namespace calcvault::eval
