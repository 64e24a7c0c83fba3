#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#include "render/base/Numbers.h"
#include "render/source/Source.h"
#include "render/source/Texels.h"

namespace render {
namespace {

// log2 of a positive, normal x, to within 0.0011: the exponent, and a cubic through both ends
// for the mantissa's share. A level of detail needs no more, and the library's logarithm
// cost a tenth of a filtered lookup.
float levelOf(float x) {
    std::uint32_t bits = bitCast<std::uint32_t>(x);
    const int exponent = int((bits >> 23) & 0xffu) - 127;
    bits = (bits & 0x007fffffu) | 0x3f800000u;  // the mantissa, in [1, 2)
    const float t = bitCast<float>(bits) - 1.0f;
    return float(exponent) + t * (1.4208645f + t * (-0.5772507f + t * 0.1563862f));
}

bool finite(const HostVector& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// Adds weight times the bilinear value at (u, v), in pixels, of a w x h tile of the whole
// sphere. A tap past a pole is the pixel on the far side of it, half a turn round; columns
// wrap.
template <class Texels>
[[gnu::always_inline]] inline void addSphereBilinear(const TileTexels<Texels>& texels, int w, int h,
                                                     double u, double v, float weight,
                                                     float sum[4]) {
    const double x = u - 0.5, y = v - 0.5;
    const double xFloor = std::floor(x), yFloor = std::floor(y);
    const float fx = float(x - xFloor), fy = float(y - yFloor);
    int left = xFloor >= 0.0 && xFloor < w ? int(xFloor) : int(std::fmod(xFloor, double(w)));
    left += left < 0 ? w : 0;
    const int rowsAt[2] = {int(yFloor), int(yFloor) + 1};
    const float rowWeights[2] = {weight * (1.0f - fy), weight * fy};
    const float columnWeights[2] = {1.0f - fx, fx};
    for (int r = 0; r < 2; ++r) {
        int row = rowsAt[r];
        int column = left;
        if (row < 0 || row >= h) {
            row = row < 0 ? std::min(h - 1, -1 - row) : std::max(0, 2 * h - 1 - row);
            column += w / 2;
            column -= column >= w ? w : 0;
        }
        const int right = column + 1 < w ? column + 1 : 0;
        float a[4], b[4];
        texels(column, row, a);
        texels(right, row, b);
        const float wa = rowWeights[r] * columnWeights[0];
        const float wb = rowWeights[r] * columnWeights[1];
        for (int k = 0; k < 4; ++k) {
            sum[k] += a[k] * wa + b[k] * wb;
        }
    }
}

// Adds weight times the bilinear value at (x, y), in pixels of a w x h tile, clamped at its
// edges (columns wrap round if it does). Texels outside the circle, if there is one, count for
// nothing; returns the weight of those that counted.
template <class Texels>
float addClampedBilinear(const TileTexels<Texels>& texels, int w, int h, bool wraps,
                         const std::optional<LevelCircle>& circle, double x, double y, float weight,
                         float sum[4]) {
    x -= 0.5;
    y -= 0.5;
    const double xFloor = std::floor(x), yFloor = std::floor(y);
    const float fx = float(x - xFloor), fy = float(y - yFloor);
    int columns[2], rows[2];
    const bool inside = xFloor >= 0.0 && xFloor + 1.0 < w && yFloor >= 0.0 && yFloor + 1.0 < h;
    if (inside) {
        columns[0] = int(xFloor), rows[0] = int(yFloor);
        columns[1] = columns[0] + 1, rows[1] = rows[0] + 1;
    } else {
        for (int k = 0; k < 2; ++k) {
            const double column = xFloor + k, row = yFloor + k;
            if (wraps) {
                const double wrapped = std::fmod(column, double(w));
                columns[k] = int(wrapped < 0.0 ? wrapped + w : wrapped);
            } else {
                columns[k] = int(std::clamp(column, 0.0, double(w - 1)));
            }
            rows[k] = int(std::clamp(row, 0.0, double(h - 1)));
        }
    }
    const float rowWeights[2] = {weight * (1.0f - fy), weight * fy};
    const float columnWeights[2] = {1.0f - fx, fx};
    // (Inside a circle, the common case: all four texels inside it.)
    const bool allInside =
        !circle || (circle->holds(columns[0], rows[0]) && circle->holds(columns[1], rows[0]) &&
                    circle->holds(columns[0], rows[1]) && circle->holds(columns[1], rows[1]));
    if (allInside) {
        for (int r = 0; r < 2; ++r) {
            float a[4], b[4];
            texels(columns[0], rows[r], a);
            texels(columns[1], rows[r], b);
            const float wa = rowWeights[r] * columnWeights[0];
            const float wb = rowWeights[r] * columnWeights[1];
            for (int k = 0; k < 4; ++k) {
                sum[k] += a[k] * wa + b[k] * wb;
            }
        }
        return weight;
    }
    float counted = 0.0f;
    for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 2; ++c) {
            const float share = rowWeights[r] * columnWeights[c];
            if (share == 0.0f || !circle->holds(columns[c], rows[r])) {
                continue;
            }
            float texel[4];
            texels(columns[c], rows[r], texel);
            for (int k = 0; k < 4; ++k) {
                sum[k] += texel[k] * share;
            }
            counted += share;
        }
    }
    return counted;
}

// The probes that cover a footprint, from its two axes in pixels: two rows along its long
// axis, each probe reading a level whose pixels are about as large as the gap between probes.
// A box filter of the footprint is what a supersampled render gives; probes closer together
// than the level's pixels keep the result near it, where one trilinear probe blurs more.
struct Probes {
    double axis[2] = {0.0, 0.0};
    double across[2] = {0.0, 0.0};
    int count = 1;
    int rows = 1;
    float lod = 0.0f;
    float weight = 1.0f;
    bool withinAPixel = false;  // no larger than a pixel: one bilinear tap

