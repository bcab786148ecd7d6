#include "game/darwin_platform.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <vector>

#include "game/darwin_game_proxy.h"
#include "game/darwin_glview.h"
#include "game/host/window.h"
#include "qo/log.h"
#include "qo/special_dir.h"
#include "tesk/filesystem.h"
#include "tesk/stdio_filesystem.h"
#include "tesk/rasterizer.h"

namespace tesk {

host::TerminateReply AppDelegate::applicationShouldTerminate() {
    if (!mGame) return host::TerminateReply::Now;
    // The exit request stops the run loop; the process ends after run() has returned.
    mGame->requestExit();
    return host::TerminateReply::Later;
}

DarwinPlatform::DarwinPlatform(GameFactory* factory)
    : Platform(qo::getUserDataDir("Vorn Entertainment", factory->name())),
      mFactory(factory),
      mAlive(std::make_shared<DarwinPlatform*>(this)),
      mMainThread(std::this_thread::get_id()) {
    mFilesystem = createStdioFilesystem();
    mFilesystem->mount(qo::getResourceDir(), "/", true);
}

DarwinPlatform::~DarwinPlatform() {
    QO_LOG_INFO << "DarwinPlatform::~DarwinPlatform()";
    // Drains posted to the main thread and not yet run find the platform gone.
    mAlive.reset();
    mStopTarget = nullptr;
    if (mView) {
        mView->stop();
        mView->joinDisplayLink();
    }
    if (host::Application::shared().delegate() == mDelegate.get()) host::Application::shared().setDelegate(nullptr);
    mDelegate.reset();
    // The game goes before the file system is shut down: its loader pool finishes queued loads,
    // which read through the file system.
    mGameProxy.reset();
    if (mFilesystem) {
        mFilesystem->shutdown();
        mFilesystem = nullptr;
    }
    mView.reset();
    mWindow.reset();
    std::lock_guard<qo::Mutex> lock(mQueueMutex);
    mQueue.clear();
}

int DarwinPlatform::run() {
    Game* game = nullptr;
    try {
        game = mFactory->create(this);
    } catch (const std::exception& e) {
        // A game that cannot be made has logged why in its own log, which went with it.
        std::fprintf(stderr, "%s: cannot start: %s\n", mFactory->name().c_str(), e.what());
        std::fflush(stderr);
        return 1;
    }
    if (!game) return 1;
    if (game->exitRequested()) {
        delete game;
        return 1;
    }
    mGameProxy = std::make_unique<DarwinGameProxy>(game, [this](const PlatformEvent& pe, UIEvent& event) {
        translateEvent(pe, event);
        mGameProxy->game()->dispatch(event);
    });
    mGameProxy->setView(mView);
    if (mView) mView->setGame(mGameProxy.get());

    host::Application& app = host::Application::shared();
    mDelegate = std::make_unique<AppDelegate>();
    mDelegate->setGame(mGameProxy.get());
    app.setDelegate(mDelegate.get());

    mGameProxy->createRenderer();
    mGameProxy->setup();
    if (mView) mView->start();
    app.run();
    mGameProxy->requestExit();
    // A frame that asked for the exit may still be running: let it finish before anything it
    // uses goes away.
    if (mView) {
        mView->stop();
        mView->joinDisplayLink();
    }
    return 0;
}

void DarwinPlatform::createWindow() {
    const std::string name = mFactory->name();
    mWindow = std::make_shared<host::Window>(host::Size{double(kWindowWidth), double(kWindowHeight)}, name);
    mWindow->setTitle(name);
    mWindow->cascadeTopLeftFromPoint(20, 20);
    if (mBackground) mWindow->setBackgroundColor(*mBackground);
    // Frames draw into the device's back buffer, an off-screen target with its own depth when a
    // frame needs one; the window gets only its colour, copied by the presenter.
    host::PixelFormat format;
    format.doubleBuffer = true;
    format.depthSize = 0;
    format.stencilSize = 0;
    mView = TeskOpenGLView::create(host::Size{double(kWindowWidth), double(kWindowHeight)}, format,
                                   mGameProxy.get(), &mMouse, this);
    mStopTarget = mView.get();
    mWindow->setContentMinSize(host::Size{double(mMinWidth), double(mMinHeight)});
    mWindow->setContentView(mView);
    // From now on every call into the game takes the context lock.
    if (mGameProxy) mGameProxy->setView(mView);
    mWindow->makeKeyAndOrderFront();
    mWindow->setAcceptsMouseMovedEvents(true);
}

void DarwinPlatform::fatalError(qo::StringRange message) {
    std::fprintf(stderr, "%s: %.*s\n", mFactory->name().c_str(), int(message.size()), message.begin ? message.begin : "");
    std::fflush(stderr);
    std::fflush(stdout);
    // Other threads may still run: end without running static destructors under them.
    _exit(1);
}

qo::RefNoCount<Filesystem> DarwinPlatform::getFilesystem() { return mFilesystem; }

ras::Rasterizer* DarwinPlatform::getRasterizer() {
    if (!mView) createWindow();
    return mView->rasterizer();
}

Presenter* DarwinPlatform::getPresenter() {
    ras::Rasterizer* rasterizer = getRasterizer();
    return rasterizer ? rasterizer->getPresenter() : nullptr;
}

void DarwinPlatform::getWindowSize(int& width, int& height) {
    if (!mView) {
        width = height = 0;
        return;
    }
    const host::Size size = mView->bounds();
    width = int(size.width);
    height = int(size.height);
}

void DarwinPlatform::setCursor(char* pixels, size_t width, size_t height, size_t, size_t hotX, size_t hotY) {
    if (!mView) return;
    // Cursors are made and shown on the main thread; the caller's bytes are copied first.
    std::vector<uint8_t> image(reinterpret_cast<uint8_t*>(pixels), reinterpret_cast<uint8_t*>(pixels) + width * height * 4);
    std::weak_ptr<TeskOpenGLView> weakView = mView;
    std::weak_ptr<host::Window> weakWindow = mWindow;
    auto apply = [weakView, weakWindow, image = std::move(image), width, height, hotX, hotY] {
        auto view = weakView.lock();
        auto window = weakWindow.lock();
        if (!view) return;
        view->setCursor(host::Cursor::fromImage(image.data(), int(width), int(height), int(hotX), int(hotY)));
        if (window) window->invalidateCursorRectsForView(view.get());
    };
    if (std::this_thread::get_id() == mMainThread)
        apply();
    else
        host::Application::shared().performOnMainThread(std::move(apply));
}

void DarwinPlatform::requestExit() {
    if (TeskOpenGLView* view = mStopTarget.load()) view->stop();
    host::Application::shared().stop();
}

void DarwinPlatform::setMinimumWindowSize(int width, int height) {
    mMinWidth = std::max(width, 0);
    mMinHeight = std::max(height, 0);
    if (mWindow) mWindow->setContentMinSize(host::Size{double(mMinWidth), double(mMinHeight)});
}

void DarwinPlatform::setWindowBackgroundColor(uint32_t rgb) {
    mBackground = rgb & 0xFFFFFF;
    if (mWindow) mWindow->setBackgroundColor(*mBackground);
}

void DarwinPlatform::enqueue(const std::function<void()>& work) {
    std::lock_guard<qo::Mutex> lock(mQueueMutex);
    if (mQueue.empty()) {
        std::weak_ptr<DarwinPlatform*> alive = mAlive;
        host::Application::shared().performOnMainThread([alive] {
            if (auto self = alive.lock()) (*self)->drainQueue();
        });
    }
    mQueue.push_back(work);
}

void DarwinPlatform::drainQueue() {
    // Before the window exists there is no context to lock.
    ScopeGLContext lock(mView.get());
    for (;;) {
        std::deque<std::function<void()>> items;
        {
            std::lock_guard<qo::Mutex> guard(mQueueMutex);
            items.swap(mQueue);
        }
        if (items.empty()) return;
        for (auto& item : items) item();
    }
}

} // namespace tesk
