// Real X input for the host's tests: XTest key, motion and button injection, and the close
// message a window manager sends. Kept apart because the X headers' macros clash with C++ code.
#pragma once

struct GLFWwindow;

namespace xtest {
bool open();
void close();
// Key by its X keysym name ("a", "Return", "Shift_L", "F11").
void key(const char* keysymName, bool down);
void tap(const char* keysymName);
void move(int x, int y);
void button(unsigned button, bool down);
// WM_DELETE_WINDOW, as a window manager sends it for the close button.
void sendClose(GLFWwindow* window);
} // namespace xtest
