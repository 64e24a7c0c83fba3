// The video module: containers and codecs through the field's video libraries, each frame
// converted to planar RGB codes by their scaler with the colour the stream is tagged with.
// Messages name no file: the program puts the name in front.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libavutil/spherical.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "render/base/Error.h"
#include "render/video/VideoCodecs.h"

namespace render {
namespace {

// Turns a library error code into its message; the zeroed buffer keeps the result terminated
// whatever av_strerror writes.
std::string describe(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return text;
}

// Frames ahead that are decoded on to rather than sought: a seek decodes from a key frame.
constexpr long long framesDecodedRatherThanSought = 30;

// The containers read: a file of any other kind never reaches a demuxer.
constexpr const char* readContainers =
    "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,nut,yuv4mpegpipe,mpegts,mpeg";

// The libraries' objects, freed however far opening got.
struct Handles {
    // The demuxer context, the only handle that restart closes and opens again; the decoder,
    // frame, packet and scaler live on across reopenings.
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    // Made from the first frame that convert sees, then reused for every later frame.
    SwsContext* scaler = nullptr;

    Handles() = default;
    Handles(const Handles&) = delete;
    Handles& operator=(const Handles&) = delete;
    // Each of these frees takes a null or never-opened handle, so an object whose opening threw
    // partway is still torn down whole.
    ~Handles() {
        sws_freeContext(scaler);
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&codec);
        avformat_close_input(&format);
    }
};

// Gives frames by index. The constructor opens the file, records every packet's time, then
// rewinds. Each read either reconverts the frame already decoded, decodes forward, or seeks to a
// key frame and decodes up to the index. decoded_, previous_ and current_ record which indices the
// frame now in handles_.frame answers for.
class FfmpegReader final : public VideoReader {
  public:
    // The steps run in a fixed order: open, pick the stream, check the size, open the decoder,
    // derive facts, index, count. declaredFrames reads facts_' rate and times_, so both must be
    // set before it runs. A throw at any step leaves handles_ to free what was opened.
    FfmpegReader(const std::string& path, long long pixelBudget, int threads) : path_(path) {
        openInput();
        const AVCodec* decoder = nullptr;
        // Returns the stream index and sets decoder to the decoder for that stream, or returns a
        // negative library code.
        stream_ = av_find_best_stream(handles_.format, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
        if (stream_ == AVERROR_STREAM_NOT_FOUND) {
            throw RenderError("the file has no video stream");
        }
        // Any other negative result, or a stream whose decoder this build lacks, ends here with
        // the library's message.
        if (stream_ < 0 || decoder == nullptr) {
            throw RenderError("no decoder for its video stream (" + describe(stream_) + ")");
        }
        const AVStream* stream = handles_.format->streams[stream_];
        const AVCodecParameters* parameters = stream->codecpar;
        if (parameters->width <= 0 || parameters->height <= 0) {
            throw RenderError("the video stream gives no frame size");
        }
        // Runs on the coded size before any decoder memory is allocated.
        checkPixelBudget("", parameters->width, parameters->height, pixelBudget);
        handles_.codec = avcodec_alloc_context3(decoder);
        handles_.frame = av_frame_alloc();
        handles_.packet = av_packet_alloc();
        // A failure to copy the stream's parameters into the context is reported as running out of
        // memory, like the allocations.
        if (handles_.codec == nullptr || handles_.frame == nullptr || handles_.packet == nullptr ||
            avcodec_parameters_to_context(handles_.codec, parameters) < 0) {
            throw RenderError("out of memory opening the video's decoder");
        }
        // A thread count of zero or below becomes 1. Frame and slice threading are both allowed,
        // and the decoder uses what its codec supports.
        handles_.codec->thread_count = std::max(1, threads);
        handles_.codec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
        // Tells the decoder the packets' time base, so best_effort_timestamp on decoded frames
        // comes out in the stream's units, the same as times_.
        handles_.codec->pkt_timebase = stream->time_base;
        if (const int ready = avcodec_open2(handles_.codec, decoder, nullptr); ready < 0) {
            throw RenderError("cannot open the video's decoder (" + describe(ready) + ")");
        }
        timeBase_ = stream->time_base;
        codedWidth_ = parameters->width;
        codedHeight_ = parameters->height;
        turn_ = displayTurn(*stream);
        // A quarter turn swaps the shown sides. For example, 1920x1080 coded at 90 degrees is
        // shown as 1080x1920, and image sizes follow facts_.
        const bool across = turn_ == 90 || turn_ == 270;
        facts_.width = across ? codedHeight_ : codedWidth_;
        facts_.height = across ? codedWidth_ : codedHeight_;
        // The average rate is used when it is set, with r_frame_rate as the fallback. When neither
        // has a positive numerator and denominator, facts_ keeps its own rate.
        const AVRational rate =
            stream->avg_frame_rate.num > 0 ? stream->avg_frame_rate : stream->r_frame_rate;
        if (rate.num > 0 && rate.den > 0) {
            facts_.rateNumerator = rate.num;
            facts_.rateDenominator = rate.den;
        }
        // (Indexing opens the file again: the stream is read afresh after it.)
        indexFrames();
        // declaredFrames returns 0 unless the container claims more frames than were indexed. A
        // file cut short therefore reports its declared count, and read tells indices past
        // times_.size() apart as missing.
        facts_.frames =
            std::max((long long)times_.size(), declaredFrames(*handles_.format->streams[stream_]));
        facts_.description = decoder->name;
    }

    const VideoFacts& facts() const override { return facts_; }

    // Without times: index times the frame duration. At 30000/1001, frame 60 comes to 60 × 1001 /
    // 30000 = 2.002 s. With times: the frame's sorted presentation time, measured on the stream's
    // own clock and not moved to start at zero.
    double secondsAt(long long index) const override {
        const double unit = av_q2d(timeBase_);
        if (!timed_) {
            return facts_.rateNumerator > 0
                       ? double(index) * facts_.rateDenominator / facts_.rateNumerator
                       : 0.0;
        }
        // A negative index takes the first frame's time.
        if (index < (long long)times_.size()) {
            return double(times_[size_t(std::max(0LL, index))]) * unit;
        }
        // After the last frame: it lasts a frame's time.
        const double frame =
            facts_.rateNumerator > 0 ? double(facts_.rateDenominator) / facts_.rateNumerator : 0.0;
        // times_ is never empty here, because indexFrames throws on an empty stream. With a
        // 1/90000 base, a last time of 900000 and 30/1, this gives 10 + 1/30 s.
        return double(times_.back()) * unit + frame;
    }

    void read(long long index, Image& image) override {
        // Past the frame count the index is simply out of range. Below the count but at or past
        // times_.size(), the frame was declared but its packets are missing.
        if (index < 0 || index >= facts_.frames) {
            throw RenderError("the video has no frame " + std::to_string(index + 1) + " (it has " +
                              std::to_string(facts_.frames) + ")");
        }
        if (index >= (long long)times_.size()) {
            throw RenderError("frame " + std::to_string(index + 1) +
                              " is missing (the video is cut short after frame " +
                              std::to_string(times_.size()) + ")");
        }
        // Frame N is the first frame decoded at or after the Nth time: a frame the decoder
        // drops shows the next one, whichever way the run got there.
        if (decoded_ && previous_ < index && index <= current_) {
            convert(image);
            return;
        }
        bool sought = false;
        // Seeks when nothing is decoded, when the index lies at or before previous_, or when it is
        // more than framesDecodedRatherThanSought ahead. With current_ 10, index 40 is decoded on
        // to and index 41 is sought.
        if (!decoded_ || index <= previous_ || index > current_ + framesDecodedRatherThanSought) {
            sought = seek(index);
        }
        for (;;) {
            // When a seek finds nothing left to decode, decoding runs once more from the first
            // frame. Only a run that was not sought throws.
            if (!decodeNext()) {
                if (sought) {
                    // The seek landed past the end of what decodes: from the start instead.
                    restart();
                    sought = false;
                    continue;
                }
                throw RenderError("frame " + std::to_string(index + 1) +
                                  " cannot be decoded (the video is damaged or cut short)");
            }
            const std::int64_t time = handles_.frame->best_effort_timestamp;
            // A frame with a time is placed by indexOf. One without a time, or any frame of an
            // untimed stream, counts as the frame after current_; that is 0 after a restart,
            // because current_ is then -1.
            const long long at = time != AV_NOPTS_VALUE && timed_ ? indexOf(time) : current_ + 1;
            // This is checked only on the first frame after a seek. A backward seek must land at
            // or before the wanted frame, and anything later means the container sought inexactly.
            if (sought && at > index) {
                // A seek by time that landed past the frame (as in a transport stream, sought
                // by bytes): from the start instead.
                restart();
                sought = false;
                continue;
            }
            // Later frames of this run are not checked again, so the decoder can skip ahead past
            // index on its own.
            sought = false;
            // (The first frame since a seek or the start: the time before it is another frame.)
            previous_ = decoded_ ? current_ : at - 1;
            current_ = at;
            decoded_ = true;
            // Reaching or passing index gives the frame shown at index, even when the decoder
            // dropped the frames between.
            if (at >= index) {
                convert(image);
                return;
            }
        }
    }

  private:
    // Every frame's presentation time, in order, from one pass over the packets: the Nth
    // frame is the Nth of these, whatever the frame rate does, and any frame can be sought.
    void indexFrames() {
        // Reads packets only, decoding none. A packet flagged for discard is not a shown frame and
        // is not counted.
        while (av_read_frame(handles_.format, handles_.packet) >= 0) {
            if (handles_.packet->stream_index == stream_ &&
                (handles_.packet->flags & AV_PKT_FLAG_DISCARD) == 0) {
                // The decode time stands in when a packet has no presentation time.
                times_.push_back(handles_.packet->pts != AV_NOPTS_VALUE ? handles_.packet->pts
                                                                        : handles_.packet->dts);
            }
            av_packet_unref(handles_.packet);
        }
        // Packets come in decode order, so with reordered frames the times arrive as 0, 3, 1, 2,
        // and sorting gives the display order 0, 1, 2, 3.
        std::sort(times_.begin(), times_.end());
        if (times_.empty()) {
            throw RenderError("the video stream has no frames");
        }
        // AV_NOPTS_VALUE is the smallest 64-bit value, so it sorts first. The front is missing
        // exactly when some packet had no time at all.
        timed_ = times_.front() != AV_NOPTS_VALUE;
        // The pass read the file to its end, so decoding starts over from a fresh open.
        restart();
    }

    // The frames the container says the stream has, where it says: a file cut short holds
    // fewer, and its run stops at the first missing one. A count from a duration may be one
    // off either way for a whole file, so only a shortfall of more than one counts.
    long long declaredFrames(const AVStream& stream) const {
        // A count stored by the container is taken as it is, whatever was indexed.
        if (stream.nb_frames > 0) {
            return stream.nb_frames;
        }
        double seconds = 0.0;
        if (stream.duration > 0) {
            // The stream's duration, in its own time base, is preferred. The file's duration, in
            // AV_TIME_BASE microseconds, is the fallback.
            seconds = double(stream.duration) * av_q2d(stream.time_base);
        } else if (handles_.format->duration > 0) {
            seconds = double(handles_.format->duration) / AV_TIME_BASE;
        }
        if (!(seconds > 0.0) || facts_.rateNumerator <= 0) {
            return 0;
        }
        // For 10.01 s at 30000/1001 the estimate is 300. With 299 indexed, 300 is not above 300,
        // so the result is 0. With 250 indexed, the result is 300.
        const long long estimate =
            std::llround(seconds * facts_.rateNumerator / facts_.rateDenominator);
        return estimate > (long long)times_.size() + 1 ? estimate : 0;
    }

    void openInput() {
        AVDictionary* options = nullptr;
        // Only the listed demuxers may probe the file, and only local files can be opened, so a
        // path naming another protocol is refused.
        av_dict_set(&options, "format_whitelist", readContainers, 0);
        av_dict_set(&options, "protocol_whitelist", "file", 0);
        // On failure the library frees the context and sets handles_.format back to null, so
        // Handles frees nothing twice.
        const int opened = avformat_open_input(&handles_.format, path_.c_str(), nullptr, &options);
        av_dict_free(&options);
        if (opened < 0) {
            throw RenderError("not a video this build reads (" + describe(opened) + ")");
        }
        // Probing fills in the codec parameters, such as the frame size, that the constructor
        // reads.
        if (const int found = avformat_find_stream_info(handles_.format, nullptr); found < 0) {
            throw RenderError("damaged video (" + describe(found) + ")");
        }
    }

    // Back to the first frame, the file opened again: every container starts there alike.
    void restart() {
        // Reopening rather than seeking to zero starts every container at its first packet in the
        // same way, including containers that cannot seek.
        avformat_close_input(&handles_.format);
        openInput();
        // The same stream index must still be a video stream, because stream_ was chosen on the
        // first open.
        if (stream_ >= int(handles_.format->nb_streams) ||
            handles_.format->streams[stream_]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) {
            throw RenderError("the video changed while it was read");
        }
        // Frames still buffered from the old position would otherwise come out first. Clearing the
        // state makes the next frame with no time count as frame 0.
        avcodec_flush_buffers(handles_.codec);
        draining_ = false;
        decoded_ = false;
        current_ = -1;
    }

    // To the key frame at or before frame index's time; false if the decoder goes on from the
    // start instead (no times to seek by, or a container that cannot be sought).
    bool seek(long long index) {
        // The wanted frame's sorted time, in the stream's units. A backward seek goes to the key
        // frame at or before it.
        const std::int64_t time = times_[size_t(index)];
        if (!timed_ || av_seek_frame(handles_.format, stream_, time, AVSEEK_FLAG_BACKWARD) < 0) {
            restart();
            return false;
        }
        // Drops frames the decoder still holds from before the seek. current_ -1 marks that no
        // frame is yet known at the new position.
        avcodec_flush_buffers(handles_.codec);
        draining_ = false;
        decoded_ = false;
        current_ = -1;
        return true;
    }

    // The index of the frame shown at time: the last frame at or before it.
    long long indexOf(std::int64_t time) const {
        // upper_bound finds the first time after time, and the frame before that is the one shown.
        // With times 0, 3000 and 6000, time 4500 gives 1. With 0, 3000 and 3000, time 3000 gives
        // 2, and a time before the first gives 0.
        const auto after = std::upper_bound(times_.begin(), times_.end(), time);
        return after == times_.begin() ? 0 : (long long)(after - times_.begin()) - 1;
    }

    // The next frame out of the decoder into handles_.frame; false at the end of the stream.
    bool decodeNext() {
        for (;;) {
            // The decoder is asked first, because frames from packets sent earlier may still be
            // waiting in it.
            const int received = avcodec_receive_frame(handles_.codec, handles_.frame);
            if (received >= 0) {
                return true;
            }
            if (received == AVERROR_EOF) {
                return false;
            }
            // EAGAIN alone means the decoder wants more input, and any other error ends the read.
            if (received != AVERROR(EAGAIN)) {
                throw RenderError("the video's decoder failed (" + describe(received) + ")");
            }
            // Once the flush packet has been sent, EAGAIN means nothing more will come.
            if (draining_) {
                return false;
            }
            const int got = av_read_frame(handles_.format, handles_.packet);
            // At the end of the file, or a read error, a null packet is sent once so the decoder
            // gives up its held frames, ending in AVERROR_EOF.
            if (got < 0) {
                draining_ = true;
                avcodec_send_packet(handles_.codec, nullptr);
                continue;
            }
            if (handles_.packet->stream_index == stream_) {
                const int sent = avcodec_send_packet(handles_.codec, handles_.packet);
                // A damaged packet (INVALIDDATA) or EAGAIN does not stop the run; the packet is
                // released and reading goes on.
                if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_INVALIDDATA) {
                    av_packet_unref(handles_.packet);
                    throw RenderError("the video's decoder failed (" + describe(sent) + ")");
                }
            }
            av_packet_unref(handles_.packet);
        }
    }

