#include "game/host/window.h"

#include <GLFW/glfw3.h>

#include <algorithm>
#include <cstring>

#include "game/host/application.h"
#include "game/host/native_window.h"
#include "qo/die.h"

namespace tesk::host {

namespace detail {
extern std::atomic<uint32_t> gPressedMouseButtons;
}

// [SECTION] Native window registry and input collection

namespace {
std::vector<std::weak_ptr<NativeWindow>>& registry() {
    static std::vector<std::weak_ptr<NativeWindow>> r;
    return r;
}

NativeWindow* native(GLFWwindow* w) { return static_cast<NativeWindow*>(glfwGetWindowUserPointer(w)); }

void onKey(GLFWwindow* w, int key, int, int action, int mods) {
    RawInput r{RawInput::Key};
    r.key = key; r.action = action; r.mods = mods; r.time = glfwGetTime();
    native(w)->pending.push_back(r);
}
void onChar(GLFWwindow* w, unsigned cp) {
    RawInput r{RawInput::Char};
    r.codepoint = cp; r.time = glfwGetTime();
    native(w)->pending.push_back(r);
}
// Buttons and the wheel take the position of the last motion collected before them, not the
// pointer's position now, which may already be further along.
void onButton(GLFWwindow* w, int button, int action, int mods) {
    NativeWindow* n = native(w);
    RawInput r{RawInput::Button};
    r.button = button; r.action = action; r.mods = mods; r.time = glfwGetTime();
    r.x = n->collectedX; r.y = n->collectedY;
    n->pending.push_back(r);
}
void onMove(GLFWwindow* w, double x, double y) {
    NativeWindow* n = native(w);
    RawInput r{RawInput::Move};
    r.x = n->collectedX = x; r.y = n->collectedY = y; r.time = glfwGetTime();
    n->pending.push_back(r);
}
void onScroll(GLFWwindow* w, double dx, double dy) {
    NativeWindow* n = native(w);
    RawInput r{RawInput::Scroll};
    r.dx = dx; r.dy = dy; r.time = glfwGetTime();
    r.x = n->collectedX; r.y = n->collectedY;
    n->pending.push_back(r);
}
void onClose(GLFWwindow* w) {
    // The close button is the user's quit; the window stays until the application lets it go.
    glfwSetWindowShouldClose(w, GLFW_FALSE);
    native(w)->pending.push_back(RawInput{RawInput::Close});
}
void onRefresh(GLFWwindow* w) { native(w)->pending.push_back(RawInput{RawInput::Expose}); }
void onSize(GLFWwindow* w, int width, int height) {
    NativeWindow* n = native(w);
    // The size limits are hints for a window manager; without one (or with one that ignores
    // them) a smaller size is put back here, and the view never sees it.
    if (n->window) {
        const int minWidth = int(n->window->contentMinSize().width);
        const int minHeight = int(n->window->contentMinSize().height);
        if (width < minWidth || height < minHeight) {
            glfwSetWindowSize(w, std::max(width, minWidth), std::max(height, minHeight));
            return;
        }
    }
    n->width = width;
    n->height = height;
    n->pending.push_back(RawInput{RawInput::Resize});
}
} // namespace

NativeWindow::NativeWindow(GLFWwindow* w) : glfw(w) {
    glfwSetWindowUserPointer(w, this);
    glfwSetInputMode(w, GLFW_LOCK_KEY_MODS, GLFW_TRUE);
    glfwSetKeyCallback(w, onKey);
    glfwSetCharCallback(w, onChar);
    glfwSetMouseButtonCallback(w, onButton);
    glfwSetCursorPosCallback(w, onMove);
    glfwSetScrollCallback(w, onScroll);
    glfwSetWindowCloseCallback(w, onClose);
    glfwSetWindowSizeCallback(w, onSize);
    glfwSetWindowRefreshCallback(w, onRefresh);
    int ww = 0, hh = 0;
    glfwGetWindowSize(w, &ww, &hh);
    width = reshapedWidth = ww;
    height = reshapedHeight = hh;
    glfwGetCursorPos(w, &collectedX, &collectedY);
}

NativeWindow::~NativeWindow() {
    if (glfwGetCurrentContext() == glfw) glfwMakeContextCurrent(nullptr);
    glfwDestroyWindow(glfw);
}

void NativeWindow::forEach(void (*fn)(NativeWindow&)) {
    // Handlers may create or drop windows: walk a snapshot of strong references.
    std::vector<std::shared_ptr<NativeWindow>> live;
    auto& r = registry();
    r.erase(std::remove_if(r.begin(), r.end(), [](auto& w) { return w.expired(); }), r.end());
    for (auto& w : r)
        if (auto s = w.lock()) live.push_back(s);
    for (auto& s : live) fn(*s);
}

// [SECTION] Translation of one pass of raw input into events

std::vector<EventRef> NativeWindow::translate(const std::vector<RawInput>& input) {
    std::vector<EventRef> out;
    const double h = height.load();
    auto location = [&](double x, double y) { return Point{x, h - y}; };
    auto flagsOf = [](int mods) {
        uint32_t f = 0;
        if (mods & GLFW_MOD_SHIFT) f |= ModShift;
        if (mods & GLFW_MOD_CONTROL) f |= ModControl;
        if (mods & GLFW_MOD_ALT) f |= ModOption;
        if (mods & GLFW_MOD_SUPER) f |= ModCommand;
        if (mods & GLFW_MOD_CAPS_LOCK) f |= ModCapsLock;
        return f;
    };

    for (size_t i = 0; i < input.size(); ++i) {
        const RawInput& r = input[i];
        auto e = std::make_shared<Event>();
        e->timestamp = r.time;
        e->locationInWindow = location(cursorX, cursorY);
        switch (r.kind) {
        case RawInput::Key: {
            e->keyCode = keymap::virtualKey(r.key);
            if (keymap::isModifierKey(r.key)) {
                if (r.action == GLFW_REPEAT) continue;
                const bool down = r.action == GLFW_PRESS;
                uint32_t f = flagsOf(r.mods) & ~(ModShift | ModControl | ModOption | ModCommand);
                switch (r.key) {
                case GLFW_KEY_LEFT_SHIFT: leftShift = down; break;
                case GLFW_KEY_RIGHT_SHIFT: rightShift = down; break;
                case GLFW_KEY_LEFT_CONTROL: leftControl = down; break;
                case GLFW_KEY_RIGHT_CONTROL: rightControl = down; break;
                case GLFW_KEY_LEFT_ALT: leftAlt = down; break;
                case GLFW_KEY_RIGHT_ALT: rightAlt = down; break;
                case GLFW_KEY_LEFT_SUPER: leftSuper = down; break;
                case GLFW_KEY_RIGHT_SUPER: rightSuper = down; break;
                case GLFW_KEY_CAPS_LOCK:
                    // One event per press, carrying the new lock state; the release says nothing.
                    if (!down) continue;
                    f ^= ModCapsLock;
                    break;
                }
                if (leftShift || rightShift) f |= ModShift;
                if (leftControl || rightControl) f |= ModControl;
                if (leftAlt || rightAlt) f |= ModOption;
                if (leftSuper || rightSuper) f |= ModCommand;
                e->type = EventType::FlagsChanged;
                e->modifierFlags = f;
                out.push_back(e);
                continue;
            }
            e->modifierFlags = flagsOf(r.mods);
            if (keymap::isKeypadKey(r.key)) e->modifierFlags |= ModNumericPad;
            const bool control = r.mods & GLFW_MOD_CONTROL;
            const bool shift = r.mods & GLFW_MOD_SHIFT;
            std::string synthesized = keymap::synthesizedCharacters(r.key, control, shift);
            // The characters GLFW reports for this key follow its key callback in the same pass.
            std::string typed;
            while (i + 1 < input.size() && input[i + 1].kind == RawInput::Char)
                typed += utf8(input[++i].codepoint);
            e->characters = synthesized.empty() ? typed : synthesized;
            e->charactersIgnoringModifiers = e->characters;
            if (control && r.key >= GLFW_KEY_A && r.key <= GLFW_KEY_Z)
                e->charactersIgnoringModifiers = std::string(1, char((shift ? 'A' : 'a') + (r.key - GLFW_KEY_A)));
            if (r.action == GLFW_RELEASE) {
                e->type = EventType::KeyUp;
            } else {
                e->type = EventType::KeyDown;
                e->isARepeat = r.action == GLFW_REPEAT;
            }
            out.push_back(e);
            break;
        }
        case RawInput::Char: {
            // Characters without a key (input methods): a key press with no virtual key.
            std::string typed = utf8(r.codepoint);
            while (i + 1 < input.size() && input[i + 1].kind == RawInput::Char)
                typed += utf8(input[++i].codepoint);
            e->type = EventType::KeyDown;
            e->keyCode = VK_None;
            e->characters = e->charactersIgnoringModifiers = typed;
            out.push_back(e);
            break;
        }
        case RawInput::Button: {
            cursorX = r.x;
            cursorY = r.y;
            e->locationInWindow = location(r.x, r.y);
            e->buttonNumber = r.button;
            e->modifierFlags = flagsOf(r.mods);
            const bool down = r.action == GLFW_PRESS;
            if (r.button < 32) {
                uint32_t bit = 1u << r.button;
                if (down) detail::gPressedMouseButtons |= bit;
                else detail::gPressedMouseButtons &= ~bit;
            }
            if (r.button == GLFW_MOUSE_BUTTON_LEFT) e->type = down ? EventType::LeftMouseDown : EventType::LeftMouseUp;
            else if (r.button == GLFW_MOUSE_BUTTON_RIGHT) e->type = down ? EventType::RightMouseDown : EventType::RightMouseUp;
            else e->type = down ? EventType::OtherMouseDown : EventType::OtherMouseUp;
            out.push_back(e);
            break;
        }
        case RawInput::Move: {
            e->deltaX = r.x - cursorX;
            e->deltaY = r.y - cursorY;
            cursorX = r.x;
            cursorY = r.y;
            e->locationInWindow = location(r.x, r.y);
            uint32_t held = detail::gPressedMouseButtons.load();
            if (held & 1u) e->type = EventType::LeftMouseDragged;
            else if (held & 2u) e->type = EventType::RightMouseDragged;
            else if (held) e->type = EventType::OtherMouseDragged;
            else if (window && !window->acceptsMouseMovedEvents()) continue;
            else e->type = EventType::MouseMoved;
            out.push_back(e);
            break;
        }
        case RawInput::Scroll:
            e->type = EventType::ScrollWheel;
            e->locationInWindow = location(r.x, r.y);
            e->scrollingDeltaY = r.dy;
            e->deltaX = r.dx;
            e->deltaY = r.dy;
            out.push_back(e);
            break;
        case RawInput::Close:
        case RawInput::Resize:
        case RawInput::Expose:
            break;
        }
    }
    return out;
}

void NativeWindow::flush() {
    std::vector<RawInput> input;
    input.swap(pending);
    if (input.empty()) return;
    bool resized = false, closed = false, exposed = false;
    for (const RawInput& r : input) {
        resized |= r.kind == RawInput::Resize;
        closed |= r.kind == RawInput::Close;
        exposed |= r.kind == RawInput::Expose;
    }
    std::vector<EventRef> events = translate(input);
    // Keep the view alive while its handlers run.
    std::shared_ptr<OpenGLView> v = view ? view->shared_from_this() : nullptr;
    if (v) {
        // Only a size the view does not have yet reshapes it: a smaller size put back, or one
        // that came and went within the pass, leaves it as it was. Reshaped to its own size, the
        // game would drop what it shows and wait for content of a new size that never comes;
        // the pixels the window lost meanwhile come back with the expose that follows.
        const int w = width, h = height;
        if (resized && (w != reshapedWidth || h != reshapedHeight)) {
            reshapedWidth = w;
            reshapedHeight = h;
            v->reshape();
        }
        if (exposed) v->drawRect();
        for (const EventRef& e : events) {
            switch (e->type) {
            case EventType::LeftMouseDown: v->mouseDown(e); break;
            case EventType::LeftMouseUp: v->mouseUp(e); break;
            case EventType::RightMouseDown: v->rightMouseDown(e); break;
            case EventType::RightMouseUp: v->rightMouseUp(e); break;
            case EventType::OtherMouseDown: v->otherMouseDown(e); break;
            case EventType::OtherMouseUp: v->otherMouseUp(e); break;
            case EventType::MouseMoved: v->mouseMoved(e); break;
            case EventType::LeftMouseDragged: v->mouseDragged(e); break;
            case EventType::RightMouseDragged: v->rightMouseDragged(e); break;
            case EventType::OtherMouseDragged: v->otherMouseDragged(e); break;
            case EventType::ScrollWheel: v->scrollWheel(e); break;
            case EventType::KeyDown: v->keyDown(e); break;
            case EventType::KeyUp: v->keyUp(e); break;
            case EventType::FlagsChanged: v->flagsChanged(e); break;
            }
        }
    }
    if (closed) Application::shared().terminate();
}

// [SECTION] Cursor

std::shared_ptr<Cursor> Cursor::fromImage(const uint8_t* pixels, int width, int height, int hotX, int hotY) {
    std::vector<uint8_t> straight(pixels, pixels + size_t(width) * size_t(height) * 4);
    for (size_t p = 0; p < straight.size(); p += 4) {
        unsigned a = straight[p + 3];
        if (a == 0 || a == 255) continue;
        for (int c = 0; c < 3; ++c) straight[p + c] = uint8_t(std::min(255u, (straight[p + c] * 255u + a / 2) / a));
    }
    GLFWimage image{width, height, straight.data()};
    auto cursor = std::shared_ptr<Cursor>(new Cursor);
    cursor->mCursor = glfwCreateCursor(&image, hotX, hotY);
    return cursor;
}

std::shared_ptr<Cursor> Cursor::crosshair() {
    auto cursor = std::shared_ptr<Cursor>(new Cursor);
    cursor->mCursor = glfwCreateStandardCursor(GLFW_CROSSHAIR_CURSOR);
    return cursor;
}

Cursor::~Cursor() {
    if (mCursor) glfwDestroyCursor(mCursor);
}

// [SECTION] OpenGL context and its lock

namespace {
// At the end: the X headers' macros clash with the names above.
void wakeLoopForQueuedInput();
void setNativeBackground(GLFWwindow* window, uint32_t rgb);
void present(GLFWwindow* window, int drawnWidth, int drawnHeight);
bool queryDrawableSize(GLFWwindow* window, int& width, int& height);
bool windowSize(GLFWwindow* window, int& width, int& height);
} // namespace

OpenGLContext::OpenGLContext(std::shared_ptr<NativeWindow> window) : mWindow(std::move(window)) {}

void OpenGLContext::bind() {
    // The driver takes the drawable's size when it is first bound, and again at the first bind
    // after a swap: what the window system has now. A size that changed around the bind may be
    // either one: not known then.
    int before = -1, beforeHeight = -1;
    if (mSizeDue && !windowSize(mWindow->glfw, before, beforeHeight)) before = -1;
    glfwMakeContextCurrent(mWindow->glfw);
    mBoundThread = std::this_thread::get_id();
    if (mSizeDue) {
        mSizeDue = false;
        noteDrawableSize();
        if (before != mDrawableWidth || beforeHeight != mDrawableHeight) mDrawableWidth = mDrawableHeight = -1;
    }
}

bool OpenGLContext::isCurrentOnThisThread() const { return mBoundThread.load() == std::this_thread::get_id(); }

void OpenGLContext::lock() {
    mMutex.lock();
    if (++mDepth > 1) return;
    const auto me = std::this_thread::get_id();
    const auto bound = mBoundThread.load();
    if (bound == me) return;  // made current unlocked on this thread: the lock adopts it
    if (bound != std::thread::id())
        qo::die("OpenGL context locked while it is current on another thread (made current without the lock?)");
    bind();
}

void OpenGLContext::unlock() {
    if (mDepth <= 0 || mBoundThread.load() != std::this_thread::get_id())
        qo::die("OpenGL context unlocked by a thread that does not hold its lock");
    const bool outermost = --mDepth == 0;
    if (outermost) {
        glfwMakeContextCurrent(nullptr);
        mBoundThread = std::thread::id();
    }
    mMutex.unlock();
    // The loop's own thread finds its queue full when it next waits.
    if (outermost && std::this_thread::get_id() != mEventThread) wakeLoopForQueuedInput();
}

void OpenGLContext::makeCurrentContext() {
    if (!mMutex.try_lock()) qo::die("OpenGL context made current while another thread holds its lock");
    const auto me = std::this_thread::get_id();
    const auto bound = mBoundThread.load();
    if (bound != me) {
        if (bound != std::thread::id()) {
            mMutex.unlock();
            qo::die("OpenGL context made current while it is current on another thread");
        }
        bind();
    }
    mMutex.unlock();
}

void OpenGLContext::clearCurrentContext() {
    if (!mMutex.try_lock()) qo::die("OpenGL context released while another thread holds its lock");
    if (mDepth > 0) {
        mMutex.unlock();
        qo::die("OpenGL context released inside its own lock");
    }
    if (mBoundThread.load() == std::this_thread::get_id()) {
        glfwMakeContextCurrent(nullptr);
        mBoundThread = std::thread::id();
    }
    mMutex.unlock();
    if (std::this_thread::get_id() != mEventThread) wakeLoopForQueuedInput();
}

void OpenGLContext::flushBuffer() {
    if (!isCurrentOnThisThread()) qo::die("OpenGL context flushed on a thread where it is not current");
    // The window system may have grown the window after this frame's buffer took its size, before
    // the loop heard of it.
    present(mWindow->glfw, mDrawableWidth, mDrawableHeight);
    mSizeDue = true;
}

namespace {
// The context's functions, through GLFW (this library does not link OpenGL itself).
template <typename F>
F glFunction(const char* name) {
    return reinterpret_cast<F>(glfwGetProcAddress(name));
}
} // namespace

void OpenGLContext::noteDrawableSize() {
    if (!queryDrawableSize(mWindow->glfw, mDrawableWidth, mDrawableHeight)) mDrawableWidth = mDrawableHeight = -1;
}

void OpenGLContext::update(int width, int height, const std::function<bool()>& drawShown) {
    if (!isCurrentOnThisThread()) qo::die("OpenGL context updated on a thread where it is not current");
    if (width <= 0 || height <= 0) return;
    // A size not known is taken as another one.
    if (mDrawableWidth == width && mDrawableHeight == height) return;
    using BindFramebuffer = void (*)(GLenum, GLuint);
    using ClearColor = void (*)(GLfloat, GLfloat, GLfloat, GLfloat);
    using Clear = void (*)(GLbitfield);
    using Disable = void (*)(GLenum);
    static const auto bindFramebuffer = glFunction<BindFramebuffer>("glBindFramebuffer");
    static const auto clearColor = glFunction<ClearColor>("glClearColor");
    static const auto clear = glFunction<Clear>("glClear");
    static const auto disable = glFunction<Disable>("glDisable");
    // After a swap the back buffer's content is undefined: it is drawn again before it is shown,
    // with the picture shown last, or the window's background when there is none yet.
    if (!drawShown || !drawShown()) {
        const uint32_t rgb = mWindow->background.load();
        bindFramebuffer(0x8D40 /* GL_FRAMEBUFFER */, 0);
        disable(0x0C11 /* GL_SCISSOR_TEST */);
        clearColor(float(rgb >> 16 & 255) / 255.0f, float(rgb >> 8 & 255) / 255.0f, float(rgb & 255) / 255.0f, 1.0f);
        clear(0x4000 /* GL_COLOR_BUFFER_BIT */);
    }
    // A software driver reads the window's size again only after a swap (at its next bind or
    // draw): this one shows the same picture and lets the next one fill the new size. Beside the
    // picture, where a driver that pads its buffers puts its padding (black), the window shows
    // its background again.
    present(mWindow->glfw, mDrawableWidth, mDrawableHeight);
    // This frame's drawing, still bound, takes the size the window system has now.
    noteDrawableSize();
    mSizeDue = false;
}

// [SECTION] View

OpenGLView::OpenGLView(Size frame, const PixelFormat& format) {
    if (!Application::shared().initialized())
        qo::die("OpenGLView made before the application connected to the display");
    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_DOUBLEBUFFER, format.doubleBuffer ? GLFW_TRUE : GLFW_FALSE);
    glfwWindowHint(GLFW_DEPTH_BITS, format.depthSize);
    glfwWindowHint(GLFW_STENCIL_BITS, format.stencilSize);
    GLFWwindow* w = glfwCreateWindow(int(frame.width), int(frame.height), "", nullptr, nullptr);
    if (!w) qo::die("could not create an OpenGL window");
    mWindow = std::make_shared<NativeWindow>(w);
    mWindow->view = this;
    registry().push_back(mWindow);
    mContext = std::make_unique<OpenGLContext>(mWindow);
}

