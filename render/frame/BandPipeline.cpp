#include "render/frame/BandPipeline.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "render/base/Pixels.h"
#include "render/base/ThreadPool.h"

namespace render {

namespace {

// What the frame's deliverer and its rendering tasks share. A task that starts only after the
// frame is done (its pool thread was busy elsewhere) finds it stopped, and leaves at once.
struct Bands {
    BandWork work;
    int slots = 0;
    std::vector<std::vector<unsigned char, NoFill<unsigned char>>> slotBytes;
    std::vector<int> slotBand;  // band finished in each slot, or -1
    std::mutex lock;
    std::condition_variable changed;
    int nextBand = 0;
    int delivered = 0;
    int rendering = 0;  // tasks between their first band and their last
    bool stop = false;
    std::exception_ptr failure;  // what stopped a rendering task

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
        {
            std::lock_guard<std::mutex> hold(lock);
            if (stop) {
                return;
            }
            ++rendering;
        }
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
        }
        std::lock_guard<std::mutex> hold(lock);
        --rendering;
        changed.notify_all();
    }

    // Stops the frame: waits for the tasks rendering, and lets go of the slots.
    void finish() {
        std::unique_lock<std::mutex> hold(lock);
        stop = true;
        changed.notify_all();
        changed.wait(hold, [&] { return rendering == 0; });
        slotBytes.clear();
        slotBytes.shrink_to_fit();
    }
};

}  // namespace

void runBands(const BandWork& work, ThreadPool& pool) {
    auto bands = std::make_shared<Bands>();
    bands->work = work;
    // The bands in flight are as many as keep the machine's cores busy, whatever the thread
    // count asked for: more would only wait, each holding a band's buffers.
    bands->slots = std::min(work.bands, 2 * machineCores() + 2);
    bands->slotBytes.resize(size_t(bands->slots));
    bands->slotBand.assign(size_t(bands->slots), -1);
    const int tasks = std::min(pool.size(), bands->slots);
    for (int t = 0; t < tasks; ++t) {
        pool.submit([bands, t] { bands->renderAll(t); });
    }
    // This thread delivers the bands in order, and renders them itself if the pool has no
    // threads.
    try {
        while (bands->delivered < work.bands) {
            const int slot = bands->delivered % bands->slots;
            if (tasks == 0) {
                const int band = bands->takeBand(false);
                if (band >= 0) {
                    bands->renderBand(band, 0);
                }
            }
            {
                std::unique_lock<std::mutex> hold(bands->lock);
                bands->changed.wait(hold, [&] {
                    return bands->slotBand[size_t(slot)] == bands->delivered || bands->failure;
                });
                if (bands->failure) {
                    std::rethrow_exception(bands->failure);
                }
            }
            work.deliver(bands->delivered, bands->slotBytes[size_t(slot)].data());
            std::lock_guard<std::mutex> hold(bands->lock);
            bands->slotBand[size_t(slot)] = -1;
            ++bands->delivered;
            bands->changed.notify_all();
        }
    } catch (...) {
        bands->finish();
        throw;
    }
    bands->finish();
}

void forEachChunk(int count, int chunk, int threads, const std::function<void(int, int)>& work) {
    std::atomic<int> next{0};
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::exception_ptr failure;
    const auto run = [&] {
        try {
            for (;;) {
                const int begin = next.fetch_add(chunk);
                if (begin >= count || stop) {
                    return;
                }
                work(begin, std::min(count, begin + chunk));
            }
        } catch (...) {
            std::lock_guard<std::mutex> hold(lock);
            if (!failure) {
                failure = std::current_exception();
            }
            stop = true;
        }
    };
    const int helpersWanted =
        std::min(threads, std::min(machineCores(), (count + chunk - 1) / chunk)) - 1;
    std::vector<std::thread> helpers;
    for (int t = 0; t < helpersWanted; ++t) {
        try {
            helpers.emplace_back(run);
        } catch (const std::system_error&) {
            break;  // the chunks are shared by whoever runs
        }
    }
    run();
    for (auto& helper : helpers) {
        helper.join();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace render
