// An image as the renderer holds it, and the depths a file may store.
#pragma once

#include <cstdint>
#include <vector>

#include "render/base/Pixels.h"

namespace render {

// Pixels at most, by default, in an image read or rendered: 2^28 (16384 x 16384).
constexpr long long defaultPixelBudget = 1LL << 28;

// Where a panorama lies in the whole sphere's equirectangular picture, in pixels, as GPano XMP
// says it: viewers and sites show an image so marked as 360. None while width is 0.
struct PanoramaCrop {
    int fullWidth = 0, fullHeight = 0;  // the whole sphere's picture
    int left = 0, top = 0;              // where this image lies in it
    int width = 0, height = 0;          // this image

    bool given() const { return width > 0; }
};

// An image as read, held once in the file's own precision. Integer images keep their codes
// with straight alpha and a table from code to linear value; float images are linear with
// premultiplied alpha.
struct Image {
    enum class Storage { Bytes, Words, Floats };
    int width = 0;
    int height = 0;
    int channels = 0;  // 3 (RGB) or 4 (RGBA)
    Storage storage = Storage::Floats;
    std::vector<std::uint8_t, NoFill<std::uint8_t>> bytes;
    std::vector<std::uint16_t, NoFill<std::uint16_t>> words;
    std::vector<float, NoFill<float>> floats;
    std::vector<float> decode;  // integer code to linear light (colour channels only)
    PanoramaCrop panorama;      // as the file's metadata says, if it does
};

enum class Depth { Default, Eight, Sixteen, Half, Float };

}  // namespace render
