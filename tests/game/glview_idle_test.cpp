// The view's frame at rest: it presents only when the game has something new, and again after
// the window was resized or covered and shown, with a game that paints the whole window one
// colour through the device and its presenter (the back buffer blitted to the window).
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>

#include "host/x11_input.h"
#include "qo/color.h"
#include "shell_fixture.h"

// Last: the X headers' macros would clash with the code above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace shelltest;
using namespace tesk;

namespace {

class PaintingGame : public Game {
public:
    PaintingGame(Platform* platform, TeskOpenGLView* view) : Game(platform), mView(view) {}

    bool frameChanged() override {
        ++asked;
        return changed;
    }
    void present() override {
        ++presents;
        ras::Rasterizer* r = mView->rasterizer();
        if (!r->beginScene()) return;
        const uint32_t c = colour;
        r->clear(ras::CLEAR_Color, qo::Color4f(float(c >> 16 & 255) / 255, float(c >> 8 & 255) / 255, float(c & 255) / 255, 1),
                 1.0f, 0);
        r->endScene();
        r->getPresenter()->present();
    }

    std::atomic<bool> changed{true};
    std::atomic<uint32_t> colour{0xFF0000};
    std::atomic<int> asked{0};
    std::atomic<int> presents{0};

private:
    TeskOpenGLView* mView;
};

// The fixture's view, driven by a painting game instead of the recording one.
class GLViewIdle : public ViewFixture {
protected:
    void SetUp() override {
        ViewFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        painter = new PaintingGame(platform.get(), view.get());
        painterProxy = std::make_unique<DarwinGameProxy>(painter, [](const PlatformEvent&, UIEvent&) {});
        painterProxy->setView(view);
        view->setGame(painterProxy.get());
        ASSERT_TRUE(xtest::open());
        xwindow = xtest::handle(window->native());
        xdisplay = XOpenDisplay(nullptr);
        ASSERT_TRUE(xdisplay);
    }
    void TearDown() override {
        if (view) {
            view->stop();
            view->joinDisplayLink();
            view->setGame(proxy.get());
        }
        painterProxy.reset();
        if (xdisplay) XCloseDisplay(xdisplay);
        ViewFixture::TearDown();
    }

