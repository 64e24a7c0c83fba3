// The renderer's pool of threads, its one way to run work in parallel: the bands of a frame,
// the reading of the next frame's source, the pyramids and the capture of a view are all its
// tasks, so the cores stay busy with whatever is ready and are never shared by more threads
// than the pool has. Whatever a task throws reaches the one who waits for it.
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

// Helpers the caller can do without: up to count tasks of the pool, each running
// work(helper) with helper from 0, if it starts before join(). join() waits for those that
// started; those that had not never run. So a caller that is itself a task never waits for a
// pool whose threads are all busy, and a busy pool never holds a caller up: it does the work
// itself. The work is shared by caller and helpers (a counter, a queue of rows).
class Helpers {
  public:
    Helpers(ThreadPool& pool, int count, std::function<void(int helper)> work);
    // Joins; a failure not taken by join() is dropped (the caller is already failing).
    ~Helpers();
    Helpers(const Helpers&) = delete;
    Helpers& operator=(const Helpers&) = delete;

    // Waits for the helpers that started, and rethrows the first thing one threw.
    void join();

  private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// Runs work(begin, end) on chunks of [0, count) of at most chunk each, taken from a shared
// counter by the calling thread and pool helpers (no more threads in all than the pool has,
// nor than the machine has cores), so that uneven chunks even out. What a chunk throws stops
// the rest and is rethrown here once every thread has stopped.
void parallelFor(ThreadPool& pool, int count, int chunk,
                 const std::function<void(int begin, int end)>& work);

// The threads that keep the machine's cores busy and no more.
int machineCores();

}  // namespace render
