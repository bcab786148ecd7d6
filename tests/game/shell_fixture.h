// Shared pieces of the shell's in-process tests: a platform over a temporary resource folder,
// a game that records every call with the context state it found, and a real view on the X
// display driven by hand.
#pragma once

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "game/darwin_game_proxy.h"
#include "game/darwin_glview.h"
#include "game/game.h"
#include "game/host/application.h"
#include "game/host/native_window.h"
#include "game/platform.h"
#include "host/wait_until.h"
#include "qo/taskqueue.h"
#include "tesk/filesystem.h"
#include "tesk/stdio_filesystem.h"
#include "tesk/profiler.h"
#include "tesk/rasterizer.h"
#include "tesk/uievent.h"
#include "tests/support/temp_dir.h"

namespace shelltest {

struct TempDir {
    testsupport::TempDir dir;
    std::string path = dir.path();
};

// A platform without a window of its own; the tests attach a view by hand when they need one.
class TestPlatform : public tesk::Platform {
public:
    explicit TestPlatform(const std::string& resources, const std::string& userData = "/tmp/user")
        : tesk::Platform(userData) {
        mFilesystem = tesk::createStdioFilesystem();
        mFilesystem->mount(resources, "/", true);
    }
    [[noreturn]] void fatalError(qo::StringRange message) override {
        fprintf(stderr, "fatal: %s\n", message.str().c_str());
        _exit(1);
    }
    qo::RefNoCount<tesk::Filesystem> getFilesystem() override {
        asked.push_back("filesystem");
        return mFilesystem;
    }
    tesk::ras::Rasterizer* getRasterizer() override {
        asked.push_back("rasterizer");
        return view ? view->rasterizer() : nullptr;
    }
    tesk::Presenter* getPresenter() override {
        asked.push_back("presenter");
        auto* r = view ? view->rasterizer() : nullptr;
        return r ? r->getPresenter() : nullptr;
    }
    const tesk::KeyboardState& getKeyboard() const override { return keyboard; }
    tesk::KeyboardState& getMutableKeyboard() override { return keyboard; }
    const tesk::MouseState& getMouse() const override { return mouse; }
    tesk::MouseState& getMutableMouse() override { return mouse; }
    tesk::Profiler& getProfiler() override {
        asked.push_back("profiler");
        return profiler;
    }
    void getWindowSize(int& w, int& h) override { w = h = 0; }
    qo::TaskQueue* getUIThreadTaskQueue() override { return &mainQueue; }
    void setCursor(char*, size_t, size_t, size_t, size_t, size_t) override {}
    void requestExit() override { ++exitRequests; }

    qo::Ref<tesk::Filesystem> mFilesystem;
    tesk::KeyboardState keyboard;
    tesk::MouseState mouse;
    tesk::Profiler profiler;
    qo::ThreadSafeTaskQueue mainQueue;
    std::shared_ptr<tesk::TeskOpenGLView> view;
    std::atomic<int> exitRequests{0};
    // What the platform was asked for, in order (main thread only).
    std::vector<std::string> asked;
};

// One call into the game and what it found.
struct Call {
    std::string what;
    float dt = 0;
    bool contextCurrent = false;  // the view's context current on the calling thread
    std::thread::id thread;
    tesk::UIEvent event;
    bool isChar = false;
    bool hasNative = false;
};

class RecordingGame : public tesk::Game {
public:
    explicit RecordingGame(tesk::Platform* platform) : tesk::Game(platform) {}

    void setup() override { record("setup"); }
    void update(float dt) override {
        record("update", [&](Call& c) { c.dt = dt; });
        if (throwInUpdate) throw std::runtime_error("update failed");
    }
    // Frames read the input state that the main thread's handlers write (a data race, which the
    // thread sanitizer reports, unless both hold the context lock).
    void present() override {
        const float seen = float(platform()->getKeyboard().size() + platform()->getMouse().x);
        record("present", [&](Call& c) { c.dt = seen; });
    }
    void dispatch(const tesk::UIEvent& e) override {
        record("dispatch", [&](Call& c) { c.event = e; });
    }