    // A scaler from the frame's format to target at the same size, its chroma where the
    // stream says it lies (H.264's and H.265's: left, between the rows), as players put it.
    SwsContext* scalerFor(AVPixelFormat from, AVPixelFormat target) const {
        // The scaler changes only the pixel format. The source and destination sizes are both the
        // frame's coded size, and turning is left to interleave.
        const AVFrame& frame = *handles_.frame;
        SwsContext* scaler = sws_alloc_context();
        if (scaler == nullptr) {
            return nullptr;
        }
        int across = -513, down = -513;  // the scaler's own choice
        // The chroma tag becomes the scaler's source chroma offsets. Left, for example, gives 0
        // across and 128 down, in line with the first column and between the rows.
        switch (frame.chroma_location) {
            case AVCHROMA_LOC_LEFT:
                across = 0, down = 128;
                break;
            case AVCHROMA_LOC_CENTER:
                across = 128, down = 128;
                break;
            case AVCHROMA_LOC_TOPLEFT:
                across = 0, down = 0;
                break;
            case AVCHROMA_LOC_TOP:
                across = 128, down = 0;
                break;
            default:
                break;
        }
        av_opt_set_int(scaler, "srcw", frame.width, 0);
        av_opt_set_int(scaler, "srch", frame.height, 0);
        av_opt_set_int(scaler, "src_format", from, 0);
        av_opt_set_int(scaler, "dstw", frame.width, 0);
        av_opt_set_int(scaler, "dsth", frame.height, 0);
        av_opt_set_int(scaler, "dst_format", target, 0);
        // Bicubic filtering, accurate rounding and full horizontal chroma interpolation on the
        // output side.
        av_opt_set_int(scaler, "sws_flags", SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, 0);
        av_opt_set_int(scaler, "src_h_chr_pos", across, 0);
        av_opt_set_int(scaler, "src_v_chr_pos", down, 0);
        // On failure the context is freed, and the null result makes convert throw with the
        // format's name.
        if (sws_init_context(scaler, nullptr, nullptr) < 0) {
            sws_freeContext(scaler);
            return nullptr;
        }
        return scaler;
    }

