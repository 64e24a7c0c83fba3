// Values over a sequence of frames.
#pragma once

namespace render {

// Frames by number, first to last, both included.
// The largest frame number: eight digits, and frame numbers stay far from int's limits.
constexpr int lastFrameNumber = 99999999;

struct FrameRange {
    int first = 1;
    int last = 1;

    int count() const { return last - first + 1; }
    bool holds(int frame) const { return frame >= first && frame <= last; }
};

// A number fixed ("120") or animated from one value to another over the frames ("120:220").
// The sequence's first frame has the first value, its last frame the second, whichever of its
// frames are rendered.
struct Animated {
    float from = 0.0f;
    float to = 0.0f;

    float at(int frame, const FrameRange& sequence) const {
        if (sequence.count() <= 1) {
            return from;
        }
        return from + (to - from) * float(frame - sequence.first) / float(sequence.count() - 1);
    }
    bool animated() const { return from != to; }
};

}  // namespace render
