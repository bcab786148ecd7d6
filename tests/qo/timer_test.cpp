#include "qo/numutil.h"
#include "qo/timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <set>
#include <thread>
#include <vector>

namespace {

TEST(Timer, ConversionsAtNanosecondRate) {
    ASSERT_EQ(qo::cyclesPerSecond(), 1000000000LL);
    struct IntCase { const char* what; long long got, want; };
    const IntCase cases[] = {
        {"us(1500)", qo::cyclesToMicroseconds(1500), 1},
        {"ns(1500)", qo::cyclesToNanoseconds(1500), 1500},
        {"us(-2500)", qo::cyclesToMicroseconds(-2500), -2},
        {"us(3e9+7000)", qo::cyclesToMicroseconds(3000007000LL), 3000007},
        {"ms->cycles(1000)", qo::millisecondsToCycles(1000), 1000000047},
        {"ms->cycles(0)", qo::millisecondsToCycles(0), 0},
        {"s->cycles(1.5)", qo::secondsToCycles(1.5), 1500000000},
        {"s->cycles(-0.9e-9)", qo::secondsToCycles(-0.9e-9), 0},
        {"us->cycles(2500001)", qo::microsecondsToCycles(2500001), 2500001000LL},
        {"ns->cycles(7)", qo::nanosecondsToCycles(7), 7},
        // A century of ticks: the split into whole seconds keeps the integer maths in range.
        {"us(century)", qo::cyclesToMicroseconds(3153600000LL * 1000000000LL), 3153600000LL * 1000000LL},
        {"us->cycles(century)", qo::microsecondsToCycles(3153600000LL * 1000000LL), 3153600000LL * 1000000000LL},
    };
    for (const IntCase& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
    EXPECT_DOUBLE_EQ(qo::cyclesToSeconds(2500000000LL), 2.5);
    EXPECT_DOUBLE_EQ(qo::cyclesToMilliseconds(1500000), 1.5);
    EXPECT_DOUBLE_EQ(qo::secondsPerCycle(), 1e-9);
}

TEST(Timer, MeasuresMonotonicIntervals) {
    auto before = std::chrono::steady_clock::now();
    qo::Timer t;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    long long elapsed = t.elapsedCycles();
    auto outer = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - before);
    // Both read the same clock: the timer's interval covers the sleep and lies within the outer one.
    EXPECT_GE(elapsed, 5000000);
    EXPECT_LE(elapsed, outer.count());
    EXPECT_GE(t.elapsedCycles(), elapsed);  // not reset by reading

    const uint64_t start = t.startCycles();
    long long first = t.elapsedCyclesAndReset();
    EXPECT_GE(first, elapsed);
    EXPECT_EQ(t.startCycles(), start + uint64_t(first));  // restarted at the same reading
    t.reset();
    EXPECT_GE(t.elapsedCycles(), 0);
}

TEST(Timer, SystemTimerIsCreatedOnce) {
    std::vector<std::thread> threads;
    std::vector<qo::Timer*> seen(8);
    for (int i = 0; i < 8; ++i) threads.emplace_back([&seen, i] { seen[i] = &qo::Timer::getSystemTimer(); });
    for (auto& th : threads) th.join();
    EXPECT_EQ(std::set<qo::Timer*>(seen.begin(), seen.end()).size(), 1u);
    EXPECT_GE(seen[0]->elapsedCycles(), 0);
}

TEST(NumUtil, FloorLog2) {
    struct Case { unsigned v; int want; };
    const Case cases[] = {{0, -1}, {1, 0}, {15, 3}, {16, 4}, {511, 8}, {512, 9}, {1u << 31, 31}, {UINT_MAX, 31}};
    for (const Case& c : cases) EXPECT_EQ(qo::ifloorLog2(c.v), c.want) << c.v;
    // Every power of two and its neighbours, across all range boundaries of the lookup.
    for (int k = 0; k < 32; ++k) {
        unsigned p = 1u << k;
        EXPECT_EQ(qo::ifloorLog2(p), k) << p;
        if (p > 1) {
            EXPECT_EQ(qo::ifloorLog2(p - 1), k - 1) << p - 1;
        }
        if (k < 31) {
            EXPECT_EQ(qo::ifloorLog2(p + 1), p + 1 == 2 ? 1 : k) << p + 1;
        }
    }
    // Against a plain loop over a dense low range.
    for (unsigned v = 1; v < (1u << 17); ++v) {
        int ref = 31 - __builtin_clz(v);
        ASSERT_EQ(qo::ifloorLog2(v), ref) << v;
    }
}

} // namespace