    // handles_.frame as RGB codes, 3 channels interleaved, with the matrix and range it is tagged
    // with (untagged: BT.709 above standard definition, BT.601 at it; limited range but for the
    // full-range formats).
    void convert(Image& image) {
        const AVPixFmtDescriptor* format =
            av_pix_fmt_desc_get(AVPixelFormat(handles_.frame->format));
        // The planes and interleave are sized from the coded size taken at opening, so a frame of
        // another size cannot be converted.
        if (format == nullptr || handles_.frame->width != codedWidth_ ||
            handles_.frame->height != codedHeight_) {
            throw RenderError("a frame of the video changes its size or format");
        }
        // A first component of more than 8 bits, such as 10-bit 4:2:0, is converted to 16-bit
        // planes; anything else is converted to 8-bit planes.
        const bool deep = format->comp[0].depth > 8;
        const AVPixelFormat target = deep ? AV_PIX_FMT_GBRP16LE : AV_PIX_FMT_GBRP;
        if (handles_.scaler == nullptr) {
            handles_.scaler = scalerFor(AVPixelFormat(handles_.frame->format), target);
        }
        if (handles_.scaler == nullptr) {
            throw RenderError(std::string("cannot convert the video's ") + format->name +
                              " frames");
        }
        // For untagged frames, 720x576 takes BT.601 (SMPTE 170M) and 1280x720 takes BT.709, split
        // at a height of 576.
        int matrix = handles_.frame->colorspace;
        if (matrix == AVCOL_SPC_UNSPECIFIED || matrix == AVCOL_SPC_RESERVED) {
            matrix = handles_.frame->height > 576 ? AVCOL_SPC_BT709 : AVCOL_SPC_SMPTE170M;
        }
        // The yuvj formats are full range whatever the tag says.
        const bool fullRange = handles_.frame->color_range == AVCOL_RANGE_JPEG ||
                               std::strncmp(format->name, "yuvj", 4) == 0;
        // RGB sources get no matrix. Otherwise the source uses the chosen table at its range, and
        // the output is full-range RGB, with brightness 0 and contrast and saturation 1.0 in 16.16
        // fixed point.
        if ((format->flags & AV_PIX_FMT_FLAG_RGB) == 0) {
            const int* coefficients = sws_getCoefficients(matrix);
            sws_setColorspaceDetails(handles_.scaler, coefficients, fullRange ? 1 : 0, coefficients,
                                     1, 0, 1 << 16, 1 << 16);
        }
        const int width = handles_.frame->width, height = handles_.frame->height;
        // The planes are a scratch buffer kept between frames. For example, 1920x1080 deep needs
        // 2073600 × 3 × 2 = 12441600 bytes.
        const size_t plane = size_t(width) * size_t(height);
        const size_t sample = deep ? 2 : 1;
        planes_.resize(plane * 3 * sample);
        // (GBR order: green, blue, red.)
        std::uint8_t* data[4] = {planes_.data(), planes_.data() + plane * sample,
                                 planes_.data() + 2 * plane * sample, nullptr};
        // Rows are packed with no padding: width samples of 1 or 2 bytes each.
        int strides[4] = {int(size_t(width) * sample), int(size_t(width) * sample),
                          int(size_t(width) * sample), 0};
        sws_scale(handles_.scaler, handles_.frame->data, handles_.frame->linesize, 0, height, data,
                  strides);
        // The image takes the shown size, which for a quarter turn is the coded size with its
        // sides swapped.
        image.width = facts_.width;
        image.height = facts_.height;
        image.channels = 3;
        if (deep) {
            image.storage = Image::Storage::Words;
            image.words.resize(plane * 3);
            // Plane 2 holds red, plane 0 green and plane 1 blue, so they are passed in RGB order.
            interleave(reinterpret_cast<const std::uint16_t*>(data[2]),
                       reinterpret_cast<const std::uint16_t*>(data[0]),
                       reinterpret_cast<const std::uint16_t*>(data[1]), image.words.data());
        } else {
            image.storage = Image::Storage::Bytes;
            image.bytes.resize(plane * 3);
            interleave(data[2], data[0], data[1], image.bytes.data());
        }
    }

