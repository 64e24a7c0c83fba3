// Reading a source: one image file, or a cube's six faces from six files, and the layout of
// its projection in it.
#pragma once

#include <string>
#include <vector>

#include "render/image/Image.h"
#include "render/source/Pyramid.h"
#include "render/source/SourceLayout.h"
#include "render/video/Video.h"

namespace render {

class ThreadPool;

struct SourceRead {
    Image image;
    SourceLayout layout;
    // Each tile's pyramid as far as it was built while reading: none, or its first level.
    std::vector<Pyramid> pyramids;
    // What the file's own metadata set, for the summary ("" for nothing).
    std::string note;
};

// Reads the source at path (see readImage; a cube's six files if the name has {face} in it).
// With firstLevels, each tile's first level is built while the image is read, with the pool's
// help.
SourceRead readSource(const std::string& path, const SourceSettings& settings,
                      long long pixelBudget, bool firstLevels, ThreadPool& pool);

// Frame index (from 0) of the video named name, as a source of these settings; throws
// VideoEnded when a stream of unknown length has ended before it.
SourceRead readVideoFrame(VideoReader& video, long long index, const std::string& name,
                          const SourceSettings& settings);

}  // namespace render
