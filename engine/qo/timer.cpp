/*
 * Reads the monotonic clock as a single count of nanoseconds and converts such counts to and from
 * units of time. The floating-point conversions scale by constants, while the integer ones treat
 * whole seconds and the remainder apart. Conversions to an integer drop fractions toward zero.
 */
#include "qo/timer.h"

#include <time.h>

#include "qo/die.h"

namespace qo {

namespace {
// CLOCK_MONOTONIC counts nanoseconds: the rate is fixed, so it needs no lazy set-up.
constexpr long long kCyclesPerSecond = 1000000000LL;
constexpr double kSecondsPerCycle = 1.0 / 1000000000.0;
}

uint64_t Timer::now() {
    timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) die("clock_gettime(CLOCK_MONOTONIC) failed");
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// The static is built once even if several threads ask first at the same time. Callers share it,
// so a reset by one moves the start for the others.
Timer& Timer::getSystemTimer() {
    static Timer timer;
    return timer;
}

long long cyclesPerSecond() { return kCyclesPerSecond; }
double secondsPerCycle() { return kSecondsPerCycle; }

double cyclesToSeconds(long long c) { return static_cast<double>(c) * kSecondsPerCycle; }
double cyclesToMilliseconds(long long c) { return static_cast<double>(c) * kSecondsPerCycle * 1000.0; }

long long cyclesToMicroseconds(long long c) {
    const long long r = kCyclesPerSecond;
    // 1,500,000,000 ticks give 1,000,000 + 500,000. The remainder is below r, so its product stays
    // under 10^15; multiplying c directly would overflow after about two and a half hours of
    // ticks.
    return (c / r) * 1000000LL + (c % r) * 1000000LL / r;
}

long long cyclesToNanoseconds(long long c) {
    const long long r = kCyclesPerSecond;
    // The remainder's product stays below 10^18, which still fits in 64 bits.
    return (c / r) * 1000000000LL + (c % r) * 1000000000LL / r;
}

long long secondsToCycles(double s) { return static_cast<long long>(static_cast<double>(kCyclesPerSecond) * s); }

long long millisecondsToCycles(double ms) {
    return static_cast<long long>(static_cast<double>(kCyclesPerSecond) * ms * static_cast<double>(0.001f));
}

long long microsecondsToCycles(long long us) {
    const long long r = kCyclesPerSecond;
    return (us / 1000000LL) * r + (us % 1000000LL) * r / 1000000LL;
}

long long nanosecondsToCycles(long long ns) {
    const long long r = kCyclesPerSecond;
    return (ns / 1000000000LL) * r + (ns % 1000000000LL) * r / 1000000000LL;
}

} // namespace qo
