// A video's camera motion track (CAMM): the orientations some 360 cameras record beside their
// pictures, read from its packets.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>
#include <optional>

#include "render/base/Error.h"
#include "render/video/Ffmpeg.h"

extern "C" {
#include <libavutil/intfloat.h>
#include <libavutil/intreadwrite.h>
}

namespace render::ffmpeg {
namespace {

// The bytes after the 4-byte head (reserved, type) of each kind of packet: orientation,
// exposure, gyroscope, acceleration, position, GPS, fuller GPS, magnetic field.
constexpr int payloadBytes[] = {12, 8, 12, 12, 12, 24, 56, 12};
constexpr int orientationType = 0;

std::string secondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", seconds);
    return text;
}

// Of orientations coming in time order, those that frames shown at frameTimes turn by: the
// last at or before each frame's time, and the first after it. A turn is needed when a frame
// falls between the turn before it and the turn after it.
class NeededTurns {
  public:
    explicit NeededTurns(const std::vector<double>& frameTimes) : frames_(frameTimes) {}

    void add(const CameraTurnSample& turn) {
        if (pending_) {
            if (turn.seconds < pending_->seconds) {
                throw RenderError("the camera motion track goes back in time (" +
                                  secondsText(turn.seconds) + " after " +
                                  secondsText(pending_->seconds) + ")");
            }
            if (turn.seconds == pending_->seconds) {
                pending_ = turn;  // a newer reading of the same time
                return;
            }
            decide(turn.seconds);
        }
        pending_ = turn;
    }

    std::vector<CameraTurnSample> finish() {
        if (pending_) {
            decide(std::numeric_limits<double>::infinity());
        }
        return std::move(kept_);
    }

  private:
    void decide(double next) {
        const auto frame = std::lower_bound(frames_.begin(), frames_.end(), before_);
        if (frame != frames_.end() && *frame < next) {
            kept_.push_back(*pending_);
        }
        before_ = pending_->seconds;
    }

    const std::vector<double>& frames_;
    std::optional<CameraTurnSample> pending_;
    double before_ = -std::numeric_limits<double>::infinity();
    std::vector<CameraTurnSample> kept_;
};

// The orientations in one sample: one packet, or several back to back. A packet of a kind
// not known ends the sample (its length is not known either).
void readSample(const AVPacket& packet, double seconds, NeededTurns& turns) {
    const std::uint8_t* data = packet.data;
    const int size = packet.size;
    int at = 0;
    while (at + 4 <= size) {
        // (All fields are little-endian, whatever the machine.)
        const int type = AV_RL16(data + at + 2);
        if (type >= int(std::size(payloadBytes))) {
            return;
        }
        if (at + 4 + payloadBytes[type] > size) {
            throw RenderError("a camera motion sample at " + secondsText(seconds) +
                              " is cut short");
        }
        if (type == orientationType) {
            CameraTurnSample turn{seconds, {}};
            for (int i = 0; i < 3; ++i) {
                turn.angleAxis[i] = av_int2float(AV_RL32(data + at + 4 + 4 * i));
                if (!std::isfinite(turn.angleAxis[i])) {
                    throw RenderError("the camera motion sample at " + secondsText(seconds) +
                                      " is not a turn (a value is not finite)");
                }
            }
            turns.add(turn);
        }
        at += 4 + payloadBytes[type];
    }
}

}  // namespace

std::vector<CameraTurnSample> cameraTurns(const std::string& path,
                                          const std::vector<double>& frameTimes) {
    InputFile input;
    if (!input.open(path)) {
        throw RenderError("not a video this build reads");
    }
    AVFormatContext* format = input.format;
    int track = -1;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        AVStream* stream = format->streams[i];
        if (track < 0 && stream->codecpar->codec_tag == MKTAG('c', 'a', 'm', 'm')) {
            track = int(i);
        } else {
            // Only the track's own samples are read from the file.
            stream->discard = AVDISCARD_ALL;
        }
    }
    if (track < 0) {
        throw RenderError("no camera motion track (CAMM)");
    }
    const double unit = av_q2d(format->streams[track]->time_base);
    NeededTurns turns(frameTimes);
    AVPacket* packet = av_packet_alloc();
    if (packet == nullptr) {
        throw RenderError("out of memory reading the camera motion track");
    }
    int got = 0;
    try {
        while ((got = av_read_frame(format, packet)) >= 0) {
            if (packet->stream_index == track) {
                const std::int64_t time = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
                if (time == AV_NOPTS_VALUE) {
                    throw RenderError("a camera motion sample has no time");
                }
                readSample(*packet, double(time) * unit, turns);
            }
            av_packet_unref(packet);
        }
    } catch (...) {
        av_packet_free(&packet);
        throw;
    }
    av_packet_free(&packet);
    if (got != AVERROR_EOF) {
        throw RenderError("cannot read the camera motion track (" + describe(got) + ")");
    }
    std::vector<CameraTurnSample> needed = turns.finish();
    if (needed.empty()) {
        throw RenderError("the camera motion track holds no orientations (packets of type 0)");
    }
    return needed;
}

}  // namespace render::ffmpeg