OpenGLView::~OpenGLView() {
    mWindow->view = nullptr;
    if (mContext->isCurrentOnThisThread() && mContext->lockDepth() == 0) mContext->clearCurrentContext();
}

Size OpenGLView::bounds() const { return Size{double(mWindow->width.load()), double(mWindow->height.load())}; }

Window* OpenGLView::window() const { return mWindow->window; }

void OpenGLView::addCursorRect(const std::shared_ptr<Cursor>& cursor) {
    mWindow->cursor = cursor;
    glfwSetCursor(mWindow->glfw, cursor ? cursor->native() : nullptr);
}

// [SECTION] Window

Window::Window(Size content, const std::string& title) : mContent(content), mTitle(title) {}

Window::~Window() {
    if (mNative) mNative->window = nullptr;
}

GLFWwindow* Window::native() const { return mNative ? mNative->glfw : nullptr; }

void Window::setTitle(const std::string& title) {
    mTitle = title;
    if (mNative) glfwSetWindowTitle(mNative->glfw, title.c_str());
}

void Window::cascadeTopLeftFromPoint(int x, int y) {
    mX = x;
    mY = y;
    mPlaced = true;
    if (mNative) glfwSetWindowPos(mNative->glfw, x, y);
}

void Window::setContentView(std::shared_ptr<OpenGLView> view) {
    if (mNative) mNative->window = nullptr;
    mView = std::move(view);
    mNative = mView ? mView->nativeWindow() : nullptr;
    if (!mNative) return;
    mNative->window = this;
    glfwSetWindowTitle(mNative->glfw, mTitle.c_str());
    glfwSetWindowSize(mNative->glfw, int(std::max(mContent.width, mContentMin.width)),
                      int(std::max(mContent.height, mContentMin.height)));
    applyContentMinSize();
    applyBackgroundColor();
    if (mPlaced) glfwSetWindowPos(mNative->glfw, mX, mY);
}

