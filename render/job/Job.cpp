#include "render/job/Job.h"

#include <cstdio>

#include "render/base/Error.h"
#include "render/base/Paths.h"

namespace render {
namespace {

std::string frameFileName(const std::string& path, int frame, bool numbered) {
    if (!numbered) {
        return path;
    }
    const size_t dot = extensionDot(path);
    char number[16];
    std::snprintf(number, sizeof number, ".%04d", frame);
    return path.substr(0, dot) + number + path.substr(dot);
}

// The file of frame N for a name with a frame number in it: "%d" or "%0Nd", as printf writes
// them. Other text, "%" included, is taken as it stands, and a name without a frame number is every
// frame's.
std::string sequenceFileName(const std::string& pattern, int frame) {
    for (size_t at = pattern.find('%'); at != std::string::npos; at = pattern.find('%', at + 1)) {
        size_t end = at + 1;
        int width = 0;
        if (end + 1 < pattern.size() && pattern[end] == '0' && pattern[end + 1] >= '1' &&
            pattern[end + 1] <= '9') {
            width = pattern[end + 1] - '0';
            end += 2;
        }
        if (end < pattern.size() && pattern[end] == 'd') {
            std::string number = std::to_string(frame);
            if (number.size() < size_t(width)) {
                number.insert(0, size_t(width) - number.size(), '0');
            }
            return pattern.substr(0, at) + number + pattern.substr(end + 1);
        }
    }
    return pattern;
}

}  // namespace

std::string Job::outputFor(int frame) const {
    if (video) {
        // A chunk's frames go to a file of their own, joined later (--join).
        const bool wholeRun = chunk.first == sequence.first && chunk.last == sequence.last;
        return wholeRun || join ? out : videoChunkName(out, chunk.first, chunk.last);
    }
    return numberedFor(out, frame);
}

std::string Job::numberedFor(const std::string& name, int frame) const {
    // A name that says where the number goes (dome_%05d.png) has it there, even for one frame.
    if (std::string named = sequenceFileName(name, frame); named != name) {
        return named;
    }
    return frameFileName(name, frame, numbered);
}

std::string Job::sourceFileFor(int frame) const {
    if (videoSource) {
        return *sourceName;
    }
    return sourceName ? sequenceFileName(*sourceName, frame) : std::string();
}

void checkAnimatedOver(const Job& job, const std::string& option) {
    if (job.untilSourceEnds) {
        throw RenderError(option +
                          " animates over the run's frames, and a piped video's are known only "
                          "at its end (give --frames)");
    }
    if (job.sequence.count() < 2) {
        throw RenderError(option + " animates from one value to another, but --frames is one " +
                          "frame");
    }
}

void checkAnimatedOver(const Job& job) {
    for (const std::string& option : job.animatedOptions) {
        checkAnimatedOver(job, option);
    }
}

bool Job::sourcePerFrame() const {
    return videoSource || (sourceName && sequenceFileName(*sourceName, 0) != *sourceName);
}

}  // namespace render
