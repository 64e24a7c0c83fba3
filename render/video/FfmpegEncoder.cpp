// Writing a video: the renderer's RGB codes converted to the encoder's pixels, encoded, and
// written with the source's sound into a container through the program's file.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "render/base/Error.h"
#include "render/video/Ffmpeg.h"

namespace render::ffmpeg {
namespace {

// The encoder and pixel format of each codec at a depth.
struct EncoderChoice {
    // The name looked up by avcodec_find_encoder_by_name; a build without it makes the constructor
    // throw.
    const char* encoder;
    AVPixelFormat format;
    // Chooses BT.709 matrix and limited range in openCodec and BT.709 coefficients in openScaler;
    // false gives the RGB colourspace at full range.
    bool yuv;  // else RGB, written whole
};
// Picked by the codec's name; any name not matched below, "ffv1" included, gets ffv1. Only a depth
// of exactly 10 makes HEVC ten-bit: hevc at depth 10 gives libx265 with YUV420P10LE, while hevc at
// depth 16 gets 8-bit YUV420P. H.264 is always 8-bit 4:2:0 and ProRes always 10-bit 4:2:2.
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
    // Both use the one encoder; hapq differs only by the "format" option openCodec sets.
    if (output.codec == "hap" || output.codec == "hapq") {
        return {"hap", AV_PIX_FMT_RGBA, false};
    }
    if (output.codec == "rawvideo") {
        // (YUV4MPEG holds YUV only; NUT the renderer's own RGB.)
        if (output.container == "y4m") {
            // (The YUV4MPEG writer takes frames as they are, wrapped.)
            return {"wrapped_avframe",
                    output.depth == 16 ? AV_PIX_FMT_YUV444P16LE : AV_PIX_FMT_YUV444P, true};
        }
        return {"rawvideo", output.depth == 16 ? AV_PIX_FMT_RGB48LE : AV_PIX_FMT_RGB24, false};
    }
    // Depth 16 gives planar 16-bit GBR; any other depth gives 8-bit BGR0.
    return {"ffv1", output.depth == 16 ? AV_PIX_FMT_GBRP16LE : AV_PIX_FMT_BGR0, false};
}

// The encoder's objects, freed however far opening got.
struct EncoderHandles {
    AVCodecContext* codec = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    SwsContext* scaler = nullptr;
    // Closes itself in its own destructor, which runs after the body below.
    InputFile audioIn;  // the source whose sound is copied
    AVPacket* audioPacket = nullptr;

    EncoderHandles() = default;
    EncoderHandles(const EncoderHandles&) = delete;
    EncoderHandles& operator=(const EncoderHandles&) = delete;
    // Frees in reverse order of allocation; the libraries' free functions take null, so handles
    // left empty by a throw midway through opening are passed over.
    ~EncoderHandles() {
        av_packet_free(&audioPacket);
        sws_freeContext(scaler);
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&codec);
    }
};

