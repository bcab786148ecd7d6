/*
 * Fires a callback at a fixed pace from a thread of its own, sleeping between deadlines until stop
 * raises the flag. The thread reads mCallback without a lock, so set it before start. The link
 * counts as running until join, even after stop.
 */
#include "game/host/display_link.h"

#include <chrono>

#include "qo/die.h"

namespace tesk::host {

DisplayLink::DisplayLink(double refreshHz) : mPeriodNs(1e9 / refreshHz) {}

DisplayLink::~DisplayLink() {
    stop();
    join();
}

void DisplayLink::setOutputCallback(Callback cb) { mCallback = std::move(cb); }

TimeStamp DisplayLink::now() {
    auto t = std::chrono::steady_clock::now().time_since_epoch();
    return TimeStamp{std::chrono::duration_cast<std::chrono::nanoseconds>(t).count(), 1000000000};
}

void DisplayLink::start() {
    if (mRunning && !mStopRequested) return;
    // Assigning over a joinable std::thread would terminate the process.
    join();
    mStopRequested = false;
    mRunning = true;
    mThread = std::thread([this] { threadMain(); });
}

void DisplayLink::stop() {
    mStopRequested = true;
    // Wake a sleeping link without waiting for it.
    mWake.notify_all();
}

void DisplayLink::join() {
    if (!mThread.joinable()) return;
    if (mThread.get_id() == std::this_thread::get_id())
        qo::die("DisplayLink::join called from its own callback");
    mThread.join();
    mRunning = false;
}

void DisplayLink::fire(const TimeStamp& stamp) {
    if (mCallback) mCallback(stamp);
}

void DisplayLink::threadMain() {
    using clock = std::chrono::steady_clock;
    const auto period = std::chrono::nanoseconds(int64_t(mPeriodNs));
    auto next = clock::now();
    while (!mStopRequested) {
        if (mCallback) mCallback(now());
        // Deadlines build on the previous deadline, so small delays don't add up. At 60 Hz a 10 ms
        // callback leaves a wait of about 6.7 ms; a 40 ms one leaves none.
        next += period;
        auto t = clock::now();
        // After a long frame, pace from now instead of firing a burst of late frames.
        if (next < t) next = t;
        std::unique_lock<std::mutex> lock(mWakeMutex);
        mWake.wait_until(lock, next, [this] { return mStopRequested.load(); });
    }
}

} // namespace tesk::host
