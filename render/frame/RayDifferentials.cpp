/*
 * Turns the rays captured on the footprint grid into per-pixel direction changes at each grid
 * point, then blends those for any pixel of the band. rays_ holds one extra grid row above and
 * below the band's (untraced outside the grid) and one untraced column past the last, so neighbour
 * lookups need no bounds checks.
 */
#include "render/frame/RayDifferentials.h"

namespace render {
namespace {

HostVector difference(const HostVector& a, const HostVector& b, float scale) {
    return {(a.x - b.x) * scale, (a.y - b.y) * scale, (a.z - b.z) * scale};
}

HostVector scaled(const HostVector& v, float scale) {
    return {v.x * scale, v.y * scale, v.z * scale};
}

HostVector add(const HostVector& a, const HostVector& b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}

// The change in direction per pixel at a ray, from the rays either side of it (toBefore and
// toAfter pixels away), or from one side and the ray itself; zero where there are not two.
HostVector change(const CapturedRay& before, const CapturedRay& at, const CapturedRay& after,
                  float toBefore, float toAfter) {
    // Central difference when both neighbours were traced: grid pixels 2, 4 and 6 give (after -
    // before) / 4; otherwise one-sided.
    if (before.traced && after.traced) {
        return difference(after.direction, before.direction, 1.0f / (toBefore + toAfter));
    }
    if (at.traced && after.traced) {
        return difference(after.direction, at.direction, 1.0f / toAfter);
    }
    if (at.traced && before.traced) {
        return difference(at.direction, before.direction, 1.0f / toBefore);
    }
    return {0.0f, 0.0f, 0.0f};
}

}  // namespace

void BandFootprints::differentiate() {
    const FootprintGrid& grid = *grid_;
    const CapturedRay none{{0.0f, 0.0f, 0.0f}, false};
    footprints_.resize(size_t(columns_) * size_t(lastRow_ - firstRow_ + 1));
    for (int j = firstRow_; j <= lastRow_; ++j) {
        // Row j sits at j - firstRow_ + 1, after the padding row, so here[i - columns_] and here[i
        // + columns_] are rows j - 1 and j + 1.
        const CapturedRay* here = &rays_[size_t(j - firstRow_ + 1) * size_t(columns_)];
        GridFootprint* out = &footprints_[size_t(j - firstRow_) * size_t(columns_)];
        const float up = float(grid.pixelY(j) - grid.pixelY(j - 1));
        const float down = float(grid.pixelY(j + 1) - grid.pixelY(j));
        for (int i = 0; i < columns_; ++i) {
            const CapturedRay& left = i > 0 ? here[i - 1] : none;
            const CapturedRay& right = i + 1 < columns_ ? here[i + 1] : none;
            const float toLeft = float(grid.pixelX(i) - grid.pixelX(i - 1));
            // At the edge the spacing shrinks: width 6 has grid pixels 0, 2, 4 and 5, so toRight
            // at pixel 4 is 1.
            const float toRight = float(grid.pixelX(i + 1) - grid.pixelX(i));
            out[i].alongX = change(left, here[i], right, toLeft, toRight);
            out[i].alongY = change(here[i - columns_], here[i], here[i + columns_], up, down);
            out[i].known = here[i].traced;
        }
    }
}

RayFootprint BandFootprints::at(int x, int y, float cellWidth, float cellHeight) const {
    const FootprintGrid& grid = *grid_;
    // j is the grid row at or above y; down runs from 0 there to 1 at the next grid row, which
    // prepare's lastRow_ keeps inside footprints_.
    const int j = y / FootprintGrid::stride;
    const GridFootprint* above = &footprints_[size_t(j - firstRow_) * size_t(columns_)];
    const int rowAbove = grid.pixelY(j);
    const float down = float(y - rowAbove) / float(grid.pixelY(j + 1) - rowAbove);
    const int i = x / FootprintGrid::stride;
    const int columnLeft = grid.pixelX(i);
    const float across = float(x - columnLeft) / float(grid.pixelX(i + 1) - columnLeft);
    const GridFootprint* corners[4] = {&above[i], &above[i + 1], &above[i + columns_],
                                       &above[i + columns_ + 1]};
    const float weights[4] = {(1 - across) * (1 - down), across * (1 - down), (1 - across) * down,
                              across * down};
    HostVector alongX{0, 0, 0}, alongY{0, 0, 0};
    float known = 0.0f;
    for (int k = 0; k < 4; ++k) {
        // Untraced corners are left out and the rest renormalised, so a missing ray does not
        // shrink the footprint; with no known corner it is zero.
        if (corners[k]->known && weights[k] > 0.0f) {
            alongX = add(alongX, scaled(corners[k]->alongX, weights[k]));
            alongY = add(alongY, scaled(corners[k]->alongY, weights[k]));
            known += weights[k];
        }
    }
    const float normalise = known > 0.0f ? 1.0f / known : 0.0f;
    // The change per pixel times the share of a pixel a sample covers gives the sample's
    // footprint.
    return {scaled(alongX, normalise * cellWidth), scaled(alongY, normalise * cellHeight)};
}

}  // namespace render
