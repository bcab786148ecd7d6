// The launcher program's registration: its game class under the name "VornLauncher". Kept out
// of launcher_lib so that tests link the library without a second main.
#include "launcher/launcher_gui.h"

static int sForceLoad = tesk::magicForceLoadHack();
static tesk::GameClassFactorySingleton<LauncherGUI> sLauncherFactory("VornLauncher");
