// What the video module's files share: the video libraries' headers, their messages, a file
// opened to read its packets, and a container written through the program's file. Only the
// module's files include this.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libavutil/spherical.h>
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "render/video/VideoCodecs.h"

namespace render::ffmpeg {

// A library error code as words.
std::string describe(int error);

// The containers read: a file of any other kind never reaches a demuxer.
extern const char* const readContainers;

// A file opened to read its packets (the containers above, from the file system only), closed
// however the reading ends.
struct InputFile {
    AVFormatContext* format = nullptr;

    InputFile() = default;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    // false if it is no video file this build reads.
    bool open(const std::string& path);
};

// Where a container being written is in the program's file.
struct FileCursor {
    VideoFileAccess access;
    std::int64_t position = 0;
    std::int64_t size = 0;
    bool failed = false;
};

// A container written through the program's file: its streams added, started, its packets
// written interleaved, finished. MP4 and MOV get their index at the front, read back through
// the same file.
class MuxedFile {
  public:
    // container: "mp4", "mov" or "mkv"; throws RenderError.
    MuxedFile(const VideoFileAccess& file, const std::string& container);
    ~MuxedFile();
    MuxedFile(const MuxedFile&) = delete;
    MuxedFile& operator=(const MuxedFile&) = delete;

    AVFormatContext& format() { return *format_; }
    // A new stream; throws RenderError.
    AVStream& addStream();
    // The header, once the streams are added.
    void start();
    // A packet of one of the streams, in its time base; what names it in a refusal.
    void write(AVPacket& packet, const char* what);
    // The trailer, and the index moved to the front.
    void finish();

  private:
    FileCursor cursor_;
    std::string container_;
    AVFormatContext* format_ = nullptr;
    AVIOContext* io_ = nullptr;
};

// The module's entries (see VideoLibrary).
std::unique_ptr<VideoReader> openReader(const VideoOpening& opening);
std::unique_ptr<VideoEncoder> openEncoder(const VideoFileAccess& file, const VideoOutput& output,
                                          int width, int height, int threads);
long long countFrames(const std::string& path);
void join(const std::vector<std::string>& chunks, const VideoFileAccess& file,
          const std::string& container);
int soundChannels(const std::string& path);
void writeSound(const std::string& path, double start, double end,
                const std::vector<VideoFileAccess>& files);
std::vector<CameraTurnSample> cameraTurns(const std::string& path,
                                          const std::vector<double>& frameTimes);

}  // namespace render::ffmpeg
