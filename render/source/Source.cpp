/*
 * Builds a Source from a file or from a frame already read, and hands it to the tracer. The path
 * constructor reads through readSource, asking for first levels during reading only for the
 * footprint filter, then delegates to the second constructor. That constructor clamps the options,
 * completes each tile's pyramid when filtered, and records a LevelView per level. The free
 * functions cast the void world pointer back to a Source and forward to lookUp, plan or read.
 */
#include "render/source/Source.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "render/source/SourceFiles.h"

namespace render {

Source::Source(const std::string& path, const SourceSettings& source, long long pixelBudget,
               SourceFilter filter, ThreadPool& pool, const LookupOptions& options)
    : Source(readSource(path, source, pixelBudget, filter == SourceFilter::Footprint, pool), filter,
             pool, options) {}

Source::Source(SourceRead read, SourceFilter filter, ThreadPool& pool, const LookupOptions& options)
    : filter_(filter), options_(options) {
    // Ceilings that maxPlanWordsEver is computed from, so a plan fits its fixed room: a maxProbes
    // of 100 becomes 64, and one of 0 becomes 1.
    options_.maxProbes = std::clamp(options_.maxProbes, 1, maxProbesEver);
    options_.probeRows = std::clamp(options_.probeRows, 1, probeRowsEver);
    const bool filtered = filter_ == SourceFilter::Footprint;
    image_ = std::move(read.image);
    layout_ = std::move(read.layout);
    pyramids_ = std::move(read.pyramids);
    note_ = std::move(read.note);
    const std::vector<Tile>& tiles = layout_.tiles();
    wholeSphere_ = tiles.size() == 1 && tiles[0].wrap == TileWrap::Sphere;
    // One pyramid per tile whatever was read: six faces, a GPano crop or a bilinear read bring
    // none, and finish may bring fewer than the tiles.
    pyramids_.resize(tiles.size());
    // The bilinear filter builds no levels, so each tile's views hold only the tile as read.
    if (filtered) {
        for (size_t t = 0; t < tiles.size(); ++t) {
            completePyramid(image_, tiles[t], pyramids_[t], pool);
        }
    }
    // What the lookup needs of each level, taken once.
    for (size_t t = 0; t < tiles.size(); ++t) {
        const Tile& tile = tiles[t];
        std::vector<LevelView>& views = views_.emplace_back();
        // View 0 has no texels of its own (the lookup reads the image as read) at scale 1.
        views.push_back(
            {nullptr, tile.width, tile.height, 1.0, 1.0, tile.circleAt(tile.width, tile.height)});
        for (const Level& level : pyramids_[t]) {
            // Scales come from the rounded-down sizes, so they need not be exact halves: a
            // 7-pixel-wide tile's first level is 3 wide, a scale of 3/7.
            views.push_back({level.rgba.data(), level.width, level.height,
                             double(level.width) / tile.width, double(level.height) / tile.height,
                             tile.circleAt(level.width, level.height)});
        }
    }
}

std::vector<int> Source::planShape() const {
    // Image size, filter, then five numbers per tile (rectangle and wrap), so two layouts that
    // differ in any of these never share plans.
    std::vector<int> shape{image_.width, image_.height, int(filter_)};
    for (const Tile& tile : layout_.tiles()) {
        shape.insert(shape.end(), {tile.x, tile.y, tile.width, tile.height, int(tile.wrap)});
    }
    return shape;
}

bool traceSource(const void* source, const HostVector&, const HostVector& direction,
                 const RayFootprint& footprint, HostColor* color) {
    *color = static_cast<const Source*>(source)->lookUp(direction, footprint);
    return true;
}

bool traceSourcePosition(const void* source, const HostVector&, const HostVector& direction,
                         const RayFootprint&, HostColor* color) {
    PlanePosition pixel;
    // A non-finite direction is refused before the layout sees it.
    if (!std::isfinite(direction.x) || !std::isfinite(direction.y) || !std::isfinite(direction.z) ||
        !static_cast<const Source*>(source)->layout().imagePositionOf(direction, pixel)) {
        *color = {0.0f, 0.0f, 0.0f, 0.0f};  // as the lookup's nothing
        return true;
    }
    *color = {float(pixel.x), float(pixel.y), 0.0f, 1.0f};
    return true;
}

TracePlanner sourcePlanner(const Source& source) {
    TracePlanner planner;
    planner.plan = [](const void* world, const HostVector& direction, const RayFootprint& footprint,
                      std::uint32_t* words) {
        return static_cast<const Source*>(world)->plan(direction, footprint, words);
    };
    planner.read = [](const void* world, const std::uint32_t*& words, size_t count,
                      HostColor* colors) {
        static_cast<const Source*>(world)->read(words, count, colors);
    };
    planner.maxWords = source.maxPlanWords();
    return planner;
}

}  // namespace render
