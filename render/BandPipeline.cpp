#include "render/BandPipeline.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "render/Pixels.h"

namespace render {

int machineCores() {
    return int(std::max(1u, std::thread::hardware_concurrency()));
}

void runBands(const BandWork& work) {
    const int bands = work.bands;
    // The bands in flight are as many as keep the machine's cores busy, whatever the thread
    // count asked for: more threads than that would only wait, each holding a band's buffers.
    const int slots = std::min(bands, 2 * machineCores() + 2);
    const int threadCount = std::min(work.threads, slots);
    std::vector<std::vector<unsigned char, NoFill<unsigned char>>> slotBytes(
        static_cast<size_t>(slots));
    std::vector<int> slotBand(size_t(slots), -1);  // band finished in each slot, or -1
    std::mutex lock;
    std::condition_variable changed;
    int nextBand = 0;
    int delivered = 0;
    bool stop = false;
    std::exception_ptr failure;  // what stopped a rendering thread

    const auto renderBand = [&](int band, int worker) {
        auto& bytes = slotBytes[size_t(band % slots)];  // this band's alone until delivered
        if (bytes.empty()) {
            resizeOrRefuse(bytes, work.bytesPerBand, "a band of the frame's file");
        }
        work.render(band, bytes.data(), worker);
        std::lock_guard<std::mutex> hold(lock);
        slotBand[size_t(band % slots)] = band;
        changed.notify_all();
    };
    // Takes the next band whose slot is free; -1 when there is none left or the frame stopped.
    const auto takeBand = [&](bool wait) {
        std::unique_lock<std::mutex> hold(lock);
        if (wait) {
            changed.wait(hold,
                         [&] { return stop || nextBand >= bands || nextBand < delivered + slots; });
        }
        if (stop || nextBand >= bands || nextBand >= delivered + slots) {
            return -1;
        }
        return nextBand++;
    };
    const auto rendering = [&](int worker) {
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
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        try {
            threads.emplace_back(rendering, t);
        } catch (const std::system_error&) {
            break;  // the threads already started share the bands
        }
    }
    const auto stopAll = [&] {
        {
            std::lock_guard<std::mutex> hold(lock);
            stop = true;
        }
        changed.notify_all();
        for (auto& thread : threads) {
            thread.join();
        }
    };
    // This thread delivers the bands in order, and renders them itself if no thread started.
    try {
        while (delivered < bands) {
            const int slot = delivered % slots;
            if (threads.empty()) {
                const int band = takeBand(false);
                if (band >= 0) {
                    renderBand(band, work.threads);
                }
            }
            {
                std::unique_lock<std::mutex> hold(lock);
                changed.wait(hold, [&] { return slotBand[size_t(slot)] == delivered || failure; });
                if (failure) {
                    std::rethrow_exception(failure);
                }
            }
            work.deliver(delivered, slotBytes[size_t(slot)].data());
            std::lock_guard<std::mutex> hold(lock);
            slotBand[size_t(slot)] = -1;
            ++delivered;
            changed.notify_all();
        }
    } catch (...) {
        stopAll();
        throw;
    }
    stopAll();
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
