/*
 * Keeps work in lists and runs it in order: behind a lock for many threads, without one for a
 * single thread, or at once with no list. Each list has a separate count that must change with it,
 * because empty() and size() read only the count.
 */
#include "qo/taskqueue.h"

#include <mutex>

namespace qo {

void ThreadSafeTaskQueue::enqueue(const std::function<void()>& item) {
    std::function<void()> copy(item);  // copy outside the lock
    std::lock_guard<Mutex> lock(mMutex);
    mItems.push_back(std::move(copy));
    ++mCount;
}

bool ThreadSafeTaskQueue::empty() {
    std::lock_guard<Mutex> lock(mMutex);
    return mCount == 0;
}

size_t ThreadSafeTaskQueue::size() {
    std::lock_guard<Mutex> lock(mMutex);
    return mCount;
}

void ThreadSafeTaskQueue::run() {
    for (;;) {
        std::list<std::function<void()>> batch;
        size_t batchCount;
        {
            std::lock_guard<Mutex> lock(mMutex);
            // The swap takes the whole list in constant time, so the lock is held briefly. From
            // here size() counts only items not in this batch.
            batch.swap(mItems);
            batchCount = mCount;
            mCount = 0;
        }
        if (batch.empty()) return;
        while (!batch.empty()) {
            std::function<void()> item = std::move(batch.front());
            batch.pop_front();
            // Lowered before the call so that it matches what is left in batch on a throw: if the
            // second of three items throws, one goes back.
            --batchCount;
            try {
                item();
            } catch (...) {
                // Dropping the rest of the batch would silently lose other callers' work.
                std::lock_guard<Mutex> lock(mMutex);
                mItems.splice(mItems.begin(), batch);
                mCount += batchCount;
                throw;
            }
        }
    }
}

void SingleThreadedWorklist::enqueue(const std::function<void()>& item) {
    mItems.push_back(item);
    ++mCount;
}

void SingleThreadedWorklist::run() {
    while (!mItems.empty()) {
        // Copied and removed before the call, because the item may enqueue more or throw.
        std::function<void()> item = mItems.front();
        mItems.pop_front();
        --mCount;
        item();
    }
}

void BlockingTaskQueue::enqueue(const std::function<void()>& item) { item(); }

} // namespace qo
