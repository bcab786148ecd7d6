// Internal to the application host: the native window shared by a Window and its view, and
// the raw GLFW input it collects during one pass of the run loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "game/host/window.h"

namespace tesk::host {

struct RawInput {
    enum Kind { Key, Char, Button, Move, Scroll, Close, Resize, Expose } kind;
    int key = 0, action = 0, mods = 0;
    unsigned codepoint = 0;
    int button = 0;
    double x = 0, y = 0, dx = 0, dy = 0;
    double time = 0;
};

struct NativeWindow {
    explicit NativeWindow(GLFWwindow* w);
    ~NativeWindow();

    // Turns the collected input into events and hands them to the view (main thread).
    void flush();
    // The events one pass of raw input gives, in order (exposed for tests through the view).
    std::vector<EventRef> translate(const std::vector<RawInput>& input);

    GLFWwindow* glfw;
    Window* window = nullptr;
    OpenGLView* view = nullptr;
    std::vector<RawInput> pending;
    std::atomic<int> width{0}, height{0};
    // The window's background (0xRRGGBB), for the context's thread too.
    std::atomic<uint32_t> background{0};
    // The size the view was last reshaped to (main thread).
    int reshapedWidth = 0, reshapedHeight = 0;
    std::shared_ptr<Cursor> cursor;

    // Modifier keys held now (left and right sides apart).
    bool leftShift = false, rightShift = false, leftControl = false, rightControl = false;
    bool leftAlt = false, rightAlt = false, leftSuper = false, rightSuper = false;
    double cursorX = 0, cursorY = 0;        // as of the events translated so far
    double collectedX = 0, collectedY = 0;  // as of the raw input collected so far

    static void forEach(void (*fn)(NativeWindow&));
};

} // namespace tesk::host
