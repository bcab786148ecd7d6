/*
 * Turns native input into game events and draws the frames, with the context lock as the gate
 * between the two. prepareOpenGL makes the device and the display link; start then sends the first
 * size and sets the link running, which calls getFrameForTime. Input handlers update the shared
 * mouse or keyboard state and send UIEvents through the proxy's dispatch. Resizes and exposes do
 * not present: they raise counters, which the next frame turns into a number of frames owed.
 * Teardown stops the link, joins its thread and only then frees the device.
 */
#include "game/darwin_glview.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "game/darwin_game_proxy.h"
#include "qo/die.h"
#include "qo/log.h"
#include "qo/strutil.h"
#include "tesk/gl_rasterizer.h"
#include "tesk/profiler.h"
#include "tesk/rasterizer.h"

namespace tesk {

// [SECTION] Tables and packings

namespace {

// Printable keys keep the ASCII of their unshifted character (letters upper case).
struct KeyTable {
    int32_t codes[127] = {};
    KeyTable() {
        // The position in the string is the virtual key: A stands at 0, B at 11. The two NULs at
        // 10 and 36 keep the later letters in place; 10 stays unmapped and 36 is filled in below.
        const char* const letters = "ASDFHGZXCV\0BQWERYT123465=97-80]OU[IP\0LJ'K;\\,/NM.";
        for (int vk = 0; vk < 48; ++vk) {
            const char c = letters[vk];
            if (c) codes[vk] = int32_t(static_cast<unsigned char>(c));
        }
        codes[36] = KC_Enter;
        codes[48] = KC_Tab;
        codes[49] = KC_Space;
        codes[50] = KC_BackquoteTilde;
        codes[51] = KC_Backspace;
        codes[53] = KC_Esc;
        codes[65] = KC_NumpadPeriod;
        codes[67] = KC_NumpadAsterisk;
        codes[69] = KC_NumpadPlus;
        codes[75] = KC_NumpadSlash;
        codes[76] = KC_NumpadEnter;
        codes[78] = KC_NumpadMinus;
        // The numpad codes skip 90, so digit 7 is key 89 and digit 8 is key 91. Adding d relies on
        // the KC_Numpad codes being consecutive.
        const int pad[] = {82, 83, 84, 85, 86, 87, 88, 89, 91, 92};
        for (int d = 0; d < 10; ++d) codes[pad[d]] = KC_Numpad0 + d;
        const int fkeys[][2] = {{122, 1}, {120, 2}, {99, 3}, {118, 4}, {96, 5}, {97, 6},
                                {98, 7}, {100, 8}, {101, 9}, {109, 10}};
        // The second number is the F-key's own, counted from 1: {122, 1} gives KC_F1 + 0 and {109,
        // 10} gives KC_F1 + 9.
        for (auto& f : fkeys) codes[f[0]] = KC_F1 + f[1] - 1;
        codes[115] = KC_Home;
        codes[116] = KC_PageUp;
        codes[117] = KC_Delete;
        codes[119] = KC_End;
        codes[121] = KC_PageDown;
        codes[123] = KC_LeftArrow;
        codes[124] = KC_RightArrow;
        codes[125] = KC_DownArrow;
        codes[126] = KC_UpArrow;
    }
};

const KeyTable& keyTable() {
    // Built on the first lookup; the language makes this initialisation safe between threads.
    static const KeyTable table;
    return table;
}

// Processed in this order: modifier flag bit, then the key code it holds down.
const struct {
    uint32_t flag;
    KeyCode code;
} kModifierTable[] = {
    {1u << 16, KC_CapsLock},
    {1u << 17, KC_LeftShift},
    {1u << 18, KC_LeftCtrl},
    {1u << 19, KC_LeftAlt},
};

} // namespace

namespace glview {

KeyCode keyCodeForVirtualKey(unsigned virtualKey) {
    return static_cast<KeyCode>(virtualKey < 127 ? keyTable().codes[virtualKey] : 0);
}

// Moves flag bits 17 and 18 down to bits 5 and 6: Shift, 0x20000, becomes 0x20, and Control,
// 0x40000, becomes 0x40. The mask drops Caps Lock and Alt.
uint32_t modifierBits(uint32_t modifierFlags) { return (modifierFlags >> 12) & 0x60; }

// x takes the low half and y the high half, each cut to 16 bits. Masking x keeps a negative one
// out of y's half: (-1, 2) gives 0x0002FFFF.
uint32_t positionWord(int32_t x, int32_t y) { return (uint32_t(x) & 0xFFFF) | ((uint32_t(y) & 0xFFFF) << 16); }

// Shifted as an unsigned word: a negative delta keeps its two's-complement bits.
uint32_t wheelWord(double scrollingDeltaY, uint32_t modifiers) {
    // The cast cuts toward zero, so a scroll of less than 1/120 line gives a delta of 0. One line
    // gives 120, and the word is 0x7800 plus the modifiers in its low byte.
    const int32_t delta = int32_t(scrollingDeltaY * 120.0);
    return (uint32_t(delta) << 8) | modifiers;
}

} // namespace glview

// [SECTION] Life, preparation, start and stop

std::shared_ptr<TeskOpenGLView> TeskOpenGLView::create(host::Size frame, const host::PixelFormat& format,
                                                       DarwinGameProxy* game, MouseState* mouse,
                                                       Platform* platform) {
    auto view = std::make_shared<TeskOpenGLView>(frame, format, game, mouse, platform);
    view->prepareOpenGL();
    return view;
}

TeskOpenGLView::TeskOpenGLView(host::Size frame, const host::PixelFormat& format, DarwinGameProxy* game,
                               MouseState* mouse, Platform* platform)
    : host::OpenGLView(frame, format), mGame(game), mMouse(mouse), mPlatform(platform) {}

// The link's callback holds a bare this and draws with the rasterizer, so its thread must have
// ended before either goes. The join comes before the context is locked, because a frame in
// progress needs that lock to finish.
TeskOpenGLView::~TeskOpenGLView() {
    stop();
    joinDisplayLink();
    mDisplayLink.reset();
    // The device deletes its OpenGL objects, so the context must be current here.
    openGLContext().lock();
    mRasterizer.reset();
    openGLContext().unlock();
}

Platform* TeskOpenGLView::platform() const { return mPlatform; }

void TeskOpenGLView::prepareOpenGL() {
    // A repeated call keeps the existing device and link.
    if (mRasterizer) return;
    // Current on this (the main) thread without the lock until the first locked call adopts and
    // releases it; the renderer is made and the effects load in between.
    openGLContext().makeCurrentContext();
    Platform* p = platform();
    mRasterizer = ras::createGLRasterizer(p->getProfiler(), p->getUIThreadTaskQueue());
    openGLContext().setSwapInterval(1);
    mDisplayLink = std::make_unique<host::DisplayLink>();
    mDisplayLink->setOutputCallback([this](const host::TimeStamp& stamp) { getFrameForTime(stamp); });
}

void TeskOpenGLView::start() {
    if (mStarted) return;
    mStarted = true;
    // Sent before the link runs, so the game has its size before the first frame asks it to
    // present.
    sendResize();
    if (mDisplayLink) mDisplayLink->start();
}

void TeskOpenGLView::stop() {
    // The exchange lets just one caller, the one that turns true into false, stop the link. A call
    // before start or a second call does nothing.
    if (!mStarted.exchange(false)) return;
    if (mDisplayLink) mDisplayLink->stop();
}

void TeskOpenGLView::joinDisplayLink() {
    if (mDisplayLink) mDisplayLink->join();
}

// [SECTION] Frames and resizes

int TeskOpenGLView::getFrameForTime(const host::TimeStamp& stamp) {
    const double t = stamp.seconds();
    {
        // Lock first: the lock makes the context current on this thread.
        ScopeGLContext lock(this);
        bool show = true;
        if (mGame) {
            // The first frame has no earlier stamp to measure from, so it updates nothing. Stamps
            // of 10.000 and 10.016 seconds give an update of 0.016. The stamp is stored even when
            // nothing is shown, so the step never spans more than the time since the previous
            // frame.
            if (mPrevUpdate != 0.0) mGame->update(float(t - mPrevUpdate));
            // Asked every frame, so that the game's answer always covers one frame's changes.
            const bool changed = mGame->frameChanged();
            const uint64_t requests = mRedrawRequests.load(), resizes = mResizeRequests.load();
            if (requests != mRedrawSeen) {
                mRedrawSeen = requests;
                // The larger of the two counts, not the sum: with 4 seen and 7 loaded, three
                // exposes still owe one frame. An expose does not shorten what a resize still
                // owes.
                mRedrawOwed = std::max(mRedrawOwed, kRedrawFrames);
            }
            bool resized = false;
            if (resizes != mResizeSeen) {
                mResizeSeen = resizes;
                mRedrawOwed = std::max(mRedrawOwed, kResizeRedrawFrames);
                resized = true;
            }
            const bool owed = mRedrawOwed > 0;
            // One owed frame is used up even if the game had changes of its own. After a resize,
            // the count goes from 2 to 1 in this frame and to 0 in the next, and both present.
            if (owed) --mRedrawOwed;
            show = changed || owed;
            if (show) {
                // The first picture at a new size must not go to a drawable of the old one.
                if (resized && mRasterizer) {
                    int width = 0, height = 0;
                    mRasterizer->getBackbufferSize(width, height);
                    openGLContext().update(width, height, [this] { return ras::presentShownAgain(*mRasterizer); });
                }
                mGame->present();
            }
        }
        platform()->getProfiler().nextFrame();
        if (show) {
            // Still under the lock, since the flush needs the context that present has just drawn
            // with.
            openGLContext().flushBuffer();
            ++mPresentedFrames;
        }
    }
    mPrevUpdate = t;
    return 0;
}

void TeskOpenGLView::reshape() {
    // Before start there is nothing to do: start sends whatever bounds the view has by then.
    if (mStarted) sendResize();
}

// The window system may ask again before the frame owed is drawn: requests do not add up.
void TeskOpenGLView::drawRect() { ++mRedrawRequests; }

void TeskOpenGLView::sendResize() {
    ScopeGLContext lock(this);
    // The device's back buffer is made again, empty, and the window's drawable has a new size.
    ++mResizeRequests;
    const host::Size size = bounds();
    const int width = int(size.width), height = int(size.height);
    if (mRasterizer) mRasterizer->resize(width, height);
    UIEvent event(ET_Resize, IS_None, 0);
    event.data0 = uint32_t(width);
    event.data1 = uint32_t(height);
    PlatformEvent pe{nullptr, float(height), false};
    // The proxy locks the context again inside dispatch, so the lock must allow the same thread to
    // nest it. The input handlers rely on this too.
    if (mGame) mGame->dispatch(pe, event);
}

// [SECTION] Input

float TeskOpenGLView::windowHeight() const { return float(bounds().height); }

void TeskOpenGLView::pixelLocationOf(const host::EventRef& event, int32_t& x, int32_t& y) const {
    const double h = bounds().height;
    x = int32_t(std::floor(float(event->locationInWindow.x)));
    // Native y grows upwards from the bottom edge. Both terms are floored before the subtraction,
    // so the result is whole: height 600 and y 10.5 give 600 - 10 = 590.
    y = int32_t(std::floor(float(h))) - int32_t(std::floor(float(event->locationInWindow.y)));
}

void TeskOpenGLView::send(UIEvent& event, const host::EventRef& native, bool isChar) {
    PlatformEvent pe{native, windowHeight(), isChar};
    if (mGame) mGame->dispatch(pe, event);
}

void TeskOpenGLView::sendKey(KeyCode key, uint32_t action, const host::EventRef& native) {
    UIEvent event(ET_Key, IS_Keyboard, 0);
    event.data0 = uint32_t(key);
    event.data1 = action;
    send(event, native);
}

void TeskOpenGLView::sendChar(uint32_t codePoint, const host::EventRef& native) {
    UIEvent event(ET_Char, IS_Keyboard, 0);
    event.data0 = codePoint;
    event.data1 = 0;
    send(event, native, true);
}

void TeskOpenGLView::sendMove(const host::EventRef& native, uint32_t modifiers) {
    UIEvent event(ET_MouseMove, IS_Mouse, 0);
    event.data0 = glview::positionWord(mMouse->x, mMouse->y);
    event.data1 = modifiers;
    send(event, native);
}

void TeskOpenGLView::mouseHelperEvent(const host::EventRef& e, int action) {
    ScopeGLContext lock(this);
    const uint32_t mods = glview::modifierBits(e->modifierFlags);
    int32_t x, y;
    pixelLocationOf(e, x, y);
    // A press or release at a new place sends a move first, so the game learns the position before
    // the button. At the same place no extra move is sent.
    if (x != mMouse->x || y != mMouse->y) {
        mMouse->x = x;
        mMouse->y = y;
        sendMove(e, mods);
    }
    const int b = e->buttonNumber;
    // Checked after the move, so a button outside 0 to 4 still updates the position but sends no
    // button event.
    if (b < 0 || b >= 5) return;
    const uint32_t code = uint32_t(b + 1);
    if (action == 0)
        mMouse->buttons |= 1u << code;
    else
        mMouse->buttons &= ~(1u << code);
    UIEvent event(ET_MouseButton, IS_Mouse, 0);
    event.data0 = glview::positionWord(x, y);
    // Modifiers fill the low byte, the button counted from 1 the next, and the action, 0 for down
    // and 1 for up, starts at bit 16. Releasing button 1 with Shift held gives 0x20 | 0x200 |
    // 0x10000 = 0x10220.
    event.data1 = mods | (code << 8) | (uint32_t(action) << 16);
    send(event, e);
}

void TeskOpenGLView::moveEvent(const host::EventRef& e) {
    ScopeGLContext lock(this);
    pixelLocationOf(e, mMouse->x, mMouse->y);
    sendMove(e, glview::modifierBits(e->modifierFlags));
}

void TeskOpenGLView::scrollWheel(const host::EventRef& e) {
    ScopeGLContext lock(this);
    // Stores the position without sending a move; the wheel event carries it instead.
    pixelLocationOf(e, mMouse->x, mMouse->y);
    UIEvent event(ET_MouseWheel, IS_Mouse, 0);
    event.data0 = glview::positionWord(mMouse->x, mMouse->y);
    event.data1 = glview::wheelWord(e->scrollingDeltaY, glview::modifierBits(e->modifierFlags));
    send(event, e);
}

void TeskOpenGLView::keyDown(const host::EventRef& e) {
    ScopeGLContext lock(this);
    const KeyCode k = glview::keyCodeForVirtualKey(e->keyCode);
    KeyboardState& keys = platform()->getMutableKeyboard();
    // Keeps each held key in the list once, so a single erase in keyUp clears it. A repeated
    // key-down adds nothing here but is still sent.
    if (k != KC_None && std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
    sendKey(k, BA_Down, e);
    const bool returnSent = k == KC_Enter;
    if (returnSent) sendChar(13, e);
    // A bad sequence, or a dispatch that throws a runtime error, drops the remaining characters.
    try {
        const char* p = e->characters.data();
        const char* end = p + e->characters.size();
        while (p < end) {
            const uint32_t cp = qo::decodeUtf8Char(p, end);
            // Enter has already sent its 13 above, even if the native event carried no characters,
            // so the one in the text is skipped. For other keys a 13 goes through.
            if (cp == 13 && returnSent) continue;
            sendChar(cp, e);
        }
    } catch (const std::runtime_error&) {
    }
}

void TeskOpenGLView::keyUp(const host::EventRef& e) {
    ScopeGLContext lock(this);
    const KeyCode k = glview::keyCodeForVirtualKey(e->keyCode);
    if (k == KC_None) return;
    KeyboardState& keys = platform()->getMutableKeyboard();
    auto it = std::find(keys.begin(), keys.end(), k);
    if (it != keys.end()) keys.erase(it);
    sendKey(k, BA_Up, e);
}

void TeskOpenGLView::flagsChanged(const host::EventRef& e) {
    ScopeGLContext lock(this);
    // The event gives the full set of flags, not what changed, so each is compared with the held
    // keys. Going from no flags to 0x60000 sends Left Shift down, then Left Ctrl down; an
    // unchanged flag sends nothing.
    for (const auto& row : kModifierTable) {
        const KeyCode code = row.code;
        const KeyboardState& held = platform()->getKeyboard();
        const bool wasDown = std::find(held.begin(), held.end(), code) != held.end();
        const bool now = (e->modifierFlags & row.flag) != 0;
        if (wasDown == now) continue;
        KeyboardState& keys = platform()->getMutableKeyboard();
        if (now) {
            keys.push_back(code);
        } else {
            // The search cannot miss: this branch is reached only when the key was found held
            // above.
            keys.erase(std::find(keys.begin(), keys.end(), code));
        }
        sendKey(code, now ? BA_Down : BA_Up, e);
    }
}

// [SECTION] Cursor

void TeskOpenGLView::resetCursorRects() {
    // A development trace: only for whoever asked for the debug level.
    QO_LOG_DEBUG << "-[TeskOpenGLView resetCursorRects]";
    std::shared_ptr<host::Cursor> c = cursor();
    if (!c) {
        // Stored as well as used, so later calls find the same crosshair until setCursor replaces
        // it.
        c = host::Cursor::crosshair();
        setCursor(c);
    }
    addCursorRect(c);
}

std::shared_ptr<host::Cursor> TeskOpenGLView::cursor() const {
    // The copy is made under the mutex, so the caller's cursor stays alive even if another thread
    // replaces mCursor straight after. This mutex is separate from the context lock, so changing
    // the cursor never waits for a frame.
    std::lock_guard<std::mutex> lock(mCursorMutex);
    return mCursor;
}

void TeskOpenGLView::setCursor(std::shared_ptr<host::Cursor> cursor) {
    std::lock_guard<std::mutex> lock(mCursorMutex);
    mCursor = std::move(cursor);
}

} // namespace tesk
