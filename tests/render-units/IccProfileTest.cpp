// Telling sRGB in an embedded ICC profile: what image editors embed for sRGB is taken, any
// other space, curve or damaged profile is not.
#include <gtest/gtest.h>

#include <string>

#include "render/image/IccProfile.h"
#include "tests/tools/IccProfiles.h"

namespace {

using namespace corvala_test;

// Passes the string's bytes with size() as the length, so profiles built as std::string with zero
// bytes inside reach isSrgbProfile whole.
bool isSrgb(const std::string& profile) {
    return render::isSrgbProfile(reinterpret_cast<const unsigned char*>(profile.data()),
                                 profile.size());
}

TEST(IccProfile, TellsSrgbFromOtherSpacesCurvesAndDamage) {
    // The reference profile. Both damaged cases below are copies of it with four bytes
    // overwritten, so the damage is the only thing separating them from a passing case.
    const std::string srgb = srgbProfile(tableCurve(1024));
    std::string outside = srgb;  // the first tag's offset past the end
    // An ICC header is 128 bytes, then a four-byte tag count at 128, then 12-byte entries of
    // signature, offset and size, so 132 + 4 is the first entry's offset field.
    outside.replace(132 + 4, 4, bigEndian(std::uint32_t(srgb.size() + 8)));
    std::string manyTags = srgb;  // a tag count the profile cannot hold
    // 0x10000000 entries of 12 bytes each would need over three gigabytes of tag table, far more
    // than the profile's length.
    manyTags.replace(128, 4, bigEndian(0x10000000u));
    // Only sRGB primaries with an sRGB curve are expected true, whether the curve is a table of
    // either length or a parametric one.
    const struct {
        const char* what;
        std::string profile;
        bool srgb;
    } cases[] = {
        {"sRGB, a table of 1024 entries", srgb, true},
        {"sRGB, a table of 4096 entries", srgbProfile(tableCurve(4096)), true},
        {"sRGB, a parametric curve", srgbProfile(srgbParametricCurve()), true},
        {"Display P3", displayP3Profile(), false},
        {"sRGB's primaries with a gamma of 2.2", srgbProfile(tableCurve(1, 2.2)), false},
        {"sRGB's primaries with a parametric gamma of 2.2", srgbProfile(parametricCurve(0, {2.2})),
         false},
        {"sRGB's primaries with a linear table", srgbProfile(tableCurve(0)), false},
        {"grey", iccProfile({{"kTRC", srgbParametricCurve()}}, "GRAY"), false},
        {"no curves",
         iccProfile({{"rXYZ", xyzTag(0.4361, 0.2225, 0.0139)},
                     {"gXYZ", xyzTag(0.3851, 0.7169, 0.0971)},
                     {"bXYZ", xyzTag(0.1431, 0.0606, 0.7141)}}),
         false},
        {"a tag past the end", outside, false},
        {"more tags than it holds", manyTags, false},
        {"cut short inside its tags", srgb.substr(0, srgb.size() - 40), false},
        {"cut short inside its header", srgb.substr(0, 100), false},
    };
    // EXPECT rather than ASSERT lets every case run, and what names each case that fails.
    for (const auto& c : cases) {
        EXPECT_EQ(isSrgb(c.profile), c.srgb) << c.what;
    }
}

}  // namespace
