// The launcher's window enlarged and shrunk as a player's drag does: until the page's frame at the
// new size arrives the window keeps showing the last one in place, at its own size, never scaled
// to the new size; the first picture at the new size fills it, never a part of it shifted into the
// old size's place. Every frame read back from the window from the resize on, until the page fills
// the new size, is the last picture in place, and the area the window gains shows the page's
// background, never black. Each resize prints what the window showed until the page came.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/game/host/x11_input.h"
#include "tests/launcher/e2e/launcher_window.h"
#include "tests/launcher/e2e/sample_run.h"
#include "tests/support/temp_dir.h"

namespace {

using samplerun::Frame;
using samplerun::waitFor;

constexpr auto kStartWait = std::chrono::seconds(60);
constexpr auto kStepWait = std::chrono::seconds(30);

const unsigned char* pixelAt(const Frame& f, int x, int y) {
    return reinterpret_cast<const unsigned char*>(f.bgra.data()) + (size_t(y) * size_t(f.width) + size_t(x)) * 4;
}

// Black, or as near as makes no difference: the page itself has no such pixel (its darkest is its
// background, #15171c).
bool black(const unsigned char* p) { return p[0] < 8 && p[1] < 8 && p[2] < 8; }

// Black pixels of the area outside the old width x height: what the window gained.
size_t blackInGain(const Frame& f, int oldWidth, int oldHeight) {
    size_t n = 0;
    for (int y = 0; y < f.height; ++y)
        for (int x = y < oldHeight ? oldWidth : 0; x < f.width; ++x) n += black(pixelAt(f, x, y));
    return n;
}

// The frame's top-left width x height.
Frame topLeft(const Frame& f, int width, int height) {
    Frame part;
    part.width = std::min(width, f.width);
    part.height = std::min(height, f.height);
    for (int y = 0; y < part.height; ++y)
        part.bgra.append(f.bgra, size_t(y) * size_t(f.width) * 4, size_t(part.width) * 4);
    return part;
}

// The old picture in its place: the frame's top-left part as `before` showed it (nearly all of it:
// a pixel here and there may be drawn again a shade apart), or as the page drew itself again at
// the old size meanwhile.
bool keepsInPlace(const Frame& f, const Frame& before, samplerun::SignInPage& page) {
    const int w = std::min(f.width, before.width), h = std::min(f.height, before.height);
    size_t apart = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const unsigned char *a = pixelAt(f, x, y), *b = pixelAt(before, x, y);
            apart += std::abs(a[0] - b[0]) > 8 || std::abs(a[1] - b[1]) > 8 || std::abs(a[2] - b[2]) > 8;
        }
    return apart * 100 <= size_t(w) * size_t(h) ||
           (f.width > before.width && f.height > before.height && page.shownIn(topLeft(f, w, h)));
}

// The old picture scaled to the whole window (a fault, named in the failure): its button (the
// accent colour below the header) where, and as large as, the scale puts it.
bool scaled(const Frame& f, const Frame& before) {
    const double sx = double(f.width) / before.width, sy = double(f.height) / before.height;
    int x0, y0, x1, y1, bx0, by0, bx1, by1;
    if (!before.findAccent(bx0, by0, bx1, by1) || !f.find(0xe0, 0xa5, 0x26, int(56 * sy), x0, y0, x1, y1)) return false;
    const int slack = samplerun::SignInPage::kButtonSizeTolerance + 1;
    return std::abs(x0 - int(bx0 * sx)) <= slack && std::abs(x1 - int(bx1 * sx)) <= slack &&
           std::abs(y0 - int(by0 * sy)) <= slack && std::abs(y1 - int(by1 * sy)) <= slack;
}

TEST(WindowResize, TheWindowKeepsItsLastPictureUntilThePageCatchesUp) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    testsupport::TempDir dir;
    auto run = std::make_unique<samplerun::SampleRun>(dir.path(), VORN_SOURCE_DIR, VORN_BINARY_DIR,
                                                      std::vector<std::string>{"--coherent-log-level", "info"});
    ASSERT_TRUE(run->started());
    samplerun::LauncherWindow window;
    ASSERT_TRUE(window.find(kStartWait)) << run->output();
    // The page's start-up ends with the launcher's update check (the last thing it changes is the
    // focus, in the same step as its result): before that it shows earlier states of itself, the
    // sign-in card hidden while it looks for a session, the button dimmed during the check.
    ASSERT_TRUE(waitFor([&] { return run->pageSaid("page: result checkLauncher"); }, kStartWait)) << run->log();
    samplerun::SignInPage page;
    Frame f;
    ASSERT_TRUE(waitFor([&] { return window.grab(f) && page.atRestIn(f); }, kStepWait)) << "no sign-in screen at rest";

    const struct {
        int width, height;
    } sizes[] = {{1180, 720}, {900, 560}, {1240, 780}, {820, 510}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(std::to_string(s.width) + " x " + std::to_string(s.height));
        // The picture at rest: two frames alike in a row (the page may still be drawing itself).
        Frame before = f;
        ASSERT_TRUE(waitFor([&] {
            const Frame last = before;
            return window.grab(before) && page.atRestIn(before) && before.bgra == last.bgra;
        }, kStepWait)) << "the page did not come to rest";
        window.resize(s.width, s.height);
        ASSERT_EQ(window.width(), s.width);
        ASSERT_EQ(window.height(), s.height);
        // Each frame from the resize on until the page's frame of the new size is there.
        std::ostringstream seen;
        size_t wrong = 0, inPlace = 0, scaledUp = 0, other = 0, grabs[3] = {};
        std::string last;
        const bool caughtUp = waitFor([&] {
            if (!window.grab(f)) return false;
            const bool own = page.shownIn(f);
            const size_t dark = blackInGain(f, before.width, before.height);
            const bool kept = !own && keepsInPlace(f, before, page);
            const bool stretched = !own && !kept && scaled(f, before);
            const char* what = own ? "page" : kept ? "in place" : stretched ? "scaled" : "other";
            // Grabs of one frame shown a while count once.
            if (f.bgra != last) {
                inPlace += kept, scaledUp += stretched, other += !own && !kept && !stretched;
                last = f.bgra;
            }
            if (!own) ++grabs[kept ? 0 : stretched ? 1 : 2];
            seen << what << " (" << dark << " black), ";
            wrong += (!own && !kept) || dark > 0;
            return own;
        }, kStepWait, std::chrono::milliseconds(2));
        std::cout << "resize " << before.width << "x" << before.height << " -> " << s.width << "x" << s.height
                  << ": pictures (grabs) in place " << inPlace << " (" << grabs[0] << "), scaled " << scaledUp << " ("
                  << grabs[1] << "), other " << other << " (" << grabs[2] << ")"
                  << (caughtUp ? ", then the page" : ", no page") << std::endl;
        EXPECT_TRUE(caughtUp) << "the page did not come back at the new size";
        EXPECT_EQ(wrong, 0u) << "frames after the resize: " << seen.str();
    }
}

} // namespace
