// The process entry of every program built on the engine: logging, the command line and its
// help option, the one registered game, the application and the platform that runs the game.
#include <unistd.h>

#include <iostream>
#include <optional>
#include <sstream>

#include "game/darwin_platform.h"
#include "game/game.h"
#include "game/host/application.h"
#include "game/host/quit_signals.h"
#include "qo/cmd_line.h"
#include "qo/log.h"
#include "qo/logsink.h"
#include "tesk/crashhandler.h"

namespace tesk {
int magicForceLoadHack() { return 0; }
} // namespace tesk

namespace {

const char* const kHelpText = "Prints the list of command line options";

// Made during static initialisation and made again at the start of main, after every other
// option has registered, so that it stands last in the usage whatever order the static
// initialisers ran in.
std::optional<qo::CmdLineArgument> cmdline_help(std::in_place, "-h", "--help", qo::CmdLineArgument::ArgumentType::Flag,
                                                kHelpText);

void registerHelpLast() {
    cmdline_help.reset();
    cmdline_help.emplace("-h", "--help", qo::CmdLineArgument::ArgumentType::Flag, kHelpText);
}

// The option given without the value that its owner does not go on without; null when none.
const qo::CmdLineArgument* refusedForMissingValue() {
    for (const qo::CmdLineArgument* a = qo::cmd_line::firstArgument(); a; a = a->next)
        if (a->valueMissing && !a->missingValueSentence.empty()) return a;
    return nullptr;
}

} // namespace

int main(int argc, char const** argv) {
    tesk::initCrashHandler();
    // Never waits for the terminal: one that takes no output must not hold up the program.
    qo::LogSinkConsole stdoutSink(STDOUT_FILENO);
    registerHelpLast();
    // A bad option is reported by the parser and start-up goes on, unless it is a missing value
    // that the option's owner does not go on without: then the owner's sentence alone is said,
    // and nothing starts.
    std::ostringstream parserErrors;
    const bool parsed = qo::cmd_line::process(argc, argv, parserErrors);
    if (cmdline_help->isSet) {
        // Nothing starts, so the parser's lines are all there is to say.
        std::cerr << parserErrors.str() << std::flush;
        qo::cmd_line::usage(std::cout);
        return 0;
    }
    const qo::CmdLineArgument* refused = refusedForMissingValue();
    if (!parsed && !refused) std::cerr << parserErrors.str() << std::flush;
    tesk::GameFactorySingleton* factory = tesk::GameFactorySingleton::s_Instance;
    if (!factory) {
        std::cerr << "No game factory\n";
        return 1;
    }
    if (refused) {
        std::cerr << factory->name() << ": cannot start: " << refused->missingValueSentence << "\n";
        return 1;
    }
    tesk::host::Application& app = tesk::host::Application::shared();
    if (!app.init()) {
        std::cerr << factory->name() << ": cannot start: " << app.error() << "\n";
        return 1;
    }
    // Up to the last line below, a SIGTERM or SIGINT ends the run as the application's quit does,
    // and the next one ends the process at once.
    tesk::host::QuitOnSignals quitOnSignals;
    auto* platform = new tesk::DarwinPlatform(factory);
    const int code = platform->run();
    // While the game's log file still takes lines, so that it says what the terminal missed.
    stdoutSink.reportMissed();
    QO_LOG_INFO << "Exiting with " << code;
    // The game may write to standard output itself as it goes.
    stdoutSink.flush();
    delete platform;
    // The display connection is left for the process exit to close: disconnecting unloads the
    // OpenGL driver, which leaves its own allocations behind as leaks.
    return code;
}
