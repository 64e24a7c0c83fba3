// Video read through the field's video libraries, in a module loaded the first time a video is
// opened: a still-image job never pays their start-up or their memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "render/base/ThreadPool.h"
#include "render/image/Image.h"

namespace render {

class OutputFile;

// What a stream's spherical metadata says its pictures are.
enum class VideoSphere { None, Equirect, Cube };

// What a video's picture stream holds.
struct VideoFacts {
    int width = 0;
    int height = 0;
    // In presentation order; -1 for a stream whose length is known only at its end (a pipe).
    long long frames = 0;
    // Frames per second, as a fraction (0/1 when the stream does not say).
    int rateNumerator = 0;
    int rateDenominator = 1;
    // Codec and colour, as the summary says them: "h264, bt709 limited range".
    std::string description;
    // A panorama or a cube map, by the stream's own word; an equirectangular picture cropped
    // from the whole sphere says which part it covers (degrees, as --env-longitudes and
    // --env-latitudes take them).
    VideoSphere sphere = VideoSphere::None;
    double longitudes[2] = {-180.0, 180.0};
    double latitudes[2] = {-90.0, 90.0};
};

// How a video is opened.
struct VideoOpening {
    // A file, or "-": a NUT or YUV4MPEG stream on standard input, read once and in order.
    std::string path;
    // Frames larger than this are refused before any is decoded.
    long long pixelBudget = 0;
    // The decoder's threads.
    int threads = 1;
    // Video streams (0 the first) joined side by side, each frame with the others' frames
    // shown at its time; empty for the file's main one.
    std::vector<int> streams;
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
    // key frame before it. False when a stream of unknown length ended before the frame.
    virtual bool read(long long index, Image& image) = 0;
    // When frame index (from 0) is shown, in seconds on the file's clock; at index frames,
    // when the last frame ends.
    virtual double secondsAt(long long index) const = 0;
};

// Thrown when a stream of unknown length (a pipe) ended before the frame asked for.
struct VideoEnded {};

// How a video is written.
struct VideoOutput {
    std::string container;  // "mp4", "mov" or "mkv": the file name's extension
    std::string codec;      // "h264", "hevc", "prores", "hap", "hapq" or "ffv1"
    int crf = -1;           // H.264 and H.265: the encoder's default when negative
    std::string preset;     // H.264 and H.265: the encoder's default when empty
    int depth = 8;          // bits per sample written: 8, 10 (H.265, ProRes) or 16 (FFV1)
    int rateNumerator = 30;
    int rateDenominator = 1;
    // A panorama: players are told it is an equirectangular 360 video.
    bool equirectangular = false;
    // A video whose sound is copied, packet for packet, from audioStart to audioEnd seconds
    // on its clock (the frames rendered); empty for none.
    std::string audioFrom;
    double audioStart = 0.0;
    double audioEnd = 0.0;
    // From the video's first frame: the packets before it (an encoder's priming) come too.
    bool audioFromFirstFrame = false;
};

// The codec a container's file is written with by default; "" when the extension names no
// video.
const char* videoContainerDefaultCodec(const std::string& extension);
// The depth a codec is written in by default.
int defaultVideoDepth(const std::string& codec);
// Refuses (RenderError, one line) a codec, depth or size the output cannot carry: a codec the
// container does not take, a depth the codec does not offer, a size past the codec's largest
// level (H.264 and H.265: 6.2). Returns the level when the size needs one that not every
// player decodes (6 and up), for the summary; else "".
std::string checkVideoOutput(const VideoOutput& output, int width, int height);

// A video being written: frames of RGB codes in, the file unnamed until it is whole.
class VideoEncoder {
  public:
    virtual ~VideoEncoder() = default;
    // A frame of RGB codes (8-bit at depth 8, else 16-bit), rows from the top.
    virtual void encode(const void* rgb) = 0;
    // The encoder's last frames and the container's end; throws RenderError.
    virtual void finish() = 0;
};

// Where the module writes a video: a file opened by the program, written and read back at
// any offset (the container's index may be moved to the front).
struct VideoFileAccess {
    void* file;
    bool (*writeAt)(void* file, const void* data, std::size_t size, std::uint64_t offset);
    std::size_t (*readAt)(void* file, void* data, std::size_t size, std::uint64_t offset);
};

// Whether the file at path is a video container this build reads, by its first bytes (false
// for a file that cannot be read).
bool isVideoFile(const std::string& path);

// Opens a video; throws RenderError (OverPixelBudget for frames too large).
std::unique_ptr<VideoReader> openVideo(const VideoOpening& opening);

// The frames of the video at path, counted from its packets; -1 if it is no whole video.
long long countVideoFrames(const std::string& path);

// A turn of the camera as a video's camera motion track (CAMM) records it: when, in seconds on
// the video's clock, and the turn from the camera's axes to the world's as an angle-axis
// vector (radians).
struct CameraTurnSample {
    double seconds;
    double angleAxis[3];
};
// The orientations in the camera motion track of the video at path that frames shown at
// frameTimes (seconds on its clock, ascending) turn by: for each frame, the last at or before
// its time and the first after it, so that a track sampled a thousand times a second keeps a
// few keys a frame. In time order, one a time (the last of a time's). Throws RenderError (one
// line) for a video without the track, or with one that holds no orientation, goes back in
// time, or has a sample cut short.
std::vector<CameraTurnSample> readCameraTurns(const std::string& path,
                                              const std::vector<double>& frameTimes);

// The name of the file of frames first to last of a video output named path, written by a
// chunk of the run: "show.0101-0200.mkv" for "show.mkv".
std::string videoChunkName(const std::string& path, int first, int last);

// Joins the chunk files of frames first to last of the video output path (see
// videoChunkName), in order and as they are, into path, unnamed until whole. Refuses (one
// line) a missing chunk, one that holds fewer frames than its name says, or one made
// otherwise than the first. Returns the number of chunks joined.
int joinVideoChunks(const std::string& path, const std::string& container, int first, int last);

// Writes the sound of the video at path from start to end seconds on its clock (the frames
// rendered: the first frame's time, and when the last one ends) as 48 kHz 24-bit WAV at out,
// or with split one mono file a channel (show_1.wav, show_2.wav ...), each unnamed until all
// are whole; returns the files' count. Refuses (one line) a video without sound.
int writeVideoSound(const std::string& path, double start, double end, const std::string& out,
                    bool split);
// The name of channel c's file (from 1) of a split sound written to out.
std::string soundChannelName(const std::string& out, int channel);

// A video file being written, frame after frame, band by band: unnamed until commit() (or,
// for the path "-", a stream to standard output). A whole frame is encoded as a task of the
// pool while the next one renders.
class VideoWriter {
  public:
    VideoWriter(const std::string& path, const VideoOutput& output, int width, int height,
                int threads, ThreadPool& pool);
    ~VideoWriter();
    VideoWriter(const VideoWriter&) = delete;
    VideoWriter& operator=(const VideoWriter&) = delete;

    size_t bytesPerRow() const;
    // Converts rows of premultiplied linear RGBA into bytesPerRow() bytes each at out (the
    // picture over black); from any thread.
    void convert(const float* rgba, int rows, void* out) const;
    // The next count converted rows: a frame whole is handed to the encoder (what encoding
    // the frame before threw is thrown here).
    void write(const void* rows, int count);
    // Finishes the video and puts it in place; throws RenderError.
    void commit();

  private:
    // Waits for the frame being encoded, if any.
    void awaitEncoding();
    // What a refusal names: the file, or standard output.
    std::string where() const;

    std::unique_ptr<OutputFile> file_;
    std::unique_ptr<VideoEncoder> encoder_;
    ThreadPool& pool_;
    int width_, height_;
    bool sixteen_;
    std::vector<unsigned char> frame_;     // being filled
    std::vector<unsigned char> encoding_;  // being encoded
    size_t filled_ = 0;                    // bytes of the frame so far
    std::shared_ptr<ThreadPool::Task> encoded_;
};

}  // namespace render
