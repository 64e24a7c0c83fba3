#include "render/Environment.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace render {
namespace {

constexpr float pi = 3.14159265358979f;
constexpr double twoPi = 6.283185307179586;

// Probes along a footprint's long axis at most; a longer footprint is read from a coarser
// level. Rows of probes along it, where it is wider than a pixel of the panorama.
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
    std::uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const int exponent = int((bits >> 23) & 0xffu) - 127;
    bits = (bits & 0x007fffffu) | 0x3f800000u;  // the mantissa, in [1, 2)
    float mantissa;
    std::memcpy(&mantissa, &bits, sizeof mantissa);
    const float t = mantissa - 1.0f;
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

// Runs work(begin, end) over [0, count) on up to threads threads: no more than there are
// cores or rows (more would only wait, or have nothing to do); fewer if threads cannot be
// started.
template <class Work>
void inParallel(int count, int threads, const Work& work) {
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    const int used = std::max(1, std::min({threads, count, cores}));
    const auto share = [&](int t) { return int((long long)count * t / used); };
    std::vector<std::thread> helpers;
    for (int t = 1; t < used; ++t) {
        try {
            helpers.emplace_back(work, share(t), share(t + 1));
        } catch (const std::system_error&) {
            work(share(t), share(t + 1));  // the helper's share, here
        }
    }
    work(0, share(1));
    for (auto& helper : helpers) {
        helper.join();
    }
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

// Calls use(texels) with the reader of the panorama as read.
template <class Use>
void withTexels(const Image& panorama, const Use& use) {
    const bool alpha = panorama.channels == 4;
    const float* decode = panorama.decode.data();
    switch (panorama.storage) {
        case Image::Storage::Bytes:
            if (alpha) {
                use(CodeTexels<std::uint8_t, 4>{panorama.bytes.data(), decode, 1.0f / 255.0f});
            } else {
                use(CodeTexels<std::uint8_t, 3>{panorama.bytes.data(), decode, 1.0f / 255.0f});
            }
            break;
        case Image::Storage::Words:
            if (alpha) {
                use(CodeTexels<std::uint16_t, 4>{panorama.words.data(), decode, 1.0f / 65535.0f});
            } else {
                use(CodeTexels<std::uint16_t, 3>{panorama.words.data(), decode, 1.0f / 65535.0f});
            }
            break;
        case Image::Storage::Floats:
            if (alpha) {
                use(FloatTexels<4>{panorama.floats.data()});
            } else {
                use(FloatTexels<3>{panorama.floats.data()});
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

}  // namespace

PanoramaPosition panoramaPositionOf(const HostVector& direction) {
    const float length = std::sqrt(direction.x * direction.x + direction.y * direction.y +
                                   direction.z * direction.z);
    const float scale = length > 0.0f ? 1.0f / length : 0.0f;
    const float x = direction.x * scale, y = direction.y * scale, z = direction.z * scale;
    const float longitude = std::atan2(x, -z);  // 0 forward, +pi/2 to the right
    const float latitude = std::asin(y < -1.0f ? -1.0f : (y > 1.0f ? 1.0f : y));
    return {0.5f + longitude / (2.0f * pi), 0.5f - latitude / pi};
}

HostVector directionOf(const PanoramaPosition& position) {
    const double longitude = (position.u - 0.5) * twoPi;
    const double latitude = (0.5 - position.v) * (twoPi / 2.0);
    return {float(std::cos(latitude) * std::sin(longitude)), float(std::sin(latitude)),
            float(-std::cos(latitude) * std::cos(longitude))};
}

PanoramaPosition panoramaChangeOf(const HostVector& n, const HostVector& change) {
    // Only the change across the sphere moves the position.
    const double along = double(n.x) * change.x + double(n.y) * change.y + double(n.z) * change.z;
    const double cx = change.x - n.x * along, cy = change.y - n.y * along,
                 cz = change.z - n.z * along;
    const double ring = std::max(double(n.x) * n.x + double(n.z) * n.z, 1e-12);
    // d(longitude) = (-z dx + x dz) / (x^2 + z^2); d(latitude) = dy / sqrt(x^2 + z^2).
    return {(-n.z * cx + n.x * cz) / ring / twoPi, -cy / std::sqrt(ring) / (twoPi / 2.0)};
}

Environment::Level Environment::halved(int from) const {
    Level next;
    next.width = std::max(1, levelWidth(from) / 2);
    next.height = std::max(1, levelHeight(from) / 2);
    resizeOrRefuse(next.rgba, size_t(next.width) * size_t(next.height) * 4,
                   "a level of the panorama's pyramid");
    return next;
}

int Environment::levelWidth(int level) const {
    return level == 0 ? base_.width : levels_[size_t(level - 1)].width;
}

int Environment::levelHeight(int level) const {
    return level == 0 ? base_.height : levels_[size_t(level - 1)].height;
}

// Rows [begin, end) of next, the level after level `from`: each pixel a box over the pixels of
// `from` it covers (rounding sizes down), in linear light. The seam and the poles need nothing
// special, as no box reaches past an edge.
void Environment::halveRows(int from, Level& next, int begin, int end) const {
    const int width = levelWidth(from);
    const bool halving = width == 2 * next.width;
    std::vector<float> source(size_t(width) * 4);
    for (int y = begin; y < end; ++y) {
        float* out = &next.rgba[size_t(y) * next.width * 4];
        std::fill(out, out + size_t(next.width) * 4, 0.0f);
        const BoxTaps down = boxTaps(levelHeight(from), next.height, y);
        for (int r = 0; r < down.count; ++r) {
            const Tap& row = down.taps[r];
            // The source row in linear light, premultiplied, then its share of each output
            // pixel.
            const float* in = source.data();
            if (from == 0) {
                withTexels(base_, [&](const auto& texels) {
                    const size_t start = size_t(row.index) * size_t(width);
                    for (int x = 0; x < width; ++x) {
                        texels(start + size_t(x), &source[size_t(x) * 4]);
                    }
                });
            } else {
                in = &levels_[size_t(from - 1)].rgba[size_t(row.index) * width * 4];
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
                continue;
            }
            for (int x = 0; x < next.width; ++x) {
                const BoxTaps across = boxTaps(width, next.width, x);
                for (int k = 0; k < across.count; ++k) {
                    const float w = row.weight * across.taps[k].weight;
                    for (int c = 0; c < 4; ++c) {
                        out[x * 4 + c] += in[size_t(across.taps[k].index) * 4 + c] * w;
                    }
                }
            }
        }
        // Shares that round to a hair over one cannot carry the largest values past a float.
        for (size_t i = 0; i < size_t(next.width) * 4; ++i) {
            out[i] = std::fmax(-FLT_MAX, std::fmin(FLT_MAX, out[i]));
        }
    }
}

Environment::Environment(const std::string& path, long long pixelBudget, EnvironmentFilter filter,
                         int threads)
    : filter_(filter) {
    if (filter_ != EnvironmentFilter::Footprint) {
        readImage(path, pixelBudget, base_, {});
        return;
    }
    // The pyramid's first level is built by a helper thread while the panorama is still being
    // read, each of its rows as soon as the rows it covers have arrived: reading is the
    // longer of the two, and the level costs almost nothing more.
    std::mutex lock;
    std::condition_variable arrived;
    int rowsRead = 0;
    bool over = false;  // reading finished, or failed
    Level first;
    int firstRowsBuilt = 0;
    const auto buildFirst = [&] {
        std::unique_lock<std::mutex> hold(lock);
        arrived.wait(hold, [&] { return rowsRead > 0 || over; });
        if (rowsRead == 0) {
            return;
        }
        hold.unlock();
        try {
            first = halved(0);
        } catch (const RenderError&) {
            return;  // built, or refused, after reading
        }
        for (int y = 0; y < first.height; ++y) {
            const BoxTaps down = boxTaps(base_.height, first.height, y);
            const int needed = down.taps[down.count - 1].index + 1;
            hold.lock();
            arrived.wait(hold, [&] { return rowsRead >= needed || over; });
            const bool ready = rowsRead >= needed;
            hold.unlock();
            if (!ready) {
                return;
            }
            halveRows(0, first, y, y + 1);
            firstRowsBuilt = y + 1;
        }
    };
    // (On one thread, as when the next frame's panorama is read beside the rendering, there is
    // no helper: the level is built below, after reading.)
    std::thread helper;
    if (threads > 1) {
        try {
            helper = std::thread(buildFirst);
        } catch (const std::system_error&) {
            // No helper either.
        }
    }
    const auto finishReading = [&] {
        {
            std::lock_guard<std::mutex> hold(lock);
            over = true;
        }
        arrived.notify_all();
        if (helper.joinable()) {
            helper.join();
        }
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

    // Levels halve until one side is a single pixel: past that, a tall or wide image's levels
    // would add up to as much again as the image itself.
    while (levelWidth(int(levels_.size())) > 1 && levelHeight(int(levels_.size())) > 1) {
        const int from = int(levels_.size());
        if (from == 0 && firstRowsBuilt > 0 && firstRowsBuilt == first.height) {
            levels_.push_back(std::move(first));
            continue;
        }
        Level next = halved(from);
        inParallel(next.height, threads,
                   [&](int begin, int end) { halveRows(from, next, begin, end); });
        levels_.push_back(std::move(next));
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
    const int coarsest = int(levels_.size());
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
        const Level& l = levels_[size_t(level - 1)];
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

HostColor Environment::lookUp(const HostVector& direction, const RayFootprint& footprint) const {
    if (!finite(direction) || base_.width <= 0) {
        return {0.0f, 0.0f, 0.0f, 0.0f};
    }
    HostColor color{};
    withTexels(base_,
               [&](const auto& texels) { color = lookUpWith(texels, direction, footprint); });
    return color;
}

template <class Texels>
HostColor Environment::lookUpWith(const Texels& texels, const HostVector& direction,
                                  const RayFootprint& footprint) const {
    const PanoramaPosition position = panoramaPositionOf(direction);
    const auto bilinear = [&](double u, double v) {
        return bilinearLookUp(texels, base_.width, base_.height, u, v);
    };
    if (filter_ == EnvironmentFilter::Bilinear || !finite(footprint.alongX) ||
        !finite(footprint.alongY)) {
        return bilinear(position.u, position.v);
    }
    const float length = std::sqrt(direction.x * direction.x + direction.y * direction.y +
                                   direction.z * direction.z);
    const HostVector n{direction.x / length, direction.y / length, direction.z / length};
    const double w = base_.width, h = base_.height;
    // The footprint's two axes in panorama pixels; no axis is longer than a turn round.
    const PanoramaPosition x = panoramaChangeOf(n, footprint.alongX);
    const PanoramaPosition y = panoramaChangeOf(n, footprint.alongY);
    double ax[2] = {std::clamp(x.u, -1.0, 1.0) * w, x.v * h};
    double ay[2] = {std::clamp(y.u, -1.0, 1.0) * w, y.v * h};
    const double lengthX = std::sqrt(ax[0] * ax[0] + ax[1] * ax[1]);
    const double lengthY = std::sqrt(ay[0] * ay[0] + ay[1] * ay[1]);
    const double* axis = lengthX >= lengthY ? ax : ay;
    const double major = std::max(lengthX, lengthY);
    const double minor = std::min(lengthX, lengthY);
    if (!(major > 1.0)) {
        return bilinear(position.u, position.v);  // no larger than a pixel of the panorama
    }
    // The footprint is covered by probes: two rows along its long axis, each probe reading a
    // level whose pixels are about as large as the gap between probes. A box filter of the
    // footprint is what a supersampled render gives; probes closer together than the level's
    // pixels keep the result near it, where one trilinear probe blurs more.
    const double* across = axis == ax ? ay : ax;
    const int rows = minor > 1.0 ? probeRows : 1;
    // (A footprint a hair longer than it is wide, as rounding leaves a square one, needs no
    // more probes along it than across.)
    const int probes = int(std::clamp(std::ceil(rows * major / std::max(minor, 1.0) - 1.0 / 16.0),
                                      1.0, double(maxProbes)));
    const double gap = std::max(major / probes, minor / rows);
    const float lod = std::max(0.0f, levelOf(float(gap)) + float(lodBias));
    float sum[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    const double cu = position.u * w, cv = position.v * h;
    const float weight = 1.0f / float(probes * rows);
    for (int k = 0; k < rows; ++k) {
        const double q = (k + 0.5) / rows - 0.5;
        for (int i = 0; i < probes; ++i) {
            const double t = (i + 0.5) / probes - 0.5;
            addTrilinear(texels, cu + t * axis[0] + q * across[0], cv + t * axis[1] + q * across[1],
                         lod, weight, sum);
        }
    }
    return {sum[0], sum[1], sum[2], sum[3]};
}

bool traceEnvironment(const void* environment, const HostVector&, const HostVector& direction,
                      const RayFootprint& footprint, HostColor* color) {
    *color = static_cast<const Environment*>(environment)->lookUp(direction, footprint);
    return true;
}

}  // namespace render
