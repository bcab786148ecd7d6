// The launcher's build text, fixed when the launcher is built.
#pragma once

extern const char* launcherVersion;

// launcherVersion, or "UNKNOWN" when it is null.
const char* getLauncherVersion();
