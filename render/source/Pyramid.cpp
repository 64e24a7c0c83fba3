#include "render/source/Pyramid.h"

#include <algorithm>
#include <cfloat>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>

#include "render/base/Error.h"
#include "render/base/SafeFiles.h"
#include "render/base/ThreadPool.h"
#include "render/source/Texels.h"

namespace render {
namespace {

// A source pixel of a box filter, and its share.
struct Tap {
    int index;
    float weight;
};

// The source pixels, and their shares, that a box filter from `from` pixels down to `to`
// pixels gives output pixel i: every output pixel covers an equal share of the source. A level
// is at least half its source, so no box covers more than four source pixels.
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

}  // namespace

bool hasSmallerLevel(int width, int height) {
    return width > 1 && height > 1;
}

Level halvedLevel(int width, int height) {
    Level next;
    next.width = std::max(1, width / 2);
    next.height = std::max(1, height / 2);
    resizeOrRefuse(next.rgba, size_t(next.width) * size_t(next.height) * 4,
                   "a level of the source's pyramid");
    return next;
}

namespace {

// Halving one level into the next, row by row: each pixel a box over the pixels it covers
// (rounding sizes down), in linear light. The seam and the poles need nothing special, as no
// box reaches past an edge. In a tile with an image circle, only the pixels inside it count:
// the picture's outside never darkens its rim.
class RowHalver {
  public:
    RowHalver(const Image& image, const Tile& tile, const Level* source, Level& next)
        : image_(image),
          tile_(tile),
          source_(source),
          next_(next),
          width_(source != nullptr ? source->width : tile.width),
          height_(source != nullptr ? source->height : tile.height),
          halving_(width_ == 2 * next.width),
          circle_(tile.circleAt(width_, height_)),
          buffer_(size_t(width_) * 4),
          inside_(circle_ ? size_t(width_) : 0),
          covered_(circle_ ? size_t(next.width) : 0) {
        // Each output column's source columns, the same for every row.
        columns_.resize(halving_ ? 0 : size_t(next.width));
        for (size_t x = 0; x < columns_.size(); ++x) {
            columns_[x] = boxTaps(width_, next.width, int(x));
        }
    }

    void halveRow(int y) {
        float* out = &next_.rgba[size_t(y) * next_.width * 4];
        if (halving_ && height_ == 2 * next_.height && !circle_) {
            halvePlainRow(y, out);
            return;
        }
        std::fill(out, out + size_t(next_.width) * 4, 0.0f);
        std::fill(covered_.begin(), covered_.end(), 0.0f);
        const BoxTaps down = boxTaps(height_, next_.height, y);
        for (int r = 0; r < down.count; ++r) {
            addRow(sourceRow(down.taps[r].index), down.taps[r].weight, out);
        }
        // Inside a circle, the mean of the pixels inside it.
        for (size_t x = 0; x < covered_.size(); ++x) {
            const float scale = covered_[x] > 0.0f ? 1.0f / covered_[x] : 0.0f;
            for (int c = 0; c < 4; ++c) {
                out[x * 4 + c] *= scale;
            }
        }
        // Shares that round to a hair over one cannot carry the largest values past a float.
        for (size_t i = 0; i < size_t(next_.width) * 4; ++i) {
            // (As fmax(-FLT_MAX, fmin(FLT_MAX, v)), NaN to FLT_MAX, but without a call each.)
            const float v = out[i];
            out[i] = v < FLT_MAX ? (v > -FLT_MAX ? v : -FLT_MAX) : FLT_MAX;
        }
    }

  private:
    // Halving in both directions with no circle, the common case: each output pixel the four
    // below it, read where they lie and summed as the general path sums them (the same
    // values to the bit), without a row's copy in between.
    void halvePlainRow(int y, float* out) {
        if (source_ != nullptr) {
            halvePlainRow(RgbaTexels{source_->rgba.data()}, size_t(2 * y) * size_t(width_),
                          size_t(width_), out);
            return;
        }
        withTexels(image_, [&](const auto& texels) {
            halvePlainRow(texels, size_t(tile_.y + 2 * y) * size_t(image_.width) + size_t(tile_.x),
                          size_t(image_.width), out);
        });
    }

