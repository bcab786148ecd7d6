/*
 * Works out the folders the program uses from environment variables and the link to its own
 * executable. The two user folders share one chain of joins and differ only in the last part,
 * while the resource folder follows from the executable's path alone. Nothing is cached, so a
 * changed environment shows in the next call.
 */
#include "qo/special_dir.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "qo/die.h"
#include "qo/pathutil.h"

namespace qo {

namespace {

std::string userBaseDir() {
    const char* xdg = getenv("XDG_DATA_HOME");
    // Relative values are to be ignored, as the XDG base directory rules say.
    if (xdg && xdg[0] == '/') return xdg;
    const char* home = getenv("HOME");
    if (home && home[0] != '\0') return path::join(home, ".local/share");
    die("could not get the application support directory");
}

std::string userDir(StringRange first, StringRange second, const char* leaf) {
    return path::join(path::join(path::join(userBaseDir(), first), second), leaf);
}

} // namespace

std::string getExecutableFilename() {
    char buffer[4096];
    // readlink writes no terminating NUL, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    // A full buffer may have cut the path short.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) die("proc_pidpath failed");
    return std::string(buffer, static_cast<size_t>(n));
}

std::string getUserDataDir(StringRange first, StringRange second) { return userDir(first, second, "data"); }

std::string getUserDocDir(StringRange first, StringRange second) { return userDir(first, second, "user"); }

std::string getTempDir() {
    const char* tmp = getenv("TMPDIR");
    if (!tmp || tmp[0] == '\0') return "/tmp/";
    std::string dir = tmp;
    if (dir.back() != '/') dir += '/';
    return dir;
}

// /a/X.app/Contents/MacOS/x gives /a/X.app/Contents/Resources, while /usr/bin/x gives /usr/bin.
// Both folder names must match for the bundle layout to count.
std::string resourceDirForExecutable(StringRange exePath) {
    StringRange folder = path::parent(exePath);
    if (folder.empty()) throw std::runtime_error("Could not find main bundle!");
    StringRange contents = path::parent(folder);
    if (path::basename(folder) == StringRange("MacOS") && path::basename(contents) == StringRange("Contents"))
        return path::join(contents, "Resources");
    return folder.str();
}

std::string getResourceDir() { return resourceDirForExecutable(getExecutableFilename()); }

} // namespace qo
