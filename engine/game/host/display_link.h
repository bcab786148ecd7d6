// A display link: calls back once per display refresh, on a thread of its own, with a time
// stamp. stop() only raises a flag and never blocks, so it may be called from inside the
// callback or while holding locks the callback takes; join() (main thread, holding no lock)
// waits for the thread to end.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace tesk::host {

struct TimeStamp {
    int64_t videoTime = 0;           // nanoseconds of a monotonic clock
    int64_t videoTimeScale = 1000000000;
    double seconds() const { return double(videoTime) / double(videoTimeScale); }
};

class DisplayLink {
public:
    using Callback = std::function<void(const TimeStamp&)>;

    // refreshHz: the pace of the callbacks (Xvfb has no refresh of its own).
    explicit DisplayLink(double refreshHz = 60.0);
    ~DisplayLink();  // joins
    DisplayLink(const DisplayLink&) = delete;
    DisplayLink& operator=(const DisplayLink&) = delete;

    void setOutputCallback(Callback cb);
    // Starts the thread; a link stopped before is joined first.
    void start();
    // Any thread, including the callback's. Never blocks.
    void stop();
    // Waits until the thread has ended (not from the callback).
    void join();
    bool isRunning() const { return mRunning; }

    // Calls the callback on the caller's thread with the given stamp (tests).
    void fire(const TimeStamp& stamp);

    static TimeStamp now();

private:
    void threadMain();

    double mPeriodNs;
    Callback mCallback;
    std::thread mThread;
    std::atomic<bool> mRunning{false};
    std::atomic<bool> mStopRequested{false};
    std::mutex mWakeMutex;
    std::condition_variable mWake;
};

} // namespace tesk::host
