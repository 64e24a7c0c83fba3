// An image as the renderer holds it, and the depths a file may store.
#pragma once

#include <cstdint>
#include <vector>

#include "render/base/Pixels.h"

namespace render {

// Pixels at most, by default, in an image read or rendered: 2^28 (16384 x 16384).
constexpr long long defaultPixelBudget = 1LL << 28;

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
};

enum class Depth { Default, Eight, Sixteen, Half, Float };

}  // namespace render