    // Red, green and blue planes as coded into RGB pixels as displayed: turned as the stream's
    // display matrix says, as players turn it.
    template <class Sample>
    void interleave(const Sample* red, const Sample* green, const Sample* blue, Sample* out) const {
        // Each shown pixel (x, y) reads the coded pixel at from. The loops run over the shown
        // size, while w and h are the coded size.
        const size_t w = size_t(codedWidth_), h = size_t(codedHeight_);
        const size_t across = size_t(facts_.width), down = size_t(facts_.height);
        for (size_t y = 0; y < down; ++y) {
            for (size_t x = 0; x < across; ++x) {
                size_t from = y * w + x;
                switch (turn_) {
                    case 90:  // clockwise
                        // With coded w = 4 and h = 2, shown pixel (0, 0) reads coded row 1, column
                        // 0. The bottom-left corner becomes the top-left, which is a clockwise
                        // turn.
                        from = (h - 1 - x) * w + y;
                        break;
                    case 180:
                        from = (h - 1 - y) * w + (w - 1 - x);
                        break;
                    case 270:
                        // Shown (0, 0) reads coded row 0, column w - 1, so the top-right corner
                        // becomes the top-left.
                        from = x * w + (w - 1 - y);
                        break;
                    default:
                        break;
                }
                Sample* pixel = out + 3 * (y * across + x);
                pixel[0] = red[from];
                pixel[1] = green[from];
                pixel[2] = blue[from];
            }
        }
    }

    // How far clockwise the stream's frames are turned to be shown: 0, 90, 180 or 270 degrees
    // (a display matrix that mirrors, or turns by another angle, is not applied).
    static int displayTurn(const AVStream& stream) {
        // Streams with no display matrix are shown as coded.
        const std::uint8_t* matrix =
            av_stream_get_side_data(&stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
        if (matrix == nullptr) {
            return 0;
        }
        // The matrix gives its angle counterclockwise, so it is negated to get the clockwise turn.
        // A degenerate matrix gives NaN, which is treated as no turn.
        const double counterclockwise =
            av_display_rotation_get(reinterpret_cast<const std::int32_t*>(matrix));
        if (std::isnan(counterclockwise)) {
            return 0;
        }
        const long turn = std::lround(-counterclockwise);
        // The turn is brought into 0..359: a rotation of -90 gives 90, and a rotation of 90 gives
        // -90, which becomes 270. An angle such as 45 gives 0.
        const long quarter = ((turn % 360) + 360) % 360;
        return quarter % 90 == 0 ? int(quarter) : 0;
    }

    Handles handles_;
    // The video stream's index in handles_.format, checked to still hold after each restart.
    int stream_ = -1;
    VideoFacts facts_;
    // Every frame's presentation time in the stream's time base, sorted, so the Nth entry is frame
    // N's time.
    std::vector<std::int64_t> times_;
    std::vector<std::uint8_t> planes_;
    // Kept so restart can open the file again.
    std::string path_;
    // The decoder's frame size before turning, which every decoded frame must match.
    int codedWidth_ = 0, codedHeight_ = 0;
    int turn_ = 0;  // clockwise, to show the frames
    AVRational timeBase_{1, 1};
    bool timed_ = false;  // every frame has a time to seek by
    // The frame in handles_.frame (decoded_: there is one since the last seek or restart), and
    // the frame before it: frames previous_ + 1 to current_ show it.
    bool decoded_ = false;
    long long current_ = -1;
    long long previous_ = -1;
    // Set once the flush packet has gone in. Only restart and seek clear it.
    bool draining_ = false;
};

// The encoder and pixel format of each codec at a depth.
struct EncoderChoice {
    // The name the encoder is looked up by in this build's libraries.
    const char* encoder;
    AVPixelFormat format;
    // RGB choices take no colour matrix and are tagged full range.
    bool yuv;  // else RGB, written whole
};
// Picks by codec name: h264 is always 8-bit 4:2:0, hevc is 10-bit only at depth 10, prores is
// always 10-bit 4:2:2 and both hap kinds are RGBA. Any other name gets ffv1, with 16-bit GBR at
// depth 16 and 8-bit BGR0 otherwise.
EncoderChoice encoderFor(const VideoOutput& output) {
    const bool ten = output.depth == 10;
    if (output.codec == "h264") {
        return {"libx264", AV_PIX_FMT_YUV420P, true};
    }
    if (output.codec == "hevc") {
        return {"libx265", ten ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P, true};
    }
    if (output.codec == "prores") {
        return {"prores_ks", AV_PIX_FMT_YUV422P10LE, true};
    }
    if (output.codec == "hap" || output.codec == "hapq") {
        return {"hap", AV_PIX_FMT_RGBA, false};
    }
    return {"ffv1", output.depth == 16 ? AV_PIX_FMT_GBRP16LE : AV_PIX_FMT_BGR0, false};
}

// The program's file, as the muxer's output: written, sought and read back.
struct FileCursor {
    // The program's file, reached by offset through writeAt and readAt.
    VideoFileAccess access;
    std::int64_t position = 0;
    // The furthest byte written, which stands as the file's size for seeks from the end and for
    // size queries.
    std::int64_t size = 0;
    // Set on any failed write and checked by callers after each write, so a failure is reported
    // even when the muxer goes on.
    bool failed = false;
};

// Writes at the cursor and moves it on. Writing 50 bytes at position 100 leaves position 150, and
// size becomes the larger of its old value and 150.
int writeToFile(void* opaque, std::uint8_t* data, int size) {
    auto* cursor = static_cast<FileCursor*>(opaque);
    if (!cursor->access.writeAt(cursor->access.file, data, size_t(size),
                                std::uint64_t(cursor->position))) {
        cursor->failed = true;
        return AVERROR(EIO);
    }
    cursor->position += size;
    cursor->size = std::max(cursor->size, cursor->position);
    return size;
}

// Reads at the cursor. Zero bytes read is reported as AVERROR_EOF, the library's sign of the end.
int readFromFile(void* opaque, std::uint8_t* data, int size) {
    auto* cursor = static_cast<FileCursor*>(opaque);
    const size_t got = cursor->access.readAt(cursor->access.file, data, size_t(size),
                                             std::uint64_t(cursor->position));
    cursor->position += std::int64_t(got);
    return got == 0 ? AVERROR_EOF : int(got);
}

// Position is not bounded here, and a read past the size returns 0 bytes, which becomes EOF.
std::int64_t seekInFile(void* opaque, std::int64_t offset, int whence) {
    auto* cursor = static_cast<FileCursor*>(opaque);
    // AVSEEK_FORCE is masked off so the plain modes match below.
    switch (whence & ~AVSEEK_FORCE) {
        case AVSEEK_SIZE:
            // A size query answers with the bytes written so far and does not move the cursor.
            return cursor->size;
        case SEEK_SET:
            cursor->position = offset;
            break;
        case SEEK_CUR:
            cursor->position += offset;
            break;
        case SEEK_END:
            cursor->position = cursor->size + offset;
            break;
        default:
            return AVERROR(EINVAL);
    }
    return cursor->position;
}

// The file read back while it is written: the muxer moves the index to the front so.
int openForReading(AVFormatContext* format, AVIOContext** io, const char*, int flags,
                   AVDictionary**) {
    // Write opens are refused; only reading back the file being written is offered. The URL is
    // ignored, because this is always the same file.
    if ((flags & AVIO_FLAG_WRITE) != 0) {
        return AVERROR(EINVAL);
    }
    const auto* writing = static_cast<const FileCursor*>(format->opaque);
    // The read cursor starts at 0 on the same file, with the size written so far. nothrow makes a
    // failed allocation come back as ENOMEM.
    auto* reading = new (std::nothrow) FileCursor{writing->access, 0, writing->size, false};
    constexpr int bufferSize = 1 << 16;
    auto* buffer = static_cast<unsigned char*>(av_malloc(bufferSize));
    *io =
        reading != nullptr && buffer != nullptr
            ? avio_alloc_context(buffer, bufferSize, 0, reading, readFromFile, nullptr, seekInFile)
            : nullptr;
    // Either allocation may have failed, and both frees accept null.
    if (*io == nullptr) {
        av_free(buffer);
        delete reading;
        return AVERROR(ENOMEM);
    }
    return 0;
}

// Frees the context's current buffer, which avio may have replaced, then the context itself; the
// read cursor is deleted first.
int closeReading(AVFormatContext*, AVIOContext* io) {
    delete static_cast<FileCursor*>(io->opaque);
    av_freep(&io->buffer);
    avio_context_free(&io);
    return 0;
}

// The encoder's and the joiner's library objects, freed however far opening got.
struct EncoderHandles {
    AVFormatContext* audioIn = nullptr;  // the source whose sound is copied
    AVPacket* audioPacket = nullptr;
    AVFormatContext* format = nullptr;
    AVIOContext* io = nullptr;
    AVCodecContext* codec = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    SwsContext* scaler = nullptr;

