// The protocol of the long operations: one at a time, numbered, one result each delivered by the
// frame, progress reports at most every 100 ms, cancellation, workers that fail, and the
// launcher going away while a worker runs.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <system_error>

#include "launcher/launcher_gui.h"
#include "tests/launcher/launcher_fixture.h"
#include "tools/loopback/http_server.h"
#include "update/json_request.h"
#include "update/progress.h"

using namespace launchertest;

namespace {

// Runs workers of the test's own and can refuse to start threads.
class ControlledLauncher : public LauncherGUI {
public:
    using LauncherGUI::LauncherGUI;
    using LauncherGUI::Operation;
    using LauncherGUI::raiseSanityTestFailed;
    // The test's workers call this class's members.
    ~ControlledLauncher() override { stopWorkers(); }

    // Takes the operation slot first, as only its holder may start a worker. Returns "" when
    // another operation holds it, otherwise the new operation's number as text.
    std::string run(std::function<void(Operation&)> worker) {
        if (!claim()) return std::string();
        return startOperation(std::move(worker));
    }
    // Opens the launcher's own publish() to the workers in these tests, which are lambdas and not
    // members of the class.
    void publishFrom(Operation& op, bool success, const std::string& text) { publish(op, success, text); }
    std::shared_ptr<net::CurlHttpLoader> loader() const { return httpLoader(); }

    bool failThreads = false;

protected:
    // Throws the error std::thread itself gives when the system has no thread to spare, before the
    // base class is reached, so that no worker exists afterwards.
    void startWorkerThread(std::function<void()> work) override {
        if (failThreads) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        LauncherGUI::startWorkerThread(std::move(work));
    }
};

qo::Json parse(const std::string& text) {
    std::istringstream in(text);
    return qo::Json::readFrom(in);
}

// Equal JSON objects (members in any order), or equal texts.
::testing::AssertionResult sameResult(const std::string& actual, const std::string& expected) {
    // An expected text that does not begin with a brace is compared as it stands, so plain results
    // such as "done" are not parsed.
    if (expected.empty() || expected[0] != '{')
        return actual == expected ? ::testing::AssertionSuccess()
                                  : ::testing::AssertionFailure() << actual << " is not " << expected;
    qo::Json a = parse(actual), e = parse(expected);
    // With equal key counts, finding each expected key in the actual object also rules out extra
    // ones. Values are compared as text, so the number -1 and the string "-1" count as equal; a
    // missing key reads as "<missing>" and fails.
    if (!a.isObject() || a.numKeys() != e.numKeys())
        return ::testing::AssertionFailure() << actual << " is not " << expected;
    for (auto it = e.object_begin(); it != e.object_end(); ++it)
        if (a.get(it->first).asString("<missing>") != it->second.asString())
            return ::testing::AssertionFailure() << actual << " is not " << expected;
    return ::testing::AssertionSuccess();
}

size_t countNamed(const std::vector<PageEvent>& events, const std::string& name) {
    size_t n = 0;
    for (const auto& e : events) n += e.name == name;
    return n;
}

} // namespace

