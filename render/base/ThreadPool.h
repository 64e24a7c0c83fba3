// The renderer's pool of threads: the bands of a frame and the reading of the next frame's
// source are its tasks, so the cores stay busy with whatever is ready and are never shared
// by more threads than the pool has.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace render {

class ThreadPool {
  public:
    // A task's completion: wait() returns when it has run, and rethrows what it threw.
    class Task {
      public:
        void wait();

      private:
        friend class ThreadPool;
        std::mutex lock_;
        std::condition_variable finished_;
        bool done_ = false;
        std::exception_ptr failure_;
    };

    // Starts up to threads threads (fewer if the system refuses more; possibly none).
    explicit ThreadPool(int threads);
    // Waits for the tasks already taken, drops those not yet started.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    int size() const { return int(threads_.size()); }

    // Runs work on a pool thread, in the order submitted; on the calling thread, at once, if
    // the pool has no threads.
    std::shared_ptr<Task> submit(std::function<void()> work);

  private:
    void serve();
    static void run(const std::function<void()>& work, Task& task);

    std::mutex lock_;
    std::condition_variable available_;
    std::deque<std::pair<std::function<void()>, std::shared_ptr<Task>>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// The threads that keep the machine's cores busy and no more.
int machineCores();

}  // namespace render
