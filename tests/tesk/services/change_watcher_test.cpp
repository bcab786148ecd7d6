#include "tesk/change_watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "qo/taskqueue.h"
#include "tesk/threadpool.h"

namespace {

using namespace tesk;

// Watchers whose queue is drained by hand, so every step is visible.
class Watchers : public testing::Test {
protected:
    qo::Ref<ChangeWatcher> make(int& fired) {
        return qo::Ref<ChangeWatcher>(new ChangeWatcher([&fired] { ++fired; }, &queue));
    }
    qo::SingleThreadedWorklist queue;
};

TEST_F(Watchers, InTwoListsFiresOnce) {
    int fired = 0;
    auto w = make(fired);
    ChangeWatcherList a, b;
    a.addWatcher(w);
    a.addWatcher(w);  // twice changes nothing
    b.addWatcher(w);
    EXPECT_FALSE(a.empty());
    EXPECT_FALSE(b.empty());

    a.signalChange();
    EXPECT_EQ(fired, 0);  // nothing runs on the signalling thread
    EXPECT_TRUE(a.empty());
    EXPECT_FALSE(b.empty());  // its removal is still queued
    queue.run();
    EXPECT_EQ(fired, 1);
    EXPECT_TRUE(b.empty());
    EXPECT_TRUE(w->signalled());

    b.signalChange();
    a.signalChange();
    w->signal();
    queue.run();
    EXPECT_EQ(fired, 1);
    // No cycle is left behind: the test holds the only reference.
    EXPECT_EQ(w->refCount(), 1);
}

TEST_F(Watchers, CancelBeforeTheItemRunsSuppressesIt) {
    int fired = 0;
    auto w = make(fired);
    ChangeWatcherList list;
    list.addWatcher(w);
    list.signalChange();
    w->cancel();
    queue.run();
    EXPECT_EQ(fired, 0);
    EXPECT_TRUE(w->signalled());
}

TEST_F(Watchers, FiredOrCancelledWatchersAreNotAdded) {
    int fired = 0;
    auto done = make(fired);
    done->signal();
    auto gone = make(fired);
    gone->cancel();
    EXPECT_TRUE(gone->cancelled());
    ChangeWatcherList list;
    EXPECT_TRUE(list.empty());
    list.signalChange();  // no watchers: nothing happens
    list.addWatcher(done);
    list.addWatcher(gone);
    list.addWatcher(nullptr);
    EXPECT_TRUE(list.empty());
    queue.run();
    EXPECT_EQ(fired, 1);
}

TEST_F(Watchers, DestroyingAListRunsNothing) {
    int fired = 0;
    auto w = make(fired);
    ChangeWatcherList later;
    {
        ChangeWatcherList list;
        list.addWatcher(w);
        list.addWatcher(make(fired));
    }
    queue.run();
    EXPECT_EQ(fired, 0);
    EXPECT_EQ(w->refCount(), 1);
    // The watcher is still armed and works in another list.
    later.addWatcher(w);
    later.signalChange();
    queue.run();
    EXPECT_EQ(fired, 1);
}

TEST_F(Watchers, ListsAreReusedAfterASignal) {
    int fired = 0;
    ChangeWatcherList list;
    list.addWatcher(make(fired));
    list.signalChange();
    list.addWatcher(make(fired));
    list.addWatcher(make(fired));
    EXPECT_FALSE(list.empty());
    list.signalChange();
    queue.run();
    EXPECT_EQ(fired, 3);
}

// Callbacks run outside every watcher mutex: one may cancel itself, signal other lists and
// re-arm the thing it watches.
TEST(ChangeWatcherPool, CallbacksMayCancelAndSignal) {
    ThreadPool pool(2);
    ChangeWatcherList first, second;
    std::atomic<int> secondFired{0};
    qo::Ref<ChangeWatcher> self;
    std::atomic<bool> ready{false};
    qo::Ref<ChangeWatcher> w(new ChangeWatcher(
        [&] {
            while (!ready.load()) std::this_thread::yield();
            self->cancel();
            self->signal();
            second.signalChange();
        },
        &pool));
    self = w;
    ready = true;
    second.addWatcher(qo::Ref<ChangeWatcher>(new ChangeWatcher([&] { secondFired.fetch_add(1); }, &pool)));
    first.addWatcher(w);
    first.signalChange();
    pool.drain();
    EXPECT_EQ(secondFired.load(), 1);
    self = nullptr;
}

// Threads add, signal and cancel at once on a real pool: every watcher fires at most once, and
// each one that a signal reached fires exactly once.
TEST(ChangeWatcherPool, ConcurrentUse) {
    ThreadPool pool(3);
    constexpr int kThreads = 4, kWatchers = 200;
    std::vector<std::unique_ptr<ChangeWatcherList>> lists;
    for (int i = 0; i < 3; ++i) lists.push_back(std::make_unique<ChangeWatcherList>());
    std::vector<std::atomic<int>> counts(kThreads * kWatchers);
    std::vector<qo::Ref<ChangeWatcher>> watchers(kThreads * kWatchers);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kWatchers; ++i) {
                int id = t * kWatchers + i;
                qo::Ref<ChangeWatcher> w(new ChangeWatcher([&counts, id] { counts[id].fetch_add(1); }, &pool));
                watchers[id] = w;
                lists[id % 3]->addWatcher(w);
                lists[(id + 1) % 3]->addWatcher(w);
                if (id % 7 == 0) w->cancel();
                if (id % 5 == 0) lists[(id + 2) % 3]->signalChange();
            }
        });
    }
    for (auto& th : threads) th.join();
    for (auto& l : lists) l->signalChange();
    pool.drain();
    for (int id = 0; id < kThreads * kWatchers; ++id) {
        SCOPED_TRACE(id);
        int c = counts[id].load();
        EXPECT_LE(c, 1);
        if (id % 7 != 0) {
            EXPECT_TRUE(watchers[id]->signalled());
            EXPECT_EQ(c, 1);
        }
        EXPECT_EQ(watchers[id]->refCount(), 1);
    }
}

} // namespace
