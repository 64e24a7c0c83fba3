// The surroundings as a source image in any of its projections, and the lookups that read it
// by direction: one filter for every projection, on a pyramid of each of its tiles.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "render/base/HostContext.h"
#include "render/base/Pixels.h"
#include "render/image/ImageFiles.h"
#include "render/source/Source.h"

namespace render {

class ThreadPool;

enum class EnvironmentFilter {
    // One bilinear lookup at the sample's direction, whatever its footprint.
    Bilinear,
    // The source filtered over the sample's footprint: anisotropic probes along the
    // footprint's long axis in a pyramid of ever halved copies, trilinear between them.
    Footprint,
};

// A source ready to be looked up: the image as read (in its own precision), where its
// projection lies in it, and for the filtered lookup a pyramid of each tile, built once in
// linear light with premultiplied alpha.
class Environment {
  public:
    Environment() = default;
    // Reads the source at path (see readImage; a cube's six files if the name has {face} in
    // it), and for the filtered lookup builds its pyramids, with the help of pool.
    Environment(const std::string& path, const SourceSettings& source, long long pixelBudget,
                EnvironmentFilter filter, ThreadPool& pool);

    EnvironmentFilter filter() const { return filter_; }

    // A source pixel of a box filter, and its share.
    struct Tap {
        int index;
        float weight;
    };

    // Linear light, premultiplied alpha; transparent black for a direction that is not finite.
    HostColor lookUp(const HostVector& direction, const RayFootprint& footprint) const;

  private:
    // One halved copy: premultiplied linear RGBA floats, row by row from the top.
    struct Level {
        int width = 0;
        int height = 0;
        std::vector<float, NoFill<float>> rgba;
    };

    void readSource(const std::string& path, const SourceSettings& source, long long pixelBudget,
                    ThreadPool& pool);
    void readSixFaces(const std::string& path, const SourceSettings& source, long long pixelBudget);
    void buildPyramids(ThreadPool& pool);
    static SourceLayout layoutOf(const std::string& path, const SourceSettings& source, int width,
                                 int height);
    static bool hasSmallerLevel(int width, int height);
    static Level halved(int width, int height);
    void halveRows(const Tile& tile, const Level* source, Level& next, int begin, int end) const;
    template <class Texels>
    HostColor lookUpPanorama(const Texels& texels, const HostVector& direction,
                             const RayFootprint& footprint) const;
    template <class Texels>
    void addTrilinear(const Texels& base, double u, double v, float lod, float weight,
                      float sum[4]) const;
    template <class Texels>
    HostColor lookUpTiles(const Texels& texels, const HostVector& direction,
                          const RayFootprint& footprint) const;
    template <class Texels>
    float addFiltered(const Texels& texels, const Spot& spot, const RayFootprint* footprint,
                      float sum[4]) const;
    template <class Texels>
    float addTileTrilinear(const Texels& base, int tile, double x, double y, float lod,
                           float weight, float sum[4]) const;

    Image base_;
    SourceLayout layout_;
    EnvironmentFilter filter_ = EnvironmentFilter::Bilinear;
    // Each tile's halved copies: [t][0] is half the tile's size, and so on.
    std::vector<std::vector<Level>> pyramids_;
    // A tile's level as the lookups read it: its texels (none: the image as read), its size,
    // its scale from the tile's pixels, and the image circle in its pixels. [t][0] is the tile
    // as read.
    struct LevelView {
        const float* rgba;
        int width, height;
        double xScale, yScale;
        std::optional<LevelCircle> circle;
    };
    std::vector<std::vector<LevelView>> views_;
};

// The trace function for an Environment world.
bool traceEnvironment(const void* environment, const HostVector& origin,
                      const HostVector& direction, const RayFootprint& footprint, HostColor* color);

}  // namespace render
