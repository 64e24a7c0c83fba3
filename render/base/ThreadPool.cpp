/*
 * Runs work on a fixed set of threads that take tasks from one queue in the order submitted,
 * storing each task's outcome in its Task for wait(). Helpers queues optional tasks that share one
 * state: one that starts after join() has begun leaves at once, so the caller never waits on work
 * still queued. parallelFor builds on Helpers, with the caller and its helpers taking chunks from
 * an atomic counter.
 */
#include "render/base/ThreadPool.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <utility>

namespace render {

int machineCores() {
    // hardware_concurrency() may return 0 when unknown; the result is then 1.
    return int(std::max(1u, std::thread::hardware_concurrency()));
}

void ThreadPool::Task::wait() {
    std::unique_lock<std::mutex> hold(lock_);
    finished_.wait(hold, [&] { return done_; });
    if (failure_) {
        std::rethrow_exception(failure_);
    }
}

ThreadPool::ThreadPool(int threads) {
    for (int t = 0; t < threads; ++t) {
        try {
            // std::thread's constructor throws std::system_error when the system refuses a thread.
            threads_.emplace_back([this] { serve(); });
        } catch (const std::system_error&) {
            break;  // the threads already started take every task
        }
    }
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    available_.notify_all();
    for (auto& thread : threads_) {
        thread.join();
    }
}

void ThreadPool::run(const std::function<void()>& work, Task& task) {
    std::exception_ptr thrown;
    try {
        work();
    } catch (...) {
        thrown = std::current_exception();
    }
    // Set under the task's lock, so wait() either sees done_ with failure_ already stored or
    // sleeps until this notify.
    std::lock_guard<std::mutex> hold(task.lock_);
    task.failure_ = thrown;
    task.done_ = true;
    task.finished_.notify_all();
}

std::shared_ptr<ThreadPool::Task> ThreadPool::submit(std::function<void()> work) {
    auto task = std::make_shared<Task>();
    // With no threads nothing would ever take the queue, so the work runs now and the task
    // returned is already done.
    if (threads_.empty()) {
        run(work, *task);
        return task;
    }
    {
        std::lock_guard<std::mutex> hold(lock_);
        queue_.emplace_back(std::move(work), task);
    }
    available_.notify_one();
    return task;
}

void ThreadPool::serve() {
    for (;;) {
        std::function<void()> work;
        std::shared_ptr<Task> task;
        {
            std::unique_lock<std::mutex> hold(lock_);
            available_.wait(hold, [&] { return stopping_ || !queue_.empty(); });
            // Stopping wins over a non-empty queue: tasks still queued are left unrun.
            if (stopping_) {
                return;
            }
            work = std::move(queue_.front().first);
            task = std::move(queue_.front().second);
            queue_.pop_front();
        }
        run(work, *task);
    }
}

struct Helpers::Shared {
    std::function<void(int)> work;
    std::mutex lock;
    std::condition_variable changed;
    int running = 0;
    bool closed = false;  // join() has begun: a helper that starts now leaves at once
    std::exception_ptr failure;

    void help(int helper) {
        {
            std::lock_guard<std::mutex> hold(lock);
            if (closed) {
                return;
            }
            ++running;
        }
        std::exception_ptr thrown;
        try {
            work(helper);
        } catch (...) {
            thrown = std::current_exception();
        }
        std::lock_guard<std::mutex> hold(lock);
        if (thrown && !failure) {
            failure = thrown;
        }
        --running;
        changed.notify_all();
    }
};

Helpers::Helpers(ThreadPool& pool, int count, std::function<void(int)> work)
    : shared_(std::make_shared<Shared>()) {
    shared_->work = std::move(work);
    // (A pool with no threads would run a helper here, at once, before the caller's own part:
    // it gets none.)
    for (int h = 0; h < std::min(count, pool.size()); ++h) {
        // Each task holds its own reference to Shared, so one that starts after the Helpers object
        // is gone still finds closed set and leaves.
        pool.submit([shared = shared_, h] { shared->help(h); });
    }
}

Helpers::~Helpers() {
    try {
        join();
    } catch (...) {
        // dropped: the caller is unwinding from a failure of its own, or took this one
    }
}

void Helpers::join() {
    std::unique_lock<std::mutex> hold(shared_->lock);
    shared_->closed = true;
    shared_->changed.wait(hold, [&] { return shared_->running == 0; });
    // The failure is taken out, so the destructor's join after an explicit join() rethrows nothing
    // twice.
    if (std::exception_ptr failure = std::exchange(shared_->failure, nullptr)) {
        std::rethrow_exception(failure);
    }
}

void parallelFor(ThreadPool& pool, int count, int chunk,
                 const std::function<void(int, int)>& work) {
    std::atomic<int> next{0};
    std::atomic<bool> stop{false};
    const auto run = [&] {
        try {
            for (;;) {
                // With count 10 and chunk 4 the threads get [0, 4), [4, 8) and [8, 10); a begin of
                // 12 ends the loop.
                const int begin = next.fetch_add(chunk);
                if (begin >= count || stop) {
                    return;
                }
                work(begin, std::min(count, begin + chunk));
            }
        } catch (...) {
            // The other threads take no more chunks; the exception still leaves this one.
            stop = true;
            throw;
        }
    };
    const int chunks = (count + chunk - 1) / chunk;
    // One less than the thread count, since the calling thread runs its own share; chunk must be
    // positive for the division.
    Helpers helpers(pool, std::min({pool.size(), machineCores(), chunks}) - 1, [&](int) { run(); });
    // If the caller's share throws, the Helpers destructor joins the helpers while unwinding.
    run();
    helpers.join();
}

}  // namespace render
