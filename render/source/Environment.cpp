#include "render/source/Environment.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "render/base/Numbers.h"
#include "render/base/SafeFiles.h"
#include "render/base/ThreadPool.h"

namespace render {
namespace {

// Probes along a footprint's long axis at most; a longer footprint is read from a coarser
// level. Rows of probes along it, where it is wider than a pixel of the source.
constexpr int maxProbes = 16;
constexpr int probeRows = 2;

// A level half a step finer than the probes' spacing: the pyramid's box and the bilinear tent
// together blur more than a pixel's own footprint, and this brings them closer (on a fine grid
// and a real panorama, against a supersampled reference).
constexpr double lodBias = -0.5;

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

// The source pixels, and their shares, that a box filter from `from` pixels down to `to`
// pixels gives output pixel i: every output pixel covers an equal share of the source. A level
// is at least half its source, so no box covers more than four source pixels.
using Tap = Environment::Tap;
struct BoxTaps {
    Tap taps[4];
    int count = 0;
};
BoxTaps boxTaps(int from, int to, int i) {
    BoxTaps box;
    const double scale = double(from) / double(to);
    const double begin = i * scale;
    const double end = (i + 1) * scale;
    for (int s = int(std::floor(begin)); s < int(std::ceil(end)) && s < from && box.count < 4;
         ++s) {
        const double overlap = std::min(end, s + 1.0) - std::max(begin, double(s));
        if (overlap > 1e-9) {
            box.taps[box.count++] = {s, float(overlap / scale)};
        }
    }
    return box;
}

// Texel readers: each gives the premultiplied linear RGBA of a pixel (by its index) of one
// kind of image, so that a lookup picks the kind once and not at every tap.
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

// Adds weight times the bilinear value at (u, v), in pixels, of a w x h image. A tap past a
// pole is the pixel on the far side of it, half a turn round; columns wrap.
template <class Texels>
void addBilinear(const Texels& texels, int w, int h, double u, double v, float weight,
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
        const size_t start = size_t(row) * size_t(w);
        const int right = column + 1 < w ? column + 1 : 0;
        float a[4], b[4];
        texels(start + size_t(column), a);
        texels(start + size_t(right), b);
        const float wa = rowWeights[r] * columnWeights[0];
        const float wb = rowWeights[r] * columnWeights[1];
        for (int k = 0; k < 4; ++k) {
            sum[k] += a[k] * wa + b[k] * wb;
        }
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

// Adds weight times the bilinear value at (x, y), in pixels of a w x h tile, clamped at its
// edges (columns wrap round if it does). Texels outside the circle, if there is one, count for
// nothing; returns the weight of those that counted.
template <class Texels>
float addTileBilinear(const TileTexels<Texels>& texels, int w, int h, bool wraps,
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

    Probes(const PlanePosition& x, const PlanePosition& y) {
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
        rows = minorLength > 1.0 ? probeRows : 1;
        // (A footprint a hair longer than it is wide, as rounding leaves a square one, needs
        // no more probes along it than across.)
        count =
            int(std::clamp(std::ceil(rows * majorLength / std::max(minorLength, 1.0) - 1.0 / 16.0),
                           1.0, double(maxProbes)));
        const double gap = std::max(majorLength / count, minorLength / rows);
        lod = std::max(0.0f, levelOf(float(gap)) + float(lodBias));
        weight = 1.0f / float(count * rows);
    }

    // Calls probe(dx, dy) with each probe's offset from the footprint's centre.
    template <class Probe>
    void forEach(const Probe& probe) const {
        for (int k = 0; k < rows; ++k) {
            const double q = (k + 0.5) / rows - 0.5;
            for (int i = 0; i < count; ++i) {
                const double t = (i + 0.5) / count - 0.5;
                probe(t * axis[0] + q * across[0], t * axis[1] + q * across[1]);
            }
        }
    }
};

}  // namespace

// Levels halve until one side is a single pixel: past that, a tall or wide tile's levels would
// add up to as much again as the tile itself. Wherever a level is built (while the image is
// read, or after), this one rule says whether there is one.
bool Environment::hasSmallerLevel(int width, int height) {
    return width > 1 && height > 1;
}

Environment::Level Environment::halved(int width, int height) {
    Level next;
    next.width = std::max(1, width / 2);
    next.height = std::max(1, height / 2);
    resizeOrRefuse(next.rgba, size_t(next.width) * size_t(next.height) * 4,
                   "a level of the source's pyramid");
    return next;
}

// Rows [begin, end) of next, the level after source (or after the tile as read, with no
// source): each pixel a box over the pixels it covers (rounding sizes down), in linear light.
// The seam and the poles need nothing special, as no box reaches past an edge. In a tile with
// an image circle, only the pixels inside it count: the picture's outside never darkens its
// rim.
void Environment::halveRows(const Tile& tile, const Level* source, Level& next, int begin,
                            int end) const {
    const int width = source != nullptr ? source->width : tile.width;
    const int height = source != nullptr ? source->height : tile.height;
    const bool halving = width == 2 * next.width;
    const std::optional<LevelCircle> circle = tile.circleAt(width, height);
    std::vector<float> buffer(size_t(width) * 4);
    std::vector<float> inside(circle ? size_t(width) : 0);
    std::vector<float> covered(circle ? size_t(next.width) : 0);
    // Each output column's source columns, the same for every row.
    std::vector<BoxTaps> columns(halving ? 0 : size_t(next.width));
    for (size_t x = 0; x < columns.size(); ++x) {
        columns[x] = boxTaps(width, next.width, int(x));
    }
    for (int y = begin; y < end; ++y) {
        float* out = &next.rgba[size_t(y) * next.width * 4];
        std::fill(out, out + size_t(next.width) * 4, 0.0f);
        std::fill(covered.begin(), covered.end(), 0.0f);
        const BoxTaps down = boxTaps(height, next.height, y);
        for (int r = 0; r < down.count; ++r) {
            const Tap& row = down.taps[r];
            // The source row in linear light, premultiplied, then its share of each output
            // pixel.
            const float* in = buffer.data();
            if (source == nullptr) {
                withTexels(base_, [&](const auto& texels) {
                    const size_t start =
                        size_t(tile.y + row.index) * size_t(base_.width) + size_t(tile.x);
                    for (int x = 0; x < width; ++x) {
                        texels(start + size_t(x), &buffer[size_t(x) * 4]);
                    }
                });
            } else if (circle) {
                const float* from = &source->rgba[size_t(row.index) * width * 4];
                std::copy(from, from + size_t(width) * 4, buffer.begin());
            } else {
                in = &source->rgba[size_t(row.index) * width * 4];
            }
            if (circle) {
                int first = 0, last = 0;
                circle->columnsInside(row.index, width, first, last);
                std::fill(inside.begin(), inside.end(), 0.0f);
                std::fill(inside.begin() + first, inside.begin() + last, 1.0f);
                std::fill(buffer.begin(), buffer.begin() + std::ptrdiff_t(first) * 4, 0.0f);
                std::fill(buffer.begin() + std::ptrdiff_t(last) * 4, buffer.end(), 0.0f);
            }
            // (Each value is weighted before it is added: the sum of two of the largest
            // floats is not one.)
            if (halving) {
                const float w = row.weight * 0.5f;
                for (int x = 0; x < next.width; ++x) {
                    for (int c = 0; c < 4; ++c) {
                        out[x * 4 + c] += in[x * 8 + c] * w + in[x * 8 + 4 + c] * w;
                    }
                }
                for (size_t x = 0; x < covered.size(); ++x) {
                    covered[x] += (inside[2 * x] + inside[2 * x + 1]) * w;
                }
                continue;
            }
            for (int x = 0; x < next.width; ++x) {
                const BoxTaps& across = columns[size_t(x)];
                for (int k = 0; k < across.count; ++k) {
                    const float w = row.weight * across.taps[k].weight;
                    for (int c = 0; c < 4; ++c) {
                        out[x * 4 + c] += in[size_t(across.taps[k].index) * 4 + c] * w;
                    }
                    if (circle) {
                        covered[size_t(x)] += inside[size_t(across.taps[k].index)] * w;
                    }
                }
            }
        }
        // Inside a circle, the mean of the pixels inside it.
        for (size_t x = 0; x < covered.size(); ++x) {
            const float scale = covered[x] > 0.0f ? 1.0f / covered[x] : 0.0f;
            for (int c = 0; c < 4; ++c) {
                out[x * 4 + c] *= scale;
            }
        }
        // Shares that round to a hair over one cannot carry the largest values past a float.
        for (size_t i = 0; i < size_t(next.width) * 4; ++i) {
            out[i] = std::fmax(-FLT_MAX, std::fmin(FLT_MAX, out[i]));
        }
    }
}

Environment::Environment(const std::string& path, const SourceSettings& source,
                         long long pixelBudget, EnvironmentFilter filter, ThreadPool& pool)
    : filter_(filter) {
    readSource(path, source, pixelBudget, pool);
    pyramids_.resize(layout_.tiles().size());
    if (filter_ == EnvironmentFilter::Footprint) {
        buildPyramids(pool);
    }
    // What the lookups need of each level, taken once.
    for (size_t t = 0; t < pyramids_.size(); ++t) {
        const Tile& tile = layout_.tiles()[t];
        std::vector<LevelView>& views = views_.emplace_back();
        views.push_back(
            {nullptr, tile.width, tile.height, 1.0, 1.0, tile.circleAt(tile.width, tile.height)});
        for (const Level& level : pyramids_[t]) {
            views.push_back({level.rgba.data(), level.width, level.height,
                             double(level.width) / tile.width, double(level.height) / tile.height,
                             tile.circleAt(level.width, level.height)});
        }
    }
}

// The layout of the image at path, which a refusal names.
SourceLayout Environment::layoutOf(const std::string& path, const SourceSettings& source, int width,
                                   int height) {
    try {
        return SourceLayout(source, width, height);
    } catch (const RenderError& error) {
        throw RenderError(quote(path) + ": " + error.what());
    }
}

// Reads the image, and builds each tile's first level while the image is still being read: a
// helper of the pool builds each of their rows as soon as the rows it covers have arrived.
// Reading is the longer of the two, and the levels cost almost nothing more. (With no helper
// free, as when the next frame's source is read beside the rendering, what the helper did not
// build is built after reading.)
void Environment::readSource(const std::string& path, const SourceSettings& source,
                             long long pixelBudget, ThreadPool& pool) {
    if (namesSixFiles(source, path)) {
        readSixFaces(path, source, pixelBudget);
        return;
    }
    if (filter_ != EnvironmentFilter::Footprint) {
        readImage(path, pixelBudget, base_, {});
        layout_ = layoutOf(path, source, base_.width, base_.height);
        return;
    }
    std::mutex lock;
    std::condition_variable arrived;
    int rowsRead = 0;
    bool over = false;  // reading finished, or failed
    // Each tile's first level, and whether the helper built it whole.
    std::vector<Level> firsts;
    std::vector<bool> built;
    const auto buildFirsts = [&] {
        std::unique_lock<std::mutex> hold(lock);
        arrived.wait(hold, [&] { return rowsRead > 0 || over; });
        if (rowsRead == 0) {
            return;
        }
        hold.unlock();
        std::vector<Tile> tiles;
        try {
            tiles = SourceLayout(source, base_.width, base_.height).tiles();
            for (const Tile& tile : tiles) {
                firsts.push_back(hasSmallerLevel(tile.width, tile.height)
                                     ? halved(tile.width, tile.height)
                                     : Level{});
            }
        } catch (const RenderError&) {
            firsts.clear();
            return;  // built, or refused, after reading
        }
        built.assign(tiles.size(), false);
        // The image rows that row y of tile t's level needs.
        const auto needed = [&](size_t t, int y) {
            const BoxTaps down = boxTaps(tiles[t].height, firsts[t].height, y);
            return tiles[t].y + down.taps[down.count - 1].index + 1;
        };
        // Every tile's rows whose source has arrived, in turns, so that tiles side by side
        // keep up with the reading together.
        std::vector<int> next(tiles.size(), 0);
        size_t done = 0;
        for (const Level& first : firsts) {
            done += first.height == 0 ? 1 : 0;  // a tile that has no smaller level
        }
        while (done < tiles.size()) {
            int read = 0;
            hold.lock();
            arrived.wait(hold, [&] {
                for (size_t t = 0; t < tiles.size(); ++t) {
                    if (next[t] < firsts[t].height && rowsRead >= needed(t, next[t])) {
                        return true;
                    }
                }
                return over;
            });
            read = rowsRead;
            hold.unlock();
            bool progressed = false;
            for (size_t t = 0; t < tiles.size(); ++t) {
                int end = next[t];
                while (end < firsts[t].height && needed(t, end) <= read) {
                    ++end;
                }
                if (end == next[t]) {
                    continue;
                }
                halveRows(tiles[t], nullptr, firsts[t], next[t], end);
                next[t] = end;
                progressed = true;
                if (end == firsts[t].height) {
                    built[t] = true;
                    ++done;
                }
            }
            if (!progressed) {
                return;  // reading ended before the rows came
            }
        }
    };
    Helpers helper(pool, 1, [&](int) { buildFirsts(); });
    const auto finishReading = [&] {
        {
            std::lock_guard<std::mutex> hold(lock);
            over = true;
        }
        arrived.notify_all();
        helper.join();
    };
    try {
        readImage(path, pixelBudget, base_, [&](int rows) {
            {
                std::lock_guard<std::mutex> hold(lock);
                rowsRead = rows;
            }
            arrived.notify_all();
        });
    } catch (...) {
        finishReading();
        throw;
    }
    finishReading();
    layout_ = layoutOf(path, source, base_.width, base_.height);
    pyramids_.assign(layout_.tiles().size(), {});
    for (size_t t = 0; t < built.size() && t < pyramids_.size(); ++t) {
        if (built[t]) {
            pyramids_[t].push_back(std::move(firsts[t]));
        }
    }
}

// A cube's six faces from six files, side by side in one strip (right, left, up, down, front,
// back) as if read from one.
void Environment::readSixFaces(const std::string& path, const SourceSettings& source,
                               long long pixelBudget) {
    for (int face = 0; face < cubeFaces; ++face) {
        const std::string file = faceFileName(source, path, CubeFace(face));
        Image image;
        readImage(file, pixelBudget, image, {});
        const int side = image.width;
        if (face == 0) {
            checkPixelBudget("six faces side by side, ", (long long)side * cubeFaces, side,
                             pixelBudget);
            base_.width = side * cubeFaces;
            base_.height = side;
            base_.channels = image.channels;
            base_.storage = image.storage;
            base_.decode = image.decode;
        }
        if (image.width != image.height || image.width != base_.height ||
            image.channels != base_.channels || image.storage != base_.storage ||
            image.decode != base_.decode) {
            throw RenderError(quote(file) +
                              ": the six faces must be square and alike (size, channels, "
                              "precision, colour encoding)");
        }
        const size_t row = size_t(side) * size_t(image.channels);
        const auto place = [&](auto& strip, const auto& pixels, const char* what) {
            if (face == 0) {
                resizeOrRefuse(strip, row * cubeFaces * size_t(side), what);
            }
            for (int y = 0; y < side; ++y) {
                std::copy(
                    pixels.begin() + std::ptrdiff_t(row * size_t(y)),
                    pixels.begin() + std::ptrdiff_t(row * size_t(y + 1)),
                    strip.begin() + std::ptrdiff_t(row * (size_t(y) * cubeFaces + size_t(face))));
            }
        };
        switch (image.storage) {
            case Image::Storage::Bytes:
                place(base_.bytes, image.bytes, "the cube's faces");
                break;
            case Image::Storage::Words:
                place(base_.words, image.words, "the cube's faces");
                break;
            case Image::Storage::Floats:
                place(base_.floats, image.floats, "the cube's faces");
                break;
        }
    }
    SourceSettings strip = source;
    strip.faceOrder = {CubeFace::Right, CubeFace::Left,  CubeFace::Up,
                       CubeFace::Down,  CubeFace::Front, CubeFace::Back};
    layout_ = SourceLayout(strip, base_.width, base_.height);
}

void Environment::buildPyramids(ThreadPool& pool) {
    const std::vector<Tile>& tiles = layout_.tiles();
    pyramids_.resize(tiles.size());
    for (size_t t = 0; t < tiles.size(); ++t) {
        std::vector<Level>& levels = pyramids_[t];
        const auto width = [&] { return levels.empty() ? tiles[t].width : levels.back().width; };
        const auto height = [&] { return levels.empty() ? tiles[t].height : levels.back().height; };
        while (hasSmallerLevel(width(), height())) {
            const Level* source = levels.empty() ? nullptr : &levels.back();
            Level next = halved(width(), height());
            parallelFor(pool, next.height, 16,
                        [&](int begin, int end) { halveRows(tiles[t], source, next, begin, end); });
            levels.push_back(std::move(next));
        }
    }
}

namespace {

// The plain lookup: four pixels of the panorama around the position, read by the one rule
// for the sphere that every lookup follows (columns wrap across the seam; a row past a pole is
// the one on the far side of it, half a turn round).
template <class Texels>
HostColor bilinearLookUp(const Texels& texels, int w, int h, double pu, double pv) {
    float sum[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    addBilinear(texels, w, h, pu * w, pv * h, 1.0f, sum);
    return {sum[0], sum[1], sum[2], sum[3]};
}

}  // namespace

// Adds weight times the value at (u, v), in the panorama's pixels, at a level of detail
// between two levels of the pyramid (level 0 is the panorama as read).
template <class Texels>
void Environment::addTrilinear(const Texels& base, double u, double v, float lod, float weight,
                               float sum[4]) const {
    const std::vector<Level>& levels = pyramids_[0];
    const int coarsest = int(levels.size());
    const int w = base_.width, h = base_.height;
    // A position past a pole is the one on the far side of it, half a turn round.
    if (v < 0.0) {
        v = -v;
        u += w * 0.5;
    } else if (v > h) {
        v = 2.0 * h - v;
        u += w * 0.5;
    }
    const auto at = [&](int level, float share) {
        if (share <= 0.0f) {
            return;
        }
        if (level == 0) {
            addBilinear(base, w, h, u, v, weight * share, sum);
            return;
        }
        const Level& l = levels[size_t(level - 1)];
        addBilinear(RgbaTexels{l.rgba.data()}, l.width, l.height, u * l.width / w, v * l.height / h,
                    weight * share, sum);
    };
    if (lod >= float(coarsest)) {
        at(coarsest, 1.0f);
        return;
    }
    const int fine = int(lod);
    const float toCoarse = lod - float(fine);
    at(fine, 1.0f - toCoarse);
    at(fine + 1, toCoarse);
}

HostColor Environment::lookUp(const HostVector& worldDirection,
                              const RayFootprint& worldFootprint) const {
    if (!finite(worldDirection) || base_.width <= 0) {
        return {0.0f, 0.0f, 0.0f, 0.0f};
    }
    HostVector direction = worldDirection;
    RayFootprint footprint = worldFootprint;
    if (layout_.turned()) {
        direction = layout_.toSource(direction);
        footprint = {layout_.toSource(footprint.alongX), layout_.toSource(footprint.alongY)};
    }
    HostColor color{};
    withTexels(base_, [&](const auto& texels) {
        color = layout_.wholePanorama() ? lookUpPanorama(texels, direction, footprint)
                                        : lookUpTiles(texels, direction, footprint);
    });
    return color;
}

// The whole panorama: its seam and poles read by the rule for the sphere, in place.
template <class Texels>
HostColor Environment::lookUpPanorama(const Texels& texels, const HostVector& direction,
                                      const RayFootprint& footprint) const {
    const PlanePosition position = equirectPositionOf(direction);
    const auto bilinear = [&](double u, double v) {
        return bilinearLookUp(texels, base_.width, base_.height, u, v);
    };
    if (filter_ == EnvironmentFilter::Bilinear || !finite(footprint.alongX) ||
        !finite(footprint.alongY)) {
        return bilinear(position.x, position.y);
    }
    const float length = std::sqrt(direction.x * direction.x + direction.y * direction.y +
                                   direction.z * direction.z);
    const HostVector n{direction.x / length, direction.y / length, direction.z / length};
    const double w = base_.width, h = base_.height;
    // The footprint's two axes in panorama pixels; no axis is longer than a turn round.
    const PlanePosition x = equirectChangeOf(n, footprint.alongX);
    const PlanePosition y = equirectChangeOf(n, footprint.alongY);
    const Probes probes(PlanePosition{std::clamp(x.x, -1.0, 1.0) * w, x.y * h},
                        PlanePosition{std::clamp(y.x, -1.0, 1.0) * w, y.y * h});
    if (probes.withinAPixel) {
        return bilinear(position.x, position.y);
    }
    float sum[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    const double cu = position.x * w, cv = position.y * h;
    probes.forEach([&](double du, double dv) {
        addTrilinear(texels, cu + du, cv + dv, probes.lod, probes.weight, sum);
    });
    return {sum[0], sum[1], sum[2], sum[3]};
}

// Any other source: the direction's spots on their tiles, each filtered over its footprint
// there, with what lies outside the picture counting for nothing; a dual fisheye's two lenses
// blended by their shares.
template <class Texels>
HostColor Environment::lookUpTiles(const Texels& texels, const HostVector& direction,
                                   const RayFootprint& footprint) const {
    const float length = std::sqrt(direction.x * direction.x + direction.y * direction.y +
                                   direction.z * direction.z);
    const HostVector n{direction.x / length, direction.y / length, direction.z / length};
    Spot spots[2];
    const int count = layout_.spotsOf(n, spots);
    const bool filtered = filter_ == EnvironmentFilter::Footprint && finite(footprint.alongX) &&
                          finite(footprint.alongY);
    float result[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    float shares = 0.0f;
    for (int k = 0; k < count; ++k) {
        float sum[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        const float covered = addFiltered(texels, spots[k], filtered ? &footprint : nullptr, sum);
        if (covered > 0.0f) {
            const float scale = spots[k].share / covered;
            for (int c = 0; c < 4; ++c) {
                result[c] += sum[c] * scale;
            }
            shares += spots[k].share;
        }
    }
    if (!(shares > 0.0f)) {
        return {0.0f, 0.0f, 0.0f, 0.0f};  // outside what the source saw
    }
    const float scale = 1.0f / shares;
    return {result[0] * scale, result[1] * scale, result[2] * scale, result[3] * scale};
}

// Adds the spot's value over its footprint (none: one bilinear tap) into sum, and returns the
// weight of what it read inside the picture.
template <class Texels>
float Environment::addFiltered(const Texels& texels, const Spot& spot,
                               const RayFootprint* footprint, float sum[4]) const {
    if (footprint == nullptr) {
        return addTileTrilinear(texels, spot.tile, spot.x, spot.y, 0.0f, 1.0f, sum);
    }
    PlanePosition axes[2];
    layout_.changesAt(spot, footprint->alongX, footprint->alongY, axes);
    const Probes probes(axes[0], axes[1]);
    if (probes.withinAPixel) {
        return addTileTrilinear(texels, spot.tile, spot.x, spot.y, 0.0f, 1.0f, sum);
    }
    float covered = 0.0f;
    probes.forEach([&](double dx, double dy) {
        Spot probe = spot;
        probe.x += dx;
        probe.y += dy;
        const Tile& tile = layout_.tiles()[size_t(probe.tile)];
        const bool onTile = (tile.wrapsAround || (probe.x >= 0.0 && probe.x <= tile.width)) &&
                            probe.y >= 0.0 && probe.y <= tile.height;
        // Off its tile a probe reads the face that goes on from there, or nothing.
        if (onTile || layout_.carryOver(probe)) {
            covered += addTileTrilinear(texels, probe.tile, probe.x, probe.y, probes.lod,
                                        probes.weight, sum);
        }
    });
    return covered;
}

// Adds weight times the value at (x, y), in the tile's pixels, at a level of detail between
// two of its levels, and returns the weight of the texels inside the picture.
template <class Texels>
float Environment::addTileTrilinear(const Texels& base, int t, double x, double y, float lod,
                                    float weight, float sum[4]) const {
    const Tile& tile = layout_.tiles()[size_t(t)];
    const std::vector<LevelView>& views = views_[size_t(t)];
    const int coarsest = int(views.size()) - 1;
    const auto at = [&](int level, float share) {
        if (share <= 0.0f) {
            return 0.0f;
        }
        const LevelView& view = views[size_t(level)];
        if (level == 0) {
            const TileTexels<Texels> texels{
                base, size_t(tile.y) * size_t(base_.width) + size_t(tile.x), size_t(base_.width)};
            return addTileBilinear(texels, view.width, view.height, tile.wrapsAround, view.circle,
                                   x, y, weight * share, sum);
        }
        const TileTexels<RgbaTexels> texels{RgbaTexels{view.rgba}, 0, size_t(view.width)};
        return addTileBilinear(texels, view.width, view.height, tile.wrapsAround, view.circle,
                               x * view.xScale, y * view.yScale, weight * share, sum);
    };
    if (lod >= float(coarsest)) {
        return at(coarsest, 1.0f);
    }
    const int fine = int(lod);
    const float toCoarse = lod - float(fine);
    return at(fine, 1.0f - toCoarse) + at(fine + 1, toCoarse);
}

bool traceEnvironment(const void* environment, const HostVector&, const HostVector& direction,
                      const RayFootprint& footprint, HostColor* color) {
    *color = static_cast<const Environment*>(environment)->lookUp(direction, footprint);
    return true;
}

}  // namespace render
