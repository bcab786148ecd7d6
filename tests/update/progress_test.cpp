// The download aggregator's totals, smoothed rate and time left over hand-set records and steps.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "qo/log.h"
#include "qo/logsink.h"
#include "tests/support/reporting_level.h"
#include "update/progress.h"

namespace {

constexpr float kAny = std::numeric_limits<float>::quiet_NaN();

struct Step {
    float dt;
    std::vector<uint64_t> received;  // per record, set before the step
    std::vector<uint64_t> expected;  // per record
    uint64_t totalReceived;          // statistics after the step
    uint64_t samples;
    float rate;
    float progress = kAny;
    float eta = kAny;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

// The rate is the measured one from the first sample with a rate on (the moving average divided
// by the weight it has so far); the first time left is the fresh estimate, and each later one
// blends the fresh estimate (weighed by the progress) with the one before, aged by the half second.
const Case kCases[] = {
    {"steady 1000 bytes per half second",
     {
         {0.5f, {1000}, {10000}, 1000, 0, 0.0f},  // the first sample with bytes only fills totals
         {0.5f, {2000}, {10000}, 2000, 1, 2000.0f, 0.2f, 4.0f},
         {0.5f, {3000}, {10000}, 3000, 2, 2000.0f, 0.3f, 3.5f},
         {0.5f, {4000}, {10000}, 4000, 3, 2000.0f, 0.4f, 3.0f},
     }},
    {"a faster start, then slower: the rate follows, the time left counts down",
     {
         {0.5f, {1000}, {10000}, 1000, 0, 0.0f},
         {0.5f, {3000}, {10000}, 3000, 1, 4000.0f, 0.3f, 1.75f},
         {0.5f, {4000}, {10000}, 4000, 2, 2947.3684f, 0.4f, 1.5642857f},
     }},
    {"a stall lowers the rate and lengthens the time left",
     {
         {0.5f, {1000}, {10000}, 1000, 0, 0.0f},
         {0.5f, {2000}, {10000}, 2000, 1, 2000.0f, 0.2f, 4.0f},
         {0.5f, {2000}, {10000}, 2000, 2, 947.36842f, 0.2f, 4.4888889f},
         {0.5f, {3000}, {10000}, 3000, 3, 1335.7934f, 0.3f, 4.3643217f},
     }},
    {"a long frame samples once and keeps the rest",
     {
         {1.2f, {1000}, {10000}, 1000, 0, 0.0f},
         {0.0f, {2000}, {10000}, 2000, 1, 2000.0f},  // 0.7 s left over: samples again
         {0.0f, {3000}, {10000}, 2000, 1, 2000.0f},  // 0.2 s: no sample
         {0.3f, {3000}, {10000}, 3000, 2, 2000.0f},
     }},
    {"short frames gather up to half a second",
     {
         {0.2f, {1000}, {10000}, 0, 0, 0.0f},
         {0.2f, {1000}, {10000}, 0, 0, 0.0f},
         {0.2f, {1000}, {10000}, 1000, 0, 0.0f},
     }},
    {"no expected size keeps the earlier progress",
     {
         {0.5f, {1000}, {4000}, 1000, 0, 0.0f},
         {0.5f, {2000}, {4000}, 2000, 1, 2000.0f, 0.5f, 1.0f},
         {0.5f, {3000}, {0}, 3000, 2, 2000.0f, 0.5f},
     }},
    {"a retried download starting again at 0 is no progress",
     {
         {0.5f, {1000}, {10000}, 1000, 0, 0.0f},
         {0.5f, {2000}, {10000}, 2000, 1, 2000.0f, 0.2f, 4.0f},
         {0.5f, {0}, {10000}, 0, 2, 947.36842f, 0.0f, 3.5f},
         {0.5f, {1000}, {10000}, 1000, 2, 947.36842f},  // previous 0: totals only
         {0.5f, {2000}, {10000}, 2000, 3, 1335.7934f, 0.2f, 3.5977901f},
     }},
    {"more bytes than expected leave no negative time",
     {
         {0.5f, {1000}, {4000}, 1000, 0, 0.0f},
         {0.5f, {2000}, {4000}, 2000, 1, 2000.0f, 0.5f, 1.0f},
         {0.5f, {6000}, {4000}, 6000, 2, 5157.8947f, 1.5f, 0.0f},
     }},
    {"several records are summed",
     {
         {0.5f, {1000, 500}, {4000, 1000}, 1500, 0, 0.0f},
         {0.5f, {2000, 1000}, {4000, 1000}, 3000, 1, 3000.0f, 0.6f},
     }},
};

TEST(DownloadProgressAggregator, RateAndTimeLeftTable) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        update::DownloadProgressAggregator aggregator;
        update::CancelFlag cancel;
        std::vector<std::shared_ptr<update::DownloadProgress>> records;
        for (size_t i = 0; i < c.steps[0].received.size(); ++i) records.push_back(aggregator.addDownload(cancel));
        int n = 0;
        for (const Step& s : c.steps) {
            SCOPED_TRACE("step " + std::to_string(++n));
            for (size_t i = 0; i < records.size(); ++i) {
                records[i]->bytesReceived = s.received[i];
                records[i]->expectedBytes = s.expected[i];
            }
            aggregator.update(s.dt);
            const update::AggregateStats st = aggregator.stats();
            EXPECT_EQ(st.totalBytesReceived, s.totalReceived);
            EXPECT_EQ(st.sampleCount, s.samples);
            EXPECT_NEAR(st.bytesPerSecond, s.rate, 1e-2);
            if (!std::isnan(s.progress)) {
                EXPECT_NEAR(st.progress, s.progress, 1e-6);
            }
            if (!std::isnan(s.eta)) {
                EXPECT_NEAR(st.etaSeconds, s.eta, 1e-4);
            }
            EXPECT_GE(st.etaSeconds, 0.0f);
        }
    }
}

