// The OpenGL view on a real window: native events become UIEvents (records built by hand, and
// real X input through XTest), the frame clock, resizes and the context lock around each call.
#include <gtest/gtest.h>

#include <functional>

#include "host/x11_input.h"
#include "shell_fixture.h"

using namespace shelltest;
using namespace tesk;
using host::EventRef;
using NE = host::EventType;

namespace {

// What one dispatch should carry. `isChar` comes last with a default, so the braced lists in the
// helpers can leave it out for everything but characters.
struct Expect {
    uint16_t type;
    uint8_t source;
    // Depends on the type: a key code, a code point, or a packed pointer position for the mouse
    // events.
    uint32_t data0;
    // For a key the bare action; for the mouse a packed word with modifiers in the low bits and,
    // from bit 8 up, the button code or the wheel's delta. A button's action starts at bit 16.
    uint32_t data1;
    bool isChar = false;
};

// The action stands alone in `data1`, so a key pressed with shift held is expected without
// modifier bits.
Expect key(int32_t code, uint32_t action) { return {ET_Key, IS_Keyboard, uint32_t(code), action}; }
Expect chr(uint32_t cp) { return {ET_Char, IS_Keyboard, cp, 0, true}; }
Expect move(int x, int y, uint32_t mods = 0) { return {ET_MouseMove, IS_Mouse, glview::positionWord(x, y), mods}; }
// For example, `button(100, 50, 1, BA_Down)` wants `data0` 0x00320064, y in the upper half and x
// in the lower, and `data1` of 1 << 8 combined with BA_Down << 16.
Expect button(int x, int y, uint32_t code, uint32_t action, uint32_t mods = 0) {
    return {ET_MouseButton, IS_Mouse, glview::positionWord(x, y), mods | (code << 8) | (action << 16)};
}
// The cast comes before the shift so that a negative delta is moved as plain bits: -180 is
// 0xFFFFFF4C and becomes 0xFFFF4C00.
Expect wheel(int x, int y, int32_t delta) {
    return {ET_MouseWheel, IS_Mouse, glview::positionWord(x, y), uint32_t(delta) << 8};
}

// Compares in order, for native input only: it also requires a native event behind each dispatch,
// which a resize does not have. The size check returns from this helper before the loop could
// index past the shorter list; the calling test goes on.
void expectEvents(const std::vector<Call>& got, const std::vector<Expect>& want, const std::string& name) {
    ASSERT_EQ(got.size(), want.size()) << name;
    for (size_t i = 0; i < want.size(); ++i) {
        const UIEvent& e = got[i].event;
        EXPECT_EQ(unsigned(e.type), want[i].type) << name << " #" << i;
        EXPECT_EQ(unsigned(e.source), want[i].source) << name << " #" << i;
        EXPECT_EQ(e.data0, want[i].data0) << name << " #" << i;
        EXPECT_EQ(e.data1, want[i].data1) << name << " #" << i;
        EXPECT_EQ(got[i].isChar, want[i].isChar) << name << " #" << i;
        EXPECT_TRUE(got[i].hasNative) << name << " #" << i;
        EXPECT_TRUE(got[i].contextCurrent) << name << " #" << i;
        EXPECT_EQ(e.index, 0u) << name << " #" << i;
    }
}

// Builds a key record by hand. The inner assignment takes the moved string and the outer one
// copies it from there, so both character fields hold the same text.
EventRef keyEvent(NE type, uint16_t vk, std::string chars, uint32_t flags = 0) {
    auto e = std::make_shared<host::Event>();
    e->type = type;
    e->keyCode = vk;
    e->characters = e->charactersIgnoringModifiers = std::move(chars);
    e->modifierFlags = flags;
    return e;
}

// Location as the native record has it: origin at the bottom left of the 580-high view.
EventRef mouseEvent(NE type, int button, double x, double yFromTop, uint32_t flags = 0, double dy = 0) {
    auto e = std::make_shared<host::Event>();
    e->type = type;
    e->buttonNumber = button;
    // Turns a distance from the top into the native bottom-left origin: 50 from the top is stored
    // as 530, which the view has to turn back into 50.
    e->locationInWindow = {x, 580 - yFromTop};
    e->modifierFlags = flags;
    e->scrollingDeltaY = dy;
    return e;
}

using V = TeskOpenGLView;
constexpr uint32_t kShift = host::ModShift, kControl = host::ModControl, kCaps = host::ModCapsLock;

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class GLView : public ViewFixture {};

// Calls the view's handlers directly with built records, so neither X nor the event loop decides
// what arrives. The cases share one view and run in table order: the pointer stays where the last
// case left it, which decides whether a press is preceded by a move.
TEST_F(GLView, NativeEventsBecomeUIEvents) {
    const struct Case {
        const char* name;
        std::function<void(V&)> act;
        std::vector<Expect> want;
    } cases[] = {
        {"Return: one key event and exactly one carriage return",
         [](V& v) { v.keyDown(keyEvent(NE::KeyDown, host::VK_Return, "\r")); },
         {key(13, BA_Down), chr(13)}},
        {"F11 has no key code; its release gives nothing",
         [](V& v) {
             // The three bytes are UTF-8 for one code point: 0xF << 12, 0x1C << 6 and 0x0E make
             // 0xF70E. The press is still dispatched with code 0, together with its character.
             v.keyDown(keyEvent(NE::KeyDown, host::VK_F11, "\xef\x9c\x8e"));
             v.keyUp(keyEvent(NE::KeyUp, host::VK_F11, "\xef\x9c\x8e"));
         },
         {key(0, BA_Down), chr(0xF70E)}},
        {"two-byte character", [](V& v) { v.keyDown(keyEvent(NE::KeyDown, host::VK_E, "\xc3\xa9")); },
         {key('E', BA_Down), chr(0xE9)}},
        {"printable key down and up",
         [](V& v) {
             // The release record carries the text "a" as well, yet only the press may produce a
             // character.
             v.keyDown(keyEvent(NE::KeyDown, host::VK_A, "a"));
             v.keyUp(keyEvent(NE::KeyUp, host::VK_A, "a"));
         },
         {key('A', BA_Down), chr('a'), key('A', BA_Up)}},
        {"backspace, arrows and keypad enter",
         [](V& v) {
             // Key code and character are independent: this key gives code 8 while its character
             // stays 0x7F, and keypad enter has its own code 141 with character 3.
             v.keyDown(keyEvent(NE::KeyDown, host::VK_Delete, "\x7f"));
             v.keyDown(keyEvent(NE::KeyDown, host::VK_LeftArrow, "\xef\x9c\x82"));
             v.keyDown(keyEvent(NE::KeyDown, host::VK_KeypadEnter, "\x03"));
             v.keyDown(keyEvent(NE::KeyDown, host::VK_F1, "\xef\x9c\x84"));
         },
         {key(8, BA_Down), chr(0x7F), key(530, BA_Down), chr(0xF702), key(141, BA_Down), chr(3), key(256, BA_Down),
          chr(0xF704)}},
        {"a bad byte drops the rest of the characters",
         [](V& v) { v.keyDown(keyEvent(NE::KeyDown, host::VK_A, "a\xff" "b")); },
         {key('A', BA_Down), chr('a')}},
        {"either shift key, then caps lock locking and unlocking",
         [](V& v) {
             // The record is of the same type for press and release, so the modifier flags tell
             // them apart: shift set means down, cleared means up. The right key reports 517, as
             // the left one does.
             v.flagsChanged(keyEvent(NE::FlagsChanged, host::VK_RightShift, "", kShift));
             v.flagsChanged(keyEvent(NE::FlagsChanged, host::VK_RightShift, "", 0));
             // The flag follows the lock and not the finger: locking gives a down for 515,
             // unlocking the up.
             v.flagsChanged(keyEvent(NE::FlagsChanged, host::VK_CapsLock, "", kCaps));
             v.flagsChanged(keyEvent(NE::FlagsChanged, host::VK_CapsLock, "", 0));
         },
         {key(517, BA_Down), key(517, BA_Up), key(515, BA_Down), key(515, BA_Up)}},
        {"a press where the pointer already is gives no move; a moved one gives the move first",
         [](V& v) {
             // Sets the known position that the press then repeats. The release lies elsewhere, so
             // its move comes first, with x 120.7 cut to 120.
             v.mouseMoved(mouseEvent(NE::MouseMoved, 0, 100, 50));
             v.mouseDown(mouseEvent(NE::LeftMouseDown, 0, 100, 50));
             v.mouseUp(mouseEvent(NE::LeftMouseUp, 0, 120.7, 60.2));
         },
         // y counts down from the top: 580 - floor(580 - 60.2) = 61.
         {move(100, 50), button(100, 50, 1, BA_Down), move(120, 61), button(120, 61, 1, BA_Up)}},
        {"right and extra buttons; buttons from 5 up give no button event",
         [](V& v) {
             // Native button numbers start at 0 and the codes at 1, so number 4 becomes code 5.
             // Only the first press gives a move, as all three are at the same point.
             v.rightMouseDown(mouseEvent(NE::RightMouseDown, 1, 10, 10));
             v.otherMouseDown(mouseEvent(NE::OtherMouseDown, 4, 10, 10));
             v.otherMouseDown(mouseEvent(NE::OtherMouseDown, 5, 10, 10));
         },
         {move(10, 10), button(10, 10, 2, BA_Down), button(10, 10, 5, BA_Down)}},
        {"shift and control on a drag",
         [](V& v) { v.mouseDragged(mouseEvent(NE::LeftMouseDragged, 0, 3, 4, kShift | kControl)); },
         {move(3, 4, MM_Shift | MM_Control)}},
        {"wheel deltas in 1/120 lines, negative ones too",
         [](V& v) {
             // One line is 120 units: -1.5 gives -180 and 1.0 gives 120. The pointer was last at
             // 3, 4, but the wheel is expected to bring no move with it.
             v.scrollWheel(mouseEvent(NE::ScrollWheel, 0, 7, 8, 0, -1.5));
             v.scrollWheel(mouseEvent(NE::ScrollWheel, 0, 7, 8, 0, 1.0));
         },
         {wheel(7, 8, -180), wheel(7, 8, 120)}},
    };
    for (const Case& c : cases) {
        // Some cases press keys without releasing them; clearing keeps those from being held in
        // the next case. The mouse state is left alone on purpose of the table's order.
        platform->keyboard.clear();
        c.act(*view);
        expectEvents(dispatches(), c.want, c.name);
    }
    // The wheel's delta reads back signed from the upper 24 bits.
    view->scrollWheel(mouseEvent(NE::ScrollWheel, 0, 7, 8, kShift, -1.5));
    auto w = dispatches();
    ASSERT_EQ(w.size(), 1u);
    // The signed shift drops the modifier byte and keeps the sign, so 0xFFFF4Cxx reads back as
    // -180. The modifiers are read separately from the low seven bits.
    EXPECT_EQ(int32_t(w[0].event.data1) >> 8, -180);
    EXPECT_EQ(w[0].event.data1 & 127, uint32_t(MM_Shift));
}

TEST_F(GLView, HeldKeysAndButtonsFollowTheEvents) {
    view->keyDown(keyEvent(NE::KeyDown, host::VK_A, "a"));
    view->keyDown(keyEvent(NE::KeyDown, host::VK_B, "b"));
    view->keyDown(keyEvent(NE::KeyDown, host::VK_A, "a"));  // a repeat is held once
    EXPECT_EQ(platform->keyboard, (KeyboardState{KeyCode('A'), KeyCode('B')}));
    view->keyUp(keyEvent(NE::KeyUp, host::VK_A, "a"));
    EXPECT_EQ(platform->keyboard, (KeyboardState{KeyCode('B')}));
    // A single record with two flags set must add both keys, shift as 517 and control as 519,
    // although its virtual key names only shift.
    view->flagsChanged(keyEvent(NE::FlagsChanged, host::VK_Shift, "", kShift | kControl));
    EXPECT_EQ(platform->keyboard, (KeyboardState{KeyCode('B'), KeyCode(517), KeyCode(519)}));

    view->mouseDown(mouseEvent(NE::LeftMouseDown, 0, 5, 6));
    view->rightMouseDown(mouseEvent(NE::RightMouseDown, 1, 5, 6));
    // The bit number is the button's code, so left is 2 and right is 4, together 6; releasing the
    // left one must leave 4.
    EXPECT_EQ(platform->mouse.buttons, (1u << 1) | (1u << 2));
    view->mouseUp(mouseEvent(NE::LeftMouseUp, 0, 5, 6));
    EXPECT_EQ(platform->mouse.buttons, 1u << 2);
    EXPECT_EQ(platform->mouse.x, 5);
    EXPECT_EQ(platform->mouse.y, 6);
}

// Plain functions, so no window or fixture is needed.
TEST(GLViewTables, KeyTableAndPackings) {
    // Virtual key 0 is a real key, 'A', while a result of 0 means there is no key code. The last
    // two rows check that values outside the mapped range give 0 too, even 0xFFFF.
    const struct {
        unsigned vk;
        int32_t code;
    } keys[] = {{0, 'A'}, {10, 0}, {18, '1'}, {24, '='}, {36, 13}, {48, 9}, {49, 32}, {50, '`'}, {51, 8},
                {53, 27}, {54, 0}, {63, 0}, {65, 174}, {71, 0}, {76, 141}, {81, 0}, {82, 176}, {92, 185},
                {96, 260}, {103, 0}, {111, 0}, {114, 0}, {115, 524}, {117, 526}, {122, 256}, {126, 529},
                {127, 0}, {0xFFFF, 0}};
    for (auto k : keys) EXPECT_EQ(int32_t(glview::keyCodeForVirtualKey(k.vk)), k.code) << k.vk;
    // Only shift and control count, 32 and 64 together; caps lock, option and command must add
    // nothing.
    EXPECT_EQ(glview::modifierBits(kShift | kControl | kCaps | host::ModOption | host::ModCommand), 96u);
    // A negative x is cut to its 16 bits, 0xFFFF, and must not spill its sign into the y half.
    EXPECT_EQ(glview::positionWord(-1, 5), 0x0005FFFFu);
    EXPECT_EQ(glview::wheelWord(-1.5, 32), (uint32_t(-180) << 8) | 32);
}

// [SECTION] Frames, resizes, the lock

TEST_F(GLView, FirstFramePresentsOnlyAndTheNextUpdatesByTheTimeBetweenStamps) {
    // The stamps are in billionths of a second, so the frames are at 1.0 s and 1.5 s and the
    // update gets 0.5. The first frame has no earlier stamp to measure from. Using another thread
    // lets the end of the test check that the context was released.
    std::thread frames([&] {
        view->getFrameForTime(host::TimeStamp{1000000000, 1000000000});
        view->getFrameForTime(host::TimeStamp{1500000000, 1000000000});
    });
    frames.join();
    auto calls = game->take();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].what, "present");
    EXPECT_EQ(calls[1].what, "update");
    EXPECT_FLOAT_EQ(calls[1].dt, 0.5f);
    EXPECT_EQ(calls[2].what, "present");
    for (auto& c : calls) EXPECT_TRUE(c.contextCurrent) << c.what;
    // The frame let go of the context: this thread can take it.
    { ScopeGLContext lock(view); }
}

