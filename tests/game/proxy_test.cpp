// The game proxy: which calls take the context lock, that the lock is let go when the game
// throws, and the order in which the proxy takes the game and the view apart.
#include <gtest/gtest.h>

#include <fstream>

#include "qo/logsink.h"
#include "shell_fixture.h"
#include "tesk/renderer.h"

using namespace shelltest;
using namespace tesk;

namespace {

// Another thread can take and release the context: nobody holds it.
bool contextIsFree(TeskOpenGLView& view) {
    bool ok = false;
    std::thread([&] {
        view.openGLContext().lock();
        ok = view.openGLContext().isCurrentOnThisThread();
        view.openGLContext().unlock();
    }).join();
    return ok;
}

class Proxy : public ViewFixture {};

TEST_F(Proxy, LockedCallsHoldTheContextAndUnlockedOnesDoNot) {
    proxy->setup();
    proxy->update(0.25f);
    proxy->present();
    EXPECT_EQ(proxy->desiredUpdatePeriod(), 0.0f);
    UIEvent e(ET_Key, IS_Keyboard, 0);
    PlatformEvent pe;
    proxy->dispatch(pe, e);
    auto calls = game->take();
    ASSERT_EQ(calls.size(), 4u);
    for (auto& c : calls) EXPECT_TRUE(c.contextCurrent) << c.what;
    EXPECT_EQ(calls[1].dt, 0.25f);
    EXPECT_TRUE(contextIsFree(*view));
    // Accessors and the exit request reach the game without the lock.
    EXPECT_EQ(proxy->platform(), platform.get());
    EXPECT_EQ(proxy->resourceSystem(), game->resourceSystem());
    EXPECT_EQ(proxy->materialLibrary(), game->materialLibrary());
    EXPECT_EQ(proxy->loaderTaskQueue(), game->loaderTaskQueue());
    EXPECT_EQ(proxy->renderer(), nullptr);
    EXPECT_FALSE(proxy->exitRequested());
    view->openGLContext().lock();
    std::thread([&] { proxy->requestExit(); }).join();  // while another thread holds the lock
    view->openGLContext().unlock();
    EXPECT_TRUE(proxy->exitRequested());
    EXPECT_EQ(platform->exitRequests, 1);
}

TEST_F(Proxy, TheDefaultRendererIsMadeOverThePlatformsDeviceAndLoadsTheEffectFilesInOrder) {
    std::filesystem::create_directories(resources.path + "/shaders");
    std::ofstream(resources.path + "/shaders/misc.json") << "{\"effects\": []}";
    qo::LogSinkMemory log(0);
    platform->asked.clear();
    proxy->createRenderer();
    ASSERT_NE(proxy->renderer(), nullptr);
    EXPECT_EQ(platform->asked, (std::vector<std::string>{"rasterizer", "presenter", "filesystem", "profiler"}));
    std::vector<std::string> effects;
    for (const std::string& line : log.messages()) {
        for (const char* prefix : {" INFO Failed to load effect file ", " INFO Loading effects from file "}) {
            const size_t at = line.find(prefix);
            if (at != std::string::npos) effects.push_back(line.substr(at + 6, line.size() - at - 7));
        }
    }
    EXPECT_EQ(effects, (std::vector<std::string>{
                           "Failed to load effect file /shaders/post.json",
                           "Failed to load effect file /shaders/content.json",
                           "Failed to load effect file /shaders/impostors.json",
                           "Loading effects from file /shaders/misc.json",
                           "Failed to load effect file /shaders/particle.json",
                           "Failed to load effect file /shaders/scene.json",
                           "Failed to load effect file /shaders/vtex.json",
                       }));
    // The renderer presents into the window under the lock (the start sized the back buffer).
    view->start();
    view->stop();
    view->joinDisplayLink();
    {
        ScopeGLContext lock(view);
        proxy->renderer()->present();
    }
}

TEST_F(Proxy, AThrowingUpdateLeavesTheContextUnlocked) {
    game->throwInUpdate = true;
    EXPECT_THROW(proxy->update(0.1f), std::runtime_error);
    EXPECT_TRUE(contextIsFree(*view));
}

TEST_F(Proxy, AnEmptyDispatcherThrowsAfterTheLockIsLetGo) {
    DarwinGameProxy bare(new RecordingGame(platform.get()), DarwinGameProxy::Dispatcher());
    bare.setView(view);
    UIEvent e;
    PlatformEvent pe;
    EXPECT_THROW(bare.dispatch(pe, e), std::bad_function_call);
    EXPECT_TRUE(contextIsFree(*view));
}

TEST_F(Proxy, DestroyingTheProxyDestroysTheGameWhileTheViewAndItsDeviceStillLive) {
    struct Watcher : RecordingGame {
        Watcher(Platform* p, std::weak_ptr<TeskOpenGLView> v, bool& sawDevice)
            : RecordingGame(p), view(std::move(v)), sawDevice(sawDevice) {}
        ~Watcher() override {
            auto v = view.lock();
            sawDevice = v && v->rasterizer() && v->openGLContext().isCurrentOnThisThread();
        }
        std::weak_ptr<TeskOpenGLView> view;
        bool& sawDevice;
    };
    bool sawDevice = false;
    std::weak_ptr<TeskOpenGLView> weak = view;
    auto watched = std::make_unique<DarwinGameProxy>(new Watcher(platform.get(), weak, sawDevice),
                                                     DarwinGameProxy::Dispatcher());
    watched->setView(view);
    // Only the proxy keeps the view now.
    proxy->setView(nullptr);
    platform->view.reset();
    window->setContentView(nullptr);
    window.reset();
    view.reset();
    ASSERT_FALSE(weak.expired());
    watched.reset();
    EXPECT_TRUE(sawDevice);
    EXPECT_TRUE(weak.expired());
}

// The first call, renderer creation, starts before the view exists: the view appears during
// it, and the call must neither lock nor unlock anything.
TEST(ProxyWithoutView, CreateRendererBeforeTheWindowTakesNoLock) {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    ASSERT_TRUE(host::Application::shared().init());
    TempDir dir;
    TestPlatform platform(dir.path);
    struct Renderer : ren::Renderer {
        void loadEffects(const std::string&) override { ++loads; }
        void present() override {}
        qo::ClipSpaceConvention getClipSpaceConvention() override { return qo::ClipSpaceConvention(0); }
        TextureFactory* getTextureFactory() override { return nullptr; }
        int loads = 0;
    };
    struct MakesTheView : Game {
        MakesTheView(TestPlatform* p, DarwinGameProxy*& proxy) : Game(p), mTestPlatform(p), mProxy(proxy) {}
        ren::Renderer* doCreateRenderer() override {
            auto view = TeskOpenGLView::create(host::Size{320, 200}, host::PixelFormat{}, mProxy, &mTestPlatform->mouse,
                                               mTestPlatform);
            mTestPlatform->view = view;
            mProxy->setView(view);
            return new Renderer;
        }
        TestPlatform* mTestPlatform;
        DarwinGameProxy*& mProxy;
    };
    DarwinGameProxy* proxyPtr = nullptr;
    DarwinGameProxy proxy(new MakesTheView(&platform, proxyPtr), DarwinGameProxy::Dispatcher());
    proxyPtr = &proxy;
    proxy.createRenderer();  // would be fatal if it unlocked the lock it never took
    ASSERT_NE(platform.view, nullptr);
    EXPECT_EQ(static_cast<Renderer*>(proxy.renderer())->loads, 7);
    // Preparation left the context current here, unlocked; the next locked call adopts it and
    // lets it go.
    EXPECT_TRUE(platform.view->openGLContext().isCurrentOnThisThread());
    proxy.setup();
    EXPECT_FALSE(platform.view->openGLContext().isCurrentOnThisThread());
    EXPECT_TRUE(contextIsFree(*platform.view));
    platform.view.reset();
}

} // namespace
