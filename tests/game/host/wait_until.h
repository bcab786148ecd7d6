// Waiting for what happens in its own time: the X server mapping a window, giving it the focus
// and delivering injected input, or a display link's thread running frames. How long that takes
// depends on how busy the machine is, so the condition is checked after each step until it
// holds, up to a deadline far beyond any load that only a real fault reaches.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testwait {

inline bool waitUntil(const std::function<bool()>& done, const std::function<void()>& step = {}) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        if (step) step();
        if (done()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

} // namespace testwait
