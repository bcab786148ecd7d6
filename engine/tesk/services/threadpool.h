// A task queue that runs its work items on a fixed number of worker threads, in first-in
// first-out order of starting. A pool of one thread runs items strictly one after another (an
// ordered writer).
//
// A work item must not let an exception escape (the process ends), and must not call drain() or
// shutdown() of its own pool (it would wait for itself).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "qo/taskqueue.h"

namespace tesk {

class ThreadPool : public qo::TaskQueue {
public:
    // Fewer than one thread stops the process. A thread that cannot be started throws
    // std::system_error, after the threads already started have been stopped and joined.
    explicit ThreadPool(int threads);
    // Any thread may enqueue, also the pool's own items. After shutdown() the process stops.
    void enqueue(const std::function<void()>& work) override;
    // Shuts down, which runs everything still queued.
    ~ThreadPool() override;
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Returns when every item enqueued before the call (and every item those enqueue) has
    // finished. Returns at once after shutdown(). Several threads may drain at once.
    void drain();
    // Finishes all queued work, stops the workers and joins them; later calls do nothing.
    void shutdown();

    int threadCount() const { return static_cast<int>(mCount); }

private:
    void workerLoop();
    bool allIdleLocked() const { return mQueue.empty() && mIdle == mCount; }

    const size_t mCount;
    std::vector<std::thread> mThreads;
    std::mutex mMutex;
    std::condition_variable mWork;
    std::condition_variable mIdleSignal;
    std::list<std::function<void()>> mQueue;
    size_t mIdle = 0;
    bool mShutdown = false;
    // Guards mThreads against a second shutdown() racing the joins of the first.
    std::mutex mJoinMutex;
};

} // namespace tesk
