// Texel readers: each gives the premultiplied linear RGBA of a pixel of one kind of image, so
// that a lookup or a pyramid picks the kind once and not at every tap.
#pragma once

#include <cstddef>
#include <cstdint>

#include "render/image/Image.h"

namespace render {

// The readers of an image as read, by a pixel's index.
// (The channel count is part of the type: the taps are the lookups' inner loop.)
template <class Code, int Channels>
struct CodeTexels {
    const Code* codes;
    const float* decode;  // code to linear light
    float toUnit;         // 1 / the largest code
    void operator()(size_t pixel, float out[4]) const {
        // Integer codes carry straight alpha: the colour is decoded to linear light, then
        // weighted by its alpha.
        const Code* p = codes + pixel * Channels;
        if constexpr (Channels == 4) {
            const float a = float(p[3]) * toUnit;
            out[0] = decode[p[0]] * a;
            out[1] = decode[p[1]] * a;
            out[2] = decode[p[2]] * a;
            out[3] = a;
        } else {
            out[0] = decode[p[0]];
            out[1] = decode[p[1]];
            out[2] = decode[p[2]];
            out[3] = 1.0f;
        }
    }
};
template <int Channels>
struct FloatTexels {
    const float* values;
    void operator()(size_t pixel, float out[4]) const {
        const float* p = values + pixel * Channels;
        out[0] = p[0];
        out[1] = p[1];
        out[2] = p[2];
        out[3] = Channels == 4 ? p[3] : 1.0f;
    }
};
struct RgbaTexels {
    const float* rgba;
    void operator()(size_t pixel, float out[4]) const {
        const float* p = rgba + pixel * 4;
        out[0] = p[0];
        out[1] = p[1];
        out[2] = p[2];
        out[3] = p[3];
    }
};

// Calls use(texels) with the reader of the image as read.
template <class Use>
void withTexels(const Image& image, const Use& use) {
    const bool alpha = image.channels == 4;
    const float* decode = image.decode.data();
    switch (image.storage) {
        case Image::Storage::Bytes:
            if (alpha) {
                use(CodeTexels<std::uint8_t, 4>{image.bytes.data(), decode, 1.0f / 255.0f});
            } else {
                use(CodeTexels<std::uint8_t, 3>{image.bytes.data(), decode, 1.0f / 255.0f});
            }
            break;
        case Image::Storage::Words:
            if (alpha) {
                use(CodeTexels<std::uint16_t, 4>{image.words.data(), decode, 1.0f / 65535.0f});
            } else {
                use(CodeTexels<std::uint16_t, 3>{image.words.data(), decode, 1.0f / 65535.0f});
            }
            break;
        case Image::Storage::Floats:
            if (alpha) {
                use(FloatTexels<4>{image.floats.data()});
            } else {
                use(FloatTexels<3>{image.floats.data()});
            }
            break;
    }
}

// The texels of a tile: a rectangle of a larger image, by column and row.
template <class Texels>
struct TileTexels {
    Texels texels;
    size_t start;   // the tile's first texel
    size_t stride;  // texels from one row to the next
    void operator()(int column, int row, float out[4]) const {
        texels(start + size_t(row) * stride + size_t(column), out);
    }
};

}  // namespace render