    EncoderHandles() = default;
    EncoderHandles(const EncoderHandles&) = delete;
    EncoderHandles& operator=(const EncoderHandles&) = delete;
    ~EncoderHandles() {
        // Each free here takes a null handle, so a partly built encoder or joiner is freed whole.
        av_packet_free(&audioPacket);
        avformat_close_input(&audioIn);
        sws_freeContext(scaler);
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&codec);
        if (format != nullptr) {
            // pb is the custom AVIOContext, freed by hand below with its buffer, so the format is
            // detached from it before being freed.
            format->pb = nullptr;
            avformat_free_context(format);
        }
        if (io != nullptr) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
    }
};

// Writes RGB frames through the program's file. The constructor sets up the encoder, the muxer
// over cursor_, any sound and the scaler, and writes the header. Each encode converts and encodes
// a frame and copies sound up to its time; finish drains the encoder and writes the trailer.
// cursor_ is declared before handles_, so handles_, whose callbacks point at it, is destroyed
// first.
class FfmpegEncoder final : public VideoEncoder {
  public:
    FfmpegEncoder(const VideoFileAccess& file, const VideoOutput& output, int width, int height,
                  int threads)
        : rateNumerator_(output.rateNumerator),
          rateDenominator_(output.rateDenominator),
          width_(width),
          height_(height),
          sixteen_(output.depth > 8) {
        cursor_.access = file;
        const EncoderChoice choice = encoderFor(output);
        // The build may lack an encoder library, for example libx265.
        const AVCodec* encoder = avcodec_find_encoder_by_name(choice.encoder);
        if (encoder == nullptr) {
            throw RenderError(std::string("this build's video libraries have no ") +
                              choice.encoder + " encoder");
        }
        // mkv names the matroska muxer, and other container names are passed to the library as
        // they are.
        const std::string muxer = output.container == "mkv" ? "matroska" : output.container;
        if (avformat_alloc_output_context2(&handles_.format, nullptr, muxer.c_str(), nullptr) < 0) {
            throw RenderError("cannot write a " + output.container + " file");
        }
        constexpr int bufferSize = 1 << 16;
        auto* buffer = static_cast<unsigned char*>(av_malloc(bufferSize));
        // The context is opened for writing, with read and seek callbacks as well, so the muxer
        // can go back over what it has written.
        handles_.io = avio_alloc_context(buffer, bufferSize, 1, &cursor_, readFromFile, writeToFile,
                                         seekInFile);
        handles_.codec = avcodec_alloc_context3(encoder);
        handles_.frame = av_frame_alloc();
        handles_.packet = av_packet_alloc();
        if (buffer == nullptr || handles_.io == nullptr || handles_.codec == nullptr ||
            handles_.frame == nullptr || handles_.packet == nullptr) {
            // Once the AVIOContext exists it owns the buffer, and the destructor frees both.
            if (handles_.io == nullptr) {
                av_free(buffer);
            }
            throw RenderError("out of memory opening the video's encoder");
        }
        handles_.format->pb = handles_.io;
        // The custom IO flag keeps the library from closing pb itself.
        handles_.format->flags |= AVFMT_FLAG_CUSTOM_IO;
        handles_.format->opaque = &cursor_;
        handles_.format->io_open = openForReading;
        // The muxer's own reopenings of the output go through these, reading the same file through
        // a fresh cursor.
        handles_.format->io_close2 = closeReading;

        AVCodecContext& codec = *handles_.codec;
        codec.width = width;
        codec.height = height;
        codec.pix_fmt = choice.format;
        // One tick per frame. At 30000/1001 the time base is 1001/30000, so a frame's pts is its
        // number.
        codec.time_base = AVRational{output.rateDenominator, output.rateNumerator};
        codec.framerate = AVRational{output.rateNumerator, output.rateDenominator};
        codec.thread_count = std::max(1, threads);
        codec.color_primaries = AVCOL_PRI_BT709;
        codec.color_trc = AVCOL_TRC_BT709;
        codec.colorspace = choice.yuv ? AVCOL_SPC_BT709 : AVCOL_SPC_RGB;
        // YUV is tagged limited range and RGB full, matching the conversion set at the end of the
        // constructor.
        codec.color_range = choice.yuv ? AVCOL_RANGE_MPEG : AVCOL_RANGE_JPEG;
        if (choice.yuv && output.codec != "prores") {
            codec.chroma_sample_location = AVCHROMA_LOC_LEFT;
        }
        // Containers that keep codec headers apart get them from the encoder's extradata.
        if ((handles_.format->oformat->flags & AVFMT_GLOBALHEADER) != 0) {
            codec.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        }
        AVDictionary* options = nullptr;
        if (output.codec == "h264" || output.codec == "hevc") {
            // A negative crf leaves the encoder's default.
            if (output.crf >= 0) {
                av_dict_set_int(&options, "crf", output.crf, 0);
            }
            if (!output.preset.empty()) {
                av_dict_set(&options, "preset", output.preset.c_str(), 0);
            }
        }
        if (output.codec == "hevc") {
            av_dict_set(&options, "x265-params", "log-level=none", 0);
        }
        if (output.codec == "prores") {
            av_dict_set(&options, "profile", "3", 0);  // 422 HQ
        }
        if (output.codec == "hapq") {
            av_dict_set(&options, "format", "hap_q", 0);
        }
        if (output.codec == "ffv1") {
            av_dict_set(&options, "level", "3", 0);
            av_dict_set(&options, "slicecrc", "1", 0);
        }
        // The encoder takes the options it knows, and the ones left over are freed unused.
        const int opened = avcodec_open2(&codec, encoder, &options);
        av_dict_free(&options);
        if (opened < 0) {
            throw RenderError(std::string("cannot open the ") + choice.encoder + " encoder (" +
                              describe(opened) + ")");
        }
        // The stream is created after the encoder opens, so its parameters include the encoder's
        // extradata.
        AVStream* stream = avformat_new_stream(handles_.format, nullptr);
        if (stream == nullptr || avcodec_parameters_from_context(stream->codecpar, &codec) < 0) {
            throw RenderError("out of memory opening the video's stream");
        }
        // The muxer may change this when writing the header, which is why send rescales each
        // packet.
        stream->time_base = codec.time_base;
        stream->avg_frame_rate = codec.framerate;
        if (output.codec == "hevc" && output.container != "mkv") {
            stream->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');  // as players expect
        }
        if (output.equirectangular) {
            tellSpherical(*stream);
        }
        // The sound stream must exist before the header is written.
        if (!output.audioFrom.empty()) {
            openAudio(output);
        }
        AVDictionary* muxing = nullptr;
        if (output.container != "mkv") {
            // Faststart moves the index to the front when the trailer is written, reading the file
            // back through openForReading.
            av_dict_set(&muxing, "movflags", "+faststart", 0);
        }
        const int started = avformat_write_header(handles_.format, &muxing);
        av_dict_free(&muxing);
        if (started < 0) {
            throw RenderError("cannot start the video file (" + describe(started) + ")");
        }
        stream_ = stream;

        handles_.frame->format = choice.format;
        handles_.frame->width = width;
        handles_.frame->height = height;
        // The frame's buffer is in the encoder's format and is written in place by each encode.
        if (av_frame_get_buffer(handles_.frame, 0) < 0) {
            throw RenderError("out of memory for a video frame");
        }
        const AVPixelFormat from = sixteen_ ? AV_PIX_FMT_RGB48LE : AV_PIX_FMT_RGB24;
        handles_.scaler = sws_alloc_context();
        if (handles_.scaler == nullptr) {
            throw RenderError("out of memory for the video's converter");
        }
        av_opt_set_int(handles_.scaler, "srcw", width, 0);
        av_opt_set_int(handles_.scaler, "srch", height, 0);
        av_opt_set_int(handles_.scaler, "src_format", from, 0);
        av_opt_set_int(handles_.scaler, "dstw", width, 0);
        av_opt_set_int(handles_.scaler, "dsth", height, 0);
        av_opt_set_int(handles_.scaler, "dst_format", choice.format, 0);
        // Full horizontal chroma interpolation is applied on the input side here.
        av_opt_set_int(handles_.scaler, "sws_flags",
                       SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP, 0);
        if (codec.chroma_sample_location == AVCHROMA_LOC_LEFT) {
            // Puts the output chroma where the stream's left tag says it lies: in line with the
            // first column and between the rows.
            av_opt_set_int(handles_.scaler, "dst_h_chr_pos", 0, 0);
            av_opt_set_int(handles_.scaler, "dst_v_chr_pos", 128, 0);
        }
        if (sws_init_context(handles_.scaler, nullptr, nullptr) < 0) {
            throw RenderError("cannot convert frames for the video");
        }
        if (choice.yuv) {
            const int* bt709 = sws_getCoefficients(AVCOL_SPC_BT709);
            // Full-range RGB in, BT.709 limited-range YUV out, with brightness 0 and contrast and
            // saturation 1.0.
            sws_setColorspaceDetails(handles_.scaler, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
        }
    }

    void encode(const void* rgb) override {
        // The encoder may still hold the previous frame's buffer, in which case a new one is made.
        if (av_frame_make_writable(handles_.frame) < 0) {
            throw RenderError("out of memory for a video frame");
        }
        const std::uint8_t* source[4] = {static_cast<const std::uint8_t*>(rgb), nullptr, nullptr,
                                         nullptr};
        // Packed rows: 1920 pixels take 1920 × 3 × 2 = 11520 bytes at 16 bits.
        const int strides[4] = {width_ * 3 * (sixteen_ ? 2 : 1), 0, 0, 0};
        sws_scale(handles_.scaler, source, strides, 0, height_, handles_.frame->data,
                  handles_.frame->linesize);
        // The frame's number is its pts, in the 1/rate time base.
        handles_.frame->pts = frames_++;
        send(handles_.frame);
        // Sound follows up to the end of the frames so far. After 3 frames at 30/1, that is 0.1 s.
        copyAudio(double(frames_) * rateDenominator_ / rateNumerator_);
    }

    void finish() override {
        // A null frame drains the encoder of its delayed packets.
        send(nullptr);
        // Copies the rest of the sound range, up to audioEnd_ on the source's clock.
        copyAudio(audioEnd_ - audioStart_);
        const int ended = av_write_trailer(handles_.format);
        // Pushes the buffered bytes to the file before the failure flag is read.
        avio_flush(handles_.io);
        if (ended < 0 || cursor_.failed) {
            throw RenderError("cannot finish the video file (" +
                              std::string(cursor_.failed ? "a write failed" : describe(ended)) +
                              ")");
        }
    }

  private:
    // A frame (none: the end) to the encoder, and its packets to the file.
    void send(const AVFrame* frame) {
        // Every packet the encoder has ready is written after each frame, until it asks for more
        // input or has ended.
        const int sent = avcodec_send_frame(handles_.codec, frame);
        if (sent < 0) {
            throw RenderError("the video's encoder failed (" + describe(sent) + ")");
        }
        for (;;) {
            const int received = avcodec_receive_packet(handles_.codec, handles_.packet);
            if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) {
                return;
            }
            if (received < 0) {
                throw RenderError("the video's encoder failed (" + describe(received) + ")");
            }
            // Converts from the encoder's time base to the stream's, which the muxer may have
            // changed.
            av_packet_rescale_ts(handles_.packet, handles_.codec->time_base, stream_->time_base);
            handles_.packet->stream_index = stream_->index;
            // Interleaves with the sound packets. The call takes the packet's data, leaving the
            // packet free for the next receive.
            const int written = av_interleaved_write_frame(handles_.format, handles_.packet);
            if (written < 0 || cursor_.failed) {
                throw RenderError(
                    "cannot write the video file (" +
                    std::string(cursor_.failed ? "a write failed" : describe(written)) + ")");
            }
        }
    }

