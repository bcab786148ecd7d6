// Drives an HTTP loader from a thread of its own the way the launcher's pump thread does: one
// push() step, then a wait on the loader's sockets and posted work, until the pump object is
// destroyed.
#pragma once

#include <atomic>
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
                mLoader->waitForActivity();
            }
        });
    }
    ~LoaderPump() { stop(); }
    LoaderPump(const LoaderPump&) = delete;
    LoaderPump& operator=(const LoaderPump&) = delete;

    // Stops and joins the thread; the loader is then driven by nobody.
    void stop() {
        mStop = true;
        mLoader->wakeup();
        if (mThread.joinable()) mThread.join();
    }
    const std::shared_ptr<net::HttpLoader>& loader() const { return mLoader; }

private:
    std::shared_ptr<net::HttpLoader> mLoader;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

} // namespace testsupport