TEST(LauncherAsyncTest, OneOperationAtATimeWithNumbersThatRefusedCallsDoNotUse) {
    LauncherHarness h;
    LauncherGUI& gui = h.start();
    // Refused: an empty required text. The busy flag is free again each time.
    struct Refused {
        const char* name;
        std::vector<Value> args;
    } refused[] = {
        {"login", {std::string("user"), std::string("")}},
        {"login", {std::string(""), std::string("secret")}},
        {"loginWithTicket", {std::string("user"), std::string("")}},
        {"loginWithTicket", {std::string(""), std::string("ticket")}},
        {"getAccountInfo", {std::string("")}},
    };
    for (const auto& r : refused) {
        EXPECT_EQ(h.callText(r.name, r.args), "") << r.name;
        EXPECT_FALSE(gui.busy()) << r.name;
    }
    EXPECT_EQ(gui.sessionTicket(), "");  // a refused loginWithTicket stores nothing
    // Cancelling while idle changes nothing.
    EXPECT_FALSE(h.call("asyncCancel").returned);
    EXPECT_FALSE(gui.busy());

    // Five calls were refused before this one, yet it gets number 1: a number is used up only when
    // an operation starts.
    EXPECT_EQ(h.callText("logout"), "1");
    PageEvent first = h.waitForResult("1");

    // Two calls in the same frame: the second finds the first (which takes two seconds) running.
    auto a = h.page->callAsync("asyncStub", {false});
    auto b = h.page->callAsync("checkLauncher", {});
    h.frame();
    EXPECT_EQ(text(a.get().value), "2");
    EXPECT_EQ(text(b.get().value), "");
    h.waitForResult("2");
    // The refused checkLauncher used no number, so this is 3 and not 4. Whether the list can be
    // had does not matter here, only that one result arrives.
    EXPECT_EQ(h.callText("listStreams"), "3");
    h.waitForResult("3");
    // Gives a stray second result the chance to arrive before the results are counted.
    for (int i = 0; i < 5; ++i) h.frame();

    // One result per started operation, in order, each with its three arguments.
    std::vector<PageEvent> results = h.results();
    ASSERT_EQ(results.size(), 3u);
    for (size_t i = 0; i < results.size(); ++i) {
        ASSERT_EQ(results[i].args.size(), 3u);
        EXPECT_EQ(text(results[i].args[0]), std::to_string(i + 1));
        EXPECT_TRUE(std::holds_alternative<bool>(results[i].args[1]));
        EXPECT_TRUE(std::holds_alternative<std::string>(results[i].args[2]));
    }
    EXPECT_EQ(std::get<bool>(first.args[1]), true);
    EXPECT_EQ(text(first.args[2]), "signed out");
}

TEST(LauncherAsyncTest, StubEndToEndThroughTheFrameWithThrottledProgress) {
    LauncherHarness h;
    LauncherGUI& gui = h.start();
    struct Case {
        bool forceError;
        bool success;
        const char* text;
    } cases[] = {
        {false, true, R"({"Message":"Async stub success"})"},
        {true, false, R"({"ErrorCode":-1,"Message":"Async stub forced error"})"},
    };
    int number = 0;
    for (const auto& c : cases) {
        // The page keeps its events from one case to the next; this mark lets the checks below
        // look at this run's alone.
        const size_t before = h.page->events().size();
        // The clock starts before the call and stops after the result, so the measured time covers
        // the whole run and the limit on reports derived from it is not too tight.
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(h.callText("asyncStub", {c.forceError}), std::to_string(++number));
        EXPECT_TRUE(gui.busy());
        PageEvent result = h.waitForResult(std::to_string(number));
        const auto elapsed = std::chrono::steady_clock::now() - started;
        EXPECT_FALSE(gui.busy());
        ASSERT_EQ(result.args.size(), 3u);
        EXPECT_EQ(std::get<bool>(result.args[1]), c.success);
        EXPECT_TRUE(sameResult(text(result.args[2]), c.text));

        std::vector<PageEvent> events = h.page->events();
        events.erase(events.begin(), events.begin() + ptrdiff_t(before));
        // Progress first, the result last; nothing else.
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().name, "async_result");
        const size_t progress = countNamed(events, "asyncProgress");
        // One event besides the reports, and the last one is the result, so there is exactly one
        // result and no event of another name.
        EXPECT_EQ(progress + 1, events.size());
        EXPECT_GE(progress, 1u);
        // At most one report per 100 ms of the operation's run, plus the first.
        EXPECT_LE(progress, 1 + size_t(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 100));
        for (const auto& e : events) {
            if (e.name != "asyncProgress") continue;
            ASSERT_EQ(e.args.size(), 1u);
            qo::Json p = parse(text(e.args[0]));
            // Position + 5 skips the four letters of "task" and the closing quote. The message
            // holds spaces of its own, but after it a space could only come from formatting
            // between the members.
            EXPECT_EQ(text(e.args[0]).find(' ', text(e.args[0]).find("task") + 5), std::string::npos);  // compact
            EXPECT_EQ(p.get("message").asString(), "Simulating an async task");
            // The default -1 tells a missing key from a real 0.
            EXPECT_EQ(p.get("errors").asNumber(-1), 0);
            EXPECT_EQ(p.get("index").asNumber(-1), 0);
            EXPECT_EQ(p.get("total").asNumber(-1), 0);
            EXPECT_FALSE(p.hasKey("download"));
        }
    }
}