TEST_F(GLView, TheDisplayLinkRunsFramesUnderTheLockBesideMainThreadInput) {
    // Sends the first resize from this thread, and nothing is taken from the game before the loop,
    // so that dispatch stays first in `all`.
    view->start();
    // Input on the main thread while frames run on the link's thread: never at once.
    const auto mainThread = std::this_thread::get_id();
    int presents = 0;
    std::vector<Call> all;
    int i = 0;
    testwait::waitUntil([&] { return presents >= 10; }, [&] {
        view->mouseMoved(mouseEvent(NE::MouseMoved, 0, i % 900, 10));
        // Alternates release and press, beginning with a release because `i` is still 0 on the
        // first turn.
        if (i++ % 2)
            view->keyDown(keyEvent(NE::KeyDown, host::VK_A, "a"));
        else
            view->keyUp(keyEvent(NE::KeyUp, host::VK_A, "a"));
        tesk::host::Application::shared().pollOnce();
        auto calls = game->take();
        for (auto& c : calls) presents += c.what == "present";
        // Appending each batch in turn keeps the recorded order, which the checks after the loop
        // depend on.
        all.insert(all.end(), calls.begin(), calls.end());
    });
    // The link is ended and joined before any check, because a failing ASSERT leaves the test body
    // at once.
    view->stop();
    view->joinDisplayLink();
    // The wait's own result is not looked at, so a timeout shows up here.
    ASSERT_GE(presents, 10);
    // The start sent the first resize: the window's size, no native event.
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all[0].what, "dispatch");
    EXPECT_EQ(unsigned(all[0].event.type), unsigned(ET_Resize));
    EXPECT_EQ(all[0].event.data0, 960u);
    EXPECT_EQ(all[0].event.data1, 580u);
    EXPECT_FALSE(all[0].hasNative);
    bool seenPresent = false;
    for (auto& c : all) {
        EXPECT_TRUE(c.contextCurrent) << c.what;
        if (c.what == "update") {
            EXPECT_TRUE(seenPresent) << "update before the first frame's present";
            EXPECT_GT(c.dt, 0.0f);
        }
        if (c.what == "present" || c.what == "update") {
            EXPECT_NE(c.thread, mainThread);
        }
        if (c.what == "dispatch") {
            EXPECT_EQ(c.thread, mainThread);
        }
        // Updated last, so an update passes only if a present came in an earlier entry.
        seenPresent |= c.what == "present";
    }
    int w = 0, h = 0;
    view->rasterizer()->getBackbufferSize(w, h);
    EXPECT_EQ(w, 960);
    EXPECT_EQ(h, 580);
}