    Probes(const PlanePosition& x, const PlanePosition& y, const LookupOptions& options) {
        const double lengthX = std::sqrt(x.x * x.x + x.y * x.y);
        const double lengthY = std::sqrt(y.x * y.x + y.y * y.y);
        const bool alongX = lengthX >= lengthY;
        const PlanePosition& major = alongX ? x : y;
        const PlanePosition& minor = alongX ? y : x;
        const double majorLength = std::max(lengthX, lengthY);
        const double minorLength = std::min(lengthX, lengthY);
        if (!(majorLength > 1.0)) {
            withinAPixel = true;
            return;
        }
        axis[0] = major.x, axis[1] = major.y;
        across[0] = minor.x, across[1] = minor.y;
        rows = minorLength > 1.0 ? options.probeRows : 1;
        // (A footprint a hair longer than it is wide, as rounding leaves a square one, needs
        // no more probes along it than across.)
        count =
            int(std::clamp(std::ceil(rows * majorLength / std::max(minorLength, 1.0) - 1.0 / 16.0),
                           1.0, double(options.maxProbes)));
        const double gap = std::max(majorLength / count, minorLength / rows);
        lod = std::max(0.0f, levelOf(float(gap)) + float(options.levelBias));
        weight = 1.0f / float(count * rows);
    }

    // Calls probe(dx, dy) with each probe's offset from the footprint's centre.
    template <class Probe>
    void forEach(const Probe& probe) const {
        forEachProbe(count, rows, axis, across, probe);
    }

