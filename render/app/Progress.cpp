#include "render/app/Progress.h"

#include <cstdio>

#include "render/base/SafeFiles.h"

namespace render {
namespace {

Progress* shownProgress = nullptr;  // cleared before an error is printed

}  // namespace

Progress::Progress(long long total, bool shown)
    : total_(total), shown_(shown), start_(clock::now()) {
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
    if (!shown_ || !lock_.try_lock()) {
        return;
    }
    const double seconds = elapsed();
    if (done == total_ || seconds - lastShown_ > 0.1) {
        lastShown_ = seconds;
        const double fraction = double(done) / total_;
        const int filled = int(fraction * 30);
        const double left = fraction > 0 ? seconds / fraction - seconds : 0.0;
        setProgressShowing(true);
        std::fprintf(stderr, "\r[%.*s%.*s] %3d%%  %.1f s left ", filled,
                     "##############################", 30 - filled,
                     "..............................", int(fraction * 100), left);
        std::fflush(stderr);
    }
    lock_.unlock();
}

void Progress::finish() {
    if (shown_) {
        std::lock_guard<std::mutex> hold(lock_);
        std::fprintf(stderr, "\r%60s\r", "");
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
