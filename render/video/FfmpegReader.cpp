// Reading a video: its frames in presentation order, sought exactly, each converted to RGB
// codes by the libraries' scaler with the colour its stream is tagged with, and turned as its
// display matrix says.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "render/base/Error.h"
#include "render/video/Ffmpeg.h"

namespace render::ffmpeg {
namespace {

// Frames ahead that are decoded on to rather than sought: a seek decodes from a key frame.
constexpr long long framesDecodedRatherThanSought = 30;

// The libraries' objects, freed however far opening got.
struct Handles {
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    SwsContext* scaler = nullptr;

    Handles() = default;
    Handles(const Handles&) = delete;
    Handles& operator=(const Handles&) = delete;
    ~Handles() {
        sws_freeContext(scaler);
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&codec);
        avformat_close_input(&format);
    }
};

class FfmpegReader final : public VideoReader {
  public:
    // videoStream: the file's Nth video stream (from 0), or its main one when negative.
    FfmpegReader(const std::string& path, long long pixelBudget, int threads, int videoStream)
        : path_(path), piped_(path == "-") {
        openInput();
        const AVCodec* decoder = nullptr;
        if (videoStream < 0) {
            stream_ = av_find_best_stream(handles_.format, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
            if (stream_ == AVERROR_STREAM_NOT_FOUND) {
                throw RenderError("the file has no video stream");
            }
        } else {
            stream_ = nthVideoStream(videoStream);
            if (stream_ < 0) {
                throw RenderError("--env-streams: the file has no video stream " +
                                  std::to_string(videoStream) + " (it has " +
                                  std::to_string(nthVideoStream(-1)) + ")");
            }
            decoder = avcodec_find_decoder(handles_.format->streams[stream_]->codecpar->codec_id);
        }
        if (stream_ < 0 || decoder == nullptr) {
            throw RenderError("no decoder for its video stream (" + describe(stream_) + ")");
        }
        const AVStream* stream = handles_.format->streams[stream_];
        const AVCodecParameters* parameters = stream->codecpar;
        if (parameters->width <= 0 || parameters->height <= 0) {
            throw RenderError("the video stream gives no frame size");
        }
        checkPixelBudget("", parameters->width, parameters->height, pixelBudget);
        handles_.codec = avcodec_alloc_context3(decoder);
        handles_.frame = av_frame_alloc();
        handles_.packet = av_packet_alloc();
        if (handles_.codec == nullptr || handles_.frame == nullptr || handles_.packet == nullptr ||
            avcodec_parameters_to_context(handles_.codec, parameters) < 0) {
            throw RenderError("out of memory opening the video's decoder");
        }
        handles_.codec->thread_count = std::max(1, threads);
        handles_.codec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
        handles_.codec->pkt_timebase = stream->time_base;
        if (const int ready = avcodec_open2(handles_.codec, decoder, nullptr); ready < 0) {
            throw RenderError("cannot open the video's decoder (" + describe(ready) + ")");
        }
        timeBase_ = stream->time_base;
        codedWidth_ = parameters->width;
        codedHeight_ = parameters->height;
        turn_ = displayTurn(*stream);
        const bool across = turn_ == 90 || turn_ == 270;
        facts_.width = across ? codedHeight_ : codedWidth_;
        facts_.height = across ? codedWidth_ : codedHeight_;
        const AVRational rate =
            stream->avg_frame_rate.num > 0 ? stream->avg_frame_rate : stream->r_frame_rate;
        if (rate.num > 0 && rate.den > 0) {
            facts_.rateNumerator = rate.num;
            facts_.rateDenominator = rate.den;
        }
        readSphere(*stream);
        facts_.description = decoder->name;
        if (piped_) {
            // Read once, in order: frame N is the Nth decoded, and the end is found there.
            facts_.frames = -1;
            return;
        }
        // (Indexing opens the file again: the stream is read afresh after it.)
        indexFrames();
        facts_.frames =
            std::max((long long)times_.size(), declaredFrames(*handles_.format->streams[stream_]));
    }

    // The index of the frame shown at seconds on the file's clock (half a frame early counts:
    // another stream's frames may be stamped a hair apart).
    long long frameAt(double seconds) const {
        if (!timed_) {
            return facts_.rateNumerator > 0
                       ? std::llround(seconds * facts_.rateNumerator / facts_.rateDenominator)
                       : 0;
        }
        const double frame =
            facts_.rateNumerator > 0 ? double(facts_.rateDenominator) / facts_.rateNumerator : 0.0;
        const auto time = std::int64_t(std::floor((seconds + frame / 2) / av_q2d(timeBase_)));
        return std::min(indexOf(time), (long long)times_.size() - 1);
    }

    const VideoFacts& facts() const override { return facts_; }

    double secondsAt(long long index) const override {
        const double unit = av_q2d(timeBase_);
        if (!timed_) {
            return facts_.rateNumerator > 0
                       ? double(index) * facts_.rateDenominator / facts_.rateNumerator
                       : 0.0;
        }
        if (index < (long long)times_.size()) {
            return double(times_[size_t(std::max(0LL, index))]) * unit;
        }
        // After the last frame: it lasts a frame's time.
        const double frame =
            facts_.rateNumerator > 0 ? double(facts_.rateDenominator) / facts_.rateNumerator : 0.0;
        return double(times_.back()) * unit + frame;
    }

    bool read(long long index, Image& image) override {
        if (piped_) {
            return readPiped(index, image);
        }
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
            return true;
        }
        bool sought = false;
        if (!decoded_ || index <= previous_ || index > current_ + framesDecodedRatherThanSought) {
            sought = seek(index);
        }
        for (;;) {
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
            const long long at = time != AV_NOPTS_VALUE && timed_ ? indexOf(time) : current_ + 1;
            if (sought && at > index) {
                // A seek by time that landed past the frame (as in a transport stream, sought
                // by bytes): from the start instead.
                restart();
                sought = false;
                continue;
            }
            sought = false;
            // (The first frame since a seek or the start: the time before it is another frame.)
            previous_ = decoded_ ? current_ : at - 1;
            current_ = at;
            decoded_ = true;
            if (at >= index) {
                convert(image);
                return true;
            }
        }
    }

