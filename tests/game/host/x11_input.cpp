#include "x11_input.h"

#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <thread>

namespace xtest {
namespace {
Display* gDpy = nullptr;
// Same-timestamp repeats of a key are dropped by the server: keep injected events apart.
void settle() {
    XFlush(gDpy);
    std::this_thread::sleep_for(std::chrono::milliseconds(6));
}
} // namespace

bool open() {
    if (!gDpy) gDpy = XOpenDisplay(nullptr);
    return gDpy != nullptr;
}

void close() {
    if (gDpy) XCloseDisplay(gDpy);
    gDpy = nullptr;
}

void key(const char* name, bool down) {
    XTestFakeKeyEvent(gDpy, XKeysymToKeycode(gDpy, XStringToKeysym(name)), down, 0);
    settle();
}

void tap(const char* name) {
    key(name, true);
    key(name, false);
}

void move(int x, int y) {
    XTestFakeMotionEvent(gDpy, -1, x, y, 0);
    settle();
}

void button(unsigned b, bool down) {
    XTestFakeButtonEvent(gDpy, b, down, 0);
    settle();
}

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
    XSendEvent(dpy, xw, False, NoEventMask, &ev);
    XFlush(dpy);
}
} // namespace xtest