    template <class Texels>
    void halvePlainRow(const Texels& texels, size_t top, size_t stride, float* out) const {
        const size_t bottom = top + stride;
        for (int x = 0; x < next_.width; ++x) {
            float a[4], b[4], c[4], d[4];
            texels(top + size_t(2 * x), a);
            texels(top + size_t(2 * x + 1), b);
            texels(bottom + size_t(2 * x), c);
            texels(bottom + size_t(2 * x + 1), d);
            for (int k = 0; k < 4; ++k) {
                // (Each row's share a half of a half; a zero first, as the sum starts there.)
                const float v =
                    (0.0f + (a[k] * 0.25f + b[k] * 0.25f)) + (c[k] * 0.25f + d[k] * 0.25f);
                out[x * 4 + k] = v < FLT_MAX ? (v > -FLT_MAX ? v : -FLT_MAX) : FLT_MAX;
            }
        }
    }

    // Source row y in linear light, premultiplied, outside the circle (if any) zero.
    const float* sourceRow(int y) {
        const float* in = buffer_.data();
        if (source_ == nullptr) {
            withTexels(image_, [&](const auto& texels) {
                const size_t start = size_t(tile_.y + y) * size_t(image_.width) + size_t(tile_.x);
                for (int x = 0; x < width_; ++x) {
                    texels(start + size_t(x), &buffer_[size_t(x) * 4]);
                }
            });
        } else if (circle_) {
            const float* from = &source_->rgba[size_t(y) * width_ * 4];
            std::copy(from, from + size_t(width_) * 4, buffer_.begin());
        } else {
            in = &source_->rgba[size_t(y) * width_ * 4];
        }
        if (circle_) {
            int first = 0, last = 0;
            circle_->columnsInside(y, width_, first, last);
            std::fill(inside_.begin(), inside_.end(), 0.0f);
            std::fill(inside_.begin() + first, inside_.begin() + last, 1.0f);
            std::fill(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(first) * 4, 0.0f);
            std::fill(buffer_.begin() + std::ptrdiff_t(last) * 4, buffer_.end(), 0.0f);
        }
        return in;
    }

    // Adds a source row's share (weight) of each output pixel to out.
    // (Each value is weighted before it is added: the sum of two of the largest floats is not
    // one.)
    void addRow(const float* in, float weight, float* out) {
        if (halving_) {
            const float w = weight * 0.5f;
            for (int x = 0; x < next_.width; ++x) {
                for (int c = 0; c < 4; ++c) {
                    out[x * 4 + c] += in[x * 8 + c] * w + in[x * 8 + 4 + c] * w;
                }
            }
            for (size_t x = 0; x < covered_.size(); ++x) {
                covered_[x] += (inside_[2 * x] + inside_[2 * x + 1]) * w;
            }
            return;
        }
        for (int x = 0; x < next_.width; ++x) {
            const BoxTaps& across = columns_[size_t(x)];
            for (int k = 0; k < across.count; ++k) {
                const float w = weight * across.taps[k].weight;
                for (int c = 0; c < 4; ++c) {
                    out[x * 4 + c] += in[size_t(across.taps[k].index) * 4 + c] * w;
                }
                if (circle_) {
                    covered_[size_t(x)] += inside_[size_t(across.taps[k].index)] * w;
                }
            }
        }
    }

    const Image& image_;
    const Tile& tile_;
    const Level* source_;
    Level& next_;
    const int width_, height_;
    const bool halving_;
    const std::optional<LevelCircle> circle_;
    std::vector<float> buffer_;
    std::vector<float> inside_;
    std::vector<float> covered_;
    std::vector<BoxTaps> columns_;
};

}  // namespace

void halveRows(const Image& image, const Tile& tile, const Level* source, Level& next, int begin,
               int end) {
    RowHalver halver(image, tile, source, next);
    for (int y = begin; y < end; ++y) {
        halver.halveRow(y);
    }
}

void completePyramid(const Image& image, const Tile& tile, Pyramid& levels, ThreadPool& pool) {
    if (!levels.empty()) {
        Level& first = levels.front();
        const int from = first.rowsBuilt;
        parallelFor(pool, first.height - from, 16, [&](int begin, int end) {
            halveRows(image, tile, nullptr, first, from + begin, from + end);
        });
        first.rowsBuilt = first.height;
    }
    const auto width = [&] { return levels.empty() ? tile.width : levels.back().width; };
    const auto height = [&] { return levels.empty() ? tile.height : levels.back().height; };
    while (hasSmallerLevel(width(), height())) {
        const Level* source = levels.empty() ? nullptr : &levels.back();
        Level next = halvedLevel(width(), height());
        parallelFor(pool, next.height, 16,
                    [&](int begin, int end) { halveRows(image, tile, source, next, begin, end); });
        next.rowsBuilt = next.height;
        levels.push_back(std::move(next));
    }
}

struct FirstLevels::Shared {
    SourceSettings settings;
    const Image& image;
    std::mutex lock;
    std::condition_variable changed;
    int rowsRead = 0;
    bool over = false;  // reading finished, or failed
    // Each tile's first level, as far as the helper has built it.
    std::vector<Tile> tiles;
    std::vector<Level> firsts;
    std::optional<Helpers> helper;

