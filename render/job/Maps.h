// A view's mapping into its source as the maps compositors and ffmpeg warp with: what the view
// sees of each source pixel, without our filter (the tool that reads a map filters with its
// own).
#pragma once

#include <string>

#include "render/frame/Renderer.h"
#include "render/lens/LensCall.h"
#include "render/source/Source.h"

namespace render {

struct MapFiles {
    // 32-bit float EXRs: s and t normalised, from the bottom-left corner (a compositor's
    // STMap); or the pixel's column and row, 0 the first pixel's centre (OpenCV's remap).
    // Alpha is the coverage: 0 where the view sees nothing of the source.
    std::string stmap;
    std::string pixels;
    // 16-bit PGMs of the nearest source column and row (ffmpeg's remap), 65535 for nothing.
    std::string remapX, remapY;

    bool any() const { return !stmap.empty() || !pixels.empty() || !remapX.empty(); }
};

// Writes the maps of the view frame renders through camera into source, at one ray per pixel
// centre, each file unnamed until whole; throws RenderError.
void writeMaps(const MapFiles& files, const Lens& lens, const Camera& camera, FrameSettings frame,
               const Source& source);

}  // namespace render
