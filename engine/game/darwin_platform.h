// The desktop platform: everything the engine needs from the operating system for one game.
// It owns the user data folder, the profiler, keyboard and mouse state, the virtual file system
// with the program's resource folder mounted at "/", the window with its OpenGL view, the game
// proxy through which every call into the game passes, the application delegate, and a task
// queue whose work runs on the main thread (the platform is that queue).
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "game/host/application.h"
#include "game/platform.h"
#include "qo/counted.h"
#include "qo/taskqueue.h"
#include "tesk/profiler.h"

namespace tesk {

class DarwinGameProxy;
class GameFactory;
class TeskOpenGLView;
namespace host {
class Window;
}

// The application's delegate: the user's quit asks the game to exit and stops the run loop.
class AppDelegate : public host::ApplicationDelegate {
public:
    void setGame(DarwinGameProxy* game) { mGame = game; }
    DarwinGameProxy* game() const { return mGame; }
    host::TerminateReply applicationShouldTerminate() override;

private:
    DarwinGameProxy* mGame = nullptr;
};

class DarwinPlatform : public Platform, public qo::TaskQueue {
public:
    static constexpr int kWindowWidth = 960;
    static constexpr int kWindowHeight = 580;

    explicit DarwinPlatform(GameFactory* factory);
    ~DarwinPlatform() override;

    // Creates the game and runs it until the run loop stops: 0 after a normal run, 1 when there
    // is no game to run (none made, one that asked to exit while it was made, or one whose
    // construction threw: its text goes to standard error, after the game's name).
    int run();
    // Main thread: runs the queued work under the context lock until the queue stays empty.
    void drainQueue();

    [[noreturn]] void fatalError(qo::StringRange message) override;
    qo::RefNoCount<Filesystem> getFilesystem() override;
    ras::Rasterizer* getRasterizer() override;
    Presenter* getPresenter() override;
    const KeyboardState& getKeyboard() const override { return mKeyboard; }
    KeyboardState& getMutableKeyboard() override { return mKeyboard; }
    const MouseState& getMouse() const override { return mMouse; }
    MouseState& getMutableMouse() override { return mMouse; }
    Profiler& getProfiler() override { return mProfiler; }
    void getWindowSize(int& width, int& height) override;
    qo::TaskQueue* getUIThreadTaskQueue() override { return this; }
    void setCursor(char* pixels, size_t width, size_t height, size_t unused, size_t hotX, size_t hotY) override;
    void requestExit() override;
    void setMinimumWindowSize(int width, int height) override;
    void setWindowBackgroundColor(uint32_t rgb) override;

    // Any thread.
    void enqueue(const std::function<void()>& work) override;

    DarwinGameProxy* gameProxy() const { return mGameProxy.get(); }
    const std::shared_ptr<TeskOpenGLView>& view() const { return mView; }
    const std::shared_ptr<host::Window>& window() const { return mWindow; }

private:
    void createWindow();

    GameFactory* mFactory;
    Profiler mProfiler;
    qo::Ref<Filesystem> mFilesystem;
    MouseState mMouse;
    KeyboardState mKeyboard;
    qo::Mutex mQueueMutex;
    std::deque<std::function<void()>> mQueue;
    std::unique_ptr<DarwinGameProxy> mGameProxy;
    std::shared_ptr<host::Window> mWindow;
    std::shared_ptr<TeskOpenGLView> mView;
    std::unique_ptr<AppDelegate> mDelegate;
    // Held by the drains posted to the main thread, which do nothing once it is gone.
    std::shared_ptr<DarwinPlatform*> mAlive;
    // The view as requestExit sees it from any thread.
    std::atomic<TeskOpenGLView*> mStopTarget{nullptr};
    std::thread::id mMainThread;
    int mMinWidth = 0, mMinHeight = 0;  // the game's smallest window
    std::optional<uint32_t> mBackground;  // the game's background colour, once it said
};

} // namespace tesk
