/*
 * Decides which frames of the chunk this run renders, counting outputs skipped as whole and those
 * found broken, and supplies each rendered frame's source in turn. When each frame has its own
 * source and the pool has two or more threads, the next source is read on the pool while the
 * current one is used. at expects indices 0, 1, 2 in order, since next_ holds the source read
 * ahead for the following index.
 */
#include "render/job/Sequence.h"

#include <algorithm>

#include "render/base/Platform.h"
#include "render/image/ImageFiles.h"
#include "render/video/Video.h"

namespace render {

RunFrames framesToRender(const Job& job, int width, int height) {
    RunFrames run;
    // A video output is one file for the whole chunk, so it is skipped or rendered again as a
    // unit, judged by its frame count.
    if (job.video && !job.untilSourceEnds) {
        // One file for the run's frames: there and whole, or rendered again.
        const std::string out = job.outputFor(job.chunk.first);
        if (job.skipExisting && platform::kindOf(out) == platform::FileKind::Regular) {
            if (countVideoFrames(out) == job.chunk.count()) {
                run.skipped = job.chunk.count();
                return run;
            }
            run.broken = job.chunk.count();
        }
        for (int f = job.chunk.first; f <= job.chunk.last; ++f) {
            run.frames.push_back(f);
        }
        return run;
    }
    if (job.untilSourceEnds) {
        // (Nothing is skipped: which frames there are is known only as they come.)
        run.frames.push_back(job.chunk.first);
        run.untilSourceEnds = true;
        return run;
    }
    for (int f = job.chunk.first; f <= job.chunk.last; ++f) {
        const std::string out = job.outputFor(f);
        // Each existing image is checked whole at the expected size; anything else counts as
        // broken and is rendered over.
        if (job.skipExisting && platform::kindOf(out) == platform::FileKind::Regular) {
            if (frameIsWhole(out, width, height, job.pixelBudget)) {
                ++run.skipped;
                continue;
            }
            ++run.broken;
        }
        run.frames.push_back(f);
    }
    return run;
}

SourceSequence::SourceSequence(const Job& job, const RunFrames& frames, SourceReading read,
                               ThreadPool& pool)
    : job_(job), frames_(frames), read_(std::move(read)), pool_(pool) {
    aheadOnPool_ = job.sourcePerFrame() && pool.size() >= 2;
    if (job_.sourceName && frames_.count() > 0) {
        // The first frame's source is read here, before any frame asks for it.
        read_(frames_[0], current_);
    }
}

SourceSequence::~SourceSequence() {
    // The pending read writes into next_ through this object, so it must finish before the object
    // goes.
    if (reading_) {
        try {
            reading_->wait();
        } catch (...) {
            // the run is already failing: what stopped it is what it reports
        }
    }
}

void SourceSequence::readAhead(size_t i) {
    if (aheadOnPool_ && i < frames_.count()) {
        reading_ = pool_.submit([this, f = frames_[i]] { read_(f, next_); });
    }
}

const Source* SourceSequence::at(size_t i) {
    if (i == 0) {
        readAhead(1);
    } else if (job_.sourcePerFrame()) {
        current_.reset();  // the last source goes before the next is taken
        if (reading_) {
            // Moving the task out leaves reading_ empty before readAhead may set a new one; after
            // the wait, next_ holds frame i's source.
            const std::shared_ptr<ThreadPool::Task> reading = std::move(reading_);
            reading->wait();
            std::swap(current_, next_);
            readAhead(i + 1);
        } else {
            // Without read-ahead, each source is read here while the caller waits.
            read_(frames_[i], current_);
        }
    }
    return current_ ? &*current_ : nullptr;
}

}  // namespace render
