/*
 * Checks three task queues by the order in which their items append to local vectors. The first
 * two hold items until run() is called, so each test enqueues, runs and then compares; the
 * blocking one calls an item inside enqueue itself. Items capture the test's locals, and often the
 * queue, by reference, so those must outlive every run. The threaded tests join their producers
 * before reading results.
 */
#include "qo/taskqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

TEST(ThreadSafeTaskQueue, EmptyRunAndSelfEnqueue) {
    qo::ThreadSafeTaskQueue q;
    q.run();
    EXPECT_TRUE(q.empty());

    std::vector<int> order;
    // Item 1 adds item 3 while run() is busy. Item 2 was already waiting, so the order is 1, 2, 3,
    // and the same run() call also executes the late item.
    q.enqueue([&] {
        order.push_back(1);
        q.enqueue([&] { order.push_back(3); });
    });
    q.enqueue([&] { order.push_back(2); });
    EXPECT_FALSE(q.empty());
    EXPECT_EQ(q.size(), 2u);
    q.run();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(q.empty());
}

TEST(ThreadSafeTaskQueue, ThrowingItemKeepsTheRestOfItsBatch) {
    qo::ThreadSafeTaskQueue q;
    std::vector<int> order;
    q.enqueue([&] { order.push_back(1); });
    q.enqueue([&] {
        q.enqueue([&] { order.push_back(9); });  // arrives after the batch was taken
        throw std::runtime_error("item failed");
    });
    q.enqueue([&] { order.push_back(3); });
    q.enqueue(std::function<void()>());  // no target
    q.enqueue([&] { order.push_back(5); });
    // A throwing item is used up, but what follows it stays queued. After item 1 and the throw,
    // the items 3, the empty function, 5 and the late 9 remain, hence size 4. The second run
    // executes 3 and stops at the empty function; the third finishes with 5 and then 9.
    EXPECT_THROW(q.run(), std::runtime_error);
    EXPECT_EQ(order, (std::vector<int>{1}));
    EXPECT_EQ(q.size(), 4u);
    EXPECT_THROW(q.run(), std::bad_function_call);
    EXPECT_EQ(order, (std::vector<int>{1, 3}));
    q.run();
    EXPECT_EQ(order, (std::vector<int>{1, 3, 5, 9}));
    EXPECT_TRUE(q.empty());
}

TEST(ThreadSafeTaskQueue, DestroyingDropsPendingItemsUnrun) {
    auto token = std::make_shared<int>(0);
    bool ran = false;
    {
        qo::ThreadSafeTaskQueue q;
        // The stored closure holds a copy of token, so the count is 2 while the item is pending. A
        // return to 1 shows that the destructor released the closure as well as leaving it
        // uncalled.
        q.enqueue([token, &ran] { ran = true; });
        EXPECT_EQ(token.use_count(), 2);
    }
    EXPECT_FALSE(ran);
    EXPECT_EQ(token.use_count(), 1);
}

TEST(ThreadSafeTaskQueue, ProducersAndOneRunner) {
    const int kProducers = 4, kItems = 2000;
    qo::ThreadSafeTaskQueue q;
    qo::ThreadSafeTaskQueue other;  // items also forward work to a second queue
    std::vector<std::vector<int>> seen(kProducers);  // touched only by the runner thread
    std::atomic<int> forwarded{0};
    std::atomic<int> producing{kProducers};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kItems; ++i) {
                q.enqueue([&, p, i] {
                    seen[p].push_back(i);
                    // Holds for i = 0, 100, ..., 1900, which is 20 times for each producer and 80
                    // in total.
                    if (i % 100 == 0) other.enqueue([&] { ++forwarded; });
                });
                (void)q.empty();
            }
            // Comes after the producer's last enqueue, so a runner that reads zero knows that all
            // items are already in the queue.
            --producing;
        });
    }
    std::thread runner([&] {
        while (producing.load() > 0) {
            q.run();
            std::this_thread::yield();
        }
        // The last run() in the loop may have returned just before a final enqueue, so one more
        // pass is needed after the count reaches zero.
        q.run();  // everything enqueued before the producers finished
    });
    for (auto& t : producers) t.join();
    runner.join();
    // No thread runs this queue, so the forwarded items wait until here, and forwarded is still
    // zero before this call.
    other.run();
    for (int p = 0; p < kProducers; ++p) {
        ASSERT_EQ(seen[p].size(), size_t(kItems));
        for (int i = 0; i < kItems; ++i) ASSERT_EQ(seen[p][i], i) << "producer " << p;
    }
    EXPECT_EQ(forwarded.load(), kProducers * kItems / 100);
    EXPECT_TRUE(q.empty());
}

TEST(ThreadSafeTaskQueue, ItemsRunInTheOrderEnqueueTookTheLock) {
    // Two threads enqueue while nothing runs; each item records its stamp, taken under a shared
    // counter in the same critical order as the enqueue.
    qo::ThreadSafeTaskQueue q;
    std::mutex order;
    std::vector<int> stamps;
    std::vector<int> ran;
    auto producer = [&](int base) {
        for (int i = 0; i < 500; ++i) {
            // The lock covers both the push and the enqueue. If it were released between them, the
            // other thread could slip in and the two orders would differ. The bases 0 and 10000
            // keep the stamps of the two threads distinct.
            std::lock_guard<std::mutex> lock(order);
            int stamp = base + i;
            stamps.push_back(stamp);
            q.enqueue([&ran, stamp] { ran.push_back(stamp); });
        }
    };
    std::thread a(producer, 0), b(producer, 10000);
    a.join();
    b.join();
    q.run();
    EXPECT_EQ(ran, stamps);
}

TEST(SingleThreadedWorklist, RunsAddedItemsAfterWaitingOnes) {
    qo::SingleThreadedWorklist w;
    w.run();
    EXPECT_TRUE(w.empty());
    std::vector<int> order;
    w.enqueue([&] {
        order.push_back(1);
        w.enqueue([&] { order.push_back(3); });
    });
    w.enqueue([&] { order.push_back(2); });
    EXPECT_EQ(w.size(), 2u);
    w.run();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(w.empty());

    w.enqueue([] { throw std::runtime_error("x"); });
    w.enqueue([&] { order.push_back(4); });
    EXPECT_THROW(w.run(), std::runtime_error);
    // The throwing item is gone and the one behind it is still waiting, so the next run() appends
    // 4.
    EXPECT_EQ(w.size(), 1u);
    w.run();
    EXPECT_EQ(order.back(), 4);
}

TEST(BlockingTaskQueue, RunsOnTheCallingThreadAtOnce) {
    qo::BlockingTaskQueue b;
    qo::TaskQueue& q = b;
    std::thread::id where;
    bool done = false;
    std::thread t([&] {
        q.enqueue([&] {
            where = std::this_thread::get_id();
            done = true;
        });
        EXPECT_TRUE(done);
        EXPECT_EQ(where, std::this_thread::get_id());
    });
    t.join();
    // With no queue to wait in, a function without a target fails in enqueue itself, on the
    // caller's thread.
    EXPECT_THROW(q.enqueue(std::function<void()>()), std::bad_function_call);
}

} // namespace
