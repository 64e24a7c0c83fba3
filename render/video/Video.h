// Video read through the field's video libraries, in a module loaded the first time a video is
// opened: a still-image job never pays their start-up or their memory.
#pragma once

#include <memory>
#include <string>

#include "render/image/Image.h"

namespace render {

// What a video's picture stream holds.
struct VideoFacts {
    int width = 0;
    int height = 0;
    long long frames = 0;  // in presentation order
    // Frames per second, as a fraction (0/1 when the stream does not say).
    int rateNumerator = 0;
    int rateDenominator = 1;
    // Codec and colour, as the summary says them: "h264, bt709 limited range".
    std::string description;
};

// A video's frames, each as RGB codes read as sRGB (as the same frame's PNG would be): 8-bit
// from 8-bit streams, 16-bit from deeper ones, so that 10 and 12 bits keep their precision.
// One reader is used by one thread at a time.
class VideoReader {
  public:
    virtual ~VideoReader() = default;
    virtual const VideoFacts& facts() const = 0;
    // Frame index (from 0, in presentation order) into image; throws RenderError. Reading
    // frames in order decodes each once; any other frame is sought exactly, decoding from the
    // key frame before it.
    virtual void read(long long index, Image& image) = 0;
};

// Whether the file at path is a video container this build reads, by its first bytes (false
// for a file that cannot be read).
bool isVideoFile(const std::string& path);

// Opens the video at path, refusing one whose frames are larger than pixelBudget before
// decoding any; its decoder uses up to threads threads. Throws RenderError.
std::unique_ptr<VideoReader> openVideo(const std::string& path, long long pixelBudget, int threads);

}  // namespace render
