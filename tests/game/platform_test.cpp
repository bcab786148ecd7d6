// The desktop platform in this process: its main-thread queue, the window it makes on the first
// device request, cursors handed to the main thread, and fatal errors.
#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GL/glext.h>
#include <gtest/gtest.h>

#include "game/darwin_platform.h"
#include "shell_fixture.h"

using namespace shelltest;
using namespace tesk;

namespace {

// The name given here comes back in the window title, the data folder and the fatal error text
// that the tests below compare. With makeGame off, create() returns null, which stands for a
// program that has no game to run.
struct Factory : GameFactory {
    std::string name() const override { return "PlatformTest"; }
    Game* create(Platform* platform) override { return makeGame ? new RecordingGame(platform) : nullptr; }
    bool makeGame = true;
};

class DarwinPlatformTest : public ::testing::Test {
protected:
    // A skip or a failed assertion here keeps the test body from running, so the tests can count
    // on a display and an initialised application.
    void SetUp() override {
        if (!getenv("DISPLAY")) GTEST_SKIP() << "no X display";
        ASSERT_TRUE(host::Application::shared().init());
    }
    Factory factory;
};

TEST_F(DarwinPlatformTest, WorkQueuedFromAnyThreadRunsOnTheMainThreadInOrderInOneDrain) {
    DarwinPlatform platform(&factory);
    EXPECT_EQ(platform.getUIThreadTaskQueue(), &platform);
    const auto mainThread = std::this_thread::get_id();
    std::vector<int> order;
    bool allOnMain = true;
    std::thread worker([&] {
        for (int i = 0; i < 10; ++i) {
            platform.enqueue([&, i] {
                // The vector needs no lock: the tasks run in pollOnce() on this thread, after the
                // worker has been joined.
                order.push_back(i);
                allOnMain &= std::this_thread::get_id() == mainThread;
                // Work queued by running work runs in the same drain, after the current pass.
                if (i == 4) platform.enqueue([&] { order.push_back(100); });
            });
        }
    });
    // Joined before polling so that all ten tasks are queued when the drain starts; otherwise one
    // poll might meet only some of them.
    worker.join();
    host::Application::shared().pollOnce();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 100}));
    EXPECT_TRUE(allOnMain);
}

TEST_F(DarwinPlatformTest, TheFirstDeviceRequestMakesTheWindow) {
    DarwinPlatform platform(&factory);
    // Starting from -1 shows that the zeros below were written by the call and not left over.
    int w = -1, h = -1;
    platform.getWindowSize(w, h);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(platform.view(), nullptr);
    // The presenter too: it asks for the device first.
    ASSERT_NE(platform.getPresenter(), nullptr);
    ASSERT_NE(platform.view(), nullptr);
    ras::Rasterizer* device = platform.getRasterizer();
    EXPECT_EQ(device, platform.view()->rasterizer());
    EXPECT_EQ(platform.getRasterizer(), device);  // made once
    platform.getWindowSize(w, h);
    EXPECT_EQ(w, 960);
    EXPECT_EQ(h, 580);
    EXPECT_EQ(platform.window()->title(), "PlatformTest");
    EXPECT_EQ(platform.window()->contentView(), platform.view());
    EXPECT_TRUE(platform.window()->acceptsMouseMovedEvents());
    // Work queued now runs under the context lock.
    bool current = false;
    GLint depthBits = -1, stencilBits = -1, redBits = -1;
    platform.enqueue([&] {
        current = platform.view()->openGLContext().isCurrentOnThisThread();
        // The window's own buffers: the presenter copies colour there, nothing draws depth.
        GLint target = 0;
        // The bit counts are those of the framebuffer bound at the time, so framebuffer 0 is bound
        // for the queries and the earlier binding is put back for whoever draws next.
        glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &target);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glGetIntegerv(GL_DEPTH_BITS, &depthBits);
        glGetIntegerv(GL_STENCIL_BITS, &stencilBits);
        glGetIntegerv(GL_RED_BITS, &redBits);
        glBindFramebuffer(GL_FRAMEBUFFER, GLuint(target));
    });
    // Runs the queued task before the locals it captured by reference are read or go out of scope.
    host::Application::shared().pollOnce();
    EXPECT_TRUE(current);
    EXPECT_EQ(depthBits, 0);
    EXPECT_EQ(stencilBits, 0);
    EXPECT_EQ(redBits, 8);
}

