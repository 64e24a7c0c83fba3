// The surroundings as a source in any of its projections, ready to be looked up by direction:
// the image as read (in its own precision), where its projection lies in it, and for the
// filtered lookup a pyramid of each tile, built once in linear light with premultiplied alpha.
// One lookup reads every projection: each tile's wrap says what lies past its edges.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "render/base/HostContext.h"
#include "render/image/Image.h"
#include "render/source/LookupOptions.h"
#include "render/source/Pyramid.h"
#include "render/source/SourceFiles.h"
#include "render/source/SourceLayout.h"

namespace render {

class ThreadPool;

// A tile's level as the lookup reads it: its texels (none: the image as read), its size, its
// scale from the tile's pixels, and the image circle in its pixels.
struct LevelView {
    const float* rgba;
    int width, height;
    double xScale, yScale;
    std::optional<LevelCircle> circle;
};

template <class Texels>
struct TileReader;
struct PlanWriter;
struct PlanReader;

enum class SourceFilter {
    // One bilinear lookup at the sample's direction, whatever its footprint.
    Bilinear,
    // The source filtered over the sample's footprint: anisotropic probes along the
    // footprint's long axis in a pyramid of ever halved copies, trilinear between them.
    Footprint,
};

class Source {
  public:
    Source() = default;
    // Reads the source at path (see readSource), and for the filtered lookup builds its
    // pyramids, with the help of pool.
    Source(const std::string& path, const SourceSettings& source, long long pixelBudget,
           SourceFilter filter, ThreadPool& pool, const LookupOptions& options = {});
    // The same for a source already read (a video's frame).
    Source(SourceRead read, SourceFilter filter, ThreadPool& pool,
           const LookupOptions& options = {});

    SourceFilter filter() const { return filter_; }
    const SourceLayout& layout() const { return layout_; }
    // What the file's own metadata set, for the summary ("" for nothing).
    const std::string& note() const { return note_; }
    // The image as read, in pixels.
    int width() const { return image_.width; }
    int height() const { return image_.height; }

    // Linear light, premultiplied alpha; transparent black for a direction that is not finite.
    HostColor lookUp(const HostVector& direction, const RayFootprint& footprint) const;

    // A lookup in two steps, of which lookUp is the one: where a direction's footprint reads
    // (its plan, a few words), and what is there. A plan depends only on the image's size and
    // the source's settings, so a view that does not change keeps each sample's plan, and a
    // later frame only reads (byte for byte what lookUp gives).
    // Writes the plan at words (room for maxPlanWords()), returns the words written.
    size_t plan(const HostVector& direction, const RayFootprint& footprint,
                std::uint32_t* words) const;
    size_t maxPlanWords() const;
    // What the count plans one after another at words read; moves words past them.
    void read(const std::uint32_t*& words, size_t count, HostColor* colors) const;
    // What the plans made on this source depend on: two sources with the same shape read each
    // other's plans alike.
    std::vector<int> planShape() const;

  private:
    static constexpr int maxProbesEver = 64, probeRowsEver = 4;
    static constexpr size_t maxPlanWordsEver = 2 * (4 + 3 * maxProbesEver * probeRowsEver);

    template <bool sphere>
    void planSpot(const Spot& spot, const RayFootprint* footprint, bool more,
                  PlanWriter& out) const;
    template <bool sphere, class Texels>
    HostColor readIn(const Texels& texels, PlanReader& in) const;
    template <bool sphere, class Texels>
    float readSpot(const Texels& texels, std::uint32_t head, PlanReader& in, float sum[4]) const;
    template <class Texels>
    TileReader<Texels> readerOf(const Texels& texels, int tile, float lod, float weight) const;

    Image image_;
    SourceLayout layout_;
    SourceFilter filter_ = SourceFilter::Bilinear;
    // The whole sphere in one tile: its lookups are compiled apart, with no edges to check.
    bool wholeSphere_ = false;
    LookupOptions options_;
    std::vector<Pyramid> pyramids_;
    std::string note_;
    // Each tile's levels as the lookup reads them: [t][0] is the tile as read.
    std::vector<std::vector<LevelView>> views_;
};

// The trace function of a Source world, and its trace in two steps.
bool traceSource(const void* source, const HostVector& origin, const HostVector& direction,
                 const RayFootprint& footprint, HostColor* color);
TracePlanner sourcePlanner(const Source& source);
// A trace function that gives, for a direction, where it reads in the Source's image instead
// of a colour: red and green the whole image's pixel (see SourceLayout::imagePositionOf),
// alpha 1; transparent black where the source has nothing.
bool traceSourcePosition(const void* source, const HostVector& origin, const HostVector& direction,
                         const RayFootprint& footprint, HostColor* color);

}  // namespace render
