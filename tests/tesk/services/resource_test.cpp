/*
 * Runs the resource system over a real temp folder, with a test format that counts its loads.
 * resolve gives the shared block for a path, and fetches on that block load the file once and
 * share the result until the file changes or springCleaning drops it. On the fixture's
 * single-threaded queues, work waits until the test calls run, which fixes the order of loads and
 * callbacks. The threaded tests steer their timing with a Latch, drain and join instead of sleeps.
 */
#include "tesk/resource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "qo/logsink.h"
#include "qo/taskqueue.h"
#include "tesk/change_watcher.h"
#include "tesk/stdio_filesystem.h"
#include "tesk/threadpool.h"
#include "tests/tesk/services/services_fixture.h"

namespace {

using namespace tesk;
using tesktest::TempDir;
using tesktest::writeFile;

class Text : public Resource {
public:
    // The counter belongs to the format, so a Text must not outlive the CountingFormat that made
    // it. It shows when resources are really freed.
    Text(std::string t, std::atomic<int>& live) : text(std::move(t)), mLive(live) { ++mLive; }
    ~Text() override { --mLive; }
    std::string text;

private:
    std::atomic<int>& mLive;
};

// A gate the format can be held on, so a test sees a load in progress.
class Latch {
public:
    void open() {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpen = true;
        mCond.notify_all();
    }
    // The gate stays open once opened, so a wait that comes later returns at once. A repeated load
    // therefore passes straight through.
    void wait() {
        std::unique_lock<std::mutex> lock(mMutex);
        mCond.wait(lock, [this] { return mOpen; });
    }

private:
    std::mutex mMutex;
    std::condition_variable mCond;
    bool mOpen = false;
};

// Reads the whole file as a Text, counting loads and remembering the file watcher.
class CountingFormat : public ResourceFormat {
public:
    qo::Ref<Resource> load(File* file, qo::StringRange path, qo::RefNoCount<ChangeWatcher> fileWatcher,
                           qo::RefNoCount<Filesystem>) override {
        {
            // The lock ends before the gate. Holding it there would block waitEntered and
            // lastWatcher, and the test could not act while the load is in progress.
            std::lock_guard<std::mutex> lock(mMutex);
            ++loads;
            watcher.reset(fileWatcher.get());
            entered = true;
            mCond.notify_all();
        }
        if (gate) gate->wait();
        if (throwIt) throw std::runtime_error("bad asset " + path.str());
        std::string s(static_cast<size_t>(file->size()), '\0');
        file->read(s.data(), static_cast<int64_t>(s.size()));
        return qo::Ref<Resource>(new Text(s, live));
    }
    // The flag is not cleared again, so this waits for the first load only.
    void waitEntered() {
        std::unique_lock<std::mutex> lock(mMutex);
        mCond.wait(lock, [this] { return entered; });
    }
    qo::Ref<ChangeWatcher> lastWatcher() {
        std::lock_guard<std::mutex> lock(mMutex);
        return watcher;
    }

    std::atomic<int> live{0};
    int loads = 0;  // read under mMutex or after the loads are done
    Latch* gate = nullptr;
    bool throwIt = false;

private:
    std::mutex mMutex;
    std::condition_variable mCond;
    qo::Ref<ChangeWatcher> watcher;
    bool entered = false;
};

// The cast relies on every resource here being a Text. Null becomes "<null>", which differs from
// the text of an empty file.
std::string textOf(qo::RefNoCount<Resource> r) { return r ? static_cast<Text*>(r.get())->text : "<null>"; }

class Resources : public testing::Test {
protected:
    void SetUp() override {
        writeFile(t / "a.txt", "alpha");
        writeFile(t / "b.txt", "beta");
        writeFile(t / "c.unk", "?");
        fs = createStdioFilesystem();
        fs->mount(t.path(), "/", false);
        // Load work goes to loadQueue and sits there until a test calls run. The mount puts the
        // temp folder at the root, so a.txt is resolved as "/a.txt".
        system.reset(createResourceSystem(fs, &loadQueue));
        system->registerFormat(".txt", &format);
    }
    // The system goes first, while the format and the queues it was given still exist. For tests
    // that already reset it, nothing is left to do.
    void TearDown() override { system.reset(); }

