// Process and platform helpers of the update library: the platform's name for service URLs,
// making a file writable, starting programs and opening documents.
//
// Opening ("open" verb) on this desktop: documents, folders and web addresses go to the
// desktop's opener, `xdg-open`, found on PATH and started with an argument vector (no shell);
// an application bundle "<dir>/<Name>.app" is started by running its executable
// "<dir>/<Name>.app/Contents/MacOS/<Name>" with the arguments that follow "--args".
//
// Every program is started without a shell, each argument one unchanged entry, and inherits only
// standard input, output and error: every other descriptor of this process is closed for it.
// Its standard output and error are the file given to setProgramOutput when there is one (the
// launcher's log: what the programs say must not reach, or wait for, the launcher's terminal). A
// start reports whether the program could be executed (the child reports a failed exec through
// a close-on-exec pipe), and no started child is left unreaped.
#pragma once

#include <string>
#include <vector>

#include "qo/stringrange.h"

namespace update {

// The file that programs started from now on get as standard output and error; the descriptor
// is duplicated (the caller keeps its own). -1 gives them this process's own again.
void setProgramOutput(int fd);

// "OSX": the platform name the service's URLs use for this launcher's builds.
std::string getPlatformFriendlyName();

// Adds the owner's write permission; false when the mode cannot be read or changed.
bool makeWriteable(qo::StringRange path);

// Starts the program at `path` with `args` and returns without waiting for it to end; true when
// the program was executed. A path ending in ".app" (any letter case) is opened as an
// application bundle through shellOpen(path, args, "open").
bool runProcess(qo::StringRange path, std::vector<std::string> args);

// Runs `verb` on `path`: the vector is verb, path, then "--args" and the arguments when there
// are any. The "open" verb is handled as described above; any other verb is a program found on
// PATH. Waits for the program and answers true when it exited with status 0 (for an application
// bundle: when its executable was started).
bool shellOpen(qo::StringRange path, std::vector<std::string> args, const std::string& verb);

// Runs the program at `program` (a path, not searched on PATH) with `args` after entry 0 and
// waits for it; its exit status, or -1 when it could not be executed or did not exit.
int runProgramAndWait(const std::string& program, const std::vector<std::string>& args);

// Always false here: the platform has no cheap way to ask.
bool anyProcessesRunningInPath(qo::StringRange folder);
bool is64BitWindows();

// The launcher carries no embedded resources on this platform: each of these stops the program.
[[noreturn]] void loadEmbeddedResources(qo::StringRange name);
[[noreturn]] std::vector<char> getEmbeddedResource(qo::StringRange name);
[[noreturn]] std::vector<std::string> getEmbeddedResourceNames();

} // namespace update