    // Tells players the stream is an equirectangular panorama of the whole sphere (MP4 and MOV
    // write it only when told to write what is not yet a standard).
    void tellSpherical(AVStream& stream) {
        size_t size = 0;
        // The library gives the structure's size, which goes with the side data.
        AVSphericalMapping* mapping = av_spherical_alloc(&size);
        if (mapping == nullptr) {
            throw RenderError("out of memory for the video's spherical metadata");
        }
        mapping->projection = AV_SPHERICAL_EQUIRECTANGULAR;
        // On success the stream owns the mapping, so only the failure path frees it.
        if (av_stream_add_side_data(&stream, AV_PKT_DATA_SPHERICAL,
                                    reinterpret_cast<std::uint8_t*>(mapping), size) < 0) {
            av_free(mapping);
            throw RenderError("out of memory for the video's spherical metadata");
        }
        // Lets the MP4 and MOV muxers write the spherical box.
        handles_.format->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;
    }

    // The source's first audio stream, if it has one, as a stream of the output.
    void openAudio(const VideoOutput& output) {
        // The sound's source is opened under the same container and protocol limits as any read.
        AVDictionary* options = nullptr;
        av_dict_set(&options, "format_whitelist", readContainers, 0);
        av_dict_set(&options, "protocol_whitelist", "file", 0);
        const int opened =
            avformat_open_input(&handles_.audioIn, output.audioFrom.c_str(), nullptr, &options);
        av_dict_free(&options);
        if (opened < 0 || avformat_find_stream_info(handles_.audioIn, nullptr) < 0) {
            throw RenderError("cannot read the source's sound");
        }
        handles_.audioPacket = av_packet_alloc();
        if (handles_.audioPacket == nullptr) {
            throw RenderError("out of memory copying the source's sound");
        }
        // With no audio stream audioOut_ stays null, and copyAudio does nothing.
        audioStream_ =
            av_find_best_stream(handles_.audioIn, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (audioStream_ < 0) {
            return;  // a silent source
        }
        const AVStream* from = handles_.audioIn->streams[audioStream_];
        // The result is 1 only when the container can store that codec.
        if (avformat_query_codec(handles_.format->oformat, from->codecpar->codec_id,
                                 FF_COMPLIANCE_NORMAL) != 1) {
            throw RenderError(std::string("the file's container does not take the source's ") +
                              avcodec_get_name(from->codecpar->codec_id) +
                              " sound (give --audio none, or another container)");
        }
        audioOut_ = avformat_new_stream(handles_.format, nullptr);
        if (audioOut_ == nullptr ||
            avcodec_parameters_copy(audioOut_->codecpar, from->codecpar) < 0) {
            throw RenderError("out of memory copying the source's sound");
        }
        // A zero tag lets the muxer pick its own tag for the codec.
        audioOut_->codecpar->codec_tag = 0;
        audioOut_->time_base = from->time_base;
        audioStart_ = output.audioStart;
        audioEnd_ = output.audioEnd;
        audioFromFirstFrame_ = output.audioFromFirstFrame;
        // Goes near the start of the range. The result is not checked; copyAudio still drops
        // packets before audioStart_, so a seek that fails only means more reading.
        if (!audioFromFirstFrame_) {
            av_seek_frame(handles_.audioIn, audioStream_,
                          std::int64_t(audioStart_ / av_q2d(from->time_base)),
                          AVSEEK_FLAG_BACKWARD);
        }
    }

    // The source's sound packets up to seconds into the output, each where it was against
    // the frames: those from audioStart_ to audioEnd_ on the source's clock.
    void copyAudio(double seconds) {
        // A source with no sound, or sound already past its range, adds nothing.
        if (audioOut_ == nullptr || audioDone_) {
            return;
        }
        const AVStream* from = handles_.audioIn->streams[audioStream_];
        const double unit = av_q2d(from->time_base);
        // audioStart_ in source ticks, taken off every time so the range's start lands at 0.
        // Starting at 2.0 s in 1/48000, a pts of 96960 becomes 960, or 0.02 s.
        const std::int64_t offset = std::llround(audioStart_ / unit);
        for (;;) {
            // A packet read but not yet due stays in audioPacket between calls.
            if (!audioPending_) {
                if (av_read_frame(handles_.audioIn, handles_.audioPacket) < 0) {
                    audioDone_ = true;  // the sound has ended
                    return;
                }
                if (handles_.audioPacket->stream_index != audioStream_ ||
                    handles_.audioPacket->pts == AV_NOPTS_VALUE) {
                    av_packet_unref(handles_.audioPacket);
                    continue;
                }
                audioPending_ = true;
            }
            const double at = double(handles_.audioPacket->pts) * unit;
            // The first packet at or past audioEnd_ ends the sound for good.
            if (at >= audioEnd_) {
                av_packet_unref(handles_.audioPacket);
                audioPending_ = false;
                audioDone_ = true;  // past the frames rendered
                return;
            }
            // Starting at 2.0 s with 0.1 s of frames, a packet at 2.1 s waits for the next call.
            if (at - audioStart_ >= seconds) {
                return;  // the packet waits for its frames
            }
            audioPending_ = false;
            // With audioFromFirstFrame_ these packets are kept and written with times before 0.
            if (at < audioStart_ && !audioFromFirstFrame_) {
                av_packet_unref(handles_.audioPacket);
                continue;  // before the first frame rendered
            }
            handles_.audioPacket->pts -= offset;
            if (handles_.audioPacket->dts != AV_NOPTS_VALUE) {
                handles_.audioPacket->dts -= offset;
            }
            handles_.audioPacket->stream_index = audioOut_->index;
            // A byte position in the source means nothing in the output.
            handles_.audioPacket->pos = -1;
            av_packet_rescale_ts(handles_.audioPacket, from->time_base, audioOut_->time_base);
            const int written = av_interleaved_write_frame(handles_.format, handles_.audioPacket);
            if (written < 0 || cursor_.failed) {
                throw RenderError(
                    "cannot write the video file's sound (" +
                    std::string(cursor_.failed ? "a write failed" : describe(written)) + ")");
            }
        }
    }

    FileCursor cursor_;
    EncoderHandles handles_;
    // The sound stream's index in audioIn, or -1.
    int audioStream_ = -1;
    // The output's sound stream, set only when one was added.
    AVStream* audioOut_ = nullptr;
    bool audioPending_ = false;
    bool audioDone_ = false;
    bool audioFromFirstFrame_ = false;
    double audioStart_ = 0.0, audioEnd_ = 0.0;
    int rateNumerator_ = 30, rateDenominator_ = 1;
    AVStream* stream_ = nullptr;
    int width_, height_;
    bool sixteen_;
    // The frames encoded so far, which is also the next frame's pts.
    std::int64_t frames_ = 0;
};

std::unique_ptr<VideoEncoder> openFfmpegEncoder(const VideoFileAccess& file,
                                                const VideoOutput& output, int width, int height,
                                                int threads) {
    // Setting CORVALA_AVLOG to any value turns on the library's verbose log, and otherwise it is
    // silenced. The level applies to the whole process.
    av_log_set_level(std::getenv("CORVALA_AVLOG") ? AV_LOG_VERBOSE : AV_LOG_QUIET);
    return std::make_unique<FfmpegEncoder>(file, output, width, height, threads);
}

// A file opened for reading its packets, closed however the reading ends.
struct InputFile {
    AVFormatContext* format = nullptr;
    InputFile() = default;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile() { avformat_close_input(&format); }

