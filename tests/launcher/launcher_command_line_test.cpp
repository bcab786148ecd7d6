// What the built program's terminal says about its command line: a "--uiurl" without its folder
// gets the launcher's own sentence alone, also when another option follows it; every other
// complaint of the parser still reaches standard error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/game/child_process.h"
#include "tests/game/host/xvfb.h"
#include "tests/launcher/support.h"

using launchertest::readAll;
using launchertest::TempDir;

namespace {

const std::string kLauncher = VORN_BINARY_DIR "/VornLauncher.app/Contents/MacOS/VornLauncher";

TEST(LauncherCommandLine, UiurlWithoutItsFolderIsSaidOnceInTheLaunchersWords) {
    testx::Xvfb server;
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    const std::string message = "the option --uiurl was given without a value; it must name a folder that holds "
                                "index.html, config.json, cacert.pem and appchksm.txt";
    const std::vector<std::vector<std::string>> cases = {
        {"--uiurl"},
        {"--uiurl", "--skip-version-check"},
        {"--devmode", "--uiurl", "-d", "/games"},
    };
    for (const auto& args : cases) {
        std::string line;
        for (const std::string& a : args) line += " " + a;
        SCOPED_TRACE(line);
        TempDir dir;
        std::vector<std::string> argv{kLauncher};
        argv.insert(argv.end(), args.begin(), args.end());
        ChildProcess child(argv, {{"DISPLAY", server.display()}, {"XDG_DATA_HOME", dir / "data"}});
        ASSERT_TRUE(child.wait(60000)) << child.out << child.err;
        EXPECT_FALSE(child.signaled());
        EXPECT_EQ(child.exitCode(), 1);
        EXPECT_EQ(child.err, "VornLauncher: cannot start: " + message + "\n");
        EXPECT_EQ(child.out.find("Missing value"), std::string::npos) << child.out;
        EXPECT_EQ(child.out.find("url for custom ui."), std::string::npos) << child.out;
        const std::string log = readAll(dir / "data/Vorn Entertainment/VornLauncher/data/VornLauncherLog.txt");
        EXPECT_NE(log.find(" ERROR " + message + "\n"), std::string::npos) << log;
        EXPECT_EQ(child.out.find("HAL initializing"), std::string::npos) << "a window was opened";
    }
}

// With the help asked for, nothing else starts and nobody else would speak: the parser's
// message stands, for "--uiurl" too.
TEST(LauncherCommandLine, OtherComplaintsOfTheParserReachStandardError) {
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--help", "--nothing"}, "Unknown command line option --nothing\n"},
        {{"--help", "-d", "--beta"}, "Missing value for -d option\nbase game directory\n"},
        {{"--help", "--uiurl"}, "Missing value for --uiurl option\nurl for custom ui.\n"},
        {{"--help", "-d", "/games"}, ""},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += " " + a;
        SCOPED_TRACE(line);
        TempDir dir;
        std::vector<std::string> argv{kLauncher};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildProcess child(argv, {{"XDG_DATA_HOME", dir / "data"}});
        ASSERT_TRUE(child.wait(60000)) << child.out << child.err;
        EXPECT_FALSE(child.signaled());
        EXPECT_EQ(child.exitCode(), 0);
        EXPECT_EQ(child.err, c.err);
        EXPECT_NE(child.out.find("usage: " + kLauncher + " [options]\n"), std::string::npos) << child.out;
    }
}

} // namespace