TEST_F(GLView, AResizeWhileFramesRunResizesTheDeviceAndTellsTheGameUnderTheLock) {
    view->start();
    // Drops what was recorded so far, including the 960 by 580 resize that the start sent;
    // otherwise it would be counted below.
    game->take();
    glfwSetWindowSize(window->native(), 800, 500);
    std::vector<Call> resizes;
    testwait::waitUntil([&] { return !resizes.empty(); }, [&] {
        tesk::host::Application::shared().pollOnce();
        for (auto& c : game->take())
            if (c.what == "dispatch" && c.event.type == ET_Resize) resizes.push_back(c);
    });
    view->stop();
    view->joinDisplayLink();
    ASSERT_EQ(resizes.size(), 1u);
    EXPECT_EQ(resizes[0].event.data0, 800u);
    EXPECT_EQ(resizes[0].event.data1, 500u);
    EXPECT_TRUE(resizes[0].contextCurrent);
    EXPECT_FALSE(resizes[0].hasNative);
    int w = 0, h = 0;
    view->rasterizer()->getBackbufferSize(w, h);
    EXPECT_EQ(w, 800);
    EXPECT_EQ(h, 500);
}

TEST_F(GLView, StopFromInsideAFrameEndsTheLinkWithoutBlocking) {
    std::atomic<int> frames{0};
    // Replaces the link's callback before the start, so that the stop is called on the link's own
    // thread. Waiting there for the link to end would mean a thread waiting for itself.
    view->displayLink()->setOutputCallback([&](const host::TimeStamp& t) {
        view->getFrameForTime(t);
        if (++frames == 3) view->stop();
    });
    view->start();
    view->joinDisplayLink();  // returns only because the third frame stopped the link
    // Exactly three: no further frame may run once the stop was called from within the third.
    EXPECT_EQ(frames, 3);
    EXPECT_FALSE(view->started());
}

