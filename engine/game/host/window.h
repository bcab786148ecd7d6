// Windows, OpenGL views and their contexts, and cursors of the application host (GLFW, X11).
//
// A view owns the native window and its OpenGL context (a GLFW context is created with, and
// dies with, its window); a Window is the frame around one content view and takes the native
// window over from it. Both hold the native window, which goes when the last of them goes.
//
// The context lock is recursive per thread: the outermost lock makes the context current on the
// locking thread and the outermost unlock releases it. A context can be current on one thread
// only, and Mesa reports no misuse, so every misuse is fatal here.
//
// The context shares the X connection with the main thread's event loop. What a call on another
// thread (making the context current, a frame's GL calls, a swap) reads off the connection
// while it waits for its reply lands in the connection's queue, where the sleeping loop does not
// see it: such a thread wakes the loop when it leaves the context with input queued.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "game/host/native_event.h"

struct GLFWwindow;
struct GLFWcursor;

namespace tesk::host {

class OpenGLView;
class Window;
struct NativeWindow;

struct Size {
    double width = 0, height = 0;
};

struct PixelFormat {
    bool doubleBuffer = true;
    int depthSize = 24;
    int stencilSize = 8;
};

class Cursor {
public:
    // Pixels: width x height x RGBA bytes with premultiplied alpha; hot spot from the top left.
    static std::shared_ptr<Cursor> fromImage(const uint8_t* pixels, int width, int height, int hotX, int hotY);
    static std::shared_ptr<Cursor> crosshair();
    ~Cursor();
    GLFWcursor* native() const { return mCursor; }

private:
    GLFWcursor* mCursor = nullptr;
};

class OpenGLContext {
public:
    explicit OpenGLContext(std::shared_ptr<NativeWindow> window);
    OpenGLContext(const OpenGLContext&) = delete;
    OpenGLContext& operator=(const OpenGLContext&) = delete;

    // Recursive per thread; the outermost lock binds the context to the calling thread.
    void lock();
    void unlock();
    // Binds the context without the lock; only allowed when it is current nowhere, or already
    // on this thread.
    void makeCurrentContext();
    // Unbinds a context bound by makeCurrentContext (outside any lock).
    void clearCurrentContext();
    // Presents the back buffer (the thread must hold the lock or have the context current). When
    // the window has grown since the frame's buffer took its size, the area beyond that size
    // shows the window's background, whatever the driver put there.
    void flushBuffer();
    // After the view's size changed, before drawing at the new size (width x height): the
    // drawable takes the window's size now. (A software driver reads it again only after a swap,
    // so without this the first picture at the new size may go to a drawable of the old one.)
    // When the size the window system gave as the driver last took it is another one, the back
    // buffer is swapped once more, drawn first by drawShown with the picture the window shows
    // (false when there is none: then with the window's background); beyond that picture the
    // window shows its background.
    void update(int width, int height, const std::function<bool()>& drawShown);
    // Records the swap interval; swaps never wait here (the display link paces frames).
    void setSwapInterval(int interval) { mSwapInterval = interval; }
    int swapInterval() const { return mSwapInterval; }

    bool isCurrentOnThisThread() const;
    int lockDepth() const { return mDepth; }  // only meaningful to the lock holder

private:
    void bind();
    void noteDrawableSize();

    std::shared_ptr<NativeWindow> mWindow;
    std::recursive_mutex mMutex;
    int mDepth = 0;
    std::atomic<std::thread::id> mBoundThread{};
    int mSwapInterval = 0;
    // The drawable's size as the driver last took it (at the first bind after a swap, or the
    // first bind at all); -1: not known (or it changed while the driver took it).
    int mDrawableWidth = -1, mDrawableHeight = -1;
    bool mSizeDue = true;
    // The thread that runs the event loop (the one that made the view).
    const std::thread::id mEventThread = std::this_thread::get_id();
};

// The responder side of a view: the host calls these on the main thread. Subclasses override
// what they handle; the defaults ignore the event.
class OpenGLView : public std::enable_shared_from_this<OpenGLView> {
public:
    OpenGLView(Size frame, const PixelFormat& format);
    virtual ~OpenGLView();
    OpenGLView(const OpenGLView&) = delete;
    OpenGLView& operator=(const OpenGLView&) = delete;

