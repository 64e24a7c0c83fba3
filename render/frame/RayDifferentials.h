// Ray differentials: how much the direction of a pixel's eye ray changes from one pixel to the
// next, as the lens bends it. The lens is asked where the rays of pixel centres go on a grid
// of every other pixel (and the last column and row); the differences between neighbours on
// the grid give the footprints at its points, and each pixel's footprint is blended from the
// points around it. (Blending from both sides keeps a footprint taken at a nearby point from
// turning with the sphere, which near a pole would stretch it.) Footprints change slowly
// across a frame, and the grid costs a quarter of the calls.
#pragma once

#include <cmath>
#include <vector>

#include "render/base/HostContext.h"

namespace render {

// The unit direction a lens traced a pixel centre's ray in, if it traced one.
struct CapturedRay {
    HostVector direction;
    bool traced;
};

// The ray a lens traced in direction (any length): untraced if it has no finite length.
inline CapturedRay capturedRay(const HostVector& direction) {
    const double length =
        std::sqrt(double(direction.x) * direction.x + double(direction.y) * direction.y +
                  double(direction.z) * direction.z);
    if (!(length > 0.0 && std::isfinite(length))) {
        return {{0.0f, 0.0f, 0.0f}, false};
    }
    return {{float(direction.x / length), float(direction.y / length), float(direction.z / length)},
            true};
}

// The grid's points across a frame of width x height pixels.
class FootprintGrid {
  public:
    static constexpr int stride = 2;  // pixels between the grid's rays

    FootprintGrid(int width, int height)
        : width_(width),
          height_(height),
          lastColumn_((width - 1 + stride - 1) / stride),
          lastRow_((height - 1 + stride - 1) / stride) {}

    // Grid points i = 0..lastColumn() across, j = 0..lastRow() down.
    int lastColumn() const { return lastColumn_; }
    int lastRow() const { return lastRow_; }
    // The pixel of grid point i (or j): every stride-th, and the last one (with points past
    // the last a stride apart, for the differences at the edge).
    int pixelX(int i) const { return at(i, lastColumn_, width_); }
    int pixelY(int j) const { return at(j, lastRow_, height_); }

  private:
    static int at(int i, int last, int n) {
        return i < last ? i * stride : n - 1 + (i - last) * stride;
    }

    int width_;
    int height_;
    int lastColumn_;
    int lastRow_;
};

// The footprints of a band of rows, from the rays a lens traced at the grid points around it.
class BandFootprints {
  public:
    // Captures the rays of the grid rows the band [top, bottom) needs, with captured(i, j)
    // giving the ray at grid point (i, j), and works out the footprints at the grid points.
    template <class Capture>
    void prepare(const FootprintGrid& grid, int top, int bottom, const Capture& captured) {
        grid_ = &grid;
        columns_ = grid.lastColumn() + 2;
        firstRow_ = top / FootprintGrid::stride;
        lastRow_ = (bottom - 1) / FootprintGrid::stride + 1;
        rays_.resize(size_t(columns_) * size_t(lastRow_ - firstRow_ + 3));
        for (int j = firstRow_ - 1; j <= lastRow_ + 1; ++j) {
            CapturedRay* row = &rays_[size_t(j - firstRow_ + 1) * size_t(columns_)];
            for (int i = 0; i < columns_; ++i) {
                const bool inside = j >= 0 && j <= grid.lastRow() && i <= grid.lastColumn();
                row[i] = inside ? captured(i, j) : CapturedRay{{0.0f, 0.0f, 0.0f}, false};
            }
        }
        differentiate();
    }

    // The footprint of one sample of pixel (x, y) in the band, for samples that each cover
    // cellWidth x cellHeight of their pixel.
    RayFootprint at(int x, int y, float cellWidth, float cellHeight) const;

  private:
    // The footprint at a grid point, per pixel.
    struct GridFootprint {
        HostVector alongX;
        HostVector alongY;
        bool known;  // whether the lens traced the ray there
    };

    void differentiate();

    const FootprintGrid* grid_ = nullptr;
    int columns_ = 0;
    int firstRow_ = 0;
    int lastRow_ = 0;
    std::vector<CapturedRay> rays_;
    std::vector<GridFootprint> footprints_;
};

}  // namespace render
