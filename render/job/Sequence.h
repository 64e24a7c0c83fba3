// The frames of a run: its chunk of the sequence, less those already done when asked, and
// their sources, each read ahead as a task of the pool while the frame before renders.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "render/base/ThreadPool.h"
#include "render/job/Job.h"
#include "render/source/Source.h"

namespace render {

struct RunFrames {
    std::vector<int> frames;  // to render, in order
    int skipped = 0;          // already there, and whole
    int broken = 0;           // there, but cut short or unreadable: rendered again
    // A run that goes on until its source ends (a piped video): frames holds its first frame,
    // and the run's frame i is the one i after it.
    bool untilSourceEnds = false;

    size_t count() const { return untilSourceEnds ? SIZE_MAX : frames.size(); }
    int operator[](size_t i) const { return untilSourceEnds ? frames[0] + int(i) : frames[i]; }
};

// A frame is done only when its file is whole: one cut short is rendered again. (One file at
// a time: the image library's TIFF reader swaps process-wide error handlers around a read.)
RunFrames framesToRender(const Job& job, int width, int height);

// Reads the source of one frame into the optional, with the pool's help.
using SourceReading = std::function<void(int frame, std::optional<Source>& source)>;

// The sources of a run's frames, one ahead: while frame i renders, frame i + 1's source is a
// task of the pool (its other threads render the bands, and take the whole pool again when it
// is done). A source that is every frame's is read once.
class SourceSequence {
  public:
    SourceSequence(const Job& job, const RunFrames& frames, SourceReading read, ThreadPool& pool);
    // Waits for what is being read ahead.
    ~SourceSequence();
    SourceSequence(const SourceSequence&) = delete;
    SourceSequence& operator=(const SourceSequence&) = delete;

    // The source of frames[i] (none for the built-in scene), i from 0 up; the source of the
    // frame before is let go first. Throws VideoEnded when a run until the source ends is
    // over.
    const Source* at(size_t i);

  private:
    void readAhead(size_t i);

    const Job& job_;
    const RunFrames& frames_;
    SourceReading read_;
    ThreadPool& pool_;
    bool aheadOnPool_ = false;
    std::optional<Source> current_;
    std::optional<Source> next_;
    std::shared_ptr<ThreadPool::Task> reading_;
};

}  // namespace render
