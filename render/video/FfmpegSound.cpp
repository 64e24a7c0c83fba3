// A video's sound as WAV files: decoded, resampled to 48 kHz, 24-bit, and cut to the frames
// rendered, starting on the first.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libswresample/swresample.h>
}

#include "render/base/Error.h"
#include "render/video/Ffmpeg.h"

namespace render::ffmpeg {
namespace {

constexpr int soundRate = 48000;

// The libraries' objects of a decoding, freed however far it got.
struct SoundHandles {
    AVCodecContext* codec = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    SwrContext* resampler = nullptr;

    SoundHandles() = default;
    SoundHandles(const SoundHandles&) = delete;
    SoundHandles& operator=(const SoundHandles&) = delete;
    ~SoundHandles() {
        swr_free(&resampler);
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&codec);
    }
};

// A WAV file being written through the program's file: 24-bit PCM in the extensible format
// (as more than 16 bits a sample asks), its sizes filled in at the end.
class WavFile {
  public:
    WavFile(const VideoFileAccess& file, int channels) : file_(file), channels_(channels) {}

    void append(const unsigned char* samples, size_t bytes) {
        if (bytes > 0 && !file_.writeAt(file_.file, samples, bytes, headerBytes + data_)) {
            throw RenderError("cannot write the sound (a write failed)");
        }
        data_ += bytes;
    }

