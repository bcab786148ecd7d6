// The application host: stands in for the desktop application services the shell was written
// against (application object and run loop, main-thread posting, quit). Implemented over GLFW
// (X11). Everything here runs on the main thread unless it says otherwise.
//
// Does not: own windows (see window.h), run frames (see display_link.h), or know the game.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace tesk::host {

class Window;

enum class TerminateReply { Cancel = 0, Now = 1, Later = 2 };

class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;
    // Asked when the user quits (window close). Later: the delegate stops the run loop itself.
    virtual TerminateReply applicationShouldTerminate() { return TerminateReply::Now; }
};

class Application {
public:
    // The one application object of the process.
    static Application& shared();

    // Connects to the display. False, with the reason in error(), when there is none.
    bool init();
    bool initialized() const { return mInitialized; }
    const std::string& error() const { return mError; }

    // The run loop: waits for input, dispatches it to the windows, then runs the posted work in
    // the order posted, until stop(). A stop() sent before run() makes it return at once.
    void run();
    // Any thread. Never blocks.
    void stop();
    bool running() const { return mRunning; }

    // Any thread: runs work on the main thread's run loop, in the order posted.
    void performOnMainThread(std::function<void()> work);

    void setDelegate(ApplicationDelegate* delegate) { mDelegate = delegate; }
    ApplicationDelegate* delegate() const { return mDelegate; }
    // The user's quit: asks the delegate, stops the loop when it answers Now.
    void terminate();

    // Disconnects from the display; every window must be gone.
    void shutdown();

    // Runs one pass of the loop without waiting (tests).
    void pollOnce();

private:
    Application() = default;
    void dispatchPass(bool wait);
    void drainMailbox();

    bool mInitialized = false;
    std::string mError;
    std::atomic<bool> mStop{false};
    std::atomic<bool> mRunning{false};
    ApplicationDelegate* mDelegate = nullptr;
    std::mutex mMailboxMutex;
    std::deque<std::function<void()>> mMailbox;
};

} // namespace tesk::host
