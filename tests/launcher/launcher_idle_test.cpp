// What the launcher tells its frame: something new to show only when the page drew a frame, the
// library made a surface or the window took a new size; a page that calls, hears events and gets
// input without drawing leaves the window as it was.
#include <gtest/gtest.h>

#include <future>

#include "launcher/launcher_gui.h"
#include "tests/launcher/launcher_fixture.h"

using namespace launchertest;

namespace {

// The frame's answers, one per frame, while work runs that ends in the page.
std::vector<bool> answersWhile(LauncherHarness& h, std::future<void> work, int framesAfter = 3) {
    std::vector<bool> answers;
    const auto deadline = std::chrono::steady_clock::now() + LauncherHarness::kWait;
    while (work.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
        h.frame();
        answers.push_back(h.gui->frameChanged());
    }
    EXPECT_EQ(work.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the page's work did not run";
    for (int i = 0; i < framesAfter; ++i) {
        h.frame();
        answers.push_back(h.gui->frameChanged());
    }
    return answers;
}

int count(const std::vector<bool>& answers) { return int(std::count(answers.begin(), answers.end(), true)); }

tesk::UIEvent resizeEvent(int width, int height) {
    tesk::UIEvent e(tesk::ET_Resize, tesk::IS_None, 0);
    e.data0 = uint32_t(width);
    e.data1 = uint32_t(height);
    return e;
}

} // namespace

TEST(LauncherIdleTest, OnlyPageFramesSurfacesAndResizesAreNew) {
    LauncherHarness h;
    LauncherGUI& gui = h.start();
    // The start made the page's first surface, which the first frames show.
    EXPECT_TRUE(gui.frameChanged());
    EXPECT_FALSE(gui.frameChanged()) << "answered twice for one change";
    for (int i = 0; i < 5; ++i) {
        h.frame();
        EXPECT_FALSE(gui.frameChanged()) << "frame " << i << " at rest";
    }

    auto paint = [](uint8_t* pixels, unsigned width, unsigned height) {
        std::fill(pixels, pixels + size_t(width) * height * 4, uint8_t(0x42));
    };
    const struct Case {
        const char* name;
        std::function<std::future<void>()> pageWork;
        int changedFrames;
    } cases[] = {
        {"one page frame", [&] { return std::async(std::launch::async, [&] { EXPECT_TRUE(h.page->draw(paint)); }); }, 1},
        {"two page frames",
         [&] {
             return std::async(std::launch::async, [&] {
                 EXPECT_TRUE(h.page->draw(paint));
                 EXPECT_TRUE(h.page->draw(paint));
             });
         },
         2},
        {"a call that answers at once",
         [&] {
             auto call = h.page->callAsync("checkOfflineAvailable", {});
             return std::async(std::launch::async, [call = std::move(call)]() mutable { call.wait(); });
         },
         0},
        {"an operation whose progress and result reach the page as events",
         [&] {
             return std::async(std::launch::async, [&] {
                 h.page->call("asyncStub", {false});
                 EXPECT_TRUE(h.page->waitForEvents("async_result", 1));
             });
         },
         0},
    };
    for (const Case& c : cases) EXPECT_EQ(count(answersWhile(h, c.pageWork())), c.changedFrames) << c.name;

    // Input that the page takes without drawing.
    tesk::UIEvent key(tesk::ET_Char, tesk::IS_Keyboard, 0);
    key.data0 = 'a';
    gui.dispatch(key);
    h.frame();
    EXPECT_FALSE(gui.frameChanged()) << "input alone";

    // A resize is new at once (the page goes until its new surface), and so is the new surface.
    h.platform->windowWidth = 800;
    h.platform->windowHeight = 500;
    gui.dispatch(resizeEvent(800, 500));
    EXPECT_TRUE(gui.frameChanged()) << "the resize";
    h.frame();
    EXPECT_TRUE(gui.frameChanged()) << "the new surface";
    EXPECT_EQ(count(answersWhile(h, std::async(std::launch::async, [&] { EXPECT_TRUE(h.page->draw(paint)); }))), 1)
        << "a frame of the new size";
}