void Window::setBackgroundColor(uint32_t rgb) {
    mBackground = rgb & 0xFFFFFF;
    applyBackgroundColor();
}

void Window::applyBackgroundColor() {
    if (!mNative || !mBackground) return;
    mNative->background = *mBackground;
    setNativeBackground(mNative->glfw, *mBackground);
}

void Window::setContentMinSize(Size size) {
    mContentMin = size;
    applyContentMinSize();
}

void Window::applyContentMinSize() {
    if (!mNative) return;
    const int minWidth = int(mContentMin.width), minHeight = int(mContentMin.height);
    glfwSetWindowSizeLimits(mNative->glfw, minWidth > 0 ? minWidth : GLFW_DONT_CARE,
                            minHeight > 0 ? minHeight : GLFW_DONT_CARE, GLFW_DONT_CARE, GLFW_DONT_CARE);
    int width = 0, height = 0;
    glfwGetWindowSize(mNative->glfw, &width, &height);
    if (width < minWidth || height < minHeight)
        glfwSetWindowSize(mNative->glfw, std::max(width, minWidth), std::max(height, minHeight));
}

void Window::makeKeyAndOrderFront() {
    if (!mNative) return;
    glfwShowWindow(mNative->glfw);
    glfwFocusWindow(mNative->glfw);
    if (mView) mView->resetCursorRects();
}

