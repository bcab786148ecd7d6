// The application host under a real X display (Xvfb from the test script): run loop, posting,
// windows, the context lock, the display link and real input injected through XTest.
#include "game/host/application.h"
#include "game/host/display_link.h"
#include "game/host/native_event.h"
#include "game/host/quit_signals.h"
#include "game/host/window.h"

#include "wait_until.h"
#include "x11_input.h"

#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace tesk::host;
using namespace std::chrono_literals;

namespace {

class Host : public ::testing::Test {
protected:
    void SetUp() override {
        if (!getenv("DISPLAY")) GTEST_SKIP() << "no X display";
        ASSERT_TRUE(Application::shared().init()) << Application::shared().error();
    }
};

struct RecordingView : OpenGLView {
    using OpenGLView::OpenGLView;
    std::vector<EventRef> events;
    int reshapes = 0, cursorResets = 0, redraws = 0;
    std::vector<Size> reshapedTo;
    void record(const EventRef& e) { events.push_back(e); }
    void reshape() override {
        ++reshapes;
        reshapedTo.push_back(bounds());
    }
    void drawRect() override { ++redraws; }
    void mouseDown(const EventRef& e) override { record(e); }
    void mouseUp(const EventRef& e) override { record(e); }
    void rightMouseDown(const EventRef& e) override { record(e); }
    void rightMouseUp(const EventRef& e) override { record(e); }
    void otherMouseDown(const EventRef& e) override { record(e); }
    void otherMouseUp(const EventRef& e) override { record(e); }
    void mouseMoved(const EventRef& e) override { record(e); }
    void mouseDragged(const EventRef& e) override { record(e); }
    void scrollWheel(const EventRef& e) override { record(e); }
    void keyDown(const EventRef& e) override { record(e); }
    void keyUp(const EventRef& e) override { record(e); }
    void flagsChanged(const EventRef& e) override { record(e); }
    void resetCursorRects() override { ++cursorResets; addCursorRect(Cursor::crosshair()); }
};

struct Shown {
    std::shared_ptr<Window> window;
    std::shared_ptr<RecordingView> view;
};

Shown showWindow(const char* title = "HostTest") {
    Shown s;
    s.window = std::make_shared<Window>(Size{960, 580}, title);
    s.window->cascadeTopLeftFromPoint(20, 20);
    s.view = std::make_shared<RecordingView>(Size{960, 580}, PixelFormat{});
    s.window->setContentView(s.view);
    s.window->makeKeyAndOrderFront();
    s.window->setAcceptsMouseMovedEvents(true);
    // Let the window map and take the focus.
    EXPECT_TRUE(testwait::waitUntil(
        [&] {
            return glfwGetWindowAttrib(s.window->native(), GLFW_FOCUSED) &&
                   glfwGetWindowAttrib(s.window->native(), GLFW_VISIBLE);
        },
        [] { Application::shared().pollOnce(); }))
        << "the window was not shown with the focus";
    Application::shared().pollOnce();
    s.view->events.clear();
    return s;
}

// Pumps the loop until the view has at least n events (the test then finds fewer when they
// never come).
void pumpUntil(RecordingView& v, size_t n) {
    testwait::waitUntil([&] { return v.events.size() >= n; }, [] { Application::shared().pollOnce(); });
}

TEST(HostKeymap, VirtualKeysAndSynthesizedCharacters) {
    struct Row { int key; uint16_t vk; const char* chars; bool control; };
    const Row rows[] = {
        {GLFW_KEY_A, VK_A, "", false},
        {GLFW_KEY_A, VK_A, "\x01", true},
        {GLFW_KEY_Z, VK_Z, "\x1a", true},
        {GLFW_KEY_ENTER, VK_Return, "\r", false},
        {GLFW_KEY_KP_ENTER, VK_KeypadEnter, "\x03", false},
        {GLFW_KEY_TAB, VK_Tab, "\t", false},
        {GLFW_KEY_BACKSPACE, VK_Delete, "\x7f", false},
        {GLFW_KEY_ESCAPE, VK_Escape, "\x1b", false},
        {GLFW_KEY_UP, VK_UpArrow, "\xef\x9c\x80", false},       // U+F700
        {GLFW_KEY_RIGHT, VK_RightArrow, "\xef\x9c\x83", false},  // U+F703
        {GLFW_KEY_F1, VK_F1, "\xef\x9c\x84", false},             // U+F704
        {GLFW_KEY_F11, VK_F11, "\xef\x9c\x8e", false},           // U+F70E
        {GLFW_KEY_F12, VK_F12, "\xef\x9c\x8f", false},
        {GLFW_KEY_DELETE, VK_ForwardDelete, "\xef\x9c\xa8", false},  // U+F728
        {GLFW_KEY_HOME, VK_Home, "\xef\x9c\xa9", false},
        {GLFW_KEY_END, VK_End, "\xef\x9c\xab", false},
        {GLFW_KEY_PAGE_UP, VK_PageUp, "\xef\x9c\xac", false},
        {GLFW_KEY_PAGE_DOWN, VK_PageDown, "\xef\x9c\xad", false},
        {GLFW_KEY_KP_5, VK_Keypad5, "5", false},
        {GLFW_KEY_SPACE, VK_Space, "", false},
        {GLFW_KEY_LEFT_SHIFT, VK_Shift, "", false},
        {GLFW_KEY_RIGHT_CONTROL, VK_RightControl, "", false},
        {GLFW_KEY_CAPS_LOCK, VK_CapsLock, "", false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(keymap::virtualKey(r.key), r.vk) << r.key;
        EXPECT_EQ(keymap::synthesizedCharacters(r.key, r.control, false), r.chars) << r.key;
    }
    EXPECT_EQ(keymap::virtualKey(GLFW_KEY_UNKNOWN), VK_None);
}

TEST_F(Host, PostedWorkRunsOnTheMainThreadInOrderAndStopEndsTheLoop) {
    auto& app = Application::shared();
    const auto mainId = std::this_thread::get_id();
    std::vector<int> order;
    std::atomic<bool> allOnMain{true};
    std::thread poster([&] {
        for (int i = 0; i < 10; ++i)
            app.performOnMainThread([&, i] {
                order.push_back(i);
                if (std::this_thread::get_id() != mainId) allOnMain = false;
                if (i == 4) app.performOnMainThread([&] { order.push_back(100); });  // nested
            });
        app.performOnMainThread([&] { std::thread([&] { app.stop(); }).detach(); });
    });
    poster.join();
    app.run();
    EXPECT_TRUE(allOnMain);
    ASSERT_GE(order.size(), 10u);
    EXPECT_EQ(std::vector<int>(order.begin(), order.begin() + 10), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    app.pollOnce();  // the nested item, if the loop stopped first
    EXPECT_EQ(order.back(), 100);
}

TEST_F(Host, StopBeforeRunMakesItReturnAtOnce) {
    auto& app = Application::shared();
    app.stop();
    app.run();  // must not hang
    SUCCEED();
}

TEST_F(Host, ContextLockIsRecursiveAndBindsOnlyTheHolder) {
    Shown s = showWindow();
    OpenGLContext& ctx = s.view->openGLContext();
    GLFWwindow* w = s.window->native();
    EXPECT_EQ(glfwGetCurrentContext(), nullptr);
    ctx.lock();
    EXPECT_EQ(glfwGetCurrentContext(), w);
    ctx.lock();
    ctx.unlock();
    EXPECT_EQ(glfwGetCurrentContext(), w);  // still held once
    std::atomic<bool> otherGotIt{false};
    std::thread other([&] {
        ctx.lock();  // waits for the main thread
        otherGotIt = glfwGetCurrentContext() == w;
        ctx.unlock();
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(otherGotIt);
    ctx.unlock();
    other.join();
    EXPECT_TRUE(otherGotIt);
    EXPECT_EQ(glfwGetCurrentContext(), nullptr);

    // A context made current without the lock is adopted by this thread's lock and released by
    // its outermost unlock.
    ctx.makeCurrentContext();
    EXPECT_EQ(glfwGetCurrentContext(), w);
    ctx.lock();
    ctx.unlock();
    EXPECT_EQ(glfwGetCurrentContext(), nullptr);
}

TEST_F(Host, ContextMisuseIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Shown s = showWindow();
            OpenGLContext& ctx = s.view->openGLContext();
            ctx.makeCurrentContext();  // current on the main thread, unlocked
            std::thread([&] { ctx.lock(); }).join();
        },
        "current on another thread");
    EXPECT_DEATH(
        {
            Shown s = showWindow();
            s.view->openGLContext().unlock();
        },
        "does not hold its lock");
}

TEST_F(Host, FrameDrawnUnderTheLockReachesTheWindow) {
    Shown s = showWindow();
    OpenGLContext& ctx = s.view->openGLContext();
    unsigned char px[4] = {};
    // A window that the server has not mapped yet may own no pixels: draw again until the frame
    // reads back.
    testwait::waitUntil([&] {
        ctx.lock();
        glClearColor(0.25f, 0.5f, 0.75f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        glReadPixels(10, 10, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
        ctx.flushBuffer();
        ctx.unlock();
        if (px[2] > 150) return true;
        Application::shared().pollOnce();
        return false;
    });
    EXPECT_NEAR(px[0], 64, 1);
    EXPECT_NEAR(px[1], 128, 1);
    EXPECT_NEAR(px[2], 191, 1);
    EXPECT_EQ(s.view->bounds().width, 960);
    EXPECT_EQ(s.view->bounds().height, 580);
    EXPECT_GE(s.view->cursorResets, 1);
}

// A window enlarged from outside (as a player's drag): the server keeps its picture in place and
// fills the area it gains with the window's background colour, not black; after update() the
// first picture drawn at the new size fills the whole window, even where the driver had taken the
// old size (a frame that only takes the lock, as a frame with nothing new does, before the resize).
// The back buffer is never shown as a swap left it (here: drawn green, never presented): update()
// shows the picture the window showed, drawn again, or without one the window's background.
TEST_F(Host, AGrownWindowShowsItsBackgroundThenAFirstPictureOfTheNewSize) {
    const struct {
        const char* name;
        bool pictureKept;  // drawShown has the picture (orange) to draw again
    } cases[] = {{"the picture drawn again", true}, {"no picture to draw again", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Shown s = showWindow();
        const unsigned long id = xtest::handle(s.window->native());
        s.window->setBackgroundColor(0x203040);
        OpenGLContext& ctx = s.view->openGLContext();
        auto draw = [&](float r, float g, float b) {
            ctx.lock();
            glClearColor(r, g, b, 1.0f);
            glClear(GL_COLOR_BUFFER_BIT);
            ctx.flushBuffer();
            ctx.unlock();
        };
        auto shows = [&](int x, int y, int r, int g, int b) {
            unsigned char rgb[3] = {};
            return xwin::pixel(id, x, y, rgb) && std::abs(rgb[0] - r) <= 1 && std::abs(rgb[1] - g) <= 1 &&
                   std::abs(rgb[2] - b) <= 1;
        };
        // An orange picture; a window the server has not mapped yet may own no pixels.
        ASSERT_TRUE(testwait::waitUntil([&] { return shows(10, 10, 191, 128, 64); }, [&] {
            draw(0.75f, 0.5f, 0.25f);
            Application::shared().pollOnce();
        }));
        // Drawn after the swap and never presented: what GL leaves undefined there.
        ctx.lock();
        glClearColor(0.0f, 1.0f, 0.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ctx.unlock();

        xwin::resize(id, 1100, 700);
        int w = 0, h = 0;
        ASSERT_TRUE(xwin::size(id, w, h));
        ASSERT_EQ(w, 1100);
        ASSERT_EQ(h, 700);
        const struct {
            int x, y, r, g, b;
        } gained[] = {{10, 10, 191, 128, 64},      {950, 570, 191, 128, 64}, {1090, 10, 0x20, 0x30, 0x40},
                      {10, 690, 0x20, 0x30, 0x40}, {1090, 690, 0x20, 0x30, 0x40}};
        for (const auto& p : gained) EXPECT_TRUE(shows(p.x, p.y, p.r, p.g, p.b)) << p.x << ", " << p.y;

        ASSERT_TRUE(testwait::waitUntil([&] { return s.view->bounds().width == 1100 && s.view->bounds().height == 700; },
                                        [] { Application::shared().pollOnce(); }));
        // One frame at the new size, a blue one, and nothing drawn after it. Before it draws, the
        // drawable (still of the old size) is brought to the new one: the window shows what it
        // showed, and its background where the driver's buffer of the old size ends (a software
        // driver pads it to whole tiles, which would show black beside the picture).
        int redraws = 0;
        auto drawShown = [&] {
            ++redraws;
            if (!c.pictureKept) return false;
            glClearColor(0.75f, 0.5f, 0.25f, 1.0f);
            glClear(GL_COLOR_BUFFER_BIT);
            return true;
        };
        ctx.lock();
        ctx.update(1100, 700, drawShown);
        xapp::roundTrip();  // the server has what the update sent
        EXPECT_EQ(redraws, 1);
        for (const auto& p : gained) {
            const bool picture = p.r == 191;
            if (picture && !c.pictureKept)
                EXPECT_TRUE(shows(p.x, p.y, 0x20, 0x30, 0x40)) << "after update: " << p.x << ", " << p.y;
            else
                EXPECT_TRUE(shows(p.x, p.y, p.r, p.g, p.b)) << "after update: " << p.x << ", " << p.y;
        }
        EXPECT_TRUE(shows(10, 600, 0x20, 0x30, 0x40));
        glClearColor(0.25f, 0.5f, 0.75f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ctx.flushBuffer();
        ctx.unlock();
        EXPECT_TRUE(testwait::waitUntil([&] { return shows(1090, 690, 64, 128, 191); }))
            << "the first picture at the new size did not reach the corner the window gained";
        EXPECT_TRUE(shows(10, 10, 64, 128, 191));
        EXPECT_TRUE(shows(10, 690, 64, 128, 191));

        // The driver has the new size now (it took it at this bind, after the swap): nothing more
        // is swapped, nothing drawn again.
        ctx.lock();
        ctx.update(1100, 700, drawShown);
        ctx.unlock();
        EXPECT_EQ(redraws, 1);
    }
}

// A frame presented after the server grew the window but before the loop took the new size (the
// frame thread does not wait for it): its buffer is of the old size, padded by a software driver
// to whole tiles, and the swap puts that padding (black) below or beside the picture. After the
// swap the area beyond the frame's size shows the window's background, the picture stays in place.
TEST_F(Host, AFramePresentedAsTheWindowGrowsLeavesItsBackgroundBesideIt) {
    const struct {
        int width, height;
    } cases[] = {{1100, 700}, {960, 700}, {1000, 580}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        Shown s = showWindow();
        const unsigned long id = xtest::handle(s.window->native());
        s.window->setBackgroundColor(0x203040);
        OpenGLContext& ctx = s.view->openGLContext();
        auto shows = [&](int x, int y, int r, int g, int b) {
            unsigned char rgb[3] = {};
            return xwin::pixel(id, x, y, rgb) && std::abs(rgb[0] - r) <= 1 && std::abs(rgb[1] - g) <= 1 &&
                   std::abs(rgb[2] - b) <= 1;
        };
        ASSERT_TRUE(testwait::waitUntil([&] { return shows(10, 10, 191, 128, 64); }, [&] {
            ctx.lock();
            glClearColor(0.75f, 0.5f, 0.25f, 1.0f);
            glClear(GL_COLOR_BUFFER_BIT);
            ctx.flushBuffer();
            ctx.unlock();
            Application::shared().pollOnce();
        }));
        // The frame takes the old size, then the window grows; no event is taken before the swap.
        ctx.lock();
        glClearColor(0.75f, 0.5f, 0.25f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        xwin::resize(id, c.width, c.height);
        ctx.flushBuffer();
        ctx.unlock();
        xapp::roundTrip();
        EXPECT_EQ(s.view->bounds().width, 960);
        EXPECT_EQ(s.view->bounds().height, 580);
        // The picture's corners and edges, then the area gained below (where the padding went) and
        // right of it.
        const struct {
            int x, y;
        } points[] = {{10, 10},  {959, 579}, {10, 579},           {10, 580},        {500, 620},
                      {959, 639}, {960, 10}, {c.width - 1, 10}, {c.width - 1, c.height - 1}};
        for (const auto& p : points) {
            if (p.x >= c.width || p.y >= c.height) continue;
            if (p.x < 960 && p.y < 580)
                EXPECT_TRUE(shows(p.x, p.y, 191, 128, 64)) << p.x << ", " << p.y;
            else
                EXPECT_TRUE(shows(p.x, p.y, 0x20, 0x30, 0x40)) << p.x << ", " << p.y;
        }
    }
}

// There is no window manager to hold the size hints: a resize from outside (as a player's drag)
// below the minimum ends at the minimum in that dimension, and the view never sees less.
TEST_F(Host, WindowNeverGetsSmallerThanItsContentMinimum) {
    Shown s = showWindow();
    const unsigned long id = xtest::handle(s.window->native());
    auto settlesAt = [&](int width, int height) {
        return testwait::waitUntil(
            [&] {
                int w = 0, h = 0;
                return xwin::size(id, w, h) && w == width && h == height && s.view->bounds().width == width &&
                       s.view->bounds().height == height;
            },
            [] { Application::shared().pollOnce(); });
    };
    xwin::resize(id, 700, 450);
    ASSERT_TRUE(settlesAt(700, 450));
    const size_t before = s.view->reshapedTo.size();
    // A minimum above the current size grows the window to it.
    s.window->setContentMinSize(Size{800, 500});
    EXPECT_TRUE(settlesAt(800, 500));
    EXPECT_EQ(s.window->contentMinSize().width, 800);

    const struct {
        int width, height, wantWidth, wantHeight;
    } cases[] = {
        {1000, 700, 1000, 700}, {640, 400, 800, 500}, {640, 600, 800, 600},
        {1000, 300, 1000, 500}, {900, 650, 900, 650}, {799, 499, 800, 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        xwin::resize(id, c.width, c.height);
        EXPECT_TRUE(settlesAt(c.wantWidth, c.wantHeight));
    }
    ASSERT_GT(s.view->reshapedTo.size(), before);
    for (size_t i = before; i < s.view->reshapedTo.size(); ++i) {
        EXPECT_GE(s.view->reshapedTo[i].width, 800) << i;
        EXPECT_GE(s.view->reshapedTo[i].height, 500) << i;
    }
}

// At its minimum, requests for less, or for sizes that come and go before the loop runs, change
// nothing for the view: the size comes back and the view is not reshaped, which would make it
// drop its content and wait for content of a new size; it is only asked to draw again what the
// window lost.
TEST_F(Host, AtItsMinimumARequestForLessOnlyRedrawsTheView) {
    Shown s = showWindow();
    const unsigned long id = xtest::handle(s.window->native());
    s.window->setContentMinSize(Size{800, 500});
    xwin::resize(id, 800, 500);
    ASSERT_TRUE(testwait::waitUntil(
        [&] {
            int w = 0, h = 0;
            return xwin::size(id, w, h) && w == 800 && h == 500 && s.view->bounds().width == 800 &&
                   s.view->bounds().height == 500;
        },
        [] { Application::shared().pollOnce(); }));

    const struct {
        std::vector<Size> requests;  // sent one after the other before the loop runs
        bool loses;                  // the server takes some of the window's pixels for a while
    } cases[] = {
        {{{400, 300}}, true},
        {{{800, 300}}, true},
        {{{799, 500}}, true},
        {{{800, 500}}, false},
        {{{400, 300}, {800, 500}}, true},
        {{{1000, 700}, {800, 500}}, false},
    };
    for (const auto& c : cases) {
        std::string trace;
        for (const Size& r : c.requests) trace += std::to_string(int(r.width)) + "x" + std::to_string(int(r.height)) + " ";
        SCOPED_TRACE(trace);
        const int reshapes = s.view->reshapes, redraws = s.view->redraws;
        for (const Size& r : c.requests) xwin::resize(id, int(r.width), int(r.height));
        // The server has sent what the requests make; two round trips of the window's own
        // connection bring in what its answer to them makes.
        for (int i = 0; i < 2; ++i) {
            xapp::roundTrip();
            Application::shared().pollOnce();
        }
        if (c.loses) {
            EXPECT_TRUE(testwait::waitUntil([&] { return s.view->redraws > redraws; },
                                            [] { Application::shared().pollOnce(); }))
                << "the view was not asked to draw what the window lost";
        }
        int w = 0, h = 0;
        ASSERT_TRUE(xwin::size(id, w, h));
        EXPECT_EQ(w, 800);
        EXPECT_EQ(h, 500);
        EXPECT_EQ(s.view->reshapes, reshapes) << "the view was reshaped to the size it had";
        EXPECT_EQ(s.view->bounds().width, 800);
        EXPECT_EQ(s.view->bounds().height, 500);
    }
    // A size of its own still reshapes it.
    const int reshapes = s.view->reshapes;
    xwin::resize(id, 900, 600);
    EXPECT_TRUE(testwait::waitUntil([&] { return s.view->reshapes > reshapes; },
                                    [] { Application::shared().pollOnce(); }));
    ASSERT_FALSE(s.view->reshapedTo.empty());
    EXPECT_EQ(s.view->reshapedTo.back().width, 900);
    EXPECT_EQ(s.view->reshapedTo.back().height, 600);
}

TEST(HostDisplayLink, CallsBackPerRefreshAndStopsFromInsideItsCallback) {
    DisplayLink link(240.0);
    std::atomic<int> frames{0};
    std::atomic<int64_t> last{0};
    std::atomic<bool> increasing{true};
    link.setOutputCallback([&](const TimeStamp& t) {
        if (t.videoTime <= last) increasing = false;
        last = t.videoTime;
        if (++frames == 5) link.stop();  // must not block or deadlock
    });
    link.start();
    testwait::waitUntil([&] { return !link.isRunning() || frames >= 5; });
    link.join();
    EXPECT_EQ(frames, 5);
    EXPECT_TRUE(increasing);
    // A stopped link starts again.
    frames = 0;
    link.start();
    testwait::waitUntil([&] { return frames >= 5; });
    link.join();
    EXPECT_EQ(frames, 5);
}

TEST(HostDisplayLink, StopFromAnotherThreadWhileTheCallbackWaitsOnALockNeverBlocks) {
    DisplayLink link(240.0);
    std::mutex big;
    std::atomic<int> frames{0};
    link.setOutputCallback([&](const TimeStamp&) {
        std::lock_guard<std::mutex> g(big);
        ++frames;
    });
    link.start();
    while (frames == 0) std::this_thread::sleep_for(1ms);
    {
        std::lock_guard<std::mutex> g(big);
        link.stop();  // holding the lock the callback takes
    }
    link.join();
    TimeStamp t{1500000000, 1000000000};
    EXPECT_DOUBLE_EQ(t.seconds(), 1.5);
}

// [SECTION] Real input through XTest

struct Injector {
    bool ok = xtest::open();
    void key(const char* sym, bool down) { xtest::key(sym, down); }
    void tap(const char* sym) { xtest::tap(sym); }
    void move(int x, int y) { xtest::move(x, y); }
    void button(unsigned b, bool down) { xtest::button(b, down); }
    void sync() { xtest::sync(); }
};

TEST_F(Host, InjectedKeysBecomeNativeEvents) {
    Shown s = showWindow();
    Injector x;
    ASSERT_TRUE(x.ok);
    struct Row { const char* sym; EventType type; uint16_t vk; const char* chars; };
    const Row rows[] = {
        {"a", EventType::KeyDown, VK_A, "a"},
        {"a", EventType::KeyUp, VK_A, ""},
        {"Return", EventType::KeyDown, VK_Return, "\r"},
        {"Return", EventType::KeyUp, VK_Return, "\r"},
        {"BackSpace", EventType::KeyDown, VK_Delete, "\x7f"},
        {"BackSpace", EventType::KeyUp, VK_Delete, "\x7f"},
        {"F11", EventType::KeyDown, VK_F11, "\xef\x9c\x8e"},
        {"F11", EventType::KeyUp, VK_F11, "\xef\x9c\x8e"},
        {"Left", EventType::KeyDown, VK_LeftArrow, "\xef\x9c\x82"},
        {"Left", EventType::KeyUp, VK_LeftArrow, "\xef\x9c\x82"},
    };
    for (size_t i = 0; i < std::size(rows); i += 2) x.tap(rows[i].sym);
    pumpUntil(*s.view, std::size(rows));
    ASSERT_EQ(s.view->events.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Event& e = *s.view->events[i];
        EXPECT_EQ(e.type, rows[i].type) << i;
        EXPECT_EQ(e.keyCode, rows[i].vk) << i;
        EXPECT_EQ(e.characters, rows[i].chars) << i;
    }
    EXPECT_TRUE(s.view->events[8]->modifierFlags & ModNumericPad);

    // Shift: flags after the event; the shifted letter arrives as its character.
    s.view->events.clear();
    x.key("Shift_L", true);
    x.tap("b");
    x.key("Shift_L", false);
    pumpUntil(*s.view, 4);
    ASSERT_EQ(s.view->events.size(), 4u);
    EXPECT_EQ(s.view->events[0]->type, EventType::FlagsChanged);
    EXPECT_EQ(s.view->events[0]->keyCode, VK_Shift);
    EXPECT_TRUE(s.view->events[0]->modifierFlags & ModShift);
    EXPECT_EQ(s.view->events[1]->characters, "B");
    EXPECT_TRUE(s.view->events[1]->modifierFlags & ModShift);
    EXPECT_EQ(s.view->events[3]->type, EventType::FlagsChanged);
    EXPECT_FALSE(s.view->events[3]->modifierFlags & ModShift);

    // Control+letter gives the control character, the letter ignoring modifiers.
    s.view->events.clear();
    x.key("Control_L", true);
    x.tap("c");
    x.key("Control_L", false);
    pumpUntil(*s.view, 4);
    ASSERT_EQ(s.view->events.size(), 4u);
    EXPECT_EQ(s.view->events[1]->characters, "\x03");
    EXPECT_EQ(s.view->events[1]->charactersIgnoringModifiers, "c");
    EXPECT_TRUE(s.view->events[1]->modifierFlags & ModControl);
}

TEST_F(Host, InjectedMouseBecomesNativeEventsWithBottomLeftOrigin) {
    Shown s = showWindow();
    Injector x;
    int wx = 0, wy = 0;
    glfwGetWindowPos(s.window->native(), &wx, &wy);
    x.move(wx + 100, wy + 80);
    pumpUntil(*s.view, 1);
    s.view->events.clear();
    x.button(1, true);
    x.move(wx + 110, wy + 90);
    x.button(1, false);
    x.button(3, true);
    x.button(3, false);
    x.button(4, true);  // wheel up
    x.button(4, false);
    pumpUntil(*s.view, 6);
    ASSERT_GE(s.view->events.size(), 6u);
    const auto& ev = s.view->events;
    EXPECT_EQ(ev[0]->type, EventType::LeftMouseDown);
    EXPECT_DOUBLE_EQ(ev[0]->locationInWindow.x, 100);
    EXPECT_DOUBLE_EQ(ev[0]->locationInWindow.y, 580 - 80);
    EXPECT_EQ(ev[1]->type, EventType::LeftMouseDragged);
    EXPECT_EQ(ev[2]->type, EventType::LeftMouseUp);
    EXPECT_EQ(ev[3]->type, EventType::RightMouseDown);
    EXPECT_EQ(ev[3]->buttonNumber, 1);
    EXPECT_EQ(ev[4]->type, EventType::RightMouseUp);
    EXPECT_EQ(ev[5]->type, EventType::ScrollWheel);
    EXPECT_DOUBLE_EQ(ev[5]->scrollingDeltaY, 1.0);
    EXPECT_EQ(pressedMouseButtons(), 0u);
}

// A thread of its own, held in a signal handler until the test lets it go: a thread the
// scheduler has not run yet, as on a busy machine.
class HeldThread {
public:
    explicit HeldThread(pid_t tid) : mTid(tid) {
        if (pipe(sGate) != 0) sGate[0] = sGate[1] = -1;
        struct sigaction action {};
        action.sa_handler = [](int) {
            const int saved = errno;
            sHeld = true;
            char c;
            while (read(sGate[0], &c, 1) < 0 && errno == EINTR) {
            }
            errno = saved;
        };
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR2, &action, &mOld);
    }
    ~HeldThread() {
        release();
        sigaction(SIGUSR2, &mOld, nullptr);
        ::close(sGate[0]);
        ::close(sGate[1]);
        sHeld = false;
    }
    // Stops the thread where it is, in a blocking call or not; true once it is held.
    bool hold() {
        sHeld = false;
        if (syscall(SYS_tgkill, getpid(), mTid, SIGUSR2) != 0) return false;
        return testwait::waitUntil([] { return sHeld.load(); });
    }
    void release() {
        if (sHeld.exchange(false)) {
            const ssize_t n = write(sGate[1], "x", 1);
            (void)n;
        }
    }
    // Whether the thread sleeps in poll (or ppoll), as the loop does while it waits for events.
    bool inPoll() const {
        std::ifstream in("/proc/self/task/" + std::to_string(mTid) + "/syscall");
        long number = -1;
        return (in >> number) && (number == SYS_poll || number == SYS_ppoll);
    }

private:
    static inline int sGate[2] = {-1, -1};
    static inline std::atomic<bool> sHeld{false};
    pid_t mTid;
    struct sigaction mOld {};
};

// The frame thread talks to the X server too (its GL calls, its buffer swap). A click that such a
// call reads off the connection while the loop sleeps, before the loop has run to see the
// connection readable, waits in the connection's queue; the loop, woken with nothing left to
// read, must not sleep on over it. Without an answer the click waits there until the next event
// comes, which on an idle page may be never.
TEST_F(Host, InputThatTheFrameThreadReadsOffTheConnectionStillWakesTheLoop) {
    struct StopOnRelease : RecordingView {
        using RecordingView::RecordingView;
        void mouseUp(const EventRef& e) override {
            record(e);
            Application::shared().stop();
        }
    };
    auto& app = Application::shared();
    auto window = std::make_shared<Window>(Size{960, 580}, "HostTest");
    window->cascadeTopLeftFromPoint(20, 20);
    auto view = std::make_shared<StopOnRelease>(Size{960, 580}, PixelFormat{});
    window->setContentView(view);
    window->makeKeyAndOrderFront();
    window->setAcceptsMouseMovedEvents(true);
    ASSERT_TRUE(testwait::waitUntil([&] { return glfwGetWindowAttrib(window->native(), GLFW_VISIBLE) != 0; },
                                    [] { Application::shared().pollOnce(); }));
    Injector x;
    ASSERT_TRUE(x.ok);
    int wx = 0, wy = 0;
    glfwGetWindowPos(window->native(), &wx, &wy);
    x.move(wx + 100, wy + 80);
    pumpUntil(*view, 1);
    view->events.clear();

    HeldThread loop(pid_t(syscall(SYS_gettid)));
    std::atomic<bool> done{false}, late{false}, held{false};
    std::thread frame([&] {
        // The loop sleeps in poll; the scheduler does not run it while the click arrives.
        held = testwait::waitUntil([&] { return loop.inPoll(); }) && loop.hold();
        x.button(1, true);
        x.button(1, false);
        x.sync();
        // A frame: the context's lock around a call that waits for a reply from the server.
        OpenGLContext& ctx = view->openGLContext();
        ctx.lock();
        xapp::roundTrip();
        ctx.unlock();
        loop.release();
    });
    std::thread watchdog([&] {
        testwait::waitUntil([&] { return done.load(); });
        if (!done) {
            late = true;
            app.stop();
        }
    });
    app.run();
    done = true;
    frame.join();
    watchdog.join();
    EXPECT_TRUE(held);
    EXPECT_FALSE(late) << "the loop slept with the click in the connection's queue";
    ASSERT_EQ(view->events.size(), 2u);
    EXPECT_EQ(view->events[0]->type, EventType::LeftMouseDown);
    EXPECT_EQ(view->events[1]->type, EventType::LeftMouseUp);
}

struct CountingDelegate : ApplicationDelegate {
    TerminateReply reply;
    int asked = 0;
    explicit CountingDelegate(TerminateReply r) : reply(r) {}
    TerminateReply applicationShouldTerminate() override { ++asked; return reply; }
};

TEST_F(Host, CloseButtonAsksTheDelegateAndLaterKeepsTheLoopUntilStop) {
    Shown s = showWindow();
    auto& app = Application::shared();
    CountingDelegate later(TerminateReply::Later);
    app.setDelegate(&later);
    xtest::sendClose(s.window->native());
    // The delegate answered Later: the loop goes on until someone stops it. Check on every pass
    // until the close request has been seen (bounded by the watchdog below).
    std::function<void()> check = [&] {
        if (later.asked) app.stop();
        else app.performOnMainThread(check);
    };
    app.performOnMainThread(check);
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(10ms);
        if (!done) app.stop();
    });
    app.run();
    done = true;
    watchdog.join();
    EXPECT_EQ(later.asked, 1);
    app.setDelegate(nullptr);
}

// A termination signal is the user's quit: the delegate is asked on the main thread, and the
// loop ends as it answers. Raised before the loop runs, it is answered once the loop runs. Each
// new object counts afresh: its first signal is a quit again, not the second of the last one's.
TEST_F(Host, TerminationSignalsAreTheUsersQuit) {
    auto& app = Application::shared();
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        CountingDelegate now(TerminateReply::Now);
        app.setDelegate(&now);
        {
            QuitOnSignals quit;
            ASSERT_TRUE(quit.active());
            std::raise(signal);
            std::atomic<bool> done{false};
            std::thread watchdog([&] {
                for (int i = 0; i < 3000 && !done; ++i) std::this_thread::sleep_for(10ms);
                if (!done) app.stop();
            });
            app.run();
            done = true;
            watchdog.join();
        }
        EXPECT_EQ(now.asked, 1);
        app.setDelegate(nullptr);
    }
}

// The first signal asks for the quit; the next one, of either kind, ends the process as without
// a handler, also while the first one's quit is still under way (the delegate answered Later).
// Once the object is gone the signals have their default handling again.
TEST_F(Host, ASecondTerminationSignalEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        int first, second;
    } cases[] = {{SIGTERM, SIGTERM}, {SIGINT, SIGINT}, {SIGINT, SIGTERM}, {SIGTERM, SIGINT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
        EXPECT_EXIT(
            {
                auto& app = Application::shared();
                CountingDelegate later(TerminateReply::Later);
                app.setDelegate(&later);
                QuitOnSignals quit;
                std::raise(c.first);
                // Any other end than by the second signal fails the case.
                if (!testwait::waitUntil([&] { return later.asked == 1; }, [&] { app.pollOnce(); })) std::_Exit(3);
                std::raise(c.second);
                std::this_thread::sleep_for(10s);
                std::_Exit(4);
            },
            ::testing::KilledBySignal(c.second), "");
    }
    EXPECT_EXIT(
        {
            { QuitOnSignals quit; }
            std::raise(SIGTERM);
            std::this_thread::sleep_for(10s);
        },
        ::testing::KilledBySignal(SIGTERM), "");
}

} // namespace
