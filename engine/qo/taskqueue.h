// Queues of work items: function objects taking and returning nothing, handed between threads.
// TaskQueue says where work runs; the engine adds a thread pool and the main-thread queue.
//
// A work item must not let an exception escape: the engine's drains do not catch one.
#pragma once

#include <cstddef>
#include <functional>
#include <list>

#include "qo/counted.h"

namespace qo {

class TaskQueue {
public:
    // Hands a copy of item to the queue, which runs it later (or at once, see BlockingTaskQueue).
    virtual void enqueue(const std::function<void()>& item) = 0;
    virtual ~TaskQueue() = default;
};

// Any thread may enqueue; one thread at a time runs. The mutex is never held while an item runs,
// so an item may enqueue more work onto this or another queue.
// Destroying the queue destroys pending items without running them.
class ThreadSafeTaskQueue : public TaskQueue {
public:
    ThreadSafeTaskQueue() = default;
    ThreadSafeTaskQueue(const ThreadSafeTaskQueue&) = delete;
    ThreadSafeTaskQueue& operator=(const ThreadSafeTaskQueue&) = delete;

    void enqueue(const std::function<void()>& item) override;
    bool empty();
    size_t size();

    // Runs pending items in arrival order, batch after batch, until a look finds none: items
    // enqueued while a batch runs (by it or by other threads) run in the same call.
    // When an item throws, the exception leaves run() and the items of its batch that had not
    // run yet go back to the front of the queue, ahead of anything enqueued since, for the next
    // run(). An item without a target throws std::bad_function_call the same way.
    void run();

private:
    Mutex mMutex;
    std::list<std::function<void()>> mItems;
    size_t mCount = 0;
};

// One thread only, no lock.
class SingleThreadedWorklist : public TaskQueue {
public:
    void enqueue(const std::function<void()>& item) override;
    bool empty() const { return mCount == 0; }
    size_t size() const { return mCount; }
    // Runs items until the list is empty, including those that running items add (after the
    // ones already waiting). An item that throws is removed first; the rest stay queued.
    void run();

private:
    std::list<std::function<void()>> mItems;
    size_t mCount = 0;
};

// Runs each item at once on the calling thread and returns after it.
class BlockingTaskQueue : public TaskQueue {
public:
    void enqueue(const std::function<void()>& item) override;
};

} // namespace qo