    Shared(const SourceSettings& settings, const Image& image) : settings(settings), image(image) {}

    // The image rows that row y of tile t's level needs.
    int rowsNeeded(size_t t, int y) const {
        const BoxTaps down = boxTaps(tiles[t].height, firsts[t].height, y);
        return tiles[t].y + down.taps[down.count - 1].index + 1;
    }

    // The tiles, once the first rows have come (and with them the image's size); false if
    // there are none, or the layout is refused (as reading will say).
    bool start() {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return rowsRead > 0 || over; });
        if (rowsRead == 0) {
            return false;
        }
        hold.unlock();
        try {
            tiles = SourceLayout(settings, image.width, image.height).tiles();
            for (const Tile& tile : tiles) {
                firsts.push_back(hasSmallerLevel(tile.width, tile.height)
                                     ? halvedLevel(tile.width, tile.height)
                                     : Level{});
            }
        } catch (const RenderError&) {
            return false;  // built, or refused, after reading
        }
        return true;
    }

    // Every tile's rows whose source has arrived, in turns, so that tiles side by side keep up
    // with the reading together, until reading ends: the rest is shared out after it.
    void build() {
        if (!start()) {
            firsts.clear();
            return;
        }
        // (A few rows at a time, so that the end of reading finds the helper soon.)
        constexpr int rowsAtATime = 8;
        for (;;) {
            const std::optional<int> read = awaitRows();
            if (!read) {
                return;
            }
            for (size_t t = 0; t < tiles.size(); ++t) {
                Level& first = firsts[t];
                int end = first.rowsBuilt;
                while (end < first.height && end - first.rowsBuilt < rowsAtATime &&
                       rowsNeeded(t, end) <= *read) {
                    ++end;
                }
                if (end > first.rowsBuilt) {
                    halveRows(image, tiles[t], nullptr, first, first.rowsBuilt, end);
                    first.rowsBuilt = end;
                }
            }
        }
    }

    // The rows read, once a tile's next row can be built from them; none once reading is over
    // or every level is built.
    std::optional<int> awaitRows() {
        std::unique_lock<std::mutex> hold(lock);
        bool left = false;
        changed.wait(hold, [&] {
            left = false;
            for (size_t t = 0; t < tiles.size(); ++t) {
                const int next = firsts[t].rowsBuilt;
                if (next < firsts[t].height) {
                    left = true;
                    if (rowsRead >= rowsNeeded(t, next)) {
                        return true;
                    }
                }
            }
            return over || !left;
        });
        if (over || !left) {
            return std::nullopt;
        }
        return rowsRead;
    }

    void end() {
        {
            std::lock_guard<std::mutex> hold(lock);
            over = true;
        }
        changed.notify_all();
    }
};

FirstLevels::FirstLevels(const SourceSettings& settings, const Image& image, ThreadPool& pool)
    : shared_(std::make_unique<Shared>(settings, image)) {
    Shared* shared = shared_.get();
    shared_->helper.emplace(pool, 1, [shared](int) { shared->build(); });
}

FirstLevels::~FirstLevels() {
    shared_->end();
    shared_->helper.reset();  // joined
}

void FirstLevels::arrived(int rows) {
    {
        std::lock_guard<std::mutex> hold(shared_->lock);
        shared_->rowsRead = rows;
    }
    shared_->changed.notify_all();
}

std::vector<Pyramid> FirstLevels::finish() {
    shared_->end();
    shared_->helper->join();
    std::vector<Pyramid> pyramids(shared_->firsts.size());
    for (size_t t = 0; t < pyramids.size(); ++t) {
        if (shared_->firsts[t].height > 0) {
            pyramids[t].push_back(std::move(shared_->firsts[t]));
        }
    }
    return pyramids;
}

}  // namespace render
