#include "render/frame/BandPipeline.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <vector>

#include "render/base/Pixels.h"
#include "render/base/ThreadPool.h"

namespace render {

namespace {

// What the frame's deliverer and its rendering helpers share.
struct Bands {
    BandWork work;
    int slots = 0;
    std::vector<std::vector<unsigned char, NoFill<unsigned char>>> slotBytes;
    std::vector<int> slotBand;  // band finished in each slot, or -1
    std::mutex lock;
    std::condition_variable changed;
    int nextBand = 0;
    int delivered = 0;
    bool stop = false;
    std::exception_ptr failure;  // what stopped a rendering helper

    void renderBand(int band, int worker) {
        auto& bytes = slotBytes[size_t(band % slots)];  // this band's alone until delivered
        if (bytes.empty()) {
            resizeOrRefuse(bytes, work.bytesPerBand, "a band of the frame's file");
        }
        work.render(band, bytes.data(), worker);
        std::lock_guard<std::mutex> hold(lock);
        slotBand[size_t(band % slots)] = band;
        changed.notify_all();
    }

    // Takes the next band whose slot is free; -1 when there is none left or the frame stopped.
    int takeBand(bool wait) {
        std::unique_lock<std::mutex> hold(lock);
        if (wait) {
            changed.wait(hold, [&] {
                return stop || nextBand >= work.bands || nextBand < delivered + slots;
            });
        }
        if (stop || nextBand >= work.bands || nextBand >= delivered + slots) {
            return -1;
        }
        return nextBand++;
    }

    void renderAll(int worker) {
        try {
            for (int band = takeBand(true); band >= 0; band = takeBand(true)) {
                renderBand(band, worker);
            }
        } catch (...) {
            std::lock_guard<std::mutex> hold(lock);
            if (!failure) {
                failure = std::current_exception();
            }
            stop = true;
            changed.notify_all();
        }
    }

    // Waits for the band in slot to be the next to deliver; rethrows what stopped a helper.
    void awaitNext(int slot) {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return slotBand[size_t(slot)] == delivered || failure; });
        if (failure) {
            std::rethrow_exception(failure);
        }
    }

    void release(int slot) {
        std::lock_guard<std::mutex> hold(lock);
        slotBand[size_t(slot)] = -1;
        ++delivered;
        changed.notify_all();
    }

    // Stops the frame: the helpers waiting for a slot leave.
    void stopAll() {
        std::lock_guard<std::mutex> hold(lock);
        stop = true;
        changed.notify_all();
    }
};

}  // namespace

void runBands(const BandWork& work, ThreadPool& pool) {
    Bands bands;
    bands.work = work;
    // The bands in flight are as many as keep the machine's cores busy, whatever the thread
    // count asked for: more would only wait, each holding a band's buffers.
    bands.slots = std::min(work.bands, 2 * machineCores() + 2);
    bands.slotBytes.resize(size_t(bands.slots));
    bands.slotBand.assign(size_t(bands.slots), -1);
    // The pool's threads render; this one delivers the bands in order, and renders them
    // itself when the pool has no threads.
    Helpers helpers(pool, std::min(pool.size(), bands.slots),
                    [&bands](int worker) { bands.renderAll(worker); });
    try {
        while (bands.delivered < work.bands) {
            const int slot = bands.delivered % bands.slots;
            if (pool.size() == 0) {
                const int band = bands.takeBand(false);
                if (band >= 0) {
                    bands.renderBand(band, 0);
                }
            }
            bands.awaitNext(slot);
            work.deliver(bands.delivered, bands.slotBytes[size_t(slot)].data());
            bands.release(slot);
        }
    } catch (...) {
        bands.stopAll();
        throw;  // the helpers are joined as this unwinds
    }
    bands.stopAll();
    helpers.join();
}

}  // namespace render