    // The same for count probes in each of rows rows along axis, spread across.
    template <class Axis, class Probe>
    [[gnu::always_inline]] static void forEachProbe(int count, int rows, const Axis axis[2],
                                                    const Axis across[2], const Probe& probe) {
        for (int k = 0; k < rows; ++k) {
            const double q = (k + 0.5) / rows - 0.5;
            for (int i = 0; i < count; ++i) {
                const double t = (i + 0.5) / count - 0.5;
                probe(t * axis[0] + q * across[0], t * axis[1] + q * across[1]);
            }
        }
    }
};

// A lookup's plan is a few words per spot: a head (how the spot is read, its tile, whether
// another spot follows, the number of probes), for a layout that is not the whole sphere the
// spot's share, for probes their level of detail, then where they lie. On the whole sphere,
// where no probe leaves the tile, that is the spot and the footprint's two axes, from which
// the probes are laid out again as they were planned (eight words, however many probes: a
// still view's plans take a third less); elsewhere each probe's tile and position, and their
// weight. Positions are kept as floats: a thousandth of a pixel at 8192.
enum SpotRead : std::uint32_t {
    Nothing = 0,  // no spot: transparent black
    Tap = 1,      // one bilinear tap on the image as read, whatever the footprint
    Pixel = 2,    // a footprint within a pixel: one tap through the tile's reader
    Spread = 3,   // probes over the footprint
};
constexpr std::uint32_t anotherSpot = 4;
// (A head's bits: the read 0-1, another spot 2, the tile 3-10, the probes' rows 11-15, their
// count 16-31.)
constexpr int tileShift = 3, rowsShift = 11, countShift = 16;
constexpr std::uint32_t tileMask = 0xffu, rowsMask = 0x1fu;

}  // namespace

struct PlanWriter {
    std::uint32_t* at;
    void word(std::uint32_t w) { *at++ = w; }
    void number(float f) { *at++ = bitCast<std::uint32_t>(f); }
};

struct PlanReader {
    const std::uint32_t* at;
    std::uint32_t word() { return *at++; }
    float number() { return bitCast<float>(*at++); }
};

size_t Source::maxPlanWords() const {
    // Two spots, each with a head, a share, a level and a weight, and three words per probe.
    return 2 * (4 + 3 * size_t(options_.maxProbes) * size_t(options_.probeRows));
}

size_t Source::plan(const HostVector& worldDirection, const RayFootprint& worldFootprint,
                    std::uint32_t* words) const {
    PlanWriter out{words};
    if (!finite(worldDirection) || image_.width <= 0) {
        out.word(Nothing);
        return 1;
    }
    HostVector direction = worldDirection;
    RayFootprint footprint = worldFootprint;
    if (layout_.turned()) {
        direction = layout_.toSource(direction);
        footprint = {layout_.toSource(footprint.alongX), layout_.toSource(footprint.alongY)};
    }
    const bool filtered =
        filter_ == SourceFilter::Footprint && finite(footprint.alongX) && finite(footprint.alongY);
    const RayFootprint* over = filtered ? &footprint : nullptr;
    if (wholeSphere_) {
        planSpot<true>(layout_.sphereSpot(direction, filtered), over, false, out);
    } else {
        Spot spots[2];
        const int count = layout_.spotsOf(direction, spots, filtered);
        if (count == 0) {
            out.word(Nothing);  // outside what the source saw
        }
        for (int k = 0; k < count; ++k) {
            planSpot<false>(spots[k], over, k + 1 < count, out);
        }
    }
    return size_t(out.at - words);
}

// The spot's plan: one tap (no footprint), or the probes that cover its footprint.
template <bool sphere>
void Source::planSpot(const Spot& spot, const RayFootprint* footprint, bool more,
                      PlanWriter& out) const {
    const std::uint32_t head = (more ? anotherSpot : 0u) | (std::uint32_t(spot.tile) << tileShift);
    const auto onePosition = [&](SpotRead read) {
        out.word(head | read);
        if constexpr (!sphere) {
            out.number(spot.share);
        }
        out.number(float(spot.x));
        out.number(float(spot.y));
    };
    if (footprint == nullptr) {
        onePosition(Tap);
        return;
    }
    PlanePosition axes[2];
    if constexpr (sphere) {
        layout_.sphereChanges(spot, footprint->alongX, footprint->alongY, axes);
    } else {
        layout_.changesAt(spot, footprint->alongX, footprint->alongY, axes);
    }
    const Probes probes(axes[0], axes[1], options_);
    if (probes.withinAPixel) {
        onePosition(Pixel);
        return;
    }
    if constexpr (sphere) {
        out.word(Spread | (std::uint32_t(probes.rows) << rowsShift) |
                 (std::uint32_t(probes.count) << countShift));
        out.number(probes.lod);
        for (const double value :
             {spot.x, spot.y, probes.axis[0], probes.axis[1], probes.across[0], probes.across[1]}) {
            out.number(float(value));
        }
        return;
    }
    std::uint32_t* const headAt = out.at;
    out.word(0);
    out.number(spot.share);
    out.number(probes.lod);
    out.number(probes.weight);
    std::uint32_t count = 0;
    probes.forEach([&](double dx, double dy) {
        Spot probe = spot;
        probe.x += dx;
        probe.y += dy;
        if (!layout_.placeOnTile(probe)) {
            return;
        }
        out.word(std::uint32_t(probe.tile));
        out.number(float(probe.x));
        out.number(float(probe.y));
        ++count;
    });
    *headAt = head | Spread | (count << countShift);
}

