// The closing figure of a benchmark program: the anchor's time divided by ours (above 1: ours is
// faster), the median over interleaved rounds, printed after the table as
// "ratio NAME VALUE min MIN max MAX". Each round runs both sides, and the side that goes first
// alternates from round to round, so that a change in the machine's load, or a cache warmed by
// the first side, meets both alike.
// With VORN_RATIO_ROUNDS set, each round's two times go to the standard error as well.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <utility>
#include <vector>

namespace benchratio {

// CPU seconds of the calling thread so far.
inline double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Seconds on the steady clock, for wall-clock spans.
inline double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One round of one side: the seconds its measured work took (set-up left out).
using Round = std::function<double()>;

// A figure: the median of the rounds' ratios and their spread. All 0 when a side measured no
// time.
struct Ratio {
    double value = 0;
    double min = 0;
    double max = 0;
};

// The median, least and greatest of a set of per-round ratios.
inline Ratio summarize(std::vector<double> ratios) {
    if (ratios.empty()) return {};
    std::sort(ratios.begin(), ratios.end());
    const size_t n = ratios.size();
    const double median = n % 2 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
    return {median, ratios.front(), ratios.back()};
}

// anchor() / ours() over rounds rounds; even rounds run the anchor first, odd ones ours. An odd
// count is made even: on a machine where the side that goes first runs faster, one extra round
// of either order leans the median its way.
inline Ratio medianRatio(int rounds, const Round& anchor, const Round& ours) {
    rounds += rounds % 2;
    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r) {
        double a, o;
        if (r % 2 == 0) {
            a = anchor();
            o = ours();
        } else {
            o = ours();
            a = anchor();
        }
        if (a <= 0 || o <= 0) return {};
        ratios.push_back(a / o);
        if (std::getenv("VORN_RATIO_ROUNDS")) std::fprintf(stderr, "round %d: anchor %.3f s, ours %.3f s\n", r, a, o);
    }
    return summarize(std::move(ratios));
}

// Makes a Side from args, runs warmup frames, then returns the thread CPU seconds of frames
// more; the side is gone again before the next one is made.
template <class Side, class... Args> double timeFrames(int warmup, int frames, Args&&... args) {
    Side side(std::forward<Args>(args)...);
    for (int i = 0; i < warmup; ++i) side.frame();
    const double t0 = threadCpuSeconds();
    for (int i = 0; i < frames; ++i) side.frame();
    return threadCpuSeconds() - t0;
}

inline void printRatio(const char* name, const Ratio& r) {
    std::printf("ratio %s %.3f min %.3f max %.3f\n", name, r.value, r.min, r.max);
    std::fflush(stdout);
}

} // namespace benchratio
