// Intervals in ticks ("cycles") of the monotonic clock, and conversions between ticks and time.
// On this platform a tick is one nanosecond of clock_gettime(CLOCK_MONOTONIC).
#pragma once

#include <cstdint>

namespace qo {

class Timer {
public:
    Timer() : mStart(now()) {}
    void reset() { mStart = now(); }
    long long elapsedCycles() const { return static_cast<long long>(now() - mStart); }
    // One clock reading: the interval returned and the new start agree.
    long long elapsedCyclesAndReset() {
        uint64_t t = now();
        long long elapsed = static_cast<long long>(t - mStart);
        mStart = t;
        return elapsed;
    }
    uint64_t startCycles() const { return mStart; }

    // The process-wide timer, started when first requested.
    static Timer& getSystemTimer();
    // The current tick of the monotonic clock.
    static uint64_t now();

private:
    uint64_t mStart;
};

// Ticks per second of the clock (the rate "r" of the conversions below).
long long cyclesPerSecond();
double secondsPerCycle();

double cyclesToSeconds(long long c);
double cyclesToMilliseconds(long long c);
// Integer conversions split whole seconds from the remainder so long intervals do not overflow.
long long cyclesToMicroseconds(long long c);
long long cyclesToNanoseconds(long long c);
long long secondsToCycles(double s);
// Scales by the single-precision value of 0.001, as the profiler's figures always have.
long long millisecondsToCycles(double ms);
long long microsecondsToCycles(long long us);
long long nanosecondsToCycles(long long ns);

} // namespace qo