void Source::read(const std::uint32_t*& words, size_t count, HostColor* colors) const {
    withTexels(image_, [&](const auto& texels) {
        PlanReader in{words};
        if (wholeSphere_) {
            for (size_t i = 0; i < count; ++i) {
                colors[i] = readIn<true>(texels, in);
            }
        } else {
            for (size_t i = 0; i < count; ++i) {
                colors[i] = readIn<false>(texels, in);
            }
        }
        words = in.at;
    });
}

HostColor Source::lookUp(const HostVector& direction, const RayFootprint& footprint) const {
    std::uint32_t words[maxPlanWordsEver];
    plan(direction, footprint, words);
    const std::uint32_t* at = words;
    HostColor color;
    read(at, 1, &color);
    return color;
}

// What a plan's spots read, each weighed by its share over what of it lies inside the picture,
// with what lies outside the picture counting for nothing; a dual fisheye's two lenses blended
// by their shares.
template <bool sphere, class Texels>
HostColor Source::readIn(const Texels& texels, PlanReader& in) const {
    if constexpr (sphere) {
        // Nothing lies outside the whole sphere: the weights are whole as they are.
        float sum[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        readSpot<true>(texels, in.word(), in, sum);
        return {sum[0], sum[1], sum[2], sum[3]};
    }
    float result[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    float shares = 0.0f;
    for (;;) {
        const std::uint32_t head = in.word();
        if ((head & 3u) == Nothing) {
            break;
        }
        const float share = in.number();
        float sum[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        const float covered = readSpot<false>(texels, head, in, sum);
        if (covered > 0.0f) {
            const float scale = share / covered;
            for (int c = 0; c < 4; ++c) {
                result[c] += sum[c] * scale;
            }
            shares += share;
        }
        if ((head & anotherSpot) == 0) {
            break;
        }
    }
    if (!(shares > 0.0f)) {
        return {0.0f, 0.0f, 0.0f, 0.0f};  // outside what the source saw
    }
    const float scale = 1.0f / shares;
    return {result[0] * scale, result[1] * scale, result[2] * scale, result[3] * scale};
}

// The levels of a tile that one footprint's probes read: the two its level of detail lies
// between, and their shares, the same for every probe.
template <class Texels>
struct TileReader {
    const Tile& tile;
    const LevelView* views;
    TileTexels<Texels> asRead;
    int levels[2];
    float shares[2];
    float weight;  // each probe's

    // Adds the probe's share of the value at (x, y), in the tile's pixels, and returns the
    // weight of the texels inside the picture.
    // (Sphere: the tile is the whole sphere, as the layout says once for every lookup.)
    template <bool sphere>
    [[gnu::always_inline]] float add(double x, double y, float sum[4]) const {
        if constexpr (sphere) {
            // A position past a pole is the one on the far side of it, half a turn round.
            if (y < 0.0) {
                y = -y;
                x += tile.width * 0.5;
            } else if (y > tile.height) {
                y = 2.0 * tile.height - y;
                x += tile.width * 0.5;
            }
            for (int k = 0; k < 2; ++k) {
                if (!(shares[k] > 0.0f)) {
                    continue;
                }
                const LevelView& view = views[levels[k]];
                if (levels[k] == 0) {
                    addSphereBilinear(asRead, view.width, view.height, x, y, weight * shares[k],
                                      sum);
                } else {
                    addSphereBilinear(
                        TileTexels<RgbaTexels>{RgbaTexels{view.rgba}, 0, size_t(view.width)},
                        view.width, view.height, x * view.xScale, y * view.yScale,
                        weight * shares[k], sum);
                }
            }
            return weight;
        } else {
            return addClamped(x, y, sum);
        }
    }

    float addClamped(double x, double y, float sum[4]) const {
        const bool wraps = tile.wrap == TileWrap::Columns;
        float covered = 0.0f;
        for (int k = 0; k < 2; ++k) {
            if (!(shares[k] > 0.0f)) {
                continue;
            }
            const LevelView& view = views[levels[k]];
            if (levels[k] == 0) {
                covered += addClampedBilinear(asRead, view.width, view.height, wraps, view.circle,
                                              x, y, weight * shares[k], sum);
            } else {
                covered += addClampedBilinear(
                    TileTexels<RgbaTexels>{RgbaTexels{view.rgba}, 0, size_t(view.width)},
                    view.width, view.height, wraps, view.circle, x * view.xScale, y * view.yScale,
                    weight * shares[k], sum);
            }
        }
        return covered;
    }
};

template <class Texels>
TileReader<Texels> Source::readerOf(const Texels& texels, int t, float lod, float weight) const {
    const Tile& tile = layout_.tiles()[size_t(t)];
    const std::vector<LevelView>& views = views_[size_t(t)];
    const int coarsest = int(views.size()) - 1;
    TileReader<Texels> reader{
        tile,
        views.data(),
        {texels, size_t(tile.y) * size_t(image_.width) + size_t(tile.x), size_t(image_.width)},
        {coarsest, coarsest},
        {1.0f, 0.0f},
        weight};
    if (lod < float(coarsest)) {
        reader.levels[0] = int(lod);
        reader.levels[1] = reader.levels[0] + 1;
        reader.shares[1] = lod - float(reader.levels[0]);
        reader.shares[0] = 1.0f - reader.shares[1];
    }
    return reader;
}

// Adds what a spot's plan (after its head, and off the whole sphere its share) reads into
// sum, and returns the weight of what it read inside the picture.
template <bool sphere, class Texels>
float Source::readSpot(const Texels& texels, std::uint32_t head, PlanReader& in,
                       float sum[4]) const {
    const int tile = int((head >> tileShift) & tileMask);
    switch (SpotRead(head & 3u)) {
        case Nothing:
            return 0.0f;
        case Tap:
            if constexpr (sphere) {
                // One tap on the image as read: its only tile.
                const double x = in.number(), y = in.number();
                addSphereBilinear(TileTexels<Texels>{texels, 0, size_t(image_.width)}, image_.width,
                                  image_.height, x, y, 1.0f, sum);
                return 1.0f;
            }
            [[fallthrough]];
        case Pixel: {
            const double x = in.number(), y = in.number();
            return readerOf(texels, tile, 0.0f, 1.0f).template add<sphere>(x, y, sum);
        }
        case Spread:
            break;
    }
    const std::uint32_t count = head >> countShift;
    const float lod = in.number();
    if constexpr (sphere) {
        const int rows = int((head >> rowsShift) & rowsMask);
        const float weight = 1.0f / float(int(count) * rows);
        const double x = in.number(), y = in.number();
        const double axes[4] = {in.number(), in.number(), in.number(), in.number()};
        const TileReader<Texels> reader = readerOf(texels, 0, lod, weight);
        // Nothing lies off the whole sphere.
        Probes::forEachProbe(int(count), rows, axes, axes + 2, [&](double dx, double dy) {
            reader.template add<true>(x + dx, y + dy, sum);
        });
        return weight;
    }
    const float weight = in.number();
    // Every probe reads the spot's tile, but one carried over onto another face.
    const TileReader<Texels> onSpotTile = readerOf(texels, tile, lod, weight);
    float covered = 0.0f;
    for (std::uint32_t k = 0; k < count; ++k) {
        const int probeTile = int(in.word());
        const double x = in.number(), y = in.number();
        covered += probeTile == tile
                       ? onSpotTile.addClamped(x, y, sum)
                       : readerOf(texels, probeTile, lod, weight).addClamped(x, y, sum);
    }
    return covered;
}

}  // namespace render
