/*
 * Runs queued work items on a fixed set of threads that share one queue under mMutex. enqueue()
 * adds an item and wakes a sleeper; workers take items in order, run them unlocked and count
 * themselves in mIdle while asleep. drain() and shutdown() wait until the whole pool is idle, so
 * neither may be called from inside an item, whose own worker is busy.
 */
#include "tesk/threadpool.h"

#include "qo/die.h"
#include "tesk/crashhandler.h"

namespace tesk {

namespace {
size_t checkedCount(int threads) {
    if (threads < 1) qo::die("Can't create a thread pool without at least one thread.");
    return static_cast<size_t>(threads);
}
} // namespace

ThreadPool::ThreadPool(int threads) : mCount(checkedCount(threads)) {
    mThreads.reserve(mCount);
    try {
        for (size_t i = 0; i < mCount; ++i) mThreads.emplace_back([this] { workerLoop(); });
    } catch (...) {
        // Destroying joinable threads would terminate: stop the ones that run, then rethrow.
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mShutdown = true;
        }
        mWork.notify_all();
        for (auto& t : mThreads) t.join();
        throw;
    }
}

ThreadPool::~ThreadPool() { shutdown(); }

void ThreadPool::workerLoop() {
    crashHandlerRegisterThread();
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
        while (mQueue.empty()) {
            if (mShutdown) {
                lock.unlock();
                crashHandlerForgetThread();
                return;
            }
            ++mIdle;
            // Waiters only care about the moment the whole pool is idle.
            if (allIdleLocked()) mIdleSignal.notify_all();
            mWork.wait(lock);
            --mIdle;
        }
        std::function<void()> item = std::move(mQueue.front());
        mQueue.pop_front();
        lock.unlock();
        item();
        // The item's captures are destroyed outside the lock too.
        item = nullptr;
        lock.lock();
    }
}

void ThreadPool::enqueue(const std::function<void()>& work) {
    // Copied before the lock is taken, so that copying the captures does not run under mMutex.
    std::function<void()> copy(work);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mShutdown) qo::die("Can't enqueue anything to a thread pool after it has been shutdown");
        mQueue.push_back(std::move(copy));
        // With nobody asleep no wake-up is needed: a busy worker looks at the queue again before
        // it waits.
        if (mIdle == 0) return;
    }
    mWork.notify_one();
}

void ThreadPool::drain() {
    std::unique_lock<std::mutex> lock(mMutex);
    if (mShutdown) return;
    mIdleSignal.wait(lock, [this] { return allIdleLocked(); });
}

void ThreadPool::shutdown() {
    // A second caller waits here until the first has joined the threads, then returns at the
    // mShutdown test.
    std::lock_guard<std::mutex> joins(mJoinMutex);
    {
        std::unique_lock<std::mutex> lock(mMutex);
        if (mShutdown) return;
        mIdleSignal.wait(lock, [this] { return allIdleLocked(); });
        mShutdown = true;
    }
    mWork.notify_all();
    for (auto& t : mThreads) t.join();
}

} // namespace tesk
