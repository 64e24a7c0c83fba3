// The progress bar on standard error, when it is a terminal: rows done of the run, and the
// time left; for a sequence, the frame and frames per second too. Cleared before anything else
// is printed, an error included.
#pragma once

#include <chrono>
#include <mutex>

namespace render {

class Progress {
  public:
    // total rows (0: not known until the end), rowsPerFrame of them to a frame.
    Progress(long long total, long long rowsPerFrame, bool shown);
    // A bar left by an error is cleared as the error unwinds, before the message is printed.
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // From any thread; a call while another draws the bar is skipped.
    void update(long long done);
    // Clears the bar's line, so that what follows (the summary, an error) starts clean.
    void finish();
    double elapsed() const;

    // Clears the bar being shown, if any, before an error is printed.
    static void clearShown();

  private:
    using clock = std::chrono::steady_clock;
    long long total_;
    long long rowsPerFrame_;
    bool shown_;
    clock::time_point start_;
    double lastShown_ = -1.0;
    std::mutex lock_;
};

}  // namespace render
