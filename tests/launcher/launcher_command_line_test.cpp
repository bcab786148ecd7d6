// What the built program's terminal says about its command line: an option that takes a value,
// given without one, stops the launcher with one sentence of its own naming the option, before
// anything starts; every other complaint of the parser still reaches standard error.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/game/child_process.h"
#include "tests/game/host/xvfb.h"
#include "tests/launcher/support.h"
#include "tools/loopback/http_server.h"

using launchertest::TempDir;

namespace {

const std::string kLauncher = VORN_BINARY_DIR "/VornLauncher.app/Contents/MacOS/VornLauncher";

// Each option that takes a value, last or followed by another option: status 1, its sentence
// alone on the terminal, and nothing started: no user data (log, lock), no window, no request
// to the service, the update check or the download host, which all point at a server of the
// test's own unless the option under test is the one that would name it.
TEST(LauncherCommandLine, ValueOptionWithoutItsValueStopsWithOneSentence) {
    testx::Xvfb server;
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    loopback::HttpServer service;
    const std::string what[][2] = {
        {"-d", "the game folder"},
        {"--update-check-url", "the address of the launcher's update check"},
        {"--service-url", "the address of the online service"},
        {"--download-url", "the address the game files are downloaded from"},
        {"-t", "the folder for the update's temporary files"},
        {"--uiurl", "a folder that holds index.html, config.json, cacert.pem and appchksm.txt"},
        {"--coherent-log-level", "a level: TRACE, DEBUG, INFO, WARNING, ASSERTFAILURE or ERROR"},
    };
    const std::vector<std::vector<std::string>> followers = {{}, {"--devmode"}, {"--skip-version-check", "--beta"},
                                                             {"-d", "/games"}, {"--uiurl", "/ui"}};
    for (const auto& [option, value] : what) {
        // The option's words and what follows: no value, or an empty one (`-t ""`,
        // `--service-url=`), for which two of the followers are enough.
        std::vector<std::vector<std::string>> given;
        for (const auto& after : followers) {
            if (!after.empty() && after[0] == option) continue;
            given.push_back({option});
            given.back().insert(given.back().end(), after.begin(), after.end());
            if (after.size() > 1) continue;
            given.push_back({option, ""});
            given.back().insert(given.back().end(), after.begin(), after.end());
            if (option.rfind("--", 0) != 0) continue;
            given.push_back({option + "="});
            given.back().insert(given.back().end(), after.begin(), after.end());
        }
        for (const auto& words : given) {
            std::vector<std::string> args;
            for (const char* url : {"--service-url", "--update-check-url", "--download-url"})
                if (option != url) args.insert(args.end(), {url, service.baseUrl()});
            args.insert(args.end(), words.begin(), words.end());
            std::string line;
            for (const std::string& a : args) line += " " + (a.empty() ? std::string("\"\"") : a);
            SCOPED_TRACE(line);
            TempDir dir;
            std::vector<std::string> argv{kLauncher};
            argv.insert(argv.end(), args.begin(), args.end());
            ChildProcess child(argv, {{"DISPLAY", server.display()}, {"XDG_DATA_HOME", dir / "data"}});
            // A launcher that starts anyway runs until it is stopped: one such case is enough.
            ASSERT_TRUE(child.wait(60000)) << "the launcher started\n" << child.out << child.err;
            EXPECT_FALSE(child.signaled());
            EXPECT_EQ(child.exitCode(), 1);
            EXPECT_EQ(child.err, "VornLauncher: cannot start: the option " + option +
                                     " was given without a value; it must name " + value + "\n");
            EXPECT_EQ(child.out, "");
            EXPECT_FALSE(std::filesystem::exists(dir / "data")) << "the launcher made its user data";
            EXPECT_TRUE(service.requests().empty()) << service.requests().front().target;
            service.clearRequests();
        }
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
