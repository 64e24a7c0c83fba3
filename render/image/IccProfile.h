// Telling the sRGB colour space in an embedded ICC profile, as image editors embed it, so that
// a PNG carrying one reads as the sRGB it is.
#pragma once

#include <cstddef>

namespace render {

// Whether the profile of size bytes describes sRGB: RGB data with an XYZ connection space,
// the sRGB primaries (adapted to the connection space's D50 white) and each channel's tone
// curve sRGB's, from a table or a parametric curve. A gamma of 2.2, another gamut, a profile
// cut short or pointing outside itself: not sRGB.
bool isSrgbProfile(const unsigned char* profile, size_t size);

}  // namespace render