TEST(DownloadProgressAggregator, CountsRecordsAndCompletions) {
    update::DownloadProgressAggregator aggregator;
    update::CancelFlag cancel;
    auto a = aggregator.addDownload(cancel);
    auto b = aggregator.addDownload(cancel);
    auto c = aggregator.addDownload(cancel);
    EXPECT_EQ(a->cancelFlag, &cancel);
    EXPECT_EQ(a->expectedBytes, 0u);
    EXPECT_FALSE(a->complete);
    b->succeed();
    aggregator.update(0.5f);
    EXPECT_EQ(aggregator.stats().downloadsActive, 3u);
    EXPECT_EQ(aggregator.stats().downloadsCompleted, 1u);
}

// A download waiting to try again: the bar keeps the bytes it holds, the count counts only the
// downloads that succeeded, and the wait is shown in place of the rate only while every download
// under way waits (one that has not begun does not count); while another runs, its rate stands.
TEST(DownloadProgressAggregator, AWaitShowsOnlyWhenEveryDownloadUnderWayWaits) {
    using namespace std::chrono;
    update::DownloadProgressAggregator aggregator;
    update::CancelFlag cancel;
    auto waiting = aggregator.addDownload(cancel);
    auto running = aggregator.addDownload(cancel);
    auto queued = aggregator.addDownload(cancel);  // its turn has not come
    for (auto& d : {waiting, running, queued}) d->expectedBytes = 10u << 20;
    waiting->restart();
    running->restart();
    waiting->bytesReceived = 100000;  // what its first attempt brought before the cut
    for (int i = 1; i <= 3; ++i) {
        running->bytesReceived = 256u * 1024 * i;
        aggregator.update(0.5f);
    }
    // Then the attempt broke off; the part file keeps its bytes.
    waiting->fail("cut", update::FailureKind::Unreachable);
    waiting->waitForRetry(steady_clock::now() + seconds(4));
    running->bytesReceived = 256u * 1024 * 4;
    aggregator.update(0.5f);
    update::AggregateStats s = aggregator.stats();
    EXPECT_FALSE(aggregator.retryWait()) << "another goes on";
    EXPECT_EQ(s.bytesPerSecond, 512.0f * 1024) << "its rate stands";
    EXPECT_GE(s.sampleCount, 2u);
    EXPECT_EQ(s.totalBytesReceived, 100000u + 256u * 1024 * 4);
    EXPECT_EQ(s.downloadsCompleted, 0u) << "a failed attempt that waits is not done";

    running->succeed();
    aggregator.update(0.5f);
    s = aggregator.stats();
    ASSERT_TRUE(aggregator.retryWait()) << "the one under way waits; the queued one has not begun";
    EXPECT_LE(*aggregator.retryWait(), seconds(4));
    EXPECT_EQ(s.bytesPerSecond, 0.0f);
    EXPECT_EQ(s.totalBytesReceived, 100000u + 256u * 1024 * 4);
    EXPECT_EQ(s.downloadsCompleted, 1u);

    queued->restart();  // its turn came
    EXPECT_FALSE(aggregator.retryWait());
}

