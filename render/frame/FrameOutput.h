// A frame's output stage: each band graded (exposure, an opaque background), converted to
// the file's format and prepared on the rendering threads, then written in order; the file is
// committed by its writer once the frame is whole.
#pragma once

#include <cstddef>

#include "render/base/HostContext.h"
#include "render/frame/Renderer.h"
#include "render/image/ImageFiles.h"
#include "render/video/Video.h"

namespace render {

struct Grade {
    float scale = 1.0f;                     // linear light's, 2^exposure
    const HostColor* background = nullptr;  // opaque, linear light; none: keep transparency
};

// Applies grade to pixels of premultiplied linear light.
void applyGrade(float* rgba, std::size_t pixels, const Grade& grade);

// Where a frame of width pixels goes: graded, then into writer, which must outlive it.
FrameSink frameSinkFor(FrameWriter& writer, int width, const Grade& grade);
FrameSink frameSinkFor(VideoWriter& writer, int width, const Grade& grade);

}  // namespace render
