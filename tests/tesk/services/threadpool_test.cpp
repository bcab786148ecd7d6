/*
 * Checks that work given to a thread pool has run by the time drain, shutdown or the destructor
 * returns. Items record their effects in counters or vectors captured by reference, and the test
 * thread reads these after one of those three calls. The last two tests run their statements in
 * child processes, since they end the process or cap its address space.
 */
#include "tesk/threadpool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using tesk::ThreadPool;

TEST(ThreadPool, OneThreadRunsInOrder) {
    ThreadPool pool(1);
    std::vector<int> order;  // only the pool's one thread writes it
    // i is copied into the item because the loop moves on before the item runs, while order is
    // shared by reference.
    for (int i = 0; i < 50; ++i) pool.enqueue([&order, i] { order.push_back(i); });
    // The vector has no lock, so it may be read only once the drain has waited for the last push.
    pool.drain();
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST(ThreadPool, DrainWaitsForSlowAndNestedItems) {
    ThreadPool pool(3);
    std::atomic<int> done{0};
    for (int i = 0; i < 10; ++i) {
        pool.enqueue([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            // An item that enqueues more work: drain waits for that too.
            pool.enqueue([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                done.fetch_add(1);
            });
            done.fetch_add(1);
        });
    }
    pool.drain();
    // 10 outer items each count once and enqueue one nested item that counts once: 20. A drain
    // that returned when the first queue emptied would read less.
    EXPECT_EQ(done.load(), 20);
    pool.drain();  // an idle pool drains at once
    EXPECT_EQ(done.load(), 20);
}

TEST(ThreadPool, ShutdownRunsWhatIsQueued) {
    std::atomic<int> done{0};
    ThreadPool pool(2);
    for (int i = 0; i < 100; ++i) pool.enqueue([&] { done.fetch_add(1); });
    pool.shutdown();
    EXPECT_EQ(done.load(), 100);
    pool.drain();
    pool.shutdown();
    EXPECT_EQ(done.load(), 100);
}

TEST(ThreadPool, DestructorRunsWhatIsQueued) {
    std::atomic<int> done{0};
    {
        // The inner scope makes the destructor run before done is read. The short sleeps keep
        // items waiting when the scope ends.
        ThreadPool pool(4);
        for (int i = 0; i < 100; ++i)
            pool.enqueue([&] {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
                done.fetch_add(1);
            });
    }
    EXPECT_EQ(done.load(), 100);
}

// Producers enqueue while other threads drain: every drain must see at least the items whose
// enqueue finished before it began.
TEST(ThreadPool, ConcurrentProducersAndDrainers) {
    ThreadPool pool(4);
    std::atomic<int> enqueued{0};
    std::atomic<int> finished{0};
    std::atomic<int> violations{0};
    std::atomic<bool> producing{true};
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                pool.enqueue([&] { finished.fetch_add(1); });
                // Counted only after enqueue has returned, so the number a drainer reads never
                // includes an item the pool has not yet received. Counting first would report
                // false violations.
                enqueued.fetch_add(1);
            }
        });
    }
    std::vector<std::thread> drainers;
    for (int d = 0; d < 2; ++d) {
        drainers.emplace_back([&] {
            for (int i = 0; i < 200 && producing.load(); ++i) {
                // Must be read before the drain starts: items enqueued during the drain carry no
                // promise.
                int before = enqueued.load();
                pool.drain();
                if (finished.load() < before) violations.fetch_add(1);
            }
        });
    }
    for (auto& t : producers) t.join();
    producing = false;
    for (auto& t : drainers) t.join();
    // The drainers may have stopped before the last items ran, so one more drain is needed before
    // expecting 4 x 500 = 2000.
    pool.drain();
    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(finished.load(), 2000);
}

TEST(ThreadPool, ItemsRunOnThePoolsThreads) {
    ThreadPool pool(2);
    std::mutex m;
    std::vector<std::thread::id> ids;
    for (int i = 0; i < 20; ++i)
        pool.enqueue([&] {
            std::lock_guard<std::mutex> lock(m);
            ids.push_back(std::this_thread::get_id());
        });
    pool.drain();
    ASSERT_EQ(ids.size(), 20u);
    for (auto id : ids) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(ThreadPoolDeathTest, Misuse) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(ThreadPool(0), "Can't create a thread pool without at least one thread\\.");
    EXPECT_DEATH(ThreadPool(-3), "Can't create a thread pool without at least one thread\\.");
    EXPECT_DEATH(
        {
            ThreadPool pool(1);
            pool.shutdown();
            pool.enqueue([] {});
        },
        "Can't enqueue anything to a thread pool after it has been shutdown");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VORN_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VORN_UNDER_SANITIZER 1
#endif
#endif

#ifndef VORN_UNDER_SANITIZER
// 0 when the constructor threw std::system_error.
int startTooManyThreadsUnderACap() {
    struct rlimit lim;
    // Caps the address space at 256 MiB, soft and hard limit alike. It cannot be undone here, so
    // this may only run in a child process.
    lim.rlim_cur = lim.rlim_max = size_t(256) << 20;
    setrlimit(RLIMIT_AS, &lim);
    try {
        ThreadPool pool(1000);  // 8 MiB stacks: the cap is reached long before
        return 2;
    } catch (const std::system_error&) {
        return 0;
    }
}
#endif

// A pool whose threads cannot all start throws (instead of terminating) after stopping the ones
// that did. Thread stacks are refused by capping the address space in a child process.
TEST(ThreadPoolDeathTest, FailingThreadStartThrows) {
#ifdef VORN_UNDER_SANITIZER
    GTEST_SKIP() << "sanitizers reserve more address space than the cap allows";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // _Exit passes the result on as the exit status without running static destructors. A
    // std::terminate would end the child by a signal and fail the check.
    EXPECT_EXIT(std::_Exit(startTooManyThreadsUnderACap()), testing::ExitedWithCode(0), "");
#endif
}

} // namespace
