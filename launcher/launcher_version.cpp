/*
 * Keeps the build text behind a reassignable pointer, which the getter checks on each call.
 */
#include "launcher/launcher_version.h"

const char* launcherVersion = "110299";

const char* getLauncherVersion() { return launcherVersion ? launcherVersion : "UNKNOWN"; }
