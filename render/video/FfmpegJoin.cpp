// Joining a video's chunk files: their packets one after another, as they are, each chunk's
// times moved on by the frames before it.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "render/base/Error.h"
#include "render/video/Ffmpeg.h"

namespace render::ffmpeg {

void join(const std::vector<std::string>& chunks, const VideoFileAccess& file,
          const std::string& container) {
    av_log_set_level(AV_LOG_QUIET);
    MuxedFile output(file, container);
    AVPacket* packet = av_packet_alloc();
    if (packet == nullptr) {
        throw RenderError("out of memory joining the videos");
    }
    // (Freed however the join ends.)
    const std::unique_ptr<AVPacket, void (*)(AVPacket*)> owned(
        packet, [](AVPacket* p) { av_packet_free(&p); });
    output.format().strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;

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
            for (unsigned s = 0; s < in.nb_streams; ++s) {
                AVStream* stream = &output.addStream();
                if (stream == nullptr ||
                    avcodec_parameters_copy(stream->codecpar, in.streams[s]->codecpar) < 0 ||
                    av_dict_copy(&stream->metadata, in.streams[s]->metadata, 0) < 0) {
                    throw RenderError("out of memory joining the videos");
                }
                stream->time_base = in.streams[s]->time_base;
                stream->avg_frame_rate = in.streams[s]->avg_frame_rate;
                for (int d = 0; d < in.streams[s]->nb_side_data; ++d) {
                    const AVPacketSideData& side = in.streams[s]->side_data[d];
                    std::uint8_t* copy = av_stream_new_side_data(stream, side.type, side.size);
                    if (copy == nullptr) {
                        throw RenderError("out of memory joining the videos");
                    }
                    std::memcpy(copy, side.data, side.size);
                }
            }
            output.start();
            video = av_find_best_stream(&in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
            if (video < 0) {
                throw RenderError("\"" + chunks[c] + "\" holds no video");
            }
        }
        // Every chunk made as the first was: the same streams, codecs and sizes.
        bool alike = in.nb_streams == output.format().nb_streams;
        for (unsigned s = 0; alike && s < in.nb_streams; ++s) {
            const AVCodecParameters& a = *in.streams[s]->codecpar;
            const AVCodecParameters& b = *output.format().streams[s]->codecpar;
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
        const AVRational videoBase = output.format().streams[video]->time_base;
        std::int64_t chunkEnd = videoEnd;
        int read = 0;
        while ((read = av_read_frame(&in, packet)) >= 0) {
            const unsigned s = unsigned(packet->stream_index);
            AVStream* to = output.format().streams[s];
            av_packet_rescale_ts(packet, in.streams[s]->time_base, to->time_base);
            const std::int64_t shift = av_rescale_q(videoEnd, videoBase, to->time_base);
            if (packet->pts != AV_NOPTS_VALUE) {
                packet->pts += shift;
            }
            if (packet->dts != AV_NOPTS_VALUE) {
                packet->dts += shift;
            }
            if (int(s) == video && packet->pts != AV_NOPTS_VALUE) {
                chunkEnd =
                    std::max(chunkEnd, packet->pts + std::max<std::int64_t>(packet->duration, 0));
                ++framesSoFar;
            }
            output.write(*packet, "the joined video");
        }
        if (read != AVERROR_EOF) {
            throw RenderError("\"" + chunks[c] + "\" is cut short (give it again)");
        }
        // (From the frames so far at the frame rate where it is known: a container's times
        // rounded to its clock, as Matroska's milliseconds, add up no error.)
        const AVRational rate = output.format().streams[video]->avg_frame_rate;
        videoEnd = rate.num > 0 && rate.den > 0
                       ? av_rescale_q(framesSoFar, av_inv_q(rate), videoBase)
                       : chunkEnd;
    }
    output.finish();
}

}  // namespace render::ffmpeg