// A download that goes on from a part an earlier run left holds its bytes from the start: they
// count towards the progress, never towards the rate, so the rate does not jump and the time left
// stays what the bytes left and the rate make it. What it brings in this run counts.
TEST(DownloadProgressAggregator, BytesHeldFromAnEarlierRunAreNoArrival) {
    update::DownloadProgressAggregator aggregator;
    update::CancelFlag cancel;
    auto running = aggregator.addDownload(cancel);
    running->expectedBytes = uint64_t(1) << 30;
    running->restart();
    constexpr uint64_t kStep = 256 * 1024;  // per half second: 512 KiB/s
    for (int i = 1; i <= 4; ++i) {
        running->bytesReceived = kStep * i;
        aggregator.update(0.5f);
    }
    ASSERT_EQ(aggregator.stats().bytesPerSecond, 2.0f * kStep);

    // A second bundle goes on from 3 GiB of its 4 GiB.
    auto resumed = aggregator.addDownload(cancel);
    resumed->expectedBytes = uint64_t(4) << 30;
    resumed->heldBefore = uint64_t(3) << 30;
    resumed->restart(uint64_t(3) << 30);
    running->bytesReceived = kStep * 5;
    aggregator.update(0.5f);
    update::AggregateStats s = aggregator.stats();
    EXPECT_EQ(s.bytesPerSecond, 2.0f * kStep) << "the held bytes did not arrive now";
    EXPECT_EQ(s.totalBytesReceived, kStep * 5 + (uint64_t(3) << 30)) << "they are the bar's";
    // 5 GiB expected, 3 GiB + 1.25 MiB held: about 1 GiB left at 512 KiB/s is over half an hour.
    EXPECT_GT(s.etaSeconds, 1800.0f);

    // What the resumed one brings now is an arrival like any other.
    running->bytesReceived = kStep * 6;
    resumed->bytesReceived = (uint64_t(3) << 30) + kStep;
    aggregator.update(0.5f);
    EXPECT_GT(aggregator.stats().bytesPerSecond, 2.0f * kStep);
}

// Every change of a download's state is checked and logged; a change that cannot happen (an
// ended download ending again, a running one starting again) stops the process.
TEST(DownloadProgressState, ChangesAreCheckedAndLogged) {
    update::CancelFlag cancel;
    qo::LogSinkMemory log(0);
    {
        testsupport::ReportingLevel debug(qo::LOG_Debug);
        update::DownloadProgress d(&cancel);
        EXPECT_EQ(d.state(), update::DownloadState::Running);
        d.fail("", update::FailureKind::Service, 500);
        EXPECT_TRUE(d.complete);
        EXPECT_EQ(d.error, "error") << "a failure always has a text";
        EXPECT_EQ(d.status, 500);
        d.restart();
        EXPECT_FALSE(d.complete);
        EXPECT_EQ(d.error, "");
        EXPECT_EQ(int(d.failure), int(update::FailureKind::None));
        EXPECT_EQ(d.status, 0);
        d.cancel();
        EXPECT_FALSE(d.complete);
        d.restart();
        d.bytesReceived = 7;
        d.restart();  // already running: only the count goes back
        EXPECT_EQ(d.bytesReceived, 0u);
        d.succeed();
        EXPECT_TRUE(d.complete.load());
        EXPECT_EQ(d.error, "");
    }
    std::vector<std::string> changes;
    for (const std::string& line : log.messages()) {
        const size_t at = line.find("Download progress ");
        if (at != std::string::npos) changes.push_back(line.substr(line.find(": ", at) + 2));
    }
    EXPECT_EQ(changes, (std::vector<std::string>{"running -> failed\n", "failed -> running\n", "running -> cancelled\n",
                                                 "cancelled -> running\n", "running -> succeeded\n"}));

    struct Impossible {
        const char* name;
        void (*make)(update::DownloadProgress&);  // from running
    };
    using update::FailureKind;
    const Impossible impossible[] = {
        {"succeeded twice", [](update::DownloadProgress& p) { p.succeed(); p.succeed(); }},
        {"failed after success", [](update::DownloadProgress& p) { p.succeed(); p.fail("x", FailureKind::Service); }},
        {"succeeded after failure",
         [](update::DownloadProgress& p) { p.fail("x", FailureKind::Service); p.succeed(); }},
        {"cancelled after success", [](update::DownloadProgress& p) { p.succeed(); p.cancel(); }},
        {"succeeded after cancel", [](update::DownloadProgress& p) { p.cancel(); p.succeed(); }},
        {"cancelled twice", [](update::DownloadProgress& p) { p.cancel(); p.cancel(); }},
    };
    for (const Impossible& c : impossible) {
        EXPECT_DEATH(
            {
                update::DownloadProgress p(&cancel);
                c.make(p);
            },
            "Download progress: impossible change")
            << c.name;
    }
}

} // namespace
