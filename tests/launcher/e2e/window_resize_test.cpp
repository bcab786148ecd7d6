// The launcher's window enlarged and shrunk as a player's drag does: until the page's frame at the
// new size arrives the window keeps showing the last one (at its size or scaled), never a black
// window. No frame read back from the X server from the resize on, until the page fills the new
// size, may be mostly black. (Before the launcher's first picture at the new size the server
// shows the old one in its corner, about half the window's pixels.)
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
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

using samplerun::litShare;

// The sign-in screen in the page's own frame of the window's size: a scaled picture shows its
// "Sign in" button at another size than `width` x `height` (0: any, and set to the one found).
bool pageAtSize(const samplerun::Frame& f, int& width, int& height) {
    int cx, cy, w, h;
    if (!samplerun::signInButton(f, cx, cy, w, h) || litShare(f) <= 0.9) return false;
    if (!width) width = w, height = h;
    return std::abs(w - width) <= 3 && std::abs(h - height) <= 3;
}

TEST(WindowResize, TheWindowKeepsItsLastPictureUntilThePageCatchesUp) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    testsupport::TempDir dir;
    auto run = std::make_unique<samplerun::SampleRun>(dir.path(), VORN_SOURCE_DIR, VORN_BINARY_DIR,
                                                      std::vector<std::string>{"--coherent-log-level", "info"});
    ASSERT_TRUE(run->started());
    samplerun::LauncherWindow window;
    ASSERT_TRUE(window.find(kStartWait)) << run->output();
    ASSERT_TRUE(waitFor([&] { return run->pageSaid("page: ready"); }, kStartWait)) << run->log();
    samplerun::Frame f;
    int buttonWidth = 0, buttonHeight = 0;
    ASSERT_TRUE(waitFor([&] { return window.grab(f) && pageAtSize(f, buttonWidth, buttonHeight); }, kStepWait))
        << "no sign-in screen";

    const struct {
        int width, height;
    } sizes[] = {{1180, 720}, {900, 560}, {1240, 780}, {820, 510}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(std::to_string(s.width) + " x " + std::to_string(s.height));
        window.resize(s.width, s.height);
        ASSERT_EQ(window.width(), s.width);
        ASSERT_EQ(window.height(), s.height);
        // Each frame from the resize on until the page's frame of the new size is there.
        std::ostringstream seen;
        size_t dark = 0, frames = 0;
        const bool caughtUp = waitFor([&] {
            if (!window.grab(f)) return false;
            ++frames;
            const double lit = litShare(f);
            seen << int(lit * 100) << "% ";
            dark += lit < 0.25;
            return pageAtSize(f, buttonWidth, buttonHeight);
        }, kStepWait, std::chrono::milliseconds(5));
        EXPECT_TRUE(caughtUp) << "the page did not come back at the new size";
        EXPECT_EQ(dark, 0u) << "of " << frames << " frames, lit: " << seen.str();
    }
}

} // namespace