TEST_F(DarwinPlatformTest, TheGamesBackgroundColourIsTheWindowsWhetherSaidBeforeOrAfterItIsMade) {
    DarwinPlatform platform(&factory);
    // There is no window yet, so the platform has to remember the colour until the device request
    // below makes one.
    platform.setWindowBackgroundColor(0x15171c);
    ASSERT_NE(platform.getRasterizer(), nullptr);
    EXPECT_EQ(platform.window()->backgroundColor(), std::optional<uint32_t>(0x15171c));
    // The top byte is dropped: 0xFF203040 is expected back as 0x203040.
    platform.setWindowBackgroundColor(0xFF203040);  // only the colour counts
    EXPECT_EQ(platform.window()->backgroundColor(), std::optional<uint32_t>(0x203040));
}

TEST_F(DarwinPlatformTest, ACursorSetFromAnotherThreadIsMadeOnTheMainThread) {
    DarwinPlatform platform(&factory);
    // Four bytes a pixel, 1024 in all, each 0xFF.
    std::vector<char> pixels(16 * 16 * 4, char(0xFF));
    platform.setCursor(pixels.data(), 16, 16, 0, 1, 1);  // no window yet: nothing happens
    platform.getRasterizer();
    // Kept for comparison: a different cursor later on shows that the other thread's request was
    // carried out.
    auto crosshair = platform.view()->cursor();
    ASSERT_NE(crosshair, nullptr);
    std::thread([&] { platform.setCursor(pixels.data(), 16, 16, 0, 3, 4); }).join();
    pixels.assign(pixels.size(), 0);  // the caller's bytes were copied
    // Each step polls on this thread, which lets the queued cursor work run. The result is not
    // looked at, because after a timeout the cursor is still the old one and the next expectation
    // fails.
    testwait::waitUntil([&] { return platform.view()->cursor() != crosshair; },
                        [] { host::Application::shared().pollOnce(); });
    EXPECT_NE(platform.view()->cursor(), crosshair);
    EXPECT_NE(platform.view()->cursor()->native(), nullptr);
}

TEST_F(DarwinPlatformTest, NoGameMeansNothingToRun) {
    factory.makeGame = false;
    DarwinPlatform platform(&factory);
    // create() gives null here, so run() comes back with status 1 and no view has been made.
    EXPECT_EQ(platform.run(), 1);
    EXPECT_EQ(platform.view(), nullptr);
}

TEST_F(DarwinPlatformTest, TheUserDataFolderIsTheCompanysAndTheGamesDataFolder) {
    DarwinPlatform platform(&factory);
    const std::string dir = platform.getUserDataDir();
    const std::string tail = "/Vorn Entertainment/PlatformTest/data";
    // Without this check a shorter path would make the subtraction below wrap round, and substr
    // would throw instead of the test failing plainly. Only the end is compared, since what comes
    // before it depends on the user's environment.
    ASSERT_GE(dir.size(), tail.size());
    EXPECT_EQ(dir.substr(dir.size() - tail.size()), tail);
}

// A plain TEST without the fixture, so it neither skips for want of a display nor initialises the
// application; it makes its own Factory.
TEST(DarwinPlatformDeathTest, AFatalErrorNamesTheGameAndEndsWithStatusOne) {
    // The threadsafe style starts the test program afresh for the child instead of going on from a
    // bare fork, which would be risky in a process that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Factory factory;
    EXPECT_EXIT(
        {
            DarwinPlatform platform(&factory);
            platform.fatalError("boom");
        },
        ::testing::ExitedWithCode(1), "^PlatformTest: boom\n$");
}

} // namespace
