// The platform as the game sees it: the abstract tesk::Platform, the native event that travels
// beside every tesk::UIEvent, the mouse state, and the translators that attach their own reading
// of a native event to the UIEvent before the game sees it.
//
// Does not: create windows or run frames (see darwin_platform.h), or know any game.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "game/host/native_event.h"
#include "qo/counted.h"
#include "qo/stringrange.h"
#include "tesk/keycodes.h"
#include "tesk/uievent.h"

namespace qo {
class TaskQueue;
}

namespace tesk {

class Filesystem;
class Presenter;
class Profiler;
namespace ras {
class Rasterizer;
}

// The native event beside a UIEvent, for the length of one dispatch.
class PlatformEvent {
public:
    // The native event record; null for events the platform makes itself (resize).
    host::EventRef nativeEvent;
    // Height of the drawing area in window coordinates.
    float windowHeight = 0.0f;
    // Set while the character events of one key press are dispatched.
    bool isCharEvent = false;
};

struct MouseState {
    // Bit k is set while the mouse button whose key code is k is down (left is bit 1).
    uint32_t buttons = 0;
    // Not read or changed by anything in the engine; kept for the record layout.
    bool visible = true;
    bool captured = false;
    // Last pointer position in window units, origin at the top left of the drawing area.
    int32_t x = 0;
    int32_t y = 0;
};

using KeyboardState = std::vector<KeyCode>;

class Platform {
public:
    explicit Platform(qo::StringRange userDataDir);
    virtual ~Platform();
    Platform(const Platform&) = delete;
    Platform& operator=(const Platform&) = delete;

    // Reports the message and ends the process.
    [[noreturn]] virtual void fatalError(qo::StringRange message) = 0;
    virtual qo::RefNoCount<Filesystem> getFilesystem() = 0;
    // The first call may create the window.
    virtual ras::Rasterizer* getRasterizer() = 0;
    virtual Presenter* getPresenter() = 0;
    // Held keys, each once, in the order they went down.
    virtual const KeyboardState& getKeyboard() const = 0;
    virtual KeyboardState& getMutableKeyboard() = 0;
    virtual const MouseState& getMouse() const = 0;
    virtual MouseState& getMutableMouse() = 0;
    virtual Profiler& getProfiler() = 0;
    virtual void getWindowSize(int& width, int& height) = 0;
    virtual std::string getUserDataDir() const { return mUserDataDir; }
    // Work enqueued here runs on the main (user-interface) thread.
    virtual qo::TaskQueue* getUIThreadTaskQueue() = 0;
    // RGBA pixels, width x height; the fourth argument is not used.
    virtual void setCursor(char* pixels, size_t width, size_t height, size_t unused, size_t hotX, size_t hotY) = 0;
    // Stops the frame clock and the run loop; any thread, never blocks.
    virtual void requestExit() = 0;
    virtual void setWindowedMode(bool) {}
    virtual bool isWindowed() { return false; }
    virtual void disableFullscreen(bool) {}
    virtual void setFilesystem(qo::RefNoCount<Filesystem>) {}
    // The smallest drawing area the game can lay itself out in; the window is never made
    // smaller. Main thread; before the window exists (from the game's constructor) or after.
    virtual void setMinimumWindowSize(int width, int height) {
        (void)width;
        (void)height;
    }
    // What the window shows where the game has not drawn yet (a window just shown, the area a
    // resize gains), 0xRRGGBB: the colour of the game's own background, so that no black shows
    // before its next frame. Main thread; before the window exists or after.
    virtual void setWindowBackgroundColor(uint32_t rgb) { (void)rgb; }

    // Translators are added and removed only while no event is being translated.
    void addEventTranslator(PlatformEventTranslator* translator);
    void removeEventTranslator(PlatformEventTranslator* translator);
    // Lets every registered translator attach its reading of the native event to the UIEvent.
    void translateEvent(const PlatformEvent& platformEvent, UIEvent& uiEvent);

private:
    std::unordered_set<PlatformEventTranslator*> mTranslators;
    std::string mUserDataDir;
};

} // namespace tesk
