#include "render/image/IccProfile.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "render/base/Numbers.h"
#include "render/image/ImageFiles.h"

namespace render {
namespace {

double fixed15(const unsigned char* p) {
    return double(std::int32_t(bigEndian(p))) / 65536.0;
}

// A tag's data, inside the profile: null where the profile has no such tag, or it lies
// outside.
struct Tag {
    const unsigned char* data = nullptr;
    size_t size = 0;
};

Tag findTag(const unsigned char* profile, size_t size, const char* signature) {
    const std::uint32_t count = bigEndian(profile + 128);
    if (count > (size - 132) / 12) {
        return {};
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        const unsigned char* entry = profile + 132 + 12 * size_t(i);
        if (std::memcmp(entry, signature, 4) != 0) {
            continue;
        }
        const std::uint32_t offset = bigEndian(entry + 4), length = bigEndian(entry + 8);
        if (offset > size || length > size - offset) {
            return {};
        }
        return {profile + offset, length};
    }
    return {};
}

// Whether the tag is an XYZ value within a small distance of (x, y, z).
bool xyzNear(const Tag& tag, double x, double y, double z) {
    if (tag.data == nullptr || tag.size < 20 || std::memcmp(tag.data, "XYZ ", 4) != 0) {
        return false;
    }
    constexpr double tolerance = 0.005;
    return std::fabs(fixed15(tag.data + 8) - x) < tolerance &&
           std::fabs(fixed15(tag.data + 12) - y) < tolerance &&
           std::fabs(fixed15(tag.data + 16) - z) < tolerance;
}

// The tone curve's value at code (0 to 1), or NaN for a curve that is no table of two or more
// entries nor a parametric curve.
double curveAt(const Tag& tag, double code) {
    if (tag.data == nullptr || tag.size < 12) {
        return NAN;
    }
    if (std::memcmp(tag.data, "curv", 4) == 0) {
        const std::uint32_t entries = bigEndian(tag.data + 8);
        if (entries < 2 || entries > (tag.size - 12) / 2) {
            return NAN;  // (none is the identity; one, a plain gamma)
        }
        const double at = code * (entries - 1);
        const std::uint32_t below = std::uint32_t(std::floor(at));
        const std::uint32_t above = below + 1 < entries ? below + 1 : below;
        const auto entry = [&](std::uint32_t i) {
            return double(tag.data[12 + 2 * i] << 8 | tag.data[13 + 2 * i]) / 65535.0;
        };
        return entry(below) + (at - below) * (entry(above) - entry(below));
    }
    if (std::memcmp(tag.data, "para", 4) == 0) {
        static constexpr int parameterCounts[] = {1, 3, 4, 5, 7};
        const int type = tag.data[8] << 8 | tag.data[9];
        if (type > 4 || tag.size < 12 + 4 * size_t(parameterCounts[type])) {
            return NAN;
        }
        double p[7] = {1.0, 1.0, 0.0, 0.0, -1.0, 0.0, 0.0};  // g a b c d e f
        for (int i = 0; i < parameterCounts[type]; ++i) {
            p[i] = fixed15(tag.data + 12 + 4 * i);
        }
        const double g = p[0], a = p[1], b = p[2];
        switch (type) {
            case 0:
                return std::pow(code, g);
            case 1:
                return code >= -b / a ? std::pow(a * code + b, g) : 0.0;
            case 2:
                return code >= -b / a ? std::pow(a * code + b, g) + p[3] : p[3];
            case 3:
                return code >= p[4] ? std::pow(a * code + b, g) : p[3] * code;
            default:
                return code >= p[4] ? std::pow(a * code + b, g) + p[5] : p[3] * code + p[6];
        }
    }
    return NAN;
}

bool srgbCurve(const Tag& tag) {
    // (A gamma of 2.2 lies 0.0036 from it at mid-grey, 0.0014 at 2% grey.)
    for (const double code : {0.01, 0.02, 0.04, 0.1, 0.25, 0.5, 0.75, 0.9, 1.0}) {
        const double value = curveAt(tag, code);
        if (!(std::fabs(value - srgbToLinear(float(code))) < 0.001)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool isSrgbProfile(const unsigned char* profile, size_t size) {
    if (profile == nullptr || size < 132 || bigEndian(profile) > size ||
        std::memcmp(profile + 16, "RGB ", 4) != 0 || std::memcmp(profile + 20, "XYZ ", 4) != 0) {
        return false;
    }
    // The primaries of sRGB, adapted to D50 (Bradford), as sRGB profiles carry them.
    return xyzNear(findTag(profile, size, "rXYZ"), 0.4361, 0.2225, 0.0139) &&
           xyzNear(findTag(profile, size, "gXYZ"), 0.3851, 0.7169, 0.0971) &&
           xyzNear(findTag(profile, size, "bXYZ"), 0.1431, 0.0606, 0.7141) &&
           srgbCurve(findTag(profile, size, "rTRC")) && srgbCurve(findTag(profile, size, "gTRC")) &&
           srgbCurve(findTag(profile, size, "bTRC"));
}

}  // namespace render
