// A tile's pyramid: ever halved copies of it in linear light with premultiplied alpha, each
// pixel a box over the pixels it covers, for the filtered lookup to read at the level that
// suits a footprint.
#pragma once

#include <memory>
#include <vector>

#include "render/base/Pixels.h"
#include "render/image/Image.h"
#include "render/source/SourceLayout.h"

namespace render {

class ThreadPool;

// One halved copy: premultiplied linear RGBA floats, row by row from the top.
struct Level {
    int width = 0;
    int height = 0;
    std::vector<float, NoFill<float>> rgba;
    int rowsBuilt = 0;  // from the top; the rest are yet to be set
};

// A tile's halved copies: [0] is half the tile's size, and so on, down to a side of one pixel.
using Pyramid = std::vector<Level>;

// Levels halve until one side is a single pixel: past that, a tall or wide tile's levels would
// add up to as much again as the tile itself. Wherever a level is built (while the image is
// read, or after), this one rule says whether there is one.
bool hasSmallerLevel(int width, int height);

// The level after one of width x height, its pixels not yet set.
Level halvedLevel(int width, int height);

// Rows [begin, end) of next, the level after source (or after the tile of image as read, with
// no source).
void halveRows(const Image& image, const Tile& tile, const Level* source, Level& next, int begin,
               int end);

// Builds what pyramid lacks (all its levels, or the rest of a first level begun while reading,
// and the levels after it), with the pool's help.
void completePyramid(const Image& image, const Tile& tile, Pyramid& pyramid, ThreadPool& pool);

// Builds each tile's first level while the image is still being read, on a helper of the pool:
// each of their rows as soon as the rows it covers have arrived. What the helper has not built
// when reading ends (all of it, with no helper free, as when the next frame's source is read
// beside the rendering) is left to completePyramid, which shares it out among the pool.
class FirstLevels {
  public:
    // For a source of these settings in image, which is being read.
    FirstLevels(const SourceSettings& settings, const Image& image, ThreadPool& pool);
    ~FirstLevels();
    FirstLevels(const FirstLevels&) = delete;
    FirstLevels& operator=(const FirstLevels&) = delete;

    // The image's first rows have arrived.
    void arrived(int rows);
    // Reading is over (done or failed): the helper stops. Returns each tile's pyramid with its
    // first level as far as the helper built it (empty if the helper never began).
    std::vector<Pyramid> finish();

  private:
    struct Shared;
    std::unique_ptr<Shared> shared_;
};

}  // namespace render
