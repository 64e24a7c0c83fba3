#include "render/base/ThreadPool.h"

#include <algorithm>
#include <system_error>

namespace render {

int machineCores() {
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
    std::lock_guard<std::mutex> hold(task.lock_);
    task.failure_ = thrown;
    task.done_ = true;
    task.finished_.notify_all();
}

std::shared_ptr<ThreadPool::Task> ThreadPool::submit(std::function<void()> work) {
    auto task = std::make_shared<Task>();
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

}  // namespace render