void Window::invalidateCursorRectsForView(OpenGLView* view) {
    if (!view) return;
    std::weak_ptr<OpenGLView> weak = view->shared_from_this();
    Application::shared().performOnMainThread([weak] {
        if (auto v = weak.lock()) v->resetCursorRects();
    });
}

void Window::close() {
    if (mNative) glfwHideWindow(mNative->glfw);
}

} // namespace tesk::host

// [SECTION] The X connection

#define GLFW_EXPOSE_NATIVE_X11
#define GLFW_EXPOSE_NATIVE_GLX
#include <GLFW/glfw3native.h>

namespace tesk::host {
namespace {
// The loop waits for the connection to become readable; events already read into its queue by
// another thread never make it so. An empty event is something to read: the loop wakes, and
// takes the queued input with it. The check reads what has arrived, so nothing waits behind it.
void wakeLoopForQueuedInput() {
    Display* display = glfwGetX11Display();
    if (display && XEventsQueued(display, QueuedAfterReading) > 0) glfwPostEmptyEvent();
}

// Swaps the buffers of a frame drawn at drawnWidth x drawnHeight (0 or less: not known). Where
// the window is larger now, the swap put the driver's buffer of that size over part of the area
// gained, with the black a software driver pads it with to whole tiles: what the window shows
// right of and below that size becomes its background again. While the window is not of the
// frame's size the server is grabbed meanwhile, so that no other client (a resize from outside,
// a screenshot) comes between the two; a grab at every frame would stall every other client.
void present(GLFWwindow* window, int drawnWidth, int drawnHeight) {
    Display* display = glfwGetX11Display();
    const ::Window handle = glfwGetX11Window(window);
    if (!display || !handle) {
        glfwSwapBuffers(window);
        return;
    }
    const bool known = drawnWidth > 0 && drawnHeight > 0;
    int width = 0, height = 0;
    const bool asDrawn = known && windowSize(window, width, height) && width == drawnWidth && height == drawnHeight;
    if (!asDrawn) XGrabServer(display);
    glfwSwapBuffers(window);
    if (known && queryDrawableSize(window, width, height) && (width > drawnWidth || height > drawnHeight)) {
        XClearArea(display, handle, drawnWidth, 0, 0, 0, False);
        XClearArea(display, handle, 0, drawnHeight, 0, 0, False);
    }
    if (!asDrawn) XUngrabServer(display);
    // Out to the server now, not whenever the connection is next flushed.
    XFlush(display);
}

// The window's drawable size as the window system has it (GLX), which the driver takes at a swap.
bool queryDrawableSize(GLFWwindow* window, int& width, int& height) {
    using QueryDrawable = void (*)(Display*, GLXDrawable, int, unsigned*);
    static const auto queryDrawable = reinterpret_cast<QueryDrawable>(glfwGetProcAddress("glXQueryDrawable"));
    Display* display = glfwGetX11Display();
    const GLXWindow drawable = glfwGetGLXWindow(window);
    if (!queryDrawable || !display || !drawable) return false;
    unsigned w = 0, h = 0;
    queryDrawable(display, drawable, GLX_WIDTH, &w);
    queryDrawable(display, drawable, GLX_HEIGHT, &h);
    if (w == 0 || h == 0) return false;
    width = int(w);
    height = int(h);
    return true;
}

// The window's size as the server has it now; no context needed.
bool windowSize(GLFWwindow* window, int& width, int& height) {
    Display* display = glfwGetX11Display();
    const ::Window handle = glfwGetX11Window(window);
    ::Window root = 0;
    int x = 0, y = 0;
    unsigned w = 0, h = 0, border = 0, depth = 0;
    if (!display || !handle || !XGetGeometry(display, handle, &root, &x, &y, &w, &h, &border, &depth)) return false;
    width = int(w);
    height = int(h);
    return true;
}

// One colour channel (0 to 255) placed in the visual's mask for it.
unsigned long channel(uint32_t value, unsigned long mask) {
    if (!mask) return 0;
    const int shift = __builtin_ctzl(mask);
    const unsigned long top = mask >> shift;
    return ((value * top + 127) / 255) << shift;
}

// The server fills the area a window gains with its background, which GLFW leaves unset
// (nothing is drawn there: the screen's black shows). North-west gravity keeps what the window
// showed at its place, where the default would throw it away at each change of size.
void setNativeBackground(GLFWwindow* window, uint32_t rgb) {
    Display* display = glfwGetX11Display();
    const ::Window handle = glfwGetX11Window(window);
    XWindowAttributes current{};
    if (!display || !handle || !XGetWindowAttributes(display, handle, &current) || !current.visual) return;
    XSetWindowAttributes attributes{};
    unsigned long mask = CWBitGravity;
    attributes.bit_gravity = NorthWestGravity;
    const Visual* visual = current.visual;
    // A true-colour visual (what GL windows get) maps a colour to a pixel through its masks.
    if (visual->c_class == TrueColor) {
        attributes.background_pixel = channel(rgb >> 16 & 255, visual->red_mask) |
                                      channel(rgb >> 8 & 255, visual->green_mask) |
                                      channel(rgb & 255, visual->blue_mask);
        mask |= CWBackPixel;
    }
    XChangeWindowAttributes(display, handle, mask, &attributes);
    XFlush(display);
}
} // namespace
} // namespace tesk::host