// Encodes frames in the order given, each one frame period after the last, interleaving the
// source's sound packets as the frames reach their times.
class FfmpegEncoder final : public VideoEncoder {
  public:
    // The order of steps matters: the codec is opened before its parameters are copied to the
    // stream, so the stream gets the encoder's global header; the sound's stream is added before
    // start() writes the header; the scaler comes last. A depth above 8 (10 included) means the
    // renderer hands over 16-bit RGB.
    FfmpegEncoder(const VideoFileAccess& file, const VideoOutput& output, int width, int height,
                  int threads)
        : file_(file, output.container),
          rateNumerator_(output.rateNumerator),
          rateDenominator_(output.rateDenominator),
          width_(width),
          height_(height),
          sixteen_(output.depth > 8) {
        const EncoderChoice choice = encoderFor(output);
        const AVCodec* encoder = avcodec_find_encoder_by_name(choice.encoder);
        if (encoder == nullptr) {
            throw RenderError(std::string("this build's video libraries have no ") +
                              choice.encoder + " encoder");
        }
        handles_.codec = avcodec_alloc_context3(encoder);
        handles_.frame = av_frame_alloc();
        handles_.packet = av_packet_alloc();
        if (handles_.codec == nullptr || handles_.frame == nullptr || handles_.packet == nullptr) {
            throw RenderError("out of memory opening the video's encoder");
        }
        openCodec(*encoder, choice, output, threads);
        stream_ = &file_.addStream();
        if (avcodec_parameters_from_context(stream_->codecpar, handles_.codec) < 0) {
            throw RenderError("out of memory opening the video's stream");
        }
        // The muxer may change the stream's time base in writing the header, which is why send
        // rescales each packet from the codec's time base to the stream's.
        stream_->time_base = handles_.codec->time_base;
        stream_->avg_frame_rate = handles_.codec->framerate;
        // For HEVC in MP4 or MOV only; Matroska keeps its own codec id.
        if (output.codec == "hevc" && output.container != "mkv") {
            stream_->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');  // as players expect
        }
        if (output.equirectangular) {
            tellSpherical(*stream_);
        }
        if (!output.audioFrom.empty()) {
            openAudio(output);
        }
        file_.start();
        openScaler(choice);
    }
    // rgb holds height rows of width packed pixels, RGB24 or, with sixteen_, RGB48LE. After the
    // frame is sent, frames_ counts it, so sound is copied up to the end of its period: the third
    // frame at 30/1 copies up to 3 * 1 / 30 = 0.1 s.
    void encode(const void* rgb) override {
        // The encoder may still hold a reference to the frame's buffer from the last send; this
        // gives the frame a buffer of its own before it is overwritten.
        if (av_frame_make_writable(handles_.frame) < 0) {
            throw RenderError("out of memory for a video frame");
        }
        const std::uint8_t* source[4] = {static_cast<const std::uint8_t*>(rgb), nullptr, nullptr,
                                         nullptr};
        // In bytes: 1920 wide at 16 bits is 1920 * 3 * 2 = 11520.
        const int strides[4] = {width_ * 3 * (sixteen_ ? 2 : 1), 0, 0, 0};
        sws_scale(handles_.scaler, source, strides, 0, height_, handles_.frame->data,
                  handles_.frame->linesize);
        handles_.frame->pts = frames_++;
        send(handles_.frame);
        copyAudio(double(frames_) * rateDenominator_ / rateNumerator_);
    }

    // The null frame drains the encoder's delayed packets; then every sound packet before
    // audioEnd_ is copied, and only then is the trailer written.
    void finish() override {
        send(nullptr);
        copyAudio(audioEnd_ - audioStart_);
        file_.finish();
    }

