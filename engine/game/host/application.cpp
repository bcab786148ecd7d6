/*
 * Runs the main thread's event loop over GLFW. Each pass handles window events, flushes the native
 * windows, then runs the work that was posted to a mutex-guarded mailbox. Both stop and
 * performOnMainThread change the shared state first and post an empty event second, so a loop
 * asleep in glfwWaitEvents wakes and finds the change. Before init succeeds, a pass only drains
 * the mailbox.
 */
#include "game/host/application.h"

#include <GLFW/glfw3.h>

#include <cstdio>
#include <cstdlib>

#include "game/host/native_window.h"

namespace tesk::host {

namespace {
std::string gLastGlfwError;
void onGlfwError(int code, const char* text) {
    gLastGlfwError = text ? text : "";
    (void)code;
}
} // namespace

Application& Application::shared() {
    static Application app;
    return app;
}

bool Application::init() {
    if (mInitialized) return true;
    // GLFW accepts this call before glfwInit, which lets a failed init report its reason below.
    glfwSetErrorCallback(onGlfwError);
    const char* display = getenv("DISPLAY");
    if (!display || !*display) {
        mError = "no display: DISPLAY is not set";
        return false;
    }
    if (!glfwInit()) {
        mError = "cannot connect to the display " + std::string(display) +
                 (gLastGlfwError.empty() ? "" : ": " + gLastGlfwError);
        return false;
    }
    mInitialized = true;
    return true;
}

void Application::shutdown() {
    if (!mInitialized) return;
    glfwTerminate();
    mInitialized = false;
}

void Application::stop() {
    mStop = true;
    if (mInitialized) glfwPostEmptyEvent();
}

void Application::performOnMainThread(std::function<void()> work) {
    {
        std::lock_guard<std::mutex> lock(mMailboxMutex);
        mMailbox.push_back(std::move(work));
    }
    if (mInitialized) glfwPostEmptyEvent();
}

void Application::drainMailbox() {
    // Only what was posted before this pass; work posted by these items runs in the next one.
    std::deque<std::function<void()>> items;
    {
        std::lock_guard<std::mutex> lock(mMailboxMutex);
        items.swap(mMailbox);
    }
    // The mutex is no longer held, so an item may itself post work.
    for (auto& item : items) item();
}

void Application::dispatchPass(bool wait) {
    if (mInitialized) {
        if (wait) glfwWaitEvents();
        else glfwPollEvents();
        NativeWindow::forEach([](NativeWindow& w) { w.flush(); });
    }
    drainMailbox();
}

void Application::pollOnce() { dispatchPass(false); }

void Application::run() {
    mRunning = true;
    // Reading the flag also clears it: one stop ends one run, and the loop can be run again.
    while (!mStop.exchange(false)) {
        bool pending;
        {
            std::lock_guard<std::mutex> lock(mMailboxMutex);
            pending = !mMailbox.empty();
        }
        // Sleeps only when the mailbox was empty. Work posted after that check still ends the wait
        // through its empty event.
        dispatchPass(!pending);
    }
    mRunning = false;
}

void Application::terminate() {
    // Cancel and Later both leave the loop running here.
    TerminateReply reply = mDelegate ? mDelegate->applicationShouldTerminate() : TerminateReply::Now;
    if (reply == TerminateReply::Now) stop();
}

} // namespace tesk::host