    void finish() {
        if (data_ + headerBytes - 8 > 0xffffffffULL) {
            throw RenderError("the sound is past the 4 GB a WAV file holds");
        }
        unsigned char header[headerBytes] = {};
        size_t at = 0;
        const auto text = [&](const char* four) { std::memcpy(header + at, four, 4), at += 4; };
        const auto word = [&](std::uint64_t value, int bytes) {
            for (int i = 0; i < bytes; ++i) header[at++] = (unsigned char)(value >> (8 * i));
        };
        const int blockAlign = 3 * channels_;
        text("RIFF"), word(headerBytes - 8 + data_, 4), text("WAVE");
        text("fmt "), word(40, 4);
        word(0xfffe, 2), word(std::uint64_t(channels_), 2), word(soundRate, 4);
        word(std::uint64_t(soundRate) * std::uint64_t(blockAlign), 4),
            word(std::uint64_t(blockAlign), 2);
        word(24, 2), word(22, 2), word(24, 2);
        // The channel mask of the usual layouts (mono: centre; stereo: left, right), else none.
        word(channels_ == 1 ? 0x4 : channels_ == 2 ? 0x3 : 0, 4);
        // KSDATAFORMAT_SUBTYPE_PCM.
        static const unsigned char pcm[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                              0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
        std::memcpy(header + at, pcm, 16), at += 16;
        text("data"), word(data_, 4);
        if (!file_.writeAt(file_.file, header, headerBytes, 0)) {
            throw RenderError("cannot write the sound (a write failed)");
        }
    }

  private:
    static constexpr size_t headerBytes = 68;
    VideoFileAccess file_;
    int channels_;
    std::uint64_t data_ = 0;
};

}  // namespace

int soundChannels(const std::string& path) {
    av_log_set_level(AV_LOG_QUIET);
    InputFile input;
    if (!input.open(path)) {
        return 0;
    }
    const int stream = av_find_best_stream(input.format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    return stream < 0 ? 0 : input.format->streams[stream]->codecpar->ch_layout.nb_channels;
}

namespace {

// Samples from the first frame's time on, as many as the frames last, into the WAV files:
// silence where the sound does not reach, what it has before the first frame left out.
class SoundCut {
  public:
    SoundCut(std::vector<WavFile> wavs, int channels, double start, double end)
        : wavs_(std::move(wavs)),
          channels_(channels),
          start_(start),
          wanted_(std::int64_t(std::llround((end - start) * soundRate))) {}

    bool full() const { return written_ >= wanted_; }

    // count samples (each of all the channels) on from the last, or, for the first, shown at
    // time seconds.
    void take(const std::int32_t* samples, std::int64_t count, double time) {
        if (!placed_ && count > 0) {
            placed_ = true;
            const auto offset = std::int64_t(std::llround((time - start_) * soundRate));
            if (offset > 0) {
                putSilence(offset);
            } else {
                before_ = -offset;
            }
        }
        const std::int64_t skipped = std::min(before_, count);
        before_ -= skipped;
        put(samples + skipped * channels_, count - skipped);
    }

    // The rest in silence, as the picture goes on; the files' headers.
    void finish() {
        putSilence(wanted_ - written_);
        for (WavFile& wav : wavs_) {
            wav.finish();
        }
    }

  private:
    void putSilence(std::int64_t count) {
        const std::vector<std::int32_t> silence(size_t(soundRate) * size_t(channels_));
        for (std::int64_t left = std::min(count, wanted_ - written_); left > 0; left -= soundRate) {
            put(silence.data(), std::min<std::int64_t>(left, soundRate));
        }
    }

    // 24 bits of each 32-bit sample, little-endian, interleaved or one channel a file.
    void put(const std::int32_t* samples, std::int64_t count) {
        count = std::min(count, wanted_ - written_);
        if (count <= 0) {
            return;
        }
        for (size_t w = 0; w < wavs_.size(); ++w) {
            const int first = wavs_.size() == 1 ? 0 : int(w);
            const int taken = wavs_.size() == 1 ? channels_ : 1;
            bytes_.resize(size_t(count) * size_t(taken) * 3);
            unsigned char* out = bytes_.data();
            for (std::int64_t i = 0; i < count; ++i) {
                for (int c = first; c < first + taken; ++c) {
                    const std::int32_t sample = samples[i * channels_ + c] >> 8;
                    *out++ = (unsigned char)sample;
                    *out++ = (unsigned char)(sample >> 8);
                    *out++ = (unsigned char)(sample >> 16);
                }
            }
            wavs_[w].append(bytes_.data(), bytes_.size());
        }
        written_ += count;
    }

    std::vector<WavFile> wavs_;
    int channels_;
    double start_;
    std::int64_t wanted_;
    std::int64_t written_ = 0;  // samples of each channel
    bool placed_ = false;       // the first samples' time taken
    std::int64_t before_ = 0;   // samples still to leave out before the first frame's time
    std::vector<unsigned char> bytes_;
};

// The decoder of a file's main sound, opened.
int openSoundDecoder(const InputFile& input, SoundHandles& handles) {
    const AVCodec* decoder = nullptr;
    const int stream = av_find_best_stream(input.format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (stream < 0 || decoder == nullptr) {
        throw RenderError(stream < 0 ? "the video has no sound" : "no decoder for its sound");
    }
    const AVStream& sound = *input.format->streams[stream];
    handles.codec = avcodec_alloc_context3(decoder);
    handles.frame = av_frame_alloc();
    handles.packet = av_packet_alloc();
    if (handles.codec == nullptr || handles.frame == nullptr || handles.packet == nullptr ||
        avcodec_parameters_to_context(handles.codec, sound.codecpar) < 0) {
        throw RenderError("out of memory opening the sound's decoder");
    }
    handles.codec->pkt_timebase = sound.time_base;
    if (const int opened = avcodec_open2(handles.codec, decoder, nullptr); opened < 0) {
        throw RenderError("cannot open the sound's decoder (" + describe(opened) + ")");
    }
    return stream;
}

}  // namespace

void writeSound(const std::string& path, double start, double end,
                const std::vector<VideoFileAccess>& files) {
    av_log_set_level(AV_LOG_QUIET);
    InputFile input;
    if (!input.open(path)) {
        throw RenderError("not a video this build reads");
    }
    SoundHandles handles;
    const int stream = openSoundDecoder(input, handles);
    const AVRational timeBase = input.format->streams[stream]->time_base;
    const int channels = handles.codec->ch_layout.nb_channels;
    if (channels <= 0 || (files.size() != 1 && files.size() != size_t(channels))) {
        throw RenderError("the sound's channels changed while it was read");
    }
    std::vector<WavFile> wavs;
    for (const VideoFileAccess& file : files) {
        wavs.emplace_back(file, files.size() == 1 ? channels : 1);
    }
    SoundCut cut(std::move(wavs), channels, start, end);
    std::vector<std::int32_t> resampled;
    // A decoded frame at 48 kHz in 32 bits (none: what the resampler still holds).
    const auto take = [&](AVFrame* frame) {
        if (handles.resampler == nullptr &&
            (swr_alloc_set_opts2(&handles.resampler, &frame->ch_layout, AV_SAMPLE_FMT_S32,
                                 soundRate, &frame->ch_layout, AVSampleFormat(frame->format),
                                 frame->sample_rate, 0, nullptr) < 0 ||
             swr_init(handles.resampler) < 0)) {
            throw RenderError("cannot resample the sound to 48 kHz");
        }
        const int room = swr_get_out_samples(handles.resampler, frame ? frame->nb_samples : 0);
        resampled.resize(size_t(std::max(room, 0)) * size_t(channels));
        auto* out = reinterpret_cast<std::uint8_t*>(resampled.data());
        const int got =
            swr_convert(handles.resampler, &out, room,
                        frame ? const_cast<const std::uint8_t**>(frame->extended_data) : nullptr,
                        frame ? frame->nb_samples : 0);
        if (got < 0) {
            throw RenderError("cannot resample the sound to 48 kHz");
        }
        const bool timed = frame != nullptr && frame->best_effort_timestamp != AV_NOPTS_VALUE;
        cut.take(resampled.data(), got,
                 timed ? double(frame->best_effort_timestamp) * av_q2d(timeBase) : start);
    };
    bool ended = false;
    while (!ended && !cut.full()) {
        const int got = av_read_frame(input.format, handles.packet);
        if (got < 0) {
            ended = true;
            avcodec_send_packet(handles.codec, nullptr);
        } else if (handles.packet->stream_index == stream) {
            avcodec_send_packet(handles.codec, handles.packet);
        }
        av_packet_unref(handles.packet);
        while (avcodec_receive_frame(handles.codec, handles.frame) >= 0) {
            take(handles.frame);
            av_frame_unref(handles.frame);
        }
    }
    if (handles.resampler != nullptr) {
        take(nullptr);
    }
    cut.finish();
}

}  // namespace render::ffmpeg
