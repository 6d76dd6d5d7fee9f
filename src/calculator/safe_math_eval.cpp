#include "calculator/safe_math_eval.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

#include "calculator/eval_number.h"

namespace calcvault {
namespace {

using eval::Arithmetic;
using eval::EvalFailure;
using eval::Number;

constexpr const char* kMathErrorText = "שגיאה מתמטית";
constexpr const char* kInvalidInputText = "שגיאה: קלט לא חוקי";

// Stands for any whitespace the tokenizer does not skip (line breaks,
// vertical tab, separators, Unicode spaces): it passes the whitelist but is
// a syntax error later.
constexpr char kOtherBlank = '\v';

// Reads one UTF-8 code point; nullopt for malformed input.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return std::nullopt;
    }
    if (i + len > s.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    i += len;
    return cp;
}

// Whitespace as the whitelist understands it: every character Unicode
// counts as a space (including the ASCII separators 0x1C-0x1F).
bool is_whitespace(char32_t c) {
    if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
    switch (c) {
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Steps 1 and 2: the keypad signs become ASCII operators and every character
// must be a digit, an operator, a point, a parenthesis or whitespace.
// Returns the ASCII text to parse, or nullopt for invalid input.
std::optional<std::string> whitelist(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    std::size_t i = 0;
    while (i < input.size()) {
        const std::optional<char32_t> cp = next_code_point(input, i);
        if (!cp) return std::nullopt;
        const char32_t c = *cp;
        if (c == U'\u00D7') {
            out.push_back('*');
        } else if (c == U'\u00F7') {
            out.push_back('/');
        } else if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '*' || c == '/' || c == '.' ||
                   c == '(' || c == ')' || c == ' ' || c == '\t' || c == '\f') {
            out.push_back(static_cast<char>(c));
        } else if (is_whitespace(c)) {
            out.push_back(kOtherBlank);
        } else {
            return std::nullopt;
        }
    }
    if (out.empty()) return std::nullopt;
    return out;
}

enum class Op : std::uint8_t { kAdd, kSub, kMul, kDiv, kFloorDiv, kPow, kNeg, kPos, kOpen };

int precedence(Op op) {
    switch (op) {
        case Op::kAdd:
        case Op::kSub:
            return 1;
        case Op::kMul:
        case Op::kDiv:
        case Op::kFloorDiv:
            return 2;
        case Op::kNeg:
        case Op::kPos:
            return 3;
        case Op::kPow:
            return 4;
        case Op::kOpen:
            break;
    }
    return 0;
}

// Operator-precedence parsing with explicit stacks (no recursion, so nesting
// depth costs heap, not call stack), applying each operator as soon as its
// operands are known. Grammar, loosest first: sums and products are left
// associative; unary signs bind looser than a power on their right; the
// power's left operand is an atom and its right operand a signed factor,
// which makes it right associative.
class Evaluator {
public:
    explicit Evaluator(const std::string& text) : text_(text) {}

    Number run() {
        bool expect_operand = true;
        std::size_t i = 0;
        const std::size_t n = text_.size();
        while (true) {
            while (i < n && (text_[i] == ' ' || text_[i] == '\t' || text_[i] == '\f')) ++i;
            if (i == n) break;
            const char c = text_[i];
            if (expect_operand) {
                if (c == '(') {
                    ops_.push_back(Op::kOpen);
                    ++i;
                } else if (c == '-') {
                    ops_.push_back(Op::kNeg);
                    ++i;
                } else if (c == '+') {
                    ops_.push_back(Op::kPos);
                    ++i;
                } else if ((c >= '0' && c <= '9') || c == '.') {
                    values_.push_back(read_literal(i));
                    expect_operand = false;
                } else {
                    throw EvalFailure{};
                }
                continue;
            }
            Op op;
            if (c == ')') {
                while (!ops_.empty() && ops_.back() != Op::kOpen) apply_top();
                if (ops_.empty()) throw EvalFailure{};
                ops_.pop_back();
                ++i;
                continue;
            } else if (c == '+') {
                op = Op::kAdd;
                ++i;
            } else if (c == '-') {
                op = Op::kSub;
                ++i;
            } else if (c == '*') {
                const bool twice = i + 1 < n && text_[i + 1] == '*';
                op = twice ? Op::kPow : Op::kMul;
                i += twice ? 2 : 1;
            } else if (c == '/') {
                const bool twice = i + 1 < n && text_[i + 1] == '/';
                op = twice ? Op::kFloorDiv : Op::kDiv;
                i += twice ? 2 : 1;
            } else {
                throw EvalFailure{};  // a literal or "(" right after an operand, other blanks
            }
            const int prec = precedence(op);
            const bool right_assoc = op == Op::kPow;
            while (!ops_.empty() && ops_.back() != Op::kOpen) {
                const int top = precedence(ops_.back());
                if (top > prec || (top == prec && !right_assoc)) {
                    apply_top();
                } else {
                    break;
                }
            }
            ops_.push_back(op);
            expect_operand = true;
        }
        if (expect_operand) throw EvalFailure{};
        while (!ops_.empty()) {
            if (ops_.back() == Op::kOpen) throw EvalFailure{};
            apply_top();
        }
        if (values_.size() != 1) throw EvalFailure{};
        return std::move(values_.back());
    }

private:
    // Longest match: digits, optionally a point and more digits; or a point
    // followed by digits.
    Number read_literal(std::size_t& i) {
        const std::size_t start = i;
        const std::size_t n = text_.size();
        while (i < n && text_[i] >= '0' && text_[i] <= '9') ++i;
        const std::size_t int_end = i;
        if (i < n && text_[i] == '.') {
            ++i;
            while (i < n && text_[i] >= '0' && text_[i] <= '9') ++i;
            if (int_end == start && i == start + 1) throw EvalFailure{};  // a lone point
            return eval::parse_decimal_literal(std::string_view(text_).substr(start, i - start));
        }
        const std::string_view digits = std::string_view(text_).substr(start, i - start);
        // 007 is not a literal; 00 is zero.
        if (digits.size() > 1 && digits.front() == '0' &&
            digits.find_first_not_of('0') != std::string_view::npos) {
            throw EvalFailure{};
        }
        return eval::parse_integer_literal(digits);
    }

    void apply_top() {
        const Op op = ops_.back();
        ops_.pop_back();
        if (op == Op::kNeg || op == Op::kPos) {
            if (values_.empty()) throw EvalFailure{};
            if (op == Op::kNeg) values_.back().negate();
            return;
        }
        if (values_.size() < 2) throw EvalFailure{};
        Number b = std::move(values_.back());
        values_.pop_back();
        Number& a = values_.back();
        switch (op) {
            case Op::kAdd:
                a = arith_.add(a, b);
                break;
            case Op::kSub:
                a = arith_.subtract(a, b);
                break;
            case Op::kMul:
                a = arith_.multiply(a, b);
                break;
            case Op::kDiv:
                a = arith_.divide(a, b);
                break;
            case Op::kFloorDiv:
                a = arith_.floor_divide(a, b);
                break;
            case Op::kPow:
                a = arith_.power(a, b);
                break;
            default:
                throw EvalFailure{};
        }
    }

    const std::string& text_;
    std::vector<Op> ops_;
    std::vector<Number> values_;
    Arithmetic arith_;
};

}  // namespace

std::string safe_math_eval(std::string_view expression) {
    try {
        const std::optional<std::string> text = whitelist(expression);
        if (!text) return kInvalidInputText;
        try {
            Evaluator evaluator(*text);
            return eval::format_number(evaluator.run());
        } catch (const EvalFailure&) {
            return kMathErrorText;
        }
    } catch (...) {
        // Out of memory or anything unforeseen: the calculator shows an error
        // rather than taking the program down.
        try {
            return kMathErrorText;
        } catch (...) {
            return {};
        }
    }
}

bool is_evaluation_error(std::string_view result) {
    return result == kMathErrorText || result == kInvalidInputText;
}

}  // namespace calcvault