TEST(LauncherAsyncTest, CancelStopsProgressAtOnceAndTheWorkerStillPublishes) {
    LauncherHarness h;
    LauncherGUI& gui = h.start();
    EXPECT_EQ(h.callText("asyncStub", {false}), "1");
    // Waits for a first report, so that the cancel falls in the middle of a run that is already
    // reporting.
    for (int i = 0; i < 1000 && h.page->eventsNamed("asyncProgress").empty(); ++i) {
        h.frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_FALSE(h.page->eventsNamed("asyncProgress").empty());
    EXPECT_FALSE(h.call("asyncCancel").returned);
    // Counted after the cancel has returned; the same count once the result is in shows that no
    // report slipped out in between.
    const size_t reports = h.page->eventsNamed("asyncProgress").size();
    // Still running: a new operation is refused until the stub publishes.
    EXPECT_EQ(h.callText("listStreams"), "");
    EXPECT_TRUE(gui.busy());
    PageEvent result = h.waitForResult("1");
    EXPECT_EQ(std::get<bool>(result.args[1]), true);  // the stub does not consult the flag
    EXPECT_EQ(h.page->eventsNamed("asyncProgress").size(), reports);
    EXPECT_EQ(h.callText("listStreams"), "2");
    h.waitForResult("2");
}

TEST(LauncherAsyncTest, ResultPublishedBeforeThePageExistsArrivesWithTheView) {
    LauncherHarness h;
    // The launcher exists here but has no page yet, so the operation is started by a direct call
    // and not through the page.
    LauncherGUI& gui = h.create();
    EXPECT_EQ(gui.vornNetLogout(), "1");
    // No frame runs in this loop, so the slot is freed by the worker's publishing and not by
    // delivery to the page.
    for (int i = 0; i < 5000 && gui.busy(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(gui.busy());
    // Frames without a view keep the result.
    gui.setup();
    gui.update(0);
    EXPECT_EQ(gui.view(), nullptr);
    h.start();
    PageEvent result = h.waitForResult("1");
    EXPECT_EQ(text(result.args[2]), "signed out");
    // Further frames must not deliver the kept result a second time.
    for (int i = 0; i < 3; ++i) h.frame();
    EXPECT_EQ(h.results().size(), 1u);
}

TEST(LauncherAsyncTest, WorkerFailuresBecomeErrorResultsAndReleaseTheFlag) {
    using Op = ControlledLauncher::Operation;
    struct Case {
        const char* what;
        std::function<void(ControlledLauncher&, Op&)> worker;
        bool success;
        std::string text;
    } cases[] = {
        {"throws", [](ControlledLauncher&, Op&) { throw std::runtime_error("disk on fire"); }, false,
         R"({"ErrorCode":-1,"Message":"disk on fire"})"},
        {"throws a non-exception", [](ControlledLauncher&, Op&) { throw 42; }, false,
         R"({"ErrorCode":-1,"Message":"Unknown error"})"},
        {"ends without a result", [](ControlledLauncher&, Op&) {}, false,
         R"({"ErrorCode":-1,"Message":"The operation ended without a result"})"},
        {"publishes, then throws",
         [](ControlledLauncher& l, Op& op) {
             l.publishFrom(op, true, "done");
             throw std::runtime_error("late");
         },
         true, "done"},
        {"publishes twice",
         [](ControlledLauncher& l, Op& op) {
             l.publishFrom(op, true, "first");
             l.publishFrom(op, false, "second");
         },
         true, "first"},
    };
    LauncherHarness h;
    ControlledLauncher& gui = h.create<ControlledLauncher>();
    h.start();
    int number = 0;
    for (const auto& c : cases) {
        auto worker = c.worker;
        // The worker is copied into the lambda because it runs on another thread, while the
        // launcher is captured by reference and has to outlive it. Each failure has freed the
        // slot, or the next run() would return "" and not the next number.
        EXPECT_EQ(gui.run([&gui, worker](Op& op) { worker(gui, op); }), std::to_string(++number)) << c.what;
        PageEvent result = h.waitForResult(std::to_string(number));
        EXPECT_EQ(std::get<bool>(result.args[1]), c.success) << c.what;
        EXPECT_TRUE(sameResult(text(result.args[2]), c.text)) << c.what;
        EXPECT_FALSE(gui.busy()) << c.what;
    }
    for (int i = 0; i < 3; ++i) h.frame();
    // The count equals the number of cases, so the second publication was dropped and not
    // delivered late.
    EXPECT_EQ(h.results().size(), std::size(cases));

    // A worker that cannot be started: "" at once, the flag free, its number given back.
    gui.failThreads = true;
    EXPECT_EQ(h.callText("listStreams"), "");
    EXPECT_FALSE(gui.busy());
    gui.failThreads = false;
    // The five cases used numbers 1 to 5. The failed start in between left no gap, so this
    // operation is number 6.
    EXPECT_EQ(h.callText("listStreams"), std::to_string(++number));
    h.waitForResult(std::to_string(number));
}

TEST(LauncherAsyncTest, DestroyedWhileWorkersRun) {
    // A stub asleep, and a worker blocked in a transfer that never ends by itself.
    loopback::HttpServer server(false);
    for (int variant = 0; variant < 2; ++variant) {
        LauncherHarness h;
        ControlledLauncher& gui = h.create<ControlledLauncher>();
        h.start();
        std::atomic<bool> inRequest{false};
        if (variant == 0) {
            EXPECT_EQ(h.callText("asyncStub", {false}), "1");
        } else {
            std::string url = server.url("/slow?chunks=500");
            // This worker runs a real download, watched through the record's cancelled flag. The
            // flag belongs to the record, so the record must outlive the transfer that points to
            // it.
            EXPECT_EQ(gui.run([&gui, url, &inRequest](ControlledLauncher::Operation& op) {
                          auto* record = new update::UpdateProgress;
                          record->message = "Downloading";
                          gui.setProgress(record);
                          update::DownloadProgress download(&record->cancelled);
                          inRequest = true;
                          update::jsonRequest(gui.loader(), url, download, "");
                          gui.publishFrom(op, download.complete.load(), "transfer ended");
                      }),
                      "1");
            // Waits until the request has reached the server, so that the launcher is destroyed
            // with the transfer open. The server is declared outside the loop and outlives both
            // launchers.
            for (int i = 0; i < 5000 && server.hitCount("/slow") == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        h.frame();
        EXPECT_TRUE(gui.busy());
        // Done here and not left to the end of the scope, so that the locals the worker refers to
        // are still alive while it stops.
        h.gui.reset();  // returns once the worker has stopped
    }
}

// While a download waits to be tried again, "retrying" counts down in place of the rate; once it
// runs again the key goes and the rate starts afresh.
TEST(LauncherProgressTest, AWaitingAttemptShowsInPlaceOfTheRate) {
    update::UpdateProgress record;
    update::DownloadProgressAggregator aggregator;
    auto d = aggregator.addDownload(record.cancelled);
    d->expectedBytes = 10000000;
    // Each round sets the running total 256 KB higher for a sample of half a second: 256 KB / 0.5
    // s = 512 KB/s. The first sample gives no rate yet, so three are needed.
    for (int i = 1; i <= 3; ++i) {
        d->bytesReceived = 512u * 1024 * i / 2;
        aggregator.update(0.5f);
    }
    qo::Json j = LauncherGUI::progressJson(record, &aggregator).get("download");
    EXPECT_EQ(j.get("bytesPerSecond").asString(), "512 KB/s");
    EXPECT_FALSE(j.hasKey("retrying"));

    // The remaining time is rounded up, so 3.9 s shows as 4. The text stays the same until less
    // than 3 s remain, which leaves a slow test run almost a second.
    d->waitForRetry(std::chrono::steady_clock::now() + std::chrono::milliseconds(3900));
    j = LauncherGUI::progressJson(record, &aggregator).get("download");
    EXPECT_EQ(j.get("retrying").asString(), "Connection lost, trying again in 4 s");
    EXPECT_EQ(j.get("bytesPerSecond").asString(), "");
    // The seven usual keys and "retrying"; the rate's key stays, but with an empty text.
    EXPECT_EQ(j.numKeys(), 8u);
    // Due already, the attempt not yet begun: never "0 s".
    d->waitForRetry(std::chrono::steady_clock::now() - std::chrono::milliseconds(10));
    EXPECT_EQ(LauncherGUI::progressJson(record, &aggregator).get("download").get("retrying").asString(),
              "Connection lost, trying again in 1 s");
    aggregator.update(0.5f);

    d->retryingNow();
    // The total goes from 768 KB to 1024 KB, the same step as before the wait. The rate is
    // nevertheless "Calculating ..." because the samples from before the wait no longer count.
    d->bytesReceived = 512u * 1024 * 2;
    aggregator.update(0.5f);
    j = LauncherGUI::progressJson(record, &aggregator).get("download");
    EXPECT_FALSE(j.hasKey("retrying"));
    EXPECT_EQ(j.get("bytesPerSecond").asString(), "Calculating ...");
    EXPECT_EQ(j.numKeys(), 7u);
}

// Files that a full disk kept from being written are told once, in the step's message, not as
// an error count; other errors are counted.
TEST(LauncherProgressTest, StorageFailuresAreNoErrorCount) {
    update::UpdateProgress record;
    record.errors = 2900;
    record.storageErrors = 2900;
    // The count shown is errors minus storageErrors: 2900 - 2900 = 0 here, and 2903 - 2900 = 3
    // below.
    EXPECT_EQ(LauncherGUI::progressJson(record, nullptr).get("errors").asNumber(-1), 0);
    record.errors = 2903;
    EXPECT_EQ(LauncherGUI::progressJson(record, nullptr).get("errors").asNumber(-1), 3);
}

// The manifest's transfer, which no aggregator counts, shows its wait as a download's does.
TEST(LauncherProgressTest, AWaitingManifestShowsInPlaceOfTheRate) {
    update::UpdateProgress record;
    record.message = "Fetching manifest";
    update::DownloadProgressAggregator aggregator;
    // An aggregator without downloads adds no "download" object, so the one that appears below
    // comes from the record's own wait.
    aggregator.update(0.5f);
    EXPECT_FALSE(LauncherGUI::progressJson(record, &aggregator).hasKey("download"));
    // Anything up to one second, even a time already past, shows as "1 s", so the expected text
    // does not depend on how fast the test runs.
    record.retry.waitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(900));
    // The wait has to show with an empty aggregator and with none at all, since it is kept in the
    // record.
    const update::DownloadProgressAggregator* const both[] = {&aggregator, nullptr};
    for (const update::DownloadProgressAggregator* downloads : both) {
        const qo::Json j = LauncherGUI::progressJson(record, downloads);
        EXPECT_EQ(j.get("message").asString(), "Fetching manifest");
        ASSERT_TRUE(j.hasKey("download"));
        EXPECT_EQ(j.get("download").get("retrying").asString(), "Connection lost, trying again in 1 s");
        EXPECT_EQ(j.get("download").get("bytesPerSecond").asString(), "");
    }
    // Ending the wait removes the whole "download" object, not just its "retrying" key.
    record.retry.clear();
    EXPECT_FALSE(LauncherGUI::progressJson(record, &aggregator).hasKey("download"));
}

TEST(LauncherProgressTest, ProgressObjectWithDownloadStatistics) {
    update::UpdateProgress record;
    record.message = "Downloading game files";
    record.index = 3;
    record.total = 12;
    record.errors = 1;

    // Without an aggregator the object has its four basic keys and no "download".
    qo::Json bare = LauncherGUI::progressJson(record, nullptr);
    EXPECT_EQ(bare.numKeys(), 4u);
    EXPECT_EQ(bare.get("message").asString(), "Downloading game files");
    EXPECT_EQ(bare.get("index").asNumber(), 3);
    EXPECT_EQ(bare.get("total").asNumber(), 12);
    EXPECT_EQ(bare.get("errors").asNumber(), 1);

    update::DownloadProgressAggregator aggregator;
    EXPECT_FALSE(LauncherGUI::progressJson(record, &aggregator).hasKey("download"));
    std::vector<std::shared_ptr<update::DownloadProgress>> downloads;
    for (int i = 0; i < 3; ++i) {
        downloads.push_back(aggregator.addDownload(record.cancelled));
        downloads.back()->expectedBytes = 1000000000;
    }
    for (int sample = 0; sample < 10; ++sample) {
        // Three downloads of 524288 / 6 = 87381 bytes each make 262143 bytes per half second, just
        // under 512 KB/s, which the display rounds to 512.
        for (auto& d : downloads) d->bytesReceived += 512 * 1024 / 6;
        // The finished download still counts among the active ones, so "downloadsActive" stays at
        // 3 while "downloadsCompleted" goes to 1. It also goes on adding bytes in later rounds,
        // which keeps the rate steady.
        if (sample == 4) downloads[1]->succeed();
        aggregator.update(0.5f);
        qo::Json json = LauncherGUI::progressJson(record, &aggregator);
        ASSERT_TRUE(json.hasKey("download"));
        qo::Json d = json.get("download");
        const update::AggregateStats s = aggregator.stats();
        // The first sample with bytes has no rate yet; two more, a second of data, give one.
        if (sample < 2)
            EXPECT_EQ(d.get("bytesPerSecond").asString(), "Calculating ...") << sample;
        else
            EXPECT_EQ(d.get("bytesPerSecond").asString(), "512 KB/s") << sample;
        EXPECT_EQ(d.get("totalExpectedBytes").asNumber(), 3e9);
        EXPECT_EQ(d.get("totalBytesReceived").asNumber(), double(s.totalBytesReceived));
        EXPECT_EQ(d.get("downloadsActive").asNumber(), 3);
        EXPECT_EQ(d.get("downloadsCompleted").asNumber(), sample >= 4 ? 1 : 0);
        EXPECT_EQ(d.get("etaSeconds").asNumber(), double(s.etaSeconds));
        const std::string bytes = d.get("bytesProgress").asString();
        // The expected total is 3 * 1000000000 bytes, and divided by 1024 three times that is 2.79
        // GB. Only the last ten characters are compared, because the received part before them
        // changes with each sample.
        EXPECT_EQ(bytes.substr(bytes.size() - 10), " / 2.79 GB") << bytes;
        EXPECT_EQ(d.numKeys(), 7u);
    }
    EXPECT_EQ(LauncherGUI::jMsg("canceled"), R"({"Message":"canceled"})");
    // Quotes inside the message must come out escaped, or the page could not parse the text.
    EXPECT_EQ(LauncherGUI::jMsg("a \"quoted\" text"), R"({"Message":"a \"quoted\" text"})");
}

TEST(LauncherAsyncTest, SanityTestFailureIsRaisedFromTheMainThreadQueue) {
    LauncherHarness h;
    ControlledLauncher& gui = h.create<ControlledLauncher>();
    h.start();
    // The event is raised on the worker's thread but reaches the page only through the main
    // thread's queue, so it travels apart from the operation's result.
    EXPECT_EQ(gui.run([&gui](ControlledLauncher::Operation& op) {
        gui.raiseSanityTestFailed();
        gui.publishFrom(op, true, "set up");
    }),
              "1");
    h.waitForResult("1");
    // Raised when the main-thread queue is drained (each frame of the harness drains it).
    h.platform->drainQueue();
    std::vector<PageEvent> raised = h.page->eventsNamed("sanityTestFailed");
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_TRUE(raised[0].args.empty());

    // Posted, then the launcher goes before the queue runs: nothing happens.
    gui.raiseSanityTestFailed();
    h.gui.reset();
    h.platform->drainQueue();
    EXPECT_EQ(h.page->eventsNamed("sanityTestFailed").size(), 1u);
}
