// The launcher's frame side: input to the page once it exists, window resizes, the surfaces the
// library asks for and the frames it draws, library errors.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "launcher/launcher_gui.h"
#include "tests/launcher/launcher_fixture.h"

using namespace launchertest;

namespace {

tesk::UIEvent charEvent(uint32_t codePoint) {
    tesk::UIEvent e(tesk::ET_Char, tesk::IS_Keyboard, 0);
    e.data0 = codePoint;
    return e;
}

tesk::UIEvent moveEvent(int x, int y) {
    tesk::UIEvent e(tesk::ET_MouseMove, tesk::IS_Mouse, 0);
    e.data0 = uint32_t(uint16_t(x)) | (uint32_t(uint16_t(y)) << 16);
    return e;
}

tesk::UIEvent resizeEvent(int width, int height) {
    tesk::UIEvent e(tesk::ET_Resize, tesk::IS_None, 0);
    e.data0 = uint32_t(width);
    e.data1 = uint32_t(height);
    return e;
}

// The page draws a frame while the test runs the launcher's frames.
bool draw(LauncherHarness& h, std::function<void(uint8_t*, unsigned, unsigned)> paint) {
    auto page = h.page;
    auto done = std::async(std::launch::async, [page, paint] { return page->draw(paint); });
    for (int i = 0; i < 1000 && done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready; ++i) h.frame();
    return done.get();
}

} // namespace

TEST(LauncherFrameTest, InputReachesThePageOnlyOnceItsViewExists) {
    LauncherHarness h;
    LauncherGUI& gui = h.create();
    gui.setup();
    // Before the view: dropped, not queued.
    gui.dispatch(charEvent('a'));
    gui.dispatch(moveEvent(5, 6));
    h.start();
    ASSERT_NE(gui.view(), nullptr);
    EXPECT_TRUE(h.page->keys().empty());
    EXPECT_TRUE(h.page->mice().empty());

    gui.dispatch(charEvent('b'));
    gui.dispatch(moveEvent(10, 20));
    h.frame();
    ASSERT_EQ(h.page->keys().size(), 1u);
    EXPECT_EQ(h.page->keys()[0].KeyCode, 'b');
    EXPECT_EQ(h.page->keys()[0].Type, Coherent::UI::KeyEventData::Char);
    ASSERT_EQ(h.page->mice().size(), 1u);
    EXPECT_EQ(h.page->mice()[0].X, 10);
    EXPECT_EQ(h.page->mice()[0].Y, 20);
}

TEST(LauncherFrameTest, ResizeTakesTheWindowSizeAndResizesTheView) {
    LauncherHarness h;
    h.platform->windowWidth = 800;
    h.platform->windowHeight = 500;
    LauncherGUI& gui = h.start();
    // setup read the window's size, and the page was made at it.
    EXPECT_EQ(gui.width(), 800);
    EXPECT_EQ(gui.height(), 500);
    EXPECT_EQ(h.page->viewInfo().Width, 800);
    EXPECT_EQ(h.page->viewInfo().Height, 500);

    h.platform->windowWidth = 1200;
    h.platform->windowHeight = 700;
    gui.dispatch(resizeEvent(1200, 700));
    EXPECT_EQ(gui.width(), 1200);
    EXPECT_EQ(gui.height(), 700);
    h.frame();
    EXPECT_EQ(h.page->width(), 1200u);
    EXPECT_EQ(h.page->height(), 700u);
    // The library hands over a surface of the new size, and frames can be drawn into it.
    bool drawn = draw(h, [](uint8_t* pixels, unsigned width, unsigned height) {
        EXPECT_EQ(width, 1200u);
        EXPECT_EQ(height, 700u);
        std::fill(pixels, pixels + size_t(width) * height * 4, uint8_t(0x7f));
    });
    EXPECT_TRUE(drawn);
}

