// Drives an HTTP loader from a thread of its own, one push() step every millisecond, the way
// the launcher's pump thread does, until the pump object is destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "net/http.h"

namespace testsupport {

class LoaderPump {
public:
    explicit LoaderPump(std::shared_ptr<net::HttpLoader> loader) : mLoader(std::move(loader)) {
        mThread = std::thread([this] {
            while (!mStop.load()) {
                mLoader->push();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~LoaderPump() { stop(); }
    LoaderPump(const LoaderPump&) = delete;
    LoaderPump& operator=(const LoaderPump&) = delete;

    // Stops and joins the thread; the loader is then driven by nobody.
    void stop() {
        mStop = true;
        if (mThread.joinable()) mThread.join();
    }
    const std::shared_ptr<net::HttpLoader>& loader() const { return mLoader; }

private:
    std::shared_ptr<net::HttpLoader> mLoader;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

} // namespace testsupport