    TempDir t;
    qo::Ref<Filesystem> fs;
    qo::SingleThreadedWorklist loadQueue;
    qo::SingleThreadedWorklist callbacks;
    CountingFormat format;
    std::unique_ptr<ResourceSystem> system;
};

TEST_F(Resources, TwoFetchesLoadOnce) {
    auto block = system->resolve("/a.txt");
    EXPECT_EQ(block.get(), system->resolve("/a.txt").get());
    EXPECT_EQ(block->getNoBlock(nullptr, nullptr), nullptr);  // no load started
    auto r1 = block->fetchBlocking(nullptr, nullptr);
    auto r2 = system->resolve("/a.txt")->fetchBlocking(nullptr, nullptr);
    EXPECT_EQ(textOf(r1), "alpha");
    EXPECT_EQ(r1.get(), r2.get());
    EXPECT_EQ(block->getNoBlock(nullptr, nullptr).get(), r1.get());
    EXPECT_EQ(format.loads, 1);
    EXPECT_TRUE(loadQueue.empty());
}

TEST_F(Resources, ThreeAsyncFetchesMakeOneLoadItem) {
    auto block = system->resolve("/b.txt");
    std::vector<std::string> got;
    std::vector<qo::Ref<ResourceFetch>> fetches;
    for (int i = 0; i < 3; ++i)
        fetches.push_back(block->fetchAsync(
            nullptr, [&](qo::RefNoCount<Resource> r) { got.push_back(textOf(r)); }, &callbacks, nullptr));
    EXPECT_EQ(loadQueue.size(), 1u);
    EXPECT_EQ(format.loads, 0);
    loadQueue.run();
    EXPECT_EQ(format.loads, 1);
    EXPECT_TRUE(got.empty());  // callbacks run on their own queue
    callbacks.run();
    EXPECT_EQ(got, (std::vector<std::string>{"beta", "beta", "beta"}));

    // Once loaded, a fetch is answered without a load item.
    block->fetchAsync(nullptr, [&](qo::RefNoCount<Resource> r) { got.push_back(textOf(r)); }, &callbacks, nullptr);
    // The fetch handle was dropped at once, yet its callback still runs below, so dropping a
    // handle is not the same as abort.
    EXPECT_TRUE(loadQueue.empty());
    callbacks.run();
    EXPECT_EQ(got.size(), 4u);
}

TEST_F(Resources, AbortedFetchRunsNothing) {
    auto block = system->resolve("/a.txt");
    int calls = 0;
    // Adding 1 and 100 tells the callbacks apart: 101 would mean the aborted one ran too.
    auto kept = block->fetchAsync(nullptr, [&](qo::RefNoCount<Resource>) { ++calls; }, &callbacks, nullptr);
    auto aborted = block->fetchAsync(nullptr, [&](qo::RefNoCount<Resource>) { calls += 100; }, &callbacks, nullptr);
    aborted->abort();
    loadQueue.run();
    callbacks.run();
    EXPECT_EQ(calls, 1);
}

TEST_F(Resources, ValidatorRejectsForItsCallerOnly) {
    struct RejectAll : ResourceValidator {
        bool validate(qo::RefNoCount<Resource>) override { return false; }
    } reject;
    auto block = system->resolve("/a.txt");
    // The file is loaded and kept although this caller gets null. That is why the next fetch gets
    // "alpha" and the load count stays at 1.
    EXPECT_EQ(block->fetchBlocking(&reject, nullptr), nullptr);
    EXPECT_EQ(textOf(block->fetchBlocking(nullptr, nullptr)), "alpha");
    EXPECT_EQ(block->getNoBlock(&reject, nullptr), nullptr);
    std::string got;
    block->fetchAsync(&reject, [&](qo::RefNoCount<Resource> r) { got = textOf(r); }, &callbacks, nullptr);
    callbacks.run();
    EXPECT_EQ(got, "<null>");
    EXPECT_EQ(format.loads, 1);
}

TEST_F(Resources, UnknownFormatAndMissingFile) {
    qo::LogSinkMemory log(0);
    struct Case {
        const char* path;
        const char* line;
    };
    // The first file exists but has no format for its extension; the second has a format but no
    // file. Both end before the format is called, hence its load count of 0.
    const Case cases[] = {
        {"/c.unk", "unknown resource format: /c.unk"},
        {"/missing.txt", "/missing.txt: open failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        log.clear();
        auto block = system->resolve(c.path);
        // A fetch pending before the load still gets its (empty) answer.
        int calls = 0;
        std::string got;
        block->fetchAsync(nullptr, [&](qo::RefNoCount<Resource> r) { ++calls; got = textOf(r); }, &callbacks, nullptr);
        EXPECT_EQ(block->fetchBlocking(nullptr, nullptr), nullptr);
        EXPECT_EQ(block->fetchBlocking(nullptr, nullptr), nullptr);  // counts as loaded: no second line
        // The load item queued by the async fetch finds the block already loaded by the blocking
        // one, so it adds neither a log line nor a second callback.
        loadQueue.run();
        callbacks.run();
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(got, "<null>");
        ASSERT_EQ(log.size(), 1u);
        EXPECT_NE(log.messages().front().find(c.line), std::string::npos) << log.messages().front();
        EXPECT_NE(log.messages().front().find("ERROR"), std::string::npos);
    }
    EXPECT_EQ(format.loads, 0);
}

TEST_F(Resources, FormatRegistration) {
    CountingFormat other;
    system->registerFormat(".txt", &other);  // an extension keeps its first format
    system->unregisterFormat(".never", &other);
    EXPECT_EQ(textOf(system->resolve("/a.txt")->fetchBlocking(nullptr, nullptr)), "alpha");
    EXPECT_EQ(format.loads, 1);
    EXPECT_EQ(other.loads, 0);
    system->unregisterFormat(".txt", &other);  // whatever format it maps to
    qo::LogSinkMemory log(0);
    // b.txt is used because it is not loaded yet; a.txt would be answered without looking for a
    // format.
    EXPECT_EQ(system->resolve("/b.txt")->fetchBlocking(nullptr, nullptr), nullptr);
    EXPECT_EQ(log.size(), 1u);
}

TEST_F(Resources, FileChangeFiresWatchersOnceAndReloads) {
    int fired = 0;
    auto block = system->resolve("/a.txt");
    ChangeWatcherList unused;
    qo::Ref<ChangeWatcher> w1(new ChangeWatcher([&] { ++fired; }, &callbacks));
    qo::Ref<ChangeWatcher> w2(new ChangeWatcher([&] { ++fired; }, &callbacks));
    auto first = block->fetchBlocking(nullptr, w1);
    block->getNoBlock(nullptr, w2);
    ASSERT_TRUE(format.lastWatcher());

    writeFile(t / "a.txt", "changed");
    format.lastWatcher()->signal();  // what a watching file system does
    // The change first reaches the block through the load queue, and the watchers then fire on
    // theirs. Running callbacks first would come too early.
    loadQueue.run();
    callbacks.run();
    EXPECT_EQ(fired, 2);
    EXPECT_EQ(block->getNoBlock(nullptr, nullptr), nullptr);  // dropped
    EXPECT_EQ(textOf(block->fetchBlocking(nullptr, nullptr)), "changed");
    EXPECT_EQ(format.loads, 2);
    EXPECT_EQ(textOf(first), "alpha");  // a holder keeps the old one

    format.lastWatcher()->signal();
    loadQueue.run();
    callbacks.run();
    EXPECT_EQ(fired, 2);  // the watchers were one-shot
}

TEST_F(Resources, SpringCleaning) {
    std::atomic<int>& live = format.live;
    auto held = system->resolve("/a.txt");
    held->fetchBlocking(nullptr, nullptr);
    qo::Ref<Resource> resourceHeld = system->resolve("/b.txt")->fetchBlocking(nullptr, nullptr);
    writeFile(t / "d.txt", "delta");
    writeFile(t / "e.txt", "eps");
    system->resolve("/d.txt")->fetchBlocking(nullptr, nullptr);  // only the system holds it
    int fired = 0;
    qo::Ref<ChangeWatcher> w(new ChangeWatcher([&] { ++fired; }, &callbacks));
    system->resolve("/e.txt")->fetchBlocking(nullptr, w);  // watched
    EXPECT_EQ(live.load(), 4);

    // A block stays while something holds it (a), holds its resource (b) or watches it (e).
    // Nothing holds d, so the count goes from 4 to 3.
    system->springCleaning();
    EXPECT_EQ(live.load(), 3);  // only d's block went, and its resource with it
    EXPECT_EQ(textOf(held->getNoBlock(nullptr, nullptr)), "alpha");
    EXPECT_EQ(textOf(system->resolve("/e.txt")->getNoBlock(nullptr, nullptr)), "eps");

    held = nullptr;
    resourceHeld = nullptr;
    w->cancel();
    callbacks.run();  // the cancel's list removals run on the watcher's queue
    // The file watchers (the format still holds the last one) do not keep their blocks alive.
    ASSERT_TRUE(format.lastWatcher());
    // With both references gone and the watch cancelled, a, b and e go too.
    system->springCleaning();
    EXPECT_EQ(live.load(), 0);
    EXPECT_EQ(fired, 0);
}

// Real threads: a blocking fetch that arrives during another thread's load waits for it.
TEST_F(Resources, BlockingFetchWaitsForARunningLoad) {
    Latch gate;
    format.gate = &gate;
    auto block = system->resolve("/a.txt");
    qo::Ref<Resource> first, second;
    std::thread loader([&] { first = block->fetchBlocking(nullptr, nullptr); });
    // Start the second fetch only once the first is inside the format; otherwise either thread
    // could become the loader.
    format.waitEntered();
    std::atomic<bool> secondDone{false};
    std::thread waiter([&] {
        second = block->fetchBlocking(nullptr, nullptr);
        secondDone = true;
    });
    gate.open();
    loader.join();
    waiter.join();
    EXPECT_TRUE(secondDone.load());
    EXPECT_EQ(textOf(first), "alpha");
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(format.loads, 1);
}

// A change that arrives while the file loads makes the load repeat.
TEST_F(Resources, ChangeDuringALoadRepeatsIt) {
    ThreadPool changes(1);
    system.reset(createResourceSystem(fs, &changes));
    // Formats are registered per system, so the new one needs its own registration.
    system->registerFormat(".txt", &format);
    Latch gate;
    format.gate = &gate;
    auto block = system->resolve("/a.txt");
    qo::Ref<Resource> r;
    std::thread loader([&] { r = block->fetchBlocking(nullptr, nullptr); });
    format.waitEntered();
    writeFile(t / "a.txt", "newer");
    format.lastWatcher()->signal();
    changes.drain();  // the change has reached the block
    // Opening the gate earlier could let the load end before the change arrives, and then nothing
    // would make it repeat.
    gate.open();
    loader.join();
    EXPECT_EQ(format.loads, 2);
    EXPECT_EQ(textOf(r), "newer");
    // The system uses the pool and must go first. Leaving it to TearDown would be too late, as the
    // pool is a local of this test.
    system.reset();
    changes.shutdown();
}

// Asynchronous fetches from several threads with the loads on a real pool.
TEST_F(Resources, AsyncFetchesOnAPool) {
    ThreadPool pool(2);
    system.reset(createResourceSystem(fs, &pool));
    system->registerFormat(".txt", &format);
    // Atomic because callbacks can run on both pool threads at once. 4 threads times 25 rounds
    // give 100 for each file, from just 2 loads.
    std::atomic<int> alpha{0}, beta{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                system->resolve("/a.txt")->fetchAsync(
                    nullptr, [&](qo::RefNoCount<Resource> r) { if (textOf(r) == "alpha") alpha.fetch_add(1); }, &pool,
                    nullptr);
                system->resolve("/b.txt")->fetchAsync(
                    nullptr, [&](qo::RefNoCount<Resource> r) { if (textOf(r) == "beta") beta.fetch_add(1); }, &pool,
                    nullptr);
            }
        });
    }
    // Join before drain, so that no thread can still add fetches after the pool has run dry.
    for (auto& th : threads) th.join();
    pool.drain();
    EXPECT_EQ(alpha.load(), 100);
    EXPECT_EQ(beta.load(), 100);
    EXPECT_EQ(format.loads, 2);
    system.reset();
}

TEST_F(Resources, ThrowingFormatEndsTheLoad) {
    qo::LogSinkMemory log(0);
    format.throwIt = true;
    auto block = system->resolve("/a.txt");
    int calls = 0;
    block->fetchAsync(nullptr, [&](qo::RefNoCount<Resource>) { ++calls; }, &callbacks, nullptr);
    EXPECT_EQ(block->fetchBlocking(nullptr, nullptr), nullptr);
    // The blocking fetch did the load itself, so the pending callback is ready although loadQueue
    // never ran.
    callbacks.run();
    EXPECT_EQ(calls, 1);
    ASSERT_EQ(log.size(), 1u);
    // The log line is the path, then ": " and the exception's text, which names the path again.
    // The exception itself does not reach the caller of fetchBlocking.
    EXPECT_NE(log.messages().front().find("/a.txt: bad asset /a.txt"), std::string::npos);
}

} // namespace
