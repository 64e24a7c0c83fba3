// Strict reading of the numbers and switches a user gives: decimal and finite ("010" is ten;
// "0x10", "nan", "1e309", trailing text and empty strings are errors), each refusal naming
// what gave the text.
#pragma once

#include <string>

#include "render/base/Animated.h"

namespace render {

float parseNumber(const std::string& text, const std::string& option);
long long parseInteger(const std::string& text, const std::string& option, long long low,
                       long long high);
// "A" or "A:B", each in (low, high], or [low, high] when lowIncluded.
Animated parseAnimated(const std::string& text, const std::string& option, float low, float high,
                       bool lowIncluded);
// on, true, 1, yes or off, false, 0, no.
bool parseSwitch(const std::string& text, const std::string& option);

}  // namespace render