    // One frame on this thread, as the display link runs it.
    void frame() {
        stamp += 16666667;
        view->getFrameForTime(host::TimeStamp{stamp, 1000000000});
    }
    // Runs frames (display link) and pumps the main thread's events until the condition holds.
    bool runUntil(const std::function<bool()>& done) {
        return testwait::waitUntil(done, [] { tesk::host::Application::shared().pollOnce(); });
    }
    // What the screen shows at a point of the window (the window's own image may be kept apart
    // from the screen's).
    std::array<int, 3> pixel(int x, int y) {
        int wx = 0, wy = 0;
        if (!xwin::origin(xwindow, wx, wy)) return {-1, -1, -1};
        XImage* image = XGetImage(xdisplay, DefaultRootWindow(xdisplay), wx + x, wy + y, 1, 1, AllPlanes, ZPixmap);
        if (!image) return {-1, -1, -1};
        const unsigned long p = XGetPixel(image, 0, 0);
        XDestroyImage(image);
        return {int(p >> 16 & 255), int(p >> 8 & 255), int(p & 255)};
    }
    bool shows(uint32_t colour, int x = 10, int y = 10) {
        return pixel(x, y) == std::array<int, 3>{int(colour >> 16 & 255), int(colour >> 8 & 255), int(colour & 255)};
    }
    // Maps a window of another colour over the view and takes it away again, as another program's
    // window that was in front would.
    void coverAndUncover() {
        int x = 0, y = 0;
        ASSERT_TRUE(xwin::origin(xwindow, x, y));
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixel = 0x00FF00FF;
        const ::Window cover = XCreateWindow(xdisplay, DefaultRootWindow(xdisplay), x, y, 960, 580, 0, CopyFromParent,
                                             InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
        XMapRaised(xdisplay, cover);
        XSync(xdisplay, False);
        ASSERT_TRUE(testwait::waitUntil([&] { return shows(0xFF00FF); })) << "the cover did not show";
        XUnmapWindow(xdisplay, cover);
        XDestroyWindow(xdisplay, cover);
        XSync(xdisplay, False);
    }

    PaintingGame* painter = nullptr;
    std::unique_ptr<DarwinGameProxy> painterProxy;
    unsigned long xwindow = 0;
    Display* xdisplay = nullptr;  // our own connection
    int64_t stamp = 1000000000;
};

TEST_F(GLViewIdle, FramesPresentOnlyWhatIsNewAndWhatTheWindowLost) {
    painter->changed = false;
    // Showing the window may have asked for frames already: let them go.
    for (int i = 0; i < TeskOpenGLView::kResizeRedrawFrames; ++i) frame();
    const struct Step {
        const char* name;
        std::function<void()> before;
        std::vector<bool> presents;  // one per frame
    } steps[] = {
        {"at rest", [] {}, {false, false, false}},
        {"a frame the game changed", [&] { painter->changed = true; }, {true, true}},
        {"unchanged again", [&] { painter->changed = false; }, {false, false, false}},
        {"after an expose", [&] { view->drawRect(); }, {true, false, false}},
        {"two exposes before a frame",
         [&] {
             view->drawRect();
             view->drawRect();
         },
         {true, false}},
        {"after a resize", [&] { view->sendResize(); }, {true, true, false, false}},
        {"an expose while a resize is owed", [&] {
             view->sendResize();
             frame();
             view->drawRect();
         }, {true, false, false}},
    };
    static_assert(TeskOpenGLView::kRedrawFrames == 1 && TeskOpenGLView::kResizeRedrawFrames == 2,
                  "the table counts one frame after an expose and two after a resize");
    for (const Step& s : steps) {
        s.before();
        for (size_t i = 0; i < s.presents.size(); ++i) {
            const int presents = painter->presents, asked = painter->asked;
            const uint64_t flushed = view->presentedFrames();
            frame();
            EXPECT_EQ(painter->asked, asked + 1) << s.name << " frame " << i << ": asked once a frame";
            EXPECT_EQ(painter->presents - presents, int(s.presents[i])) << s.name << " frame " << i;
            EXPECT_EQ(view->presentedFrames() - flushed, uint64_t(s.presents[i])) << s.name << " frame " << i;
        }
    }
}

TEST_F(GLViewIdle, TheWindowShowsChangesAndIsDrawnAgainAfterItWasCoveredOrResized) {
    view->start();
    ASSERT_TRUE(runUntil([&] { return shows(0xFF0000); })) << "the first picture did not reach the window";

    // At rest: frames run and nothing is presented once the frames the window asked for are
    // drawn; a picture the game does not call new stays out of the window.
    painter->changed = false;
    const int askedBefore = painter->asked;
    ASSERT_TRUE(testwait::waitUntil([&] { return painter->asked >= askedBefore + TeskOpenGLView::kResizeRedrawFrames + 2; }));
    const int settled = painter->presents;
    painter->colour = 0x00FF00;
    const int askedAtRest = painter->asked;
    ASSERT_TRUE(testwait::waitUntil([&] { return painter->asked >= askedAtRest + 10; }));
    EXPECT_EQ(painter->presents, settled) << "presents went on at rest";
    EXPECT_TRUE(shows(0xFF0000));

    // The change reaches the window.
    painter->changed = true;
    ASSERT_TRUE(testwait::waitUntil([&] { return shows(0x00FF00); })) << "a changed frame did not reach the window";
    painter->changed = false;

    // Covered and shown again: drawn again, from what the game shows now.
    painter->colour = 0x0000FF;
    const int beforeCover = painter->presents;
    coverAndUncover();
    ASSERT_TRUE(runUntil([&] { return shows(0x0000FF); })) << "the window was not drawn again after it was uncovered";
    EXPECT_GT(painter->presents, beforeCover);

    // Resized: the whole new size is drawn, the corner the window gained included.
    painter->colour = 0xFFFF00;
    glfwSetWindowSize(window->native(), 1000, 620);
    ASSERT_TRUE(runUntil([&] { return shows(0xFFFF00, 995, 615) && shows(0xFFFF00); }))
        << "the resized window was not drawn";

    // And at rest again.
    const int askedLater = painter->asked;
    ASSERT_TRUE(testwait::waitUntil([&] { return painter->asked >= askedLater + TeskOpenGLView::kResizeRedrawFrames + 2; }));
    const int restAgain = painter->presents;
    const int askedRest = painter->asked;
    ASSERT_TRUE(testwait::waitUntil([&] { return painter->asked >= askedRest + 10; }));
    EXPECT_EQ(painter->presents, restAgain) << "presents went on at rest";
}

} // namespace
