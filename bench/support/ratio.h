// The closing figure of a benchmark program: the anchor's time divided by ours (above 1: ours is
// faster), the median over interleaved rounds, printed after the table as "ratio NAME VALUE".
// Rounds alternate anchor and ours so that a change in the machine's load meets both alike.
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

// The median of anchor() / ours() over rounds interleaved rounds; 0 when a side measured no
// time.
inline double medianRatio(int rounds, const Round& anchor, const Round& ours) {
    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r) {
        const double a = anchor(), o = ours();
        if (a <= 0 || o <= 0) return 0;
        ratios.push_back(a / o);
        if (std::getenv("VORN_RATIO_ROUNDS")) std::fprintf(stderr, "round %d: anchor %.3f s, ours %.3f s\n", r, a, o);
    }
    std::sort(ratios.begin(), ratios.end());
    const size_t n = ratios.size();
    return n % 2 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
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

inline void printRatio(const char* name, double value) {
    std::printf("ratio %s %.3f\n", name, value);
    std::fflush(stdout);
}

} // namespace benchratio
