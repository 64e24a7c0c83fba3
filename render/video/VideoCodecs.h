// What the video layer asks of its back end, the module built on the field's video libraries.
// Only the video layer includes this.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "render/video/Video.h"

namespace render {

#if !defined(_WIN32)
// The module's one table. It throws RenderError as the rest of the renderer does, and
// imports nothing of the program's own.
struct VideoLibrary {
    std::unique_ptr<VideoReader> (*open)(const VideoOpening& opening);
    std::unique_ptr<VideoEncoder> (*openEncoder)(const VideoFileAccess& file,
                                                 const VideoOutput& output, int width, int height,
                                                 int threads);
    // The frames of the video at path (its packets: no frame is decoded); -1 if it is no
    // video this build reads.
    long long (*countFrames)(const std::string& path);
    // Writes the videos at chunks one after another into file as a container of that kind,
    // each chunk's packets as they are (no frame encoded again), the sound with them.
    void (*join)(const std::vector<std::string>& chunks, const VideoFileAccess& file,
                 const std::string& container);
    // The channels of the video's sound (its main audio stream); 0 for none.
    int (*soundChannels)(const std::string& path);
    // The sound from start to end seconds on the video's clock, at 48 kHz in 24 bits, into one
    // WAV file, or one a channel: silence where the sound does not reach.
    void (*writeSound)(const std::string& path, double start, double end,
                       const std::vector<VideoFileAccess>& files);
    // The orientations of the video's camera motion track that frames at frameTimes need.
    std::vector<CameraTurnSample> (*cameraTurns)(const std::string& path,
                                                 const std::vector<double>& frameTimes);
};
#define CORVALA_VIDEO_LIBRARY_EXPORT __attribute__((visibility("default")))
extern "C" CORVALA_VIDEO_LIBRARY_EXPORT const VideoLibrary* corvalaVideoLibrary();
#endif

}  // namespace render