    void record(const std::string& what, const std::function<void(Call&)>& fill = {}) {
        std::lock_guard<std::mutex> lock(mutex);
        Call c;
        c.what = what;
        auto* p = static_cast<TestPlatform*>(platform());
        c.contextCurrent = p->view && p->view->openGLContext().isCurrentOnThisThread() &&
                           glfwGetCurrentContext() == p->view->nativeWindow()->glfw;
        c.thread = std::this_thread::get_id();
        if (fill) fill(c);
        calls.push_back(c);
    }

    std::vector<Call> take() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(calls, {});
    }

    std::mutex mutex;
    std::vector<Call> calls;
    bool throwInUpdate = false;
};

// A real view on the display with a proxy over a recording game; no display link runs unless
// a test starts it.
class ViewFixture : public ::testing::Test {
protected:
    void SetUp() override {
        if (!getenv("DISPLAY")) GTEST_SKIP() << "no X display";
        ASSERT_TRUE(tesk::host::Application::shared().init()) << tesk::host::Application::shared().error();
        platform = std::make_unique<TestPlatform>(resources.path);
        game = new RecordingGame(platform.get());
        proxy = std::make_unique<tesk::DarwinGameProxy>(game, [this](const tesk::PlatformEvent& pe, tesk::UIEvent& e) {
            platform->translateEvent(pe, e);
            game->record("dispatch", [&](Call& c) {
                c.event = e;
                c.isChar = pe.isCharEvent;
                c.hasNative = pe.nativeEvent != nullptr;
            });
        });
        tesk::host::PixelFormat format;
        format.depthSize = 32;
        view = tesk::TeskOpenGLView::create(tesk::host::Size{960, 580}, format, proxy.get(), &platform->mouse,
                                            platform.get());
        platform->view = view;
        window = std::make_shared<tesk::host::Window>(tesk::host::Size{960, 580}, "ShellFixture");
        window->cascadeTopLeftFromPoint(20, 20);
        window->setContentView(view);
        window->makeKeyAndOrderFront();
        window->setAcceptsMouseMovedEvents(true);
        proxy->setView(view);
        // The first locked call adopts the context that preparation made current, and lets go.
        { tesk::ScopeGLContext lock(view); }
        ASSERT_TRUE(testwait::waitUntil([&] { return glfwGetWindowAttrib(window->native(), GLFW_FOCUSED) != 0; },
                                        [] { tesk::host::Application::shared().pollOnce(); }))
            << "the window did not take the focus";
        tesk::host::Application::shared().pollOnce();
        game->take();
    }

    void TearDown() override {
        if (view) {
            view->stop();
            view->joinDisplayLink();
        }
        proxy.reset();  // destroys the game
        platform->view.reset();
        window.reset();
        view.reset();
        tesk::host::Application::shared().pollOnce();
    }

    std::vector<Call> dispatches() {
        std::vector<Call> out;
        for (auto& c : game->take())
            if (c.what == "dispatch") out.push_back(c);
        return out;
    }
    // Pumps the loop until at least n events were dispatched, then once more for stragglers.
    std::vector<Call> dispatchesOfInput(size_t n) {
        std::vector<Call> got;
        testwait::waitUntil([&] { return got.size() >= n; }, [&] {
            tesk::host::Application::shared().pollOnce();
            auto more = dispatches();
            got.insert(got.end(), more.begin(), more.end());
        });
        tesk::host::Application::shared().pollOnce();
        auto late = dispatches();
        got.insert(got.end(), late.begin(), late.end());
        return got;
    }

    TempDir resources;
    std::unique_ptr<TestPlatform> platform;
    RecordingGame* game = nullptr;
    std::unique_ptr<tesk::DarwinGameProxy> proxy;
    std::shared_ptr<tesk::TeskOpenGLView> view;
    std::shared_ptr<tesk::host::Window> window;
};

} // namespace shelltest
