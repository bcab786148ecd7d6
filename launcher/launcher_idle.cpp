// The launcher's window at rest: all it shows is the page's latest frame, so it has something
// new only when the page drew, the library made a surface or the window took a new size. The
// frame skips its drawing otherwise.
#include <utility>

#include "launcher/launcher_gui.h"

bool LauncherGUI::frameChanged() { return std::exchange(mFrameChanged, false); }

void LauncherGUI::noteFrameChanged() { mFrameChanged = true; }
