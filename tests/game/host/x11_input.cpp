/*
 * Injects input into windows over X and reads back their position, size and pixels. Two
 * connections are in play: gDpy, which xtest opens and xwin shares, and GLFW's own, which
 * xapp::roundTrip and xtest::sendClose use. The xwin functions connect on demand through dpy(),
 * but key, move, button and xtest::sync use gDpy as it is, so open() must have succeeded before
 * them. Injected events pass through settle(), which sends them and spaces them out.
 */
#include "x11_input.h"

#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <string>
#include <thread>

namespace xtest {
namespace {
Display* gDpy = nullptr;
// Same-timestamp repeats of a key are dropped by the server: keep injected events apart.
void settle() {
    // Xlib buffers requests, so without the flush the pause would pass before the server had seen
    // the event.
    XFlush(gDpy);
    std::this_thread::sleep_for(std::chrono::milliseconds(6));
}
} // namespace

Display* xtest_display_ptr() { return gDpy; }

bool open() {
    if (!gDpy) gDpy = XOpenDisplay(nullptr);
    return gDpy != nullptr;
}

void close() {
    if (gDpy) XCloseDisplay(gDpy);
    // Cleared so that a later open() or dpy() connects again instead of using the closed
    // connection.
    gDpy = nullptr;
}

void key(const char* name, bool down) {
    // A keysym maps to a physical key, not a character: "a" and "A" give the same keycode, so a
    // capital needs Shift_L held down around it.
    XTestFakeKeyEvent(gDpy, XKeysymToKeycode(gDpy, XStringToKeysym(name)), down, 0);
    settle();
}

void tap(const char* name) {
    key(name, true);
    key(name, false);
}

void move(int x, int y) {
    // Screen -1 is the one the pointer is on. The coordinates are the screen's, so a point inside
    // a window needs the window's origin added.
    XTestFakeMotionEvent(gDpy, -1, x, y, 0);
    settle();
}

void button(unsigned b, bool down) {
    XTestFakeButtonEvent(gDpy, b, down, 0);
    settle();
}

void sync() { XSync(gDpy, False); }

void sendClose(GLFWwindow* window) {
    Display* dpy = glfwGetX11Display();
    ::Window xw = glfwGetX11Window(window);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = xw;
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = long(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window.
    XSendEvent(dpy, xw, False, NoEventMask, &ev);
    XFlush(dpy);
}

unsigned long handle(GLFWwindow* window) { return glfwGetX11Window(window); }
} // namespace xtest

namespace xapp {
void roundTrip() { XSync(glfwGetX11Display(), False); }
} // namespace xapp

namespace xwin {
namespace {
Display* dpy() {
    xtest::open();
    return xtest::xtest_display_ptr();
}
::Window findIn(Display* d, ::Window w, const char* title) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        const bool same = std::string(name) == title;
        XFree(name);
        if (same) return w;
    }
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &count)) return 0;
    ::Window found = 0;
    // Depth first: a window's own name is tried before its children, and the first match ends the
    // search at every level.
    for (unsigned i = 0; i < count && !found; ++i) found = findIn(d, children[i], title);
    if (children) XFree(children);
    return found;
}
} // namespace

unsigned long find(const char* title) {
    Display* d = dpy();
    if (!d) return 0;
    return findIn(d, DefaultRootWindow(d), title);
}

bool origin(unsigned long window, int& x, int& y) {
    Display* d = dpy();
    ::Window child = 0;
    return XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child);
}

bool size(unsigned long window, int& width, int& height) {
    Display* d = dpy();
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(d, window, &attributes)) return false;
    width = attributes.width;
    height = attributes.height;
    return true;
}

void sendClose(unsigned long window) {
    Display* d = dpy();
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, window, False, NoEventMask, &ev);
    XFlush(d);
}

void resize(unsigned long window, int width, int height) {
    Display* d = dpy();
    XResizeWindow(d, window, unsigned(width), unsigned(height));
    // Once this returns the server has handled the resize, but the window's owner may not have
    // reacted to it yet.
    XSync(d, False);
}

bool pixel(unsigned long window, int x, int y, unsigned char rgb[3]) {
    Display* d = dpy();
    XImage* image = XGetImage(d, window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return false;
    const unsigned long p = XGetPixel(image, 0, 0);
    // The pixel is taken as 0xRRGGBB: 0x15171C gives 21, 23, 28.
    rgb[0] = (p >> 16) & 0xFF;
    rgb[1] = (p >> 8) & 0xFF;
    rgb[2] = p & 0xFF;
    XDestroyImage(image);
    return true;
}

bool image(unsigned long window, int width, int height, std::string& bgra) {
    Display* d = dpy();
    XImage* image = XGetImage(d, window, 0, 0, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
    if (!image) return false;
    bgra.assign(size_t(width) * size_t(height) * 4, '\0');
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const unsigned long p = XGetPixel(image, x, y);
            // Rows are packed without padding: at width 4, the pixel x=1, y=2 starts at byte
            // (2*4+1)*4 = 36.
            char* out = bgra.data() + (size_t(y) * size_t(width) + size_t(x)) * 4;
            out[0] = char(p & 0xFF);
            out[1] = char((p >> 8) & 0xFF);
            out[2] = char((p >> 16) & 0xFF);
            out[3] = char(0xFF);
        }
    }
    XDestroyImage(image);
    return true;
}

void focus(unsigned long window) {
    Display* d = dpy();
    // The window must be viewable by now, or the server answers with a BadMatch error.
    XSetInputFocus(d, window, RevertToParent, CurrentTime);
    XFlush(d);
}
} // namespace xwin