  private:
    // The encoder, for frames of the output's size, rate and colour, with its options.
    void openCodec(const AVCodec& encoder, const EncoderChoice& choice, const VideoOutput& output,
                   int threads) {
        AVCodecContext& codec = *handles_.codec;
        codec.width = width_;
        codec.height = height_;
        codec.pix_fmt = choice.format;
        // A time base of one frame period makes a frame's pts its index.
        codec.time_base = AVRational{output.rateDenominator, output.rateNumerator};
        codec.framerate = AVRational{output.rateNumerator, output.rateDenominator};
        // Zero or negative thread counts become 1.
        codec.thread_count = std::max(1, threads);
        codec.color_primaries = AVCOL_PRI_BT709;
        codec.color_trc = AVCOL_TRC_BT709;
        codec.colorspace = choice.yuv ? AVCOL_SPC_BT709 : AVCOL_SPC_RGB;
        codec.color_range = choice.yuv ? AVCOL_RANGE_MPEG : AVCOL_RANGE_JPEG;
        // openScaler reads this back to place the converter's chroma to match.
        if (choice.yuv && output.codec != "prores") {
            codec.chroma_sample_location = AVCHROMA_LOC_LEFT;
        }
        // A container that wants global headers gets them in the codec's extradata, copied to the
        // stream after opening.
        if ((file_.format().oformat->flags & AVFMT_GLOBALHEADER) != 0) {
            codec.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        }
        AVDictionary* options = nullptr;
        if (output.codec == "h264" || output.codec == "hevc") {
            // A negative crf leaves the encoder's own default.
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
        // The dictionary is freed whether opening succeeds or not, before any throw.
        const int opened = avcodec_open2(&codec, &encoder, &options);
        av_dict_free(&options);
        if (opened < 0) {
            throw RenderError(std::string("cannot open the ") + choice.encoder + " encoder (" +
                              describe(opened) + ")");
        }
    }

    // The converter from the renderer's RGB codes to the encoder's pixels (BT.709, limited
    // range for YUV, its chroma where the encoder says), and the frame it fills.
    void openScaler(const EncoderChoice& choice) {
        // Format and size must be set before the buffer is allocated; alignment 0 lets the library
        // choose.
        handles_.frame->format = choice.format;
        handles_.frame->width = width_;
        handles_.frame->height = height_;
        if (av_frame_get_buffer(handles_.frame, 0) < 0) {
            throw RenderError("out of memory for a video frame");
        }
        // Matches the stride encode computes: 6 bytes a pixel when sixteen_, else 3.
        const AVPixelFormat from = sixteen_ ? AV_PIX_FMT_RGB48LE : AV_PIX_FMT_RGB24;
        handles_.scaler = sws_alloc_context();
        if (handles_.scaler == nullptr) {
            throw RenderError("out of memory for the video's converter");
        }
        av_opt_set_int(handles_.scaler, "srcw", width_, 0);
        av_opt_set_int(handles_.scaler, "srch", height_, 0);
        av_opt_set_int(handles_.scaler, "src_format", from, 0);
        av_opt_set_int(handles_.scaler, "dstw", width_, 0);
        av_opt_set_int(handles_.scaler, "dsth", height_, 0);
        av_opt_set_int(handles_.scaler, "dst_format", choice.format, 0);
        av_opt_set_int(handles_.scaler, "sws_flags",
                       SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP, 0);
        // Set only when openCodec chose the left chroma location, so the converter's chroma lands
        // where the stream says it is.
        if (handles_.codec->chroma_sample_location == AVCHROMA_LOC_LEFT) {
            av_opt_set_int(handles_.scaler, "dst_h_chr_pos", 0, 0);
            av_opt_set_int(handles_.scaler, "dst_v_chr_pos", 128, 0);
        }
        if (sws_init_context(handles_.scaler, nullptr, nullptr) < 0) {
            throw RenderError("cannot convert frames for the video");
        }
        // Full-range source, limited-range destination, both BT.709; brightness 0, and contrast
        // and saturation of 1 in 16.16 fixed point.
        if (choice.yuv) {
            const int* bt709 = sws_getCoefficients(AVCOL_SPC_BT709);
            sws_setColorspaceDetails(handles_.scaler, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
        }
    }

    // A frame (none: the end) to the encoder, and its packets to the file.
    void send(const AVFrame* frame) {
        // After a null frame the loop runs until EOF, so every delayed packet is written; after a
        // frame it stops at EAGAIN.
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
            av_packet_rescale_ts(handles_.packet, handles_.codec->time_base, stream_->time_base);
            handles_.packet->stream_index = stream_->index;
            file_.write(*handles_.packet, "the video file");
        }
    }

    // Tells players the stream is an equirectangular panorama of the whole sphere (MP4 and MOV
    // write it only when told to write what is not yet a standard).
    void tellSpherical(AVStream& stream) {
        // On success the stream owns the mapping; only on failure is it freed here.
        size_t size = 0;
        AVSphericalMapping* mapping = av_spherical_alloc(&size);
        if (mapping == nullptr) {
            throw RenderError("out of memory for the video's spherical metadata");
        }
        mapping->projection = AV_SPHERICAL_EQUIRECTANGULAR;
        if (av_stream_add_side_data(&stream, AV_PKT_DATA_SPHERICAL,
                                    reinterpret_cast<std::uint8_t*>(mapping), size) < 0) {
            av_free(mapping);
            throw RenderError("out of memory for the video's spherical metadata");
        }
        file_.format().strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;
    }

    // The source's first audio stream, if it has one, as a stream of the output.
    void openAudio(const VideoOutput& output) {
        // Called before start(), as it may add a stream.
        if (!handles_.audioIn.open(output.audioFrom)) {
            throw RenderError("cannot read the source's sound");
        }
        handles_.audioPacket = av_packet_alloc();
        if (handles_.audioPacket == nullptr) {
            throw RenderError("out of memory copying the source's sound");
        }
        audioStream_ =
            av_find_best_stream(handles_.audioIn.format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        // audioOut_ stays null, so copyAudio returns at once for every frame.
        if (audioStream_ < 0) {
            return;  // a silent source
        }
        const AVStream* from = handles_.audioIn.format->streams[audioStream_];
        // Anything but 1 refuses: 0 for a codec the container does not take, negative for one it
        // cannot say about.
        if (avformat_query_codec(file_.format().oformat, from->codecpar->codec_id,
                                 FF_COMPLIANCE_NORMAL) != 1) {
            throw RenderError(std::string("the file's container does not take the source's ") +
                              avcodec_get_name(from->codecpar->codec_id) +
                              " sound (give --audio none, or another container)");
        }
        audioOut_ = &file_.addStream();
        if (avcodec_parameters_copy(audioOut_->codecpar, from->codecpar) < 0) {
            throw RenderError("out of memory copying the source's sound");
        }
        // Zero lets the output container choose its own tag; the source's tag may mean nothing in
        // another container.
        audioOut_->codecpar->codec_tag = 0;
        audioOut_->time_base = from->time_base;
        audioStart_ = output.audioStart;
        audioEnd_ = output.audioEnd;
        audioFromFirstFrame_ = output.audioFromFirstFrame;
        // Seeks back to a point at or before audioStart_; copyAudio drops the packets before it.
        // Reading from the first frame instead starts at the beginning and keeps the early
        // packets, which get negative times after the offset.
        if (!audioFromFirstFrame_) {
            av_seek_frame(handles_.audioIn.format, audioStream_,
                          std::int64_t(audioStart_ / av_q2d(from->time_base)),
                          AVSEEK_FLAG_BACKWARD);
        }
    }

    // The source's sound packets up to seconds into the output, each where it was against
    // the frames: those from audioStart_ to audioEnd_ on the source's clock.
    void copyAudio(double seconds) {
        // audioPending_ says audioPacket holds a packet already read and still waiting for its
        // frames; audioDone_ ends all copying.
        if (audioOut_ == nullptr || audioDone_) {
            return;
        }
        const AVStream* from = handles_.audioIn.format->streams[audioStream_];
        const double unit = av_q2d(from->time_base);
        // Moves audioStart_ on the source's clock to time 0 of the output: a start of 10 s at
        // 1/48000 gives 480000, so a packet at pts 480960 (10.02 s) is written at 960.
        const std::int64_t offset = std::llround(audioStart_ / unit);
        for (;;) {
            if (!audioPending_) {
                if (av_read_frame(handles_.audioIn.format, handles_.audioPacket) < 0) {
                    audioDone_ = true;  // the sound has ended
                    return;
                }
                // Packets of other streams, or with no pts to place them by, are dropped.
                if (handles_.audioPacket->stream_index != audioStream_ ||
                    handles_.audioPacket->pts == AV_NOPTS_VALUE) {
                    av_packet_unref(handles_.audioPacket);
                    continue;
                }
                audioPending_ = true;
            }
            const double at = double(handles_.audioPacket->pts) * unit;
            if (at >= audioEnd_) {
                av_packet_unref(handles_.audioPacket);
                audioPending_ = false;
                audioDone_ = true;  // past the frames rendered
                return;
            }
            // The packet's time in the output is at - audioStart_: with a start of 10 s, one at
            // 10.12 s waits while seconds is 0.1 and is written once it passes 0.12.
            if (at - audioStart_ >= seconds) {
                return;  // the packet waits for its frames
            }
            audioPending_ = false;
            if (at < audioStart_ && !audioFromFirstFrame_) {
                av_packet_unref(handles_.audioPacket);
                continue;  // before the first frame rendered
            }
            handles_.audioPacket->pts -= offset;
            if (handles_.audioPacket->dts != AV_NOPTS_VALUE) {
                handles_.audioPacket->dts -= offset;
            }
            handles_.audioPacket->stream_index = audioOut_->index;
            av_packet_rescale_ts(handles_.audioPacket, from->time_base, audioOut_->time_base);
            file_.write(*handles_.audioPacket, "the video file's sound");
        }
    }

    MuxedFile file_;
    EncoderHandles handles_;
    // Index in the source's streams; negative when the source has no sound.
    int audioStream_ = -1;
    AVStream* audioOut_ = nullptr;
    bool audioPending_ = false;
    bool audioDone_ = false;
    bool audioFromFirstFrame_ = false;
    double audioStart_ = 0.0, audioEnd_ = 0.0;
    // Overwritten by the constructor from the output's rate.
    int rateNumerator_ = 30, rateDenominator_ = 1;
    AVStream* stream_ = nullptr;
    int width_, height_;
    bool sixteen_;
    // Frames sent so far: the next frame's pts.
    std::int64_t frames_ = 0;
};

}  // namespace

std::unique_ptr<VideoEncoder> openEncoder(const VideoFileAccess& file, const VideoOutput& output,
                                          int width, int height, int threads) {
    // The libraries' own messages are silenced; their failures reach the user as RenderError, with
    // describe's words.
    av_log_set_level(AV_LOG_QUIET);
    return std::make_unique<FfmpegEncoder>(file, output, width, height, threads);
}

}  // namespace render::ffmpeg
