// Starting the game through the page: a test game program records the arguments it got.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/launcher/launcher_fixture.h"

namespace launchertest {
namespace {

// Runs each table row in its own harness: a shell script takes the installed game's place,
// launchOffline is called through the page, and the result event is matched by the id that call
// returned. A started game must bring one exit request and the expected arguments, a missing one
// no exit request. The script is written before the launcher starts, and its record is read back
// here as one entry per line.
std::vector<std::string> linesOf(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(LaunchOffline, StartsTheInstalledBuildWithThePagesArguments) {
    struct Case {
        const char* what;
        bool installed;
        std::string extra;
        bool started;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"no extra arguments", true, "", true, {}},
        {"quoted part stays one argument", true, R"(-x "two words" --level=3)", true, {"-x", "two words", "--level=3"}},
        {"missing program", false, "-x", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LauncherHarness h;
        const std::string game = h.userData("Test Company", "Test Game") + "/streams/stable/bin/game";
        const std::string record = h.dir / "args.txt";
        if (c.installed) {
            std::filesystem::create_directories(std::filesystem::path(game).parent_path());
            // The script fills a .part file and then renames it, so the wait below, which only
            // checks that the record exists, cannot read half a list. Each argument is echoed on
            // its own line, which keeps "two words" as one entry; with no arguments the record is
            // an empty file.
            std::ofstream(game) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"" << record << ".part\"\nmv \""
                                << record << ".part\" \"" << record << "\"\n";
            std::filesystem::permissions(game, std::filesystem::perms::owner_all);
        }
        h.start();
        const std::string id = h.callText("launchOffline", {c.extra});
        ASSERT_FALSE(id.empty());
        PageEvent e = h.waitForResult(id);
        ASSERT_EQ(e.args.size(), 3u);
        EXPECT_EQ(std::get<bool>(e.args[1]), c.started) << text(e.args[2]);
        EXPECT_EQ(h.exitRequestsOnceSettled(c.started ? 1 : 0), c.started ? 1 : 0)
            << "the launcher quits only when the game runs";
        // Without a program nothing writes a record, and the wait would run its full ten seconds.
        if (!c.started) continue;
        EXPECT_EQ(text(e.args[2]), "launched!");
        // The game runs on its own; wait (bounded) for its record.
        for (int i = 0; i < 1000 && !std::filesystem::exists(record); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(linesOf(record), c.args);
    }
}

} // namespace
} // namespace launchertest
