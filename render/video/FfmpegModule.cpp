// The video module's one export: the table of what it does.
#include "render/video/Ffmpeg.h"

namespace render {
namespace {

const VideoLibrary library{ffmpeg::openReader, ffmpeg::openEncoder,   ffmpeg::countFrames,
                           ffmpeg::join,       ffmpeg::soundChannels, ffmpeg::writeSound,
                           ffmpeg::cameraTurns};

}  // namespace

extern "C" const VideoLibrary* corvalaVideoLibrary() {
    return &library;
}

}  // namespace render
