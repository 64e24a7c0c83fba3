// The ordered band pipeline: a frame is rendered in bands of rows on several threads and
// handed on band by band from the top, while later bands are still being rendered. Finished
// bands wait in a few slots until their turn; a thread starts a band only when its slot is
// free, so memory stays a few bands whatever the frame's size.
#pragma once

#include <cstddef>
#include <functional>

namespace render {

class ThreadPool;

struct BandWork {
    int bands = 0;
    size_t bytesPerBand = 0;
    // Renders band b into out (bytesPerBand bytes), on worker w's own buffers; workers are
    // numbered from 0 to the pool's size (0 is the calling thread when the pool has no
    // threads). Called from the rendering threads, several at once.
    std::function<void(int band, void* out, int worker)> render;
    // Takes the finished bands in order from the top, on the calling thread. What it (or
    // render) throws stops the frame and reaches the caller.
    std::function<void(int band, const void* bytes)> deliver;
};

// Renders the bands as tasks of pool (as many as keep the cores busy), and delivers them here.
void runBands(const BandWork& work, ThreadPool& pool);

}  // namespace render
