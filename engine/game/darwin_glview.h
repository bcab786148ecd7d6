// The window's only view: makes the drawing device on its OpenGL context, runs one frame per
// display refresh on the display link's thread, keeps the device's size in step with the window,
// and turns native mouse, wheel, key and modifier events into tesk::UIEvents for the game proxy.
//
// Every handler, resize and frame holds the context lock, so they never overlap and the
// keyboard and mouse state they write is never read half-written by the frame thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "game/host/display_link.h"
#include "game/host/window.h"
#include "game/platform.h"

namespace tesk {

class DarwinGameProxy;

// The pieces of the native event to UIEvent translation, exposed for table tests.
namespace glview {
// The key code of a virtual key (0 for keys that are not mapped, and for 127 and above).
KeyCode keyCodeForVirtualKey(unsigned virtualKey);
// Shift and Control of the native modifier flags as mouse modifier bits.
uint32_t modifierBits(uint32_t modifierFlags);
uint32_t positionWord(int32_t x, int32_t y);
// data1 of a wheel event: the delta in 1/120 lines above the modifier bits.
uint32_t wheelWord(double scrollingDeltaY, uint32_t modifiers);
} // namespace glview

class TeskOpenGLView : public host::OpenGLView {
public:
    // Makes the view and prepares it (device and display link).
    static std::shared_ptr<TeskOpenGLView> create(host::Size frame, const host::PixelFormat& format,
                                                  DarwinGameProxy* game, MouseState* mouse, Platform* platform);
    // Use create(); public for std::make_shared.
    TeskOpenGLView(host::Size frame, const host::PixelFormat& format, DarwinGameProxy* game, MouseState* mouse,
                   Platform* platform);

    // The proxy is given once the platform has one (a window made before run() has none).
    void setGame(DarwinGameProxy* game) { mGame = game; }
    ~TeskOpenGLView() override;

    void prepareOpenGL() override;
    ras::Rasterizer* rasterizer() const { return mRasterizer.get(); }

    // Main thread: first resize, then the display link runs.
    void start();
    // Any thread, never blocks (also from inside a frame).
    void stop();
    // Main thread, holding no lock: waits until the display link's thread has ended.
    void joinDisplayLink();
    bool started() const { return mStarted; }
    host::DisplayLink* displayLink() const { return mDisplayLink.get(); }

    void reshape() override;
    // Any thread: the next frame presents whatever the game says (the window's pixels were lost).
    void drawRect() override;
    void sendResize();
    // One frame: update (from the second frame on), present, profiler frame, flush. Present and
    // flush only when the game has something new, or after a resize (start sends the first) or
    // an expose: a window at rest costs no drawing.
    int getFrameForTime(const host::TimeStamp& stamp);
    // Frames that presented and flushed, since the view was made.
    uint64_t presentedFrames() const { return mPresentedFrames; }
    // How many frames present after an expose: one is enough, since each present draws the
    // whole window from the device's back buffer.
    static constexpr int kRedrawFrames = 1;
    // After a resize, two: the first brings the drawable to the new size before it draws (the
    // driver may have taken the size before the window system applied the new one), and the
    // second draws again whatever a driver that gets the size later still missed.
    static constexpr int kResizeRedrawFrames = 2;

    bool acceptsFirstResponder() override { return true; }
    // Position of the event, origin at the top left of the drawing area.
    void pixelLocationOf(const host::EventRef& event, int32_t& x, int32_t& y) const;
    float windowHeight() const;

    void mouseHelperEvent(const host::EventRef& event, int action);
    void mouseDown(const host::EventRef& e) override { mouseHelperEvent(e, 0); }
    void rightMouseDown(const host::EventRef& e) override { mouseHelperEvent(e, 0); }
    void otherMouseDown(const host::EventRef& e) override { mouseHelperEvent(e, 0); }
    void mouseUp(const host::EventRef& e) override { mouseHelperEvent(e, 1); }
    void rightMouseUp(const host::EventRef& e) override { mouseHelperEvent(e, 1); }
    void otherMouseUp(const host::EventRef& e) override { mouseHelperEvent(e, 1); }
    void mouseMoved(const host::EventRef& e) override { moveEvent(e); }
    void mouseDragged(const host::EventRef& e) override { moveEvent(e); }
    void rightMouseDragged(const host::EventRef& e) override { moveEvent(e); }
    void otherMouseDragged(const host::EventRef& e) override { moveEvent(e); }
    void scrollWheel(const host::EventRef& e) override;
    void keyDown(const host::EventRef& e) override;
    void keyUp(const host::EventRef& e) override;
    void flagsChanged(const host::EventRef& e) override;
    void resetCursorRects() override;

    std::shared_ptr<host::Cursor> cursor() const;
    void setCursor(std::shared_ptr<host::Cursor> cursor);

private:
    void moveEvent(const host::EventRef& e);
    void send(UIEvent& event, const host::EventRef& native, bool isChar = false);
    void sendKey(KeyCode key, uint32_t action, const host::EventRef& native);
    void sendChar(uint32_t codePoint, const host::EventRef& native);
    void sendMove(const host::EventRef& native, uint32_t modifiers);
    Platform* platform() const;

    DarwinGameProxy* mGame;
    MouseState* mMouse;
    Platform* mPlatform;
    std::unique_ptr<ras::Rasterizer> mRasterizer;
    std::unique_ptr<host::DisplayLink> mDisplayLink;
    double mPrevUpdate = 0.0;
    std::atomic<bool> mStarted{false};
    // Frames still owed a present whatever the game says.
    // Redraw requests count up; the frame thread compares them with the last it saw, so a
    // request that comes while a frame consumes the previous one is never lost.
    std::atomic<uint64_t> mRedrawRequests{0};
    std::atomic<uint64_t> mResizeRequests{0};
    uint64_t mRedrawSeen = 0;  // frame thread only
    uint64_t mResizeSeen = 0;  // frame thread only
    int mRedrawOwed = 0;       // frame thread only
    std::atomic<uint64_t> mPresentedFrames{0};
    mutable std::mutex mCursorMutex;
    std::shared_ptr<host::Cursor> mCursor;
};

} // namespace tesk