// [SECTION] Real X input

struct Injected {
    const char* name;
    // Gets the window's position on the screen, since the injected pointer moves use screen
    // coordinates while the expected events use the view's.
    std::function<void(int wx, int wy)> inject;
    std::vector<Expect> want;
};

// Repeats part of the hand-built table through the X server, which also covers the translation
// from X events to native records. The order of the cases matters: the wheel case expects 100, 80,
// where the click case left the pointer.
TEST_F(GLView, InjectedXInputBecomesUIEvents) {
    ASSERT_TRUE(xtest::open());
    int wx = 0, wy = 0;
    glfwGetWindowPos(window->native(), &wx, &wy);
    // Start from a known pointer position inside the window.
    xtest::move(wx + 50, wy + 40);
    ASSERT_TRUE(testwait::waitUntil([&] { return platform->mouse.x == 50 && platform->mouse.y == 40; },
                                    [] { tesk::host::Application::shared().pollOnce(); }));
    // Throws away the events of the positioning move, so that the first case starts with an empty
    // record.
    game->take();
    const Injected cases[] = {
        {"printable key", [](int, int) { xtest::tap("a"); }, {key('A', BA_Down), chr('a'), key('A', BA_Up)}},
        {"shifted key",
         [](int, int) {
             // Shift is held around the tap, so the character becomes 'B', while the key code is
             // 'B' with or without it.
             xtest::key("Shift_L", true);
             xtest::tap("b");
             xtest::key("Shift_L", false);
         },
         {key(517, BA_Down), key('B', BA_Down), chr('B'), key('B', BA_Up), key(517, BA_Up)}},
        {"return", [](int, int) { xtest::tap("Return"); }, {key(13, BA_Down), chr(13), key(13, BA_Up)}},
        {"backspace", [](int, int) { xtest::tap("BackSpace"); }, {key(8, BA_Down), chr(0x7F), key(8, BA_Up)}},
        {"arrows",
         [](int, int) {
             xtest::tap("Left");
             xtest::tap("Up");
         },
         {key(530, BA_Down), chr(0xF702), key(530, BA_Up), key(529, BA_Down), chr(0xF700), key(529, BA_Up)}},
        {"function keys", [](int, int) {
             xtest::tap("F1");
             // Five events and not six for the two taps: F11 has no key code, so its release is
             // not dispatched.
             xtest::tap("F11");
         },
         {key(256, BA_Down), chr(0xF704), key(256, BA_Up), key(0, BA_Down), chr(0xF70E)}},
        {"control", [](int, int) {
             xtest::key("Control_L", true);
             xtest::key("Control_L", false);
         },
         {key(519, BA_Down), key(519, BA_Up)}},
        {"move, left click, right click",
         [](int x, int y) {
             // One move, then four button events at the same point without further moves. X
             // numbers the right button 3, which arrives as code 2.
             xtest::move(x + 100, y + 80);
             xtest::button(1, true);
             xtest::button(1, false);
             xtest::button(3, true);
             xtest::button(3, false);
         },
         {move(100, 80), button(100, 80, 1, BA_Down), button(100, 80, 1, BA_Up), button(100, 80, 2, BA_Down),
          button(100, 80, 2, BA_Up)}},
        {"wheel up and down",
         [](int, int) {
             // X reports wheel steps as buttons 4 and 5. The press alone counts as one line, 120
             // up or down, so four injected events give two dispatches.
             xtest::button(4, true);
             xtest::button(4, false);
             xtest::button(5, true);
             xtest::button(5, false);
         },
         {wheel(100, 80, 120), wheel(100, 80, -120)}},
    };
    for (const Injected& c : cases) {
        c.inject(wx, wy);
        std::vector<Call> got = dispatchesOfInput(c.want.size());
        expectEvents(got, c.want, c.name);
    }
}

} // namespace
