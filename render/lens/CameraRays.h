// Camera rays: from a position on the film to the pinhole ray a lens is handed, and where a
// pixel's samples sit on it.
#pragma once

#include <cmath>
#include <cstdint>

#include "render/base/HostContext.h"

namespace render {

struct Camera {
    int width = 0;
    int height = 0;
    float focalLength = 1.0f;
    float aperture = 2.0f;  // with focal length 1: a 90-degree pinhole across the width
    Rotation toWorld{};
    HostVector position{};

    float aspectRatio() const { return float(width) / float(height); }

    // The world direction of the pinhole ray through the film position (x, y), each from -1
    // to 1 (left to right, bottom to top).
    HostVector pinholeRay(float x, float y) const {
        const HostVector pinhole{x * aperture * 0.5f, y * aperture * 0.5f / aspectRatio(),
                                 -focalLength};
        return toWorld.apply(pinhole);
    }

    // The pinhole ray through the point (sx, sy) of pixel (x, y), each from 0 to 1 across it.
    HostVector pixelRay(int x, int y, float sx, float sy) const {
        return pinholeRay((float(x) + sx) / float(width) * 2.0f - 1.0f,
                          1.0f - (float(y) + sy) / float(height) * 2.0f);
    }
};

// Where a pixel's samples sit: on a grid of cells, jittered within each cell by a hash of the
// sample, so that the result does not depend on the order or thread pixels are rendered in. A
// single sample sits at the pixel centre.
class SampleGrid {
  public:
    explicit SampleGrid(int samples)
        : samples_(samples),
          columns_(int(std::ceil(std::sqrt(double(samples))))),
          rows_((samples + columns_ - 1) / columns_) {}

    int samples() const { return samples_; }
    // The share of a pixel's width and height one sample covers.
    float cellWidth() const { return 1.0f / float(columns_); }
    float cellHeight() const { return 1.0f / float(rows_); }

    // Sample s of pixel (x, y), as fractions of the pixel.
    void position(int x, int y, int s, float& sx, float& sy) const {
        if (samples_ == 1) {
            sx = sy = 0.5f;
            return;
        }
        sx = (float(s % columns_) + jitter(x, y, s, 0)) / float(columns_);
        sy = (float(s / columns_) + jitter(x, y, s, 1)) / float(rows_);
    }

  private:
    static float jitter(std::uint32_t x, std::uint32_t y, std::uint32_t s, std::uint32_t axis) {
        std::uint32_t h = x * 0x8da6b343u ^ y * 0xd8163841u ^ s * 0xcb1ab31fu ^ axis * 0x165667b1u;
        h ^= h >> 16;
        h *= 0x7feb352du;
        h ^= h >> 15;
        h *= 0x846ca68bu;
        h ^= h >> 16;
        return float(h >> 8) * (1.0f / 16777216.0f);
    }

    int samples_;
    int columns_;
    int rows_;
};

}  // namespace render
