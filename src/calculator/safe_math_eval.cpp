#include "calculator/safe_math_eval.h"
