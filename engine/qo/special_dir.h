// Folders of the operating system, with the Linux equivalents used on this platform:
//
// - User data ("Application Support"): $XDG_DATA_HOME when it is an absolute path, else
//   $HOME/.local/share. Neither set stops the process.
// - Temporary folder: $TMPDIR (with a trailing "/" added) when set and not empty, else "/tmp/".
// - Executable: the target of /proc/self/exe.
// - Resources: the program is laid out like an application bundle,
//       <X>.app/Contents/MacOS/<name>      the executable
//       <X>.app/Contents/Resources/        its resources (ui/, shaders/, ...)
//   so the resource folder is <exe folder>/../Resources when the executable's folder is named
//   "MacOS" inside a folder named "Contents". A program outside such a layout uses its own
//   folder, as a bare executable's main bundle does on macOS.
#pragma once

#include <string>

#include "qo/stringrange.h"

namespace qo {

std::string getExecutableFilename();
// The user data folder, then first, then second, then "data" (empty parts are left out).
std::string getUserDataDir(StringRange first, StringRange second);
// The same with "user" in place of "data".
std::string getUserDocDir(StringRange first, StringRange second);
std::string getTempDir();
// The resource folder of the running program (no trailing "/").
std::string getResourceDir();
// The resource folder for a program at exePath, by the layout above.
std::string resourceDirForExecutable(StringRange exePath);

} // namespace qo
