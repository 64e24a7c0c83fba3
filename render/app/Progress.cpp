/*
 * Draws a progress line on stderr for a render: a 30-character bar with percent, optional frame
 * count and time left when the total is known, or a running frame number and rate when it is not.
 * A file-level pointer remembers the shown Progress so clearShown can erase its line before an
 * error is printed. Redraws are limited to one per 0.1 s, and finish blanks the line and stops
 * further drawing.
 */
#include "render/app/Progress.h"

#include <algorithm>
#include <cstdio>

#include "render/base/SafeFiles.h"

namespace render {
namespace {

Progress* shownProgress = nullptr;  // cleared before an error is printed

}  // namespace

Progress::Progress(long long total, long long rowsPerFrame, bool shown)
    : total_(total), rowsPerFrame_(rowsPerFrame), shown_(shown), start_(clock::now()) {
    if (shown_) {
        shownProgress = this;
    }
}

Progress::~Progress() {
    finish();
    if (shownProgress == this) {
        shownProgress = nullptr;
    }
}

void Progress::update(long long done) {
    // try_lock drops an update that races another thread's redraw instead of waiting, since the
    // next update redraws soon.
    if (!shown_ || !lock_.try_lock()) {
        return;
    }
    const double seconds = elapsed();
    if (total_ <= 0 && seconds - lastShown_ > 0.1) {
        // A run whose length is known only at its end: frames so far, and their rate.
        lastShown_ = seconds;
        setProgressShowing(true);
        std::fprintf(stderr, "\r  frame %lld  %.1f fps  %.1f s ", done / rowsPerFrame_ + 1,
                     seconds > 0 ? double(done) / rowsPerFrame_ / seconds : 0.0, seconds);
        std::fflush(stderr);
    } else if (total_ > 0 && (done == total_ || seconds - lastShown_ > 0.1)) {
        lastShown_ = seconds;
        const double fraction = double(done) / total_;
        const int filled = int(fraction * 30);
        // Time left extrapolates linearly: 25% done after 10 s gives 10 / 0.25 - 10 = 30 s.
        const double left = fraction > 0 ? seconds / fraction - seconds : 0.0;
        setProgressShowing(true);
        char frames[64] = "";
        const long long count = rowsPerFrame_ > 0 ? total_ / rowsPerFrame_ : 0;
        if (count > 1) {
            // The cap keeps the last update, where done equals total, from showing frame count+1.
            const long long frame = std::min(count, done / rowsPerFrame_ + 1);
            std::snprintf(frames, sizeof frames, "  frame %lld/%lld  %.1f fps", frame, count,
                          seconds > 0 ? double(done) / rowsPerFrame_ / seconds : 0.0);
        }
        std::fprintf(stderr, "\r[%.*s%.*s] %3d%%%s  %.1f s left ", filled,
                     "##############################", 30 - filled,
                     "..............................", int(fraction * 100), frames, left);
        std::fflush(stderr);
    }
    lock_.unlock();
}

void Progress::finish() {
    if (shown_) {
        std::lock_guard<std::mutex> hold(lock_);
        // Ninety spaces overwrite the bar, then the carriage return puts the cursor back at the
        // line's start.
        std::fprintf(stderr, "\r%90s\r", "");
        std::fflush(stderr);
        shown_ = false;
        setProgressShowing(false);
    }
    if (shownProgress == this) {
        shownProgress = nullptr;
    }
}

double Progress::elapsed() const {
    return std::chrono::duration<double>(clock::now() - start_).count();
}

void Progress::clearShown() {
    if (shownProgress != nullptr) {
        shownProgress->finish();
    }
}

}  // namespace render