  private:
    // A stream read once: frames are counted as they come, and none is read twice.
    bool readPiped(long long index, Image& image) {
        if (index < current_) {
            throw RenderError("a piped video is read once, in order: frame " +
                              std::to_string(index + 1) + " is past");
        }
        while (current_ < index) {
            if (!decodeNext()) {
                return false;
            }
            ++current_;
        }
        convert(image);
        return true;
    }

    // The index among the file's streams of its Nth video stream (a cover picture is none);
    // for a negative N, how many there are.
    int nthVideoStream(int n) const {
        int seen = 0;
        for (unsigned i = 0; i < handles_.format->nb_streams; ++i) {
            const AVStream* stream = handles_.format->streams[i];
            if (stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO ||
                (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0) {
                continue;
            }
            if (seen++ == n) {
                return int(i);
            }
        }
        return n < 0 ? seen : -1;
    }

    // What the stream's spherical metadata says: an equirectangular picture, whole or cropped
    // (its bounds are fractions of the whole sphere's picture cut from each side), or a cube
    // map without padding. Anything else reads as a plain picture.
    void readSphere(const AVStream& stream) {
        const auto* mapping = reinterpret_cast<const AVSphericalMapping*>(
            av_stream_get_side_data(&stream, AV_PKT_DATA_SPHERICAL, nullptr));
        if (mapping == nullptr) {
            return;
        }
        switch (mapping->projection) {
            case AV_SPHERICAL_EQUIRECTANGULAR:
            case AV_SPHERICAL_EQUIRECTANGULAR_TILE: {
                const double fraction = 1.0 / 4294967296.0;  // the bounds are 0.32 fixed point
                const double left = mapping->bound_left * fraction;
                const double right = mapping->bound_right * fraction;
                const double top = mapping->bound_top * fraction;
                const double bottom = mapping->bound_bottom * fraction;
                if (left + right >= 1.0 || top + bottom >= 1.0) {
                    return;  // nothing left of the sphere: not a picture of it
                }
                facts_.sphere = VideoSphere::Equirect;
                facts_.longitudes[0] = -180.0 + 360.0 * left;
                facts_.longitudes[1] = 180.0 - 360.0 * right;
                facts_.latitudes[0] = -90.0 + 180.0 * bottom;
                facts_.latitudes[1] = 90.0 - 180.0 * top;
                return;
            }
            case AV_SPHERICAL_CUBEMAP:
                if (mapping->padding == 0) {
                    facts_.sphere = VideoSphere::Cube;
                }
                return;
            default:
                return;
        }
    }

    // Every frame's presentation time, in order, from one pass over the packets: the Nth
    // frame is the Nth of these, whatever the frame rate does, and any frame can be sought.
    void indexFrames() {
        while (av_read_frame(handles_.format, handles_.packet) >= 0) {
            if (handles_.packet->stream_index == stream_ &&
                (handles_.packet->flags & AV_PKT_FLAG_DISCARD) == 0) {
                times_.push_back(handles_.packet->pts != AV_NOPTS_VALUE ? handles_.packet->pts
                                                                        : handles_.packet->dts);
            }
            av_packet_unref(handles_.packet);
        }
        std::sort(times_.begin(), times_.end());
        if (times_.empty()) {
            throw RenderError("the video stream has no frames");
        }
        timed_ = times_.front() != AV_NOPTS_VALUE;
        restart();
    }

    // The frames the container says the stream has, where it says: a file cut short holds
    // fewer, and its run stops at the first missing one. A count from a duration may be one
    // off either way for a whole file, so only a shortfall of more than one counts.
    long long declaredFrames(const AVStream& stream) const {
        if (stream.nb_frames > 0) {
            return stream.nb_frames;
        }
        double seconds = 0.0;
        if (stream.duration > 0) {
            seconds = double(stream.duration) * av_q2d(stream.time_base);
        } else if (handles_.format->duration > 0) {
            seconds = double(handles_.format->duration) / AV_TIME_BASE;
        }
        if (!(seconds > 0.0) || facts_.rateNumerator <= 0) {
            return 0;
        }
        const long long estimate =
            std::llround(seconds * facts_.rateNumerator / facts_.rateDenominator);
        return estimate > (long long)times_.size() + 1 ? estimate : 0;
    }

    void openInput() {
        AVDictionary* options = nullptr;
        av_dict_set(&options, "format_whitelist", piped_ ? "nut,yuv4mpegpipe" : readContainers, 0);
        av_dict_set(&options, "protocol_whitelist", piped_ ? "pipe" : "file", 0);
        const int opened = avformat_open_input(&handles_.format, piped_ ? "pipe:0" : path_.c_str(),
                                               nullptr, &options);
        av_dict_free(&options);
        if (opened < 0) {
            throw RenderError(std::string(piped_ ? "not a NUT or YUV4MPEG stream"
                                                 : "not a video this build reads") +
                              " (" + describe(opened) + ")");
        }
        if (const int found = avformat_find_stream_info(handles_.format, nullptr); found < 0) {
            throw RenderError("damaged video (" + describe(found) + ")");
        }
    }

    // Back to the first frame, the file opened again: every container starts there alike.
    void restart() {
        avformat_close_input(&handles_.format);
        openInput();
        if (stream_ >= int(handles_.format->nb_streams) ||
            handles_.format->streams[stream_]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) {
            throw RenderError("the video changed while it was read");
        }
        avcodec_flush_buffers(handles_.codec);
        draining_ = false;
        decoded_ = false;
        current_ = -1;
    }

    // To the key frame at or before frame index's time; false if the decoder goes on from the
    // start instead (no times to seek by, or a container that cannot be sought).
    bool seek(long long index) {
        const std::int64_t time = times_[size_t(index)];
        if (!timed_ || av_seek_frame(handles_.format, stream_, time, AVSEEK_FLAG_BACKWARD) < 0) {
            restart();
            return false;
        }
        avcodec_flush_buffers(handles_.codec);
        draining_ = false;
        decoded_ = false;
        current_ = -1;
        return true;
    }

    // The index of the frame shown at time: the last frame at or before it.
    long long indexOf(std::int64_t time) const {
        const auto after = std::upper_bound(times_.begin(), times_.end(), time);
        return after == times_.begin() ? 0 : (long long)(after - times_.begin()) - 1;
    }

    // The next frame out of the decoder into handles_.frame; false at the end of the stream.
    bool decodeNext() {
        for (;;) {
            const int received = avcodec_receive_frame(handles_.codec, handles_.frame);
            if (received >= 0) {
                return true;
            }
            if (received == AVERROR_EOF) {
                return false;
            }
            if (received != AVERROR(EAGAIN)) {
                throw RenderError("the video's decoder failed (" + describe(received) + ")");
            }
            if (draining_) {
                return false;
            }
            const int got = av_read_frame(handles_.format, handles_.packet);
            if (got < 0) {
                draining_ = true;
                avcodec_send_packet(handles_.codec, nullptr);
                continue;
            }
            if (handles_.packet->stream_index == stream_) {
                const int sent = avcodec_send_packet(handles_.codec, handles_.packet);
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
        const AVFrame& frame = *handles_.frame;
        SwsContext* scaler = sws_alloc_context();
        if (scaler == nullptr) {
            return nullptr;
        }
        int across = -513, down = -513;  // the scaler's own choice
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
        av_opt_set_int(scaler, "sws_flags", SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, 0);
        // (Only where the chroma is subsampled: a full-size plane's samples sit on the luma's.)
        const AVPixFmtDescriptor* layout = av_pix_fmt_desc_get(from);
        if (layout != nullptr && layout->log2_chroma_w > 0) {
            av_opt_set_int(scaler, "src_h_chr_pos", across, 0);
        }
        if (layout != nullptr && layout->log2_chroma_h > 0) {
            av_opt_set_int(scaler, "src_v_chr_pos", down, 0);
        }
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
        if (format == nullptr || handles_.frame->width != codedWidth_ ||
            handles_.frame->height != codedHeight_) {
            throw RenderError("a frame of the video changes its size or format");
        }
        const bool deep = format->comp[0].depth > 8;
        const AVPixelFormat target = deep ? AV_PIX_FMT_GBRP16LE : AV_PIX_FMT_GBRP;
        if (handles_.scaler == nullptr) {
            handles_.scaler = scalerFor(AVPixelFormat(handles_.frame->format), target);
        }
        if (handles_.scaler == nullptr) {
            throw RenderError(std::string("cannot convert the video's ") + format->name +
                              " frames");
        }
        int matrix = handles_.frame->colorspace;
        if (matrix == AVCOL_SPC_UNSPECIFIED || matrix == AVCOL_SPC_RESERVED) {
            matrix = handles_.frame->height > 576 ? AVCOL_SPC_BT709 : AVCOL_SPC_SMPTE170M;
        }
        const bool fullRange = handles_.frame->color_range == AVCOL_RANGE_JPEG ||
                               std::strncmp(format->name, "yuvj", 4) == 0;
        if ((format->flags & AV_PIX_FMT_FLAG_RGB) == 0) {
            const int* coefficients = sws_getCoefficients(matrix);
            sws_setColorspaceDetails(handles_.scaler, coefficients, fullRange ? 1 : 0, coefficients,
                                     1, 0, 1 << 16, 1 << 16);
        }
        const int width = handles_.frame->width, height = handles_.frame->height;
        const size_t plane = size_t(width) * size_t(height);
        const size_t sample = deep ? 2 : 1;
        planes_.resize(plane * 3 * sample);
        // (GBR order: green, blue, red.)
        std::uint8_t* data[4] = {planes_.data(), planes_.data() + plane * sample,
                                 planes_.data() + 2 * plane * sample, nullptr};
        int strides[4] = {int(size_t(width) * sample), int(size_t(width) * sample),
                          int(size_t(width) * sample), 0};
        sws_scale(handles_.scaler, handles_.frame->data, handles_.frame->linesize, 0, height, data,
                  strides);
        image.width = facts_.width;
        image.height = facts_.height;
        image.channels = 3;
        if (deep) {
            image.storage = Image::Storage::Words;
            image.words.resize(plane * 3);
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
        const size_t w = size_t(codedWidth_), h = size_t(codedHeight_);
        const size_t across = size_t(facts_.width), down = size_t(facts_.height);
        for (size_t y = 0; y < down; ++y) {
            for (size_t x = 0; x < across; ++x) {
                size_t from = y * w + x;
                switch (turn_) {
                    case 90:  // clockwise
                        from = (h - 1 - x) * w + y;
                        break;
                    case 180:
                        from = (h - 1 - y) * w + (w - 1 - x);
                        break;
                    case 270:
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
        const std::uint8_t* matrix =
            av_stream_get_side_data(&stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
        if (matrix == nullptr) {
            return 0;
        }
        const double counterclockwise =
            av_display_rotation_get(reinterpret_cast<const std::int32_t*>(matrix));
        if (std::isnan(counterclockwise)) {
            return 0;
        }
        const long turn = std::lround(-counterclockwise);
        const long quarter = ((turn % 360) + 360) % 360;
        return quarter % 90 == 0 ? int(quarter) : 0;
    }

    Handles handles_;
    int stream_ = -1;
    VideoFacts facts_;
    std::vector<std::int64_t> times_;
    std::vector<std::uint8_t> planes_;
    std::string path_;
    bool piped_;
    int codedWidth_ = 0, codedHeight_ = 0;
    int turn_ = 0;  // clockwise, to show the frames
    AVRational timeBase_{1, 1};
    bool timed_ = false;  // every frame has a time to seek by
    // The frame in handles_.frame (decoded_: there is one since the last seek or restart), and
    // the frame before it: frames previous_ + 1 to current_ show it.
    bool decoded_ = false;
    long long current_ = -1;
    long long previous_ = -1;
    bool draining_ = false;
};

// Several video streams of one file side by side as one picture, in the order given: each
// frame of the first with the frame of each other shown at its time.
class JoinedReader final : public VideoReader {
  public:
    JoinedReader(std::vector<std::unique_ptr<FfmpegReader>> readers, long long pixelBudget)
        : readers_(std::move(readers)), parts_(readers_.size()) {
        facts_ = readers_.front()->facts();
        facts_.width = 0;
        facts_.description.clear();
        // (Each stream's own spherical word is of its part.)
        facts_.sphere = VideoSphere::None;
        for (const auto& reader : readers_) {
            const VideoFacts& facts = reader->facts();
            if (facts.height != facts_.height) {
                throw RenderError("--env-streams: the streams' frames differ in height (" +
                                  std::to_string(facts_.height) + " and " +
                                  std::to_string(facts.height) + ")");
            }
            facts_.width += facts.width;
            facts_.description += (facts_.description.empty() ? "" : " + ") + facts.description;
        }
        checkPixelBudget("", facts_.width, facts_.height, pixelBudget);
    }

    const VideoFacts& facts() const override { return facts_; }
    double secondsAt(long long index) const override { return readers_[0]->secondsAt(index); }

    bool read(long long index, Image& image) override {
        readers_[0]->read(index, parts_[0]);
        const double seconds = readers_[0]->secondsAt(index);
        bool deep = parts_[0].storage == Image::Storage::Words;
        for (size_t k = 1; k < readers_.size(); ++k) {
            readers_[k]->read(readers_[k]->frameAt(seconds), parts_[k]);
            deep = deep || parts_[k].storage == Image::Storage::Words;
        }
        image.width = facts_.width;
        image.height = facts_.height;
        image.channels = 3;
        image.storage = deep ? Image::Storage::Words : Image::Storage::Bytes;
        const size_t row = size_t(facts_.width) * 3;
        if (deep) {
            image.words.resize(row * size_t(facts_.height));
        } else {
            image.bytes.resize(row * size_t(facts_.height));
        }
        size_t left = 0;  // samples into each row
        for (const Image& part : parts_) {
            const size_t across = size_t(part.width) * 3;
            for (size_t y = 0; y < size_t(part.height); ++y) {
                if (!deep) {
                    std::memcpy(&image.bytes[y * row + left], &part.bytes[y * across], across);
                } else if (part.storage == Image::Storage::Words) {
                    std::memcpy(&image.words[y * row + left], &part.words[y * across],
                                across * sizeof(std::uint16_t));
                } else {
                    for (size_t i = 0; i < across; ++i) {  // 8 bits widened to 16: 255 -> 65535
                        image.words[y * row + left + i] =
                            std::uint16_t(part.bytes[y * across + i] * 257);
                    }
                }
            }
            left += across;
        }
        return true;
    }

  private:
    std::vector<std::unique_ptr<FfmpegReader>> readers_;
    std::vector<Image> parts_;
    VideoFacts facts_;
};

}  // namespace

std::unique_ptr<VideoReader> openReader(const VideoOpening& opening) {
    av_log_set_level(AV_LOG_QUIET);
    if (opening.streams.size() < 2) {
        return std::make_unique<FfmpegReader>(opening.path, opening.pixelBudget, opening.threads,
                                              opening.streams.empty() ? -1 : opening.streams[0]);
    }
    if (opening.path == "-") {
        throw RenderError("--env-streams: a piped video is read once, so as one stream");
    }
    std::vector<std::unique_ptr<FfmpegReader>> readers;
    for (const int stream : opening.streams) {
        readers.push_back(std::make_unique<FfmpegReader>(opening.path, opening.pixelBudget,
                                                         std::max(1, opening.threads / 2), stream));
    }
    return std::make_unique<JoinedReader>(std::move(readers), opening.pixelBudget);
}

long long countFrames(const std::string& path) {
    av_log_set_level(AV_LOG_QUIET);
    InputFile input;
    if (!input.open(path)) {
        return -1;
    }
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
    while ((read = av_read_frame(input.format, packet)) >= 0) {
        frames += packet->stream_index == stream ? 1 : 0;
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    // (A file cut short ends in an error, not at its end.)
    return read == AVERROR_EOF ? frames : -1;
}

}  // namespace render::ffmpeg