    OpenGLContext& openGLContext() { return *mContext; }
    // Any thread: the current size in points (cached from the window's size changes).
    Size bounds() const;
    Window* window() const;

    virtual void prepareOpenGL() {}
    // The view has a new size; a size that came and went, or one put back at the minimum, gives
    // none.
    virtual void reshape() {}
    // The window system lost some of the view's pixels (it was covered, or shown): they must be
    // drawn again.
    virtual void drawRect() {}
    virtual void mouseDown(const EventRef&) {}
    virtual void mouseUp(const EventRef&) {}
    virtual void rightMouseDown(const EventRef&) {}
    virtual void rightMouseUp(const EventRef&) {}
    virtual void otherMouseDown(const EventRef&) {}
    virtual void otherMouseUp(const EventRef&) {}
    virtual void mouseMoved(const EventRef&) {}
    virtual void mouseDragged(const EventRef&) {}
    virtual void rightMouseDragged(const EventRef&) {}
    virtual void otherMouseDragged(const EventRef&) {}
    virtual void scrollWheel(const EventRef&) {}
    virtual void keyDown(const EventRef&) {}
    virtual void keyUp(const EventRef&) {}
    virtual void flagsChanged(const EventRef&) {}
    virtual void resetCursorRects() {}
    virtual bool acceptsFirstResponder() { return true; }

    // From resetCursorRects: the cursor shown over the view.
    void addCursorRect(const std::shared_ptr<Cursor>& cursor);

    std::shared_ptr<NativeWindow> nativeWindow() const { return mWindow; }

private:
    std::shared_ptr<NativeWindow> mWindow;
    std::unique_ptr<OpenGLContext> mContext;
};

class Window {
public:
    Window(Size content, const std::string& title);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    void setTitle(const std::string& title);
    const std::string& title() const { return mTitle; }
    // Places the window's top-left corner at the point (screen coordinates from the top left).
    void cascadeTopLeftFromPoint(int x, int y);
    void setContentView(std::shared_ptr<OpenGLView> view);
    std::shared_ptr<OpenGLView> contentView() const { return mView; }
    // The smallest content size the window takes (0 in a dimension: no limit). A window below it
    // grows to it; later requests for less, from the program or from outside, end at it.
    void setContentMinSize(Size size);
    Size contentMinSize() const { return mContentMin; }
    // What the window system shows where the view has not drawn yet (a window just shown, the
    // area a resize gains), 0xRRGGBB, in place of black. The window then keeps what the view
    // drew where it still fits, rather than dropping it at each change of size.
    void setBackgroundColor(uint32_t rgb);
    std::optional<uint32_t> backgroundColor() const { return mBackground; }
    void makeKeyAndOrderFront();
    void setAcceptsMouseMovedEvents(bool accept) { mAcceptsMouseMoved = accept; }
    bool acceptsMouseMovedEvents() const { return mAcceptsMouseMoved; }
    // Any thread: the view's resetCursorRects runs again on the main thread.
    void invalidateCursorRectsForView(OpenGLView* view);
    void close();

    GLFWwindow* native() const;

private:
    friend struct NativeWindow;
    void applyContentMinSize();
    void applyBackgroundColor();

    Size mContent;
    Size mContentMin;
    std::string mTitle;
    int mX = 0, mY = 0;
    bool mPlaced = false;
    bool mAcceptsMouseMoved = false;
    std::optional<uint32_t> mBackground;
    std::shared_ptr<OpenGLView> mView;
    std::shared_ptr<NativeWindow> mNative;
};

} // namespace tesk::host
