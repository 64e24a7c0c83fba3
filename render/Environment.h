// The surroundings as an equirectangular (latitude-longitude) panorama: the mapping between
// directions and panorama positions, and the lookups that read the panorama by direction.
#pragma once

#include <string>
#include <vector>

#include "render/HostContext.h"
#include "render/ImageFiles.h"
#include "render/Pixels.h"

namespace render {

// A position on a panorama, as fractions of its width and height: u runs from the back (0)
// through forward (0.5) to the back again, wrapping; v from straight up (0) to straight down
// (1). The panorama's centre looks forward (-z), its right half to the right (+x).
struct PanoramaPosition {
    double u;
    double v;
};

// Where the direction (any length but zero) lands on a panorama, and back to a unit direction.
PanoramaPosition panoramaPositionOf(const HostVector& direction);
HostVector directionOf(const PanoramaPosition& position);

// How a direction's change moves its panorama position: for a unit direction and a change in
// it, the change in u and v. Near the poles a small change turns u a long way.
PanoramaPosition panoramaChangeOf(const HostVector& unitDirection, const HostVector& change);

enum class EnvironmentFilter {
    // One bilinear lookup at the sample's direction, whatever its footprint.
    Bilinear,
    // The panorama filtered over the sample's footprint: anisotropic probes along the
    // footprint's long axis in a pyramid of ever halved copies, trilinear between them.
    Footprint,
};

// A panorama ready to be looked up: the image as read (in its own precision), and for the
// filtered lookup its pyramid, built once in linear light with premultiplied alpha.
class Environment {
  public:
    Environment() = default;
    // Reads the panorama at path (see readImage), and for the filtered lookup builds its
    // pyramid, on up to threads threads.
    Environment(const std::string& path, long long pixelBudget, EnvironmentFilter filter,
                int threads);

    int width() const { return base_.width; }
    int height() const { return base_.height; }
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

    Level halved(int from) const;
    int levelWidth(int level) const;
    int levelHeight(int level) const;
    void halveRows(int from, Level& next, int begin, int end) const;
    template <class Texels>
    HostColor lookUpWith(const Texels& texels, const HostVector& direction,
                         const RayFootprint& footprint) const;
    template <class Texels>
    void addTrilinear(const Texels& base, double u, double v, float lod, float weight,
                      float sum[4]) const;

    Image base_;
    EnvironmentFilter filter_ = EnvironmentFilter::Bilinear;
    std::vector<Level> levels_;  // levels_[0] is half the panorama's size, and so on
};

// The trace function for an Environment world.
bool traceEnvironment(const void* environment, const HostVector& origin,
                      const HostVector& direction, const RayFootprint& footprint, HostColor* color);

}  // namespace render
