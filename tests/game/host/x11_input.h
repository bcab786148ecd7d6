// Real X input for the host's tests: XTest key, motion and button injection, and the close
// message a window manager sends. Kept apart because the X headers' macros clash with C++ code.
#pragma once

#include <string>

struct GLFWwindow;

namespace xtest {
bool open();
void close();
// Key by its X keysym name ("a", "Return", "Shift_L", "F11").
void key(const char* keysymName, bool down);
void tap(const char* keysymName);
void move(int x, int y);
void button(unsigned button, bool down);
// Waits until the server has handled every request sent so far (so the events they make are on
// their way to the windows' clients).
void sync();
// WM_DELETE_WINDOW, as a window manager sends it for the close button.
void sendClose(GLFWwindow* window);
// The window's X id, for the functions of xwin.
unsigned long handle(GLFWwindow* window);
} // namespace xtest

// The application's own connection (GLFW's).
namespace xapp {
// A request with a reply on it, as the GL calls and buffer swaps of a frame make from the frame
// thread: whatever the server sent before the reply is read off the connection with it.
void roundTrip();
} // namespace xapp

// Windows of other processes, found by title on the display.
namespace xwin {
// The first top-level window whose name is title; 0 when there is none.
unsigned long find(const char* title);
// The window's top-left corner on the screen.
bool origin(unsigned long window, int& x, int& y);
// The window's inner size.
bool size(unsigned long window, int& width, int& height);
// WM_DELETE_WINDOW, as a window manager sends it for the close button.
void sendClose(unsigned long window);
// Resizes the window from outside, as a player's drag does (there is no window manager to hold
// its size hints).
void resize(unsigned long window, int width, int height);
// Reads one pixel of the window's contents from the server (a screenshot of one point).
bool pixel(unsigned long window, int x, int y, unsigned char rgb[3]);
// The window's contents from the server as BGRA rows, top row first (a screenshot); false when
// the server has no image of that size.
bool image(unsigned long window, int width, int height, std::string& bgra);
// Gives the window the keyboard focus.
void focus(unsigned long window);
} // namespace xwin
