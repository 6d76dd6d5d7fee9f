#pragma once

#include <string>
#include <string_view>

namespace calcvault {

// Evaluates the calculator's display text ("×" and "÷" as the keypad writes
// them) and returns the text that replaces it: the value, "שגיאה מתמטית"
// (math error) or "שגיאה: קלט לא חוקי" (invalid input). Never throws; bounded
// in time, memory and stack for any input.
std::string safe_math_eval(std::string_view expression);

// True for the two error texts safe_math_eval returns.
bool is_evaluation_error(std::string_view result);

}  // namespace calcvault
