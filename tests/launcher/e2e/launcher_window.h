// What the end-to-end tests share beside the sample run: the launcher's window driven through the
// X server as a player drives it, and the run's processes found by the folders they name.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/game/host/x11_input.h"
#include "tests/launcher/e2e/sample_run.h"
#include "tests/support/temp_dir.h"

namespace samplerun {

// A file of /proc or of another process: it may go away while it is read; "" then.
inline std::string readLive(const std::string& path) {
    try {
        return testsupport::readAll(path);
    } catch (const std::exception&) {
        return "";
    }
}

// Every process whose command line names the folder (the browser's profile lives below the run's
// folder, whatever process group it is in): its id and command line, spaces between arguments.
inline std::vector<std::pair<pid_t, std::string>> processesNaming(const std::string& folder) {
    std::vector<std::pair<pid_t, std::string>> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = readLive(entry.path().string() + "/cmdline");
        for (char& c : cmdline)
            if (c == '\0') c = ' ';
        if (cmdline.find(folder) != std::string::npos) found.emplace_back(pid_t(std::atoi(name.c_str())), cmdline);
    }
    return found;
}

// One of them by its command line: its id, or -1. `without` excludes lines that hold it.
inline pid_t processNaming(const std::string& folder, const std::string& with, const std::string& without = "") {
    for (const auto& [pid, cmdline] : processesNaming(folder))
        if (cmdline.find(with) != std::string::npos && (without.empty() || cmdline.find(without) == std::string::npos))
            return pid;
    return -1;
}

// The page's browser itself: its first process (not one of its helpers), and not the relay in
// front of it (relay: its program path, or empty), which carries the browser's command line too.
inline pid_t browserNaming(const std::string& folder, const std::string& relay = "") {
    for (const auto& [pid, cmdline] : processesNaming(folder))
        if ((relay.empty() || cmdline.rfind(relay, 0) != 0) && cmdline.find("--remote-debugging-pipe") != std::string::npos &&
            cmdline.find("--type=") == std::string::npos)
            return pid;
    return -1;
}

// The smallest window the launcher keeps (its kPageMinWidth x kPageMinHeight): the page's own
// minimum. These tests see the program from outside, not its headers.
constexpr int kWindowMinWidth = 800;
constexpr int kWindowMinHeight = 500;

// The sign-in screen in the page's own frame of the window's size. After a resize the window
// shows the last picture until the page's frame of the new size arrives: the "Sign in" button at
// about the size it first had (a pressed one is a little smaller), in the middle of the window,
// tells the page's own frame from the last one kept in place, from that one scaled, or from the
// part of a larger one that a smaller window keeps showing.
class SignInPage {
public:
    // How far (in pixels) the button's size may stray from the first one seen.
    static constexpr int kButtonSizeTolerance = 3;

    // The first frame shown fixes the button's size; false for any other picture.
    bool shownIn(const Frame& f, int& cx, int& cy) {
        int w = 0, h = 0;
        if (!signInButton(f, cx, cy, w, h) || litShare(f) <= 0.9) return false;
        if (!mWidth) mWidth = w, mHeight = h;
        return std::abs(w - mWidth) <= kButtonSizeTolerance && std::abs(h - mHeight) <= kButtonSizeTolerance &&
               std::abs(cx - f.width / 2) <= kButtonSizeTolerance;
    }
    bool shownIn(const Frame& f) {
        int cx, cy;
        return shownIn(f, cx, cy);
    }
    // The page at rest on the sign-in screen: its start-up work done (the button, dimmed while an
    // operation runs, is lit), with the first field holding the focus. Its ring, in the focus colour,
    // is above the button within its columns (the card's links, of that colour too, are below it);
    // no earlier picture of the page shows both.
    bool atRestIn(const Frame& f) {
        int cx, cy;
        if (!shownIn(f, cx, cy)) return false;
        int x0, y0, x1, y1;
        if (!f.findAccent(x0, y0, x1, y1)) return false;
        return f.count(0x7c, 0xc4, 0xff, x0 - 8, 0, x1 + 8, y0 - 1) >= (x1 - x0);
    }
    int buttonWidth() const { return mWidth; }
    int buttonHeight() const { return mHeight; }

private:
    int mWidth = 0, mHeight = 0;
};

// The launcher's window. Input goes in at page coordinates; the window's place is asked for at
// each click, since the launcher names its window before it moves it to where it stays.
class LauncherWindow {
public:
    ~LauncherWindow() { xtest::close(); }

    bool find(std::chrono::seconds limit) {
        if (!xtest::open()) return false;
        if (!waitFor([&] { return (mWindow = xwin::find("VornLauncher")) != 0; }, limit)) return false;
        return xwin::size(mWindow, mWidth, mHeight);
    }
    // What the window shows now, read back from the X server: the page as the launcher drew it.
    // False (and the frame left empty) without a window or a picture.
    bool grab(Frame& f) const {
        f = Frame();
        if (!mWindow || mWidth <= 0 || mHeight <= 0 || !xwin::image(mWindow, mWidth, mHeight, f.bgra)) {
            f.bgra.clear();
            return false;
        }
        f.width = mWidth, f.height = mHeight;
        return true;
    }
    void click(int x, int y) const {
        int wx = 0, wy = 0;
        if (!xwin::origin(mWindow, wx, wy)) ADD_FAILURE() << "the window has no place on the screen";
        xtest::move(wx + x, wy + y);
        xtest::button(1, true);
        xtest::button(1, false);
    }
    // Moves the pointer to page coordinates, pressing nothing.
    void move(int x, int y) const {
        int wx = 0, wy = 0;
        if (!xwin::origin(mWindow, wx, wy)) ADD_FAILURE() << "the window has no place on the screen";
        xtest::move(wx + x, wy + y);
    }
    void type(const std::string& text) const {
        for (char c : text) xtest::tap(std::string(1, c).c_str());
    }
    void focus() const { xwin::focus(mWindow); }
    // Asks the X server for another size, as a player's drag does. The server takes it at once;
    // a size below the page's minimum the launcher puts back to the minimum, so the wait is for
    // the size the launcher keeps. One it does not reach within the limit is left for the caller
    // to see in width() and height().
    void resize(int width, int height) {
        xwin::resize(mWindow, width, height);
        const int keptWidth = std::max(width, kWindowMinWidth), keptHeight = std::max(height, kWindowMinHeight);
        waitFor([&] {
            int w = 0, h = 0;
            return xwin::size(mWindow, w, h) && w == keptWidth && h == keptHeight;
        }, std::chrono::seconds(10));
        xwin::size(mWindow, mWidth, mHeight);
    }
    int width() const { return mWidth; }
    int height() const { return mHeight; }

private:
    unsigned long mWindow = 0;
    int mWidth = 0, mHeight = 0;
};

} // namespace samplerun
