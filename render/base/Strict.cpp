/*
 * Reads the text a user gives for an option strictly: each parser takes only the whole string in
 * its one form, and otherwise throws a RenderError that names the option and echoes the text,
 * quoted or escaped.
 */
#include "render/base/Strict.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "render/base/Error.h"
#include "render/base/SafeFiles.h"

namespace render {

float parseNumber(const std::string& text, const std::string& option) {
    float value = 0.0f;
    const char* end = text.data() + text.size();
    // from_chars takes no leading space, no plus sign and no "0x" prefix; "1e309" comes back out
    // of range, and "inf" or "nan" parse but fail the finite test.
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end || !std::isfinite(value)) {
        throw RenderError(option + ": " + quote(text) + " is not a finite decimal number");
    }
    return value;
}

long long parseInteger(const std::string& text, const std::string& option, long long low,
                       long long high) {
    long long value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, 10);
    if (text.empty() || error != std::errc() || stop != end) {
        throw RenderError(option + ": " + quote(text) + " is not a decimal integer");
    }
    // Both bounds are inclusive.
    if (value < low || value > high) {
        throw RenderError(option + ": " + text + " is out of range [" + std::to_string(low) + ", " +
                          std::to_string(high) + "]");
    }
    return value;
}

Animated parseAnimated(const std::string& text, const std::string& option, float low, float high,
                       bool lowIncluded) {
    // Without a colon, substr(0, npos) is the whole text and to equals from; "1:2:3" fails because
    // "2:3" is not a number.
    const size_t colon = text.find(':');
    Animated value;
    value.from = parseNumber(text.substr(0, colon), option);
    value.to =
        colon == std::string::npos ? value.from : parseNumber(text.substr(colon + 1), option);
    for (float v : {value.from, value.to}) {
        // With low 0, high 1 and lowIncluded false, "0.5:1" passes while "0:1" is refused with
        // "(0, 1]".
        if ((lowIncluded ? v < low : v <= low) || v > high) {
            char range[96];
            std::snprintf(range, sizeof range, "%s%g, %g]", lowIncluded ? "[" : "(", low, high);
            throw RenderError(option + ": " + printable(text, 80) + " is out of range " + range);
        }
    }
    return value;
}

bool parseSwitch(const std::string& text, const std::string& option) {
    // Matching is exact and case-sensitive: "On" or " on" is refused.
    if (text == "on" || text == "true" || text == "1" || text == "yes") {
        return true;
    }
    if (text == "off" || text == "false" || text == "0" || text == "no") {
        return false;
    }
    throw RenderError(option + ": " + quote(text) + " is not on or off");
}

}  // namespace render