TEST(LauncherFrameTest, SurfaceFilesArePrivateAndRemovedWhenGivenUp) {
    LauncherHarness h;
    h.start();
    // The library's first surface: a frame goes in and OnDraw copies it out.
    bool drawn = draw(h, [](uint8_t* pixels, unsigned width, unsigned height) {
        std::fill(pixels, pixels + size_t(width) * height * 4, uint8_t(0x11));
    });
    EXPECT_TRUE(drawn);
    std::vector<std::string> surfaces;
    for (const auto& entry : std::filesystem::directory_iterator("/tmp"))
        if (entry.path().filename().string().rfind("buffer_", 0) == 0) surfaces.push_back(entry.path().string());
    // Other processes may own surfaces too; ours is private and window-sized.
    std::vector<std::string> ours;
    for (const auto& s : surfaces) {
        struct stat st {};
        if (::stat(s.c_str(), &st) != 0 || st.st_uid != ::getuid()) continue;
        if (st.st_size == 960 * 580 * 4 && (st.st_mode & 0777) == 0600) ours.push_back(s);
    }
    EXPECT_FALSE(ours.empty());
    // A resize replaces the surface: the old file goes at once.
    h.platform->windowWidth = 640;
    h.platform->windowHeight = 480;
    h.gui->dispatch(resizeEvent(640, 480));
    h.frame();
    EXPECT_TRUE(draw(h, [](uint8_t*, unsigned width, unsigned height) {
        EXPECT_EQ(width, 640u);
        EXPECT_EQ(height, 480u);
    }));
    size_t gone = 0;
    for (const auto& s : ours) gone += !std::filesystem::exists(s);
    EXPECT_GE(gone, 1u);
    // The last one goes with the launcher.
    std::vector<std::string> now;
    for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
        struct stat st {};
        std::string s = entry.path().string();
        if (entry.path().filename().string().rfind("buffer_", 0) == 0 && ::stat(s.c_str(), &st) == 0 &&
            st.st_uid == ::getuid() && st.st_size == 640 * 480 * 4)
            now.push_back(s);
    }
    ASSERT_FALSE(now.empty());
    h.gui.reset();
    size_t left = 0;
    for (const auto& s : now) left += std::filesystem::exists(s);
    EXPECT_LT(left, now.size());
}

TEST(LauncherFrameTest, LibraryErrorsAreLogged) {
    LauncherHarness h;
    h.create();
    // Gone after the start-up found it: the library cannot load it.
    std::filesystem::remove(h.dir / "ui/index.html");
    CapturedLog log;
    h.start();
    EXPECT_EQ(log.count("Failed to load coui://ui/index.html"), 1u);
    EXPECT_TRUE(log.contains(" ERROR [COUI] Failed to load coui://ui/index.html\n"));
    // The page still works.
    EXPECT_EQ(h.callText("listStreams"), "1");
    h.waitForResult("1");
}

TEST(LauncherFrameTest, SoftwareRenderingOptionReachesTheAdapter) {
    for (bool software : {false, true}) {
        LauncherHarness h(software ? std::vector<std::string>{"--software-ui"} : std::vector<std::string>{});
        h.start();
        EXPECT_EQ(h.page->viewInfo().SoftwareRenderingRequested, software);
        EXPECT_EQ(h.page->systemInfo().hostDirectory, h.gui->hostDir());
        EXPECT_EQ(h.page->systemInfo().localStoragePath, h.userData("Test Company", "VornLauncher") + "/localstore");
        EXPECT_TRUE(std::filesystem::is_directory(h.userData("Test Company", "VornLauncher") + "/localstore"));
    }
}

TEST(LauncherFrameTest, WithoutAPageBackendTheLauncherRunsWithoutAPage) {
    LauncherHarness h;
    Coherent::UI::backend::setPageFactory(nullptr);
    CapturedLog log;
    LauncherGUI& gui = h.create();
    gui.setup();
    for (int i = 0; i < 3; ++i) h.frame();
    gui.dispatch(charEvent('x'));
    EXPECT_TRUE(log.contains(" ERROR The user interface could not be started: "));
    EXPECT_EQ(gui.view(), nullptr);
    EXPECT_EQ(gui.vornNetLogout(), "1");
}
