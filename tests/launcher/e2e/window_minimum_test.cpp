// The launcher's window at its smallest size (800 x 500), asked from outside for less: with no
// window manager to hold the size hints the X server gives the window the smaller size for a
// moment, and the window puts its own back. It keeps showing the page all the while, and the
// page still takes the pointer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/game/host/x11_input.h"
#include "tests/launcher/e2e/launcher_window.h"
#include "tests/launcher/e2e/sample_run.h"
#include "tests/support/temp_dir.h"

namespace {

using samplerun::waitFor;

constexpr auto kStartWait = std::chrono::seconds(60);
constexpr auto kStepWait = std::chrono::seconds(30);
constexpr unsigned kError[3] = {0xff, 0x7a, 0x6e};

TEST(WindowMinimum, ARequestForLessKeepsTheMinimumAndThePage) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    testsupport::TempDir dir;
    auto run = std::make_unique<samplerun::SampleRun>(dir.path(), VORN_SOURCE_DIR, VORN_BINARY_DIR,
                                                      std::vector<std::string>{"--coherent-log-level", "info"});
    ASSERT_TRUE(run->started());
    samplerun::LauncherWindow window;
    ASSERT_TRUE(window.find(kStartWait)) << run->output();
    ASSERT_TRUE(waitFor([&] { return run->pageSaid("page: ready"); }, kStartWait)) << run->log();

    auto frame = [&] {
        samplerun::Frame f;
        window.grab(f);
        return f;
    };
    // The page in the whole window, in its own frame of the window's size.
    samplerun::SignInPage signIn;
    auto pageShown = [&](int& cx, int& cy) { return waitFor([&] { return signIn.shownIn(frame(), cx, cy); }, kStepWait); };
    int x = 0, y = 0;
    ASSERT_TRUE(pageShown(x, y)) << "no sign-in screen";

    // Down to the minimum: a real change of size, after which the page comes back.
    window.resize(800, 500);
    ASSERT_EQ(window.width(), 800);
    ASSERT_EQ(window.height(), 500);
    ASSERT_TRUE(pageShown(x, y)) << "no page at 800 x 500";

    // Less than the minimum, from the minimum: the size comes back and the page stays.
    window.resize(400, 300);
    EXPECT_EQ(window.width(), 800);
    EXPECT_EQ(window.height(), 500);
    ASSERT_TRUE(pageShown(x, y)) << "the window lost the page after a request for 400 x 300";

    // The pointer over the button, then a click on it (the form is empty): the page answers, and
    // the frames show its answer.
    window.focus();
    int wx = 0, wy = 0;
    ASSERT_TRUE(xwin::origin(xwin::find("VornLauncher"), wx, wy));
    xtest::move(wx + x, wy + y);
    ASSERT_TRUE(pageShown(x, y)) << "the window lost the page under the pointer";
    window.click(x, y);
    ASSERT_TRUE(waitFor([&] { return run->pageSaid("page: login-error: Enter your Vorn name and password."); },
                        kStepWait))
        << run->log();
    EXPECT_TRUE(waitFor([&] {
        const samplerun::Frame f = frame();
        return f.count(kError[0], kError[1], kError[2], x - 155, y - 66, x + 155, y - 30) > 20;
    }, kStepWait)) << "the page's answer to the click is not in the window";
    int w = 0, h = 0;
    ASSERT_TRUE(xwin::size(xwin::find("VornLauncher"), w, h));
    EXPECT_EQ(w, 800);
    EXPECT_EQ(h, 500);
    EXPECT_TRUE(pageShown(x, y)) << "the window lost the page after the click";
}

} // namespace