    // False when the file cannot be opened or probed; the destructor closes whatever was opened.
    bool open(const std::string& path) {
        AVDictionary* options = nullptr;
        av_dict_set(&options, "format_whitelist", readContainers, 0);
        av_dict_set(&options, "protocol_whitelist", "file", 0);
        const int opened = avformat_open_input(&format, path.c_str(), nullptr, &options);
        av_dict_free(&options);
        return opened >= 0 && avformat_find_stream_info(format, nullptr) >= 0;
    }
};

long long countFfmpegFrames(const std::string& path) {
    av_log_set_level(AV_LOG_QUIET);
    InputFile input;
    if (!input.open(path)) {
        return -1;
    }
    // No video stream, like a file that cannot be read, gives -1.
    const int stream = av_find_best_stream(input.format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (stream < 0) {
        return -1;
    }
    AVPacket* packet = av_packet_alloc();
    if (packet == nullptr) {
        return -1;
    }
    long long frames = 0;
    int read = 0;
    // Counts the video stream's packets, one per frame; other streams' packets are passed over.
    while ((read = av_read_frame(input.format, packet)) >= 0) {
        frames += packet->stream_index == stream ? 1 : 0;
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    // (A file cut short ends in an error, not at its end.)
    return read == AVERROR_EOF ? frames : -1;
}

// Copies the chunks' packets into one file without decoding. The first chunk's streams become the
// output's, and every later chunk must match them. Each chunk's times are moved on to where the
// frames before it ended.
void joinFfmpeg(const std::vector<std::string>& chunks, const VideoFileAccess& file,
                const std::string& container) {
    av_log_set_level(AV_LOG_QUIET);
    // The output's callbacks point at cursor, which is declared before output and so outlives it.
    FileCursor cursor;
    cursor.access = file;
    EncoderHandles output;
    const std::string muxer = container == "mkv" ? "matroska" : container;
    if (avformat_alloc_output_context2(&output.format, nullptr, muxer.c_str(), nullptr) < 0) {
        throw RenderError("cannot write a " + container + " file");
    }
    constexpr int bufferSize = 1 << 16;
    auto* buffer = static_cast<unsigned char*>(av_malloc(bufferSize));
    output.io = buffer != nullptr ? avio_alloc_context(buffer, bufferSize, 1, &cursor, readFromFile,
                                                       writeToFile, seekInFile)
                                  : nullptr;
    output.packet = av_packet_alloc();
    if (output.io == nullptr || output.packet == nullptr) {
        if (output.io == nullptr) {
            av_free(buffer);
        }
        throw RenderError("out of memory joining the videos");
    }
    output.format->pb = output.io;
    output.format->flags |= AVFMT_FLAG_CUSTOM_IO;
    output.format->opaque = &cursor;
    output.format->io_open = openForReading;
    output.format->io_close2 = closeReading;
    // Lets copied side data that is not yet standard, such as spherical maps, be written.
    output.format->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;

    // The video stream, and where the frames of the chunks so far end, in its time base.
    int video = -1;
    std::int64_t videoEnd = 0;
    std::int64_t framesSoFar = 0;
    for (size_t c = 0; c < chunks.size(); ++c) {
        InputFile input;
        if (!input.open(chunks[c])) {
            throw RenderError("\"" + chunks[c] + "\" is not a whole video (give it again)");
        }
        AVFormatContext& in = *input.format;
        if (c == 0) {
            // Streams are copied in order, so stream s of each chunk writes to stream s of the
            // output.
            for (unsigned s = 0; s < in.nb_streams; ++s) {
                AVStream* stream = avformat_new_stream(output.format, nullptr);
                if (stream == nullptr ||
                    avcodec_parameters_copy(stream->codecpar, in.streams[s]->codecpar) < 0 ||
                    av_dict_copy(&stream->metadata, in.streams[s]->metadata, 0) < 0) {
                    throw RenderError("out of memory joining the videos");
                }
                stream->time_base = in.streams[s]->time_base;
                stream->avg_frame_rate = in.streams[s]->avg_frame_rate;
                // Copies stream side data, such as display matrices and spherical maps, byte for
                // byte.
                for (int d = 0; d < in.streams[s]->nb_side_data; ++d) {
                    const AVPacketSideData& side = in.streams[s]->side_data[d];
                    std::uint8_t* copy = av_stream_new_side_data(stream, side.type, side.size);
                    if (copy == nullptr) {
                        throw RenderError("out of memory joining the videos");
                    }
                    std::memcpy(copy, side.data, side.size);
                }
            }
            AVDictionary* muxing = nullptr;
            if (container != "mkv") {
                av_dict_set(&muxing, "movflags", "+faststart", 0);
            }
            const int started = avformat_write_header(output.format, &muxing);
            av_dict_free(&muxing);
            if (started < 0) {
                throw RenderError("cannot start the joined video (" + describe(started) + ")");
            }
            // The video stream is found in the first chunk and used for every chunk.
            video = av_find_best_stream(&in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
            if (video < 0) {
                throw RenderError("\"" + chunks[c] + "\" holds no video");
            }
        }
        // Every chunk made as the first was: the same streams, codecs and sizes.
        bool alike = in.nb_streams == output.format->nb_streams;
        for (unsigned s = 0; alike && s < in.nb_streams; ++s) {
            const AVCodecParameters& a = *in.streams[s]->codecpar;
            const AVCodecParameters& b = *output.format->streams[s]->codecpar;
            alike = a.codec_id == b.codec_id && a.width == b.width && a.height == b.height &&
                    a.format == b.format && a.extradata_size == b.extradata_size &&
                    (a.extradata_size == 0 ||
                     std::memcmp(a.extradata, b.extradata, size_t(a.extradata_size)) == 0);
        }
        if (!alike) {
            throw RenderError("\"" + chunks[c] + "\" was not made as \"" + chunks[0] +
                              "\" was (another codec, size or setting)");
        }
        // Every stream of this chunk starts where the chunks before ended their frames: its
        // times (from 0 at its first frame, a sound's priming before it) moved on by as much.
        const AVRational videoBase = output.format->streams[video]->time_base;
        std::int64_t chunkEnd = videoEnd;
        int read = 0;
        // Each packet is rescaled from the chunk stream's base to the output stream's, which the
        // muxer may have set differently.
        while ((read = av_read_frame(&in, output.packet)) >= 0) {
            const unsigned s = unsigned(output.packet->stream_index);
            AVStream* to = output.format->streams[s];
            av_packet_rescale_ts(output.packet, in.streams[s]->time_base, to->time_base);
            // The shift in this stream's base. A videoEnd of 3003 at 1/30000 becomes 4804.8 at
            // 1/48000, which rounds to 4805.
            const std::int64_t shift = av_rescale_q(videoEnd, videoBase, to->time_base);
            if (output.packet->pts != AV_NOPTS_VALUE) {
                output.packet->pts += shift;
            }
            if (output.packet->dts != AV_NOPTS_VALUE) {
                output.packet->dts += shift;
            }
            if (int(s) == video && output.packet->pts != AV_NOPTS_VALUE) {
                // The latest end of a video packet is its pts plus its duration, ignoring negative
                // durations. framesSoFar counts frames over all chunks.
                chunkEnd = std::max(chunkEnd, output.packet->pts + std::max<std::int64_t>(
                                                                       output.packet->duration, 0));
                ++framesSoFar;
            }
            output.packet->pos = -1;
            const int written = av_interleaved_write_frame(output.format, output.packet);
            if (written < 0 || cursor.failed) {
                throw RenderError(
                    "cannot write the joined video (" +
                    std::string(cursor.failed ? "a write failed" : describe(written)) + ")");
            }
        }
        // A chunk's reading must end exactly at the end of its file.
        if (read != AVERROR_EOF) {
            throw RenderError("\"" + chunks[c] + "\" is cut short (give it again)");
        }
        // (From the frames so far at the frame rate where it is known: a container's times
        // rounded to its clock, as Matroska's milliseconds, add up no error.)
        const AVRational rate = output.format->streams[video]->avg_frame_rate;
        // With 300 frames at 30000/1001 and a base of 1/1000, this gives 10010, or 10.01 s.
        // Without a rate, the latest packet end seen is used.
        videoEnd = rate.num > 0 && rate.den > 0
                       ? av_rescale_q(framesSoFar, av_inv_q(rate), videoBase)
                       : chunkEnd;
    }
    const int ended = av_write_trailer(output.format);
    avio_flush(output.io);
    if (ended < 0 || cursor.failed) {
        throw RenderError("cannot finish the joined video");
    }
}

// Silences the library's log before opening.
std::unique_ptr<VideoReader> openFfmpeg(const std::string& path, long long pixelBudget,
                                        int threads) {
    av_log_set_level(AV_LOG_QUIET);
    return std::make_unique<FfmpegReader>(path, pixelBudget, threads);
}

// Filled in declaration order: open, openEncoder, countFrames, join.
const VideoLibrary library{openFfmpeg, openFfmpegEncoder, countFfmpegFrames, joinFfmpeg};

}  // namespace

// The module's one exported symbol, returning the table, which lasts as long as the program.
extern "C" const VideoLibrary* corvalaVideoLibrary() {
    return &library;
}

}  // namespace render
