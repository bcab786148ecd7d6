// main, the platform and the game as real processes under the X display: start-up failures,
// help, every way a run ends (under a watchdog), the window's drawn contents and real input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "host/x11_input.h"

namespace {

using namespace std::chrono_literals;

// Generous: sanitizer builds on a software renderer start slowly. Only a hang reaches it.
constexpr int kWatchdogMs = 60000;

const std::string kGame = SHELL_TEST_GAME;
const std::string kNoFactory = SHELL_NO_FACTORY;

class ShellProcess : public ::testing::Test {
protected:
    void SetUp() override {
        if (!getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    }
};

int countOf(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

TEST(ShellStartup, WithoutAFactoryMainSaysSoAndFails) {
    ChildProcess child({kNoFactory});
    ASSERT_TRUE(child.wait(kWatchdogMs));
    EXPECT_EQ(child.exitCode(), 1);
    EXPECT_EQ(child.err, "No game factory\n");
    EXPECT_EQ(child.out, "");
}

TEST(ShellStartup, HelpPrintsTheUsageWithoutOpeningAnything) {
    // No display: help must not need one. The bad option after it is reported and ignored.
    ChildProcess child({kGame, "-h", "--bogus"}, {}, {"DISPLAY"});
    ASSERT_TRUE(child.wait(kWatchdogMs));
    EXPECT_EQ(child.exitCode(), 0) << child.err;
    EXPECT_NE(child.out.find("usage: " + kGame + " [options]\n"), std::string::npos) << child.out;
    EXPECT_NE(child.err.find("Unknown command line option --bogus"), std::string::npos) << child.err;
    // The help option stands last, after the game's own options.
    const size_t help = child.out.find("-h   | --help");
    ASSERT_NE(help, std::string::npos) << child.out;
    EXPECT_GT(help, child.out.find("--exit-at-frame"));
    EXPECT_EQ(child.out.find('\n', help), child.out.size() - 1) << child.out;
    EXPECT_EQ(child.out.find("SETUP"), std::string::npos);
}

TEST(ShellStartup, WithoutADisplayStartFailsClearly) {
    ChildProcess child({kGame, "--exit-at-frame=3"}, {}, {"DISPLAY"});
    ASSERT_TRUE(child.wait(kWatchdogMs));
    EXPECT_EQ(child.exitCode(), 1);
    EXPECT_NE(child.err.find("ShellTestGame: cannot start: no display"), std::string::npos) << child.err;
}

TEST_F(ShellProcess, AGameThatAsksToExitWhileItIsMadeIsNeverRun) {
    ChildProcess child({kGame, "--exit-in-constructor"});
    ASSERT_TRUE(child.wait(kWatchdogMs));
    EXPECT_EQ(child.exitCode(), 1);
    EXPECT_EQ(child.out.find("SETUP"), std::string::npos);
    EXPECT_NE(child.out.find(" INFO Exiting with 1"), std::string::npos) << child.out;
}

// A game whose construction throws is never run: its reason on standard error, exit status 1.
TEST_F(ShellProcess, AGameThatCannotBeMadeSaysWhyAndIsNeverRun) {
    ChildProcess child({kGame, "--throw-in-constructor"});
    ASSERT_TRUE(child.wait(kWatchdogMs));
    EXPECT_FALSE(child.signaled());
    EXPECT_EQ(child.exitCode(), 1);
    EXPECT_EQ(child.err, "ShellTestGame: cannot start: the level file is missing\n");
    EXPECT_EQ(child.out.find("SETUP"), std::string::npos);
    EXPECT_EQ(child.out.find("resetCursorRects"), std::string::npos) << "a window was made";
    EXPECT_NE(child.out.find(" INFO Exiting with 1"), std::string::npos) << child.out;
}

// Each way a run can end: from the game's frame, from a worker thread of the game, and the
// application's quit (the path of the menu's Quit). Closing the window has a test of its own.
TEST_F(ShellProcess, EveryExitPathEndsTheRunCleanly) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        bool logged = true;
    } cases[] = {
        {"exit from the third frame", {"--exit-at-frame=3"}},
        {"exit from a worker", {"--worker-exit-at-frame=3"}},
        {"application quit", {"--quit-at-frame=3"}},
        {"exit with logging below information", {"--exit-at-frame=3", "--quiet"}, false},
        {"exit with debug logging", {"--exit-at-frame=3", "--verbose"}},
    };
    for (const auto& c : cases) {
        const bool debug = std::find(c.args.begin(), c.args.end(), "--verbose") != c.args.end();
        std::vector<std::string> args{kGame};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ChildProcess child(args);
        ASSERT_TRUE(child.wait(kWatchdogMs)) << c.name << " hung\n" << child.out << child.err;
        EXPECT_EQ(child.exitCode(), 0) << c.name << "\n" << child.out << child.err;
        EXPECT_EQ(child.out.find(" INFO Exiting with 0\n") != std::string::npos, c.logged) << c.name << "\n" << child.out;
        EXPECT_EQ(countOf(child.out, "SETUP"), 1) << c.name;
        EXPECT_EQ(child.out.find("FAULT"), std::string::npos) << c.name << "\n" << child.out;
        // The view's development trace is a debug line: none at the default level.
        EXPECT_EQ(child.out.find("resetCursorRects") != std::string::npos, debug) << c.name << "\n" << child.out;
        EXPECT_EQ(child.out.find(" DEBUG -[TeskOpenGLView resetCursorRects]\n") != std::string::npos, debug)
            << c.name << "\n" << child.out;
        // The frames ran, and the game was destroyed after the last one, while the platform
        // went down.
        const size_t destroyed = child.out.find("GAME destroyed after ");
        ASSERT_NE(destroyed, std::string::npos) << c.name << "\n" << child.out;
        if (c.logged) {
            const size_t exiting = child.out.find("Exiting with 0");
            EXPECT_GT(destroyed, exiting) << c.name;
            EXPECT_GT(child.out.find("DarwinPlatform::~DarwinPlatform()"), exiting) << c.name;
        }
        int frames = 0;
        std::sscanf(child.out.c_str() + destroyed, "GAME destroyed after %d", &frames);
        EXPECT_GE(frames, 3) << c.name;
    }
}

TEST_F(ShellProcess, ClosingTheWindowEndsTheRunAndTheWindowShowsTheFrame) {
    ChildProcess child({kGame, "--clear=255,0,255", "--say-ready-at-frame=4"});
    ASSERT_TRUE(child.waitForOutput("READY", kWatchdogMs)) << child.out << child.err;
    const unsigned long window = xwin::find("ShellTestGame");
    ASSERT_NE(window, 0u) << "no window titled with the game's name";
    // What the server holds for the window: the frames' clear colour, all over. (Full and empty
    // channels only: the device may gamma-encode what lies between.)
    for (auto [x, y] : {std::pair{480, 290}, std::pair{2, 2}, std::pair{957, 577}}) {
        unsigned char rgb[3] = {};
        ASSERT_TRUE(xwin::pixel(window, x, y, rgb));
        EXPECT_EQ(rgb[0], 255) << x << "," << y;
        EXPECT_EQ(rgb[1], 0) << x << "," << y;
        EXPECT_EQ(rgb[2], 255) << x << "," << y;
    }
    xwin::sendClose(window);
    ASSERT_TRUE(child.wait(kWatchdogMs)) << "closing the window did not end the run\n" << child.out << child.err;
    EXPECT_EQ(child.exitCode(), 0) << child.err;
    EXPECT_NE(child.out.find(" INFO Exiting with 0\n"), std::string::npos) << child.out;
    EXPECT_NE(child.out.find("GAME destroyed"), std::string::npos);
    EXPECT_EQ(child.out.find("FAULT"), std::string::npos) << child.out;
}

// SIGTERM and SIGINT end the run as the application's quit does: the same lines, the game
// destroyed after its last frame, exit status 0.
TEST_F(ShellProcess, TerminationSignalsEndTheRunAsTheQuitDoes) {
    const struct {
        int signal;
        const char* name;
    } cases[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChildProcess child({kGame, "--say-ready-at-frame=3"});
        ASSERT_TRUE(child.waitForOutput("READY", kWatchdogMs)) << child.out << child.err;
        ASSERT_EQ(kill(child.pid(), c.signal), 0);
        ASSERT_TRUE(child.wait(kWatchdogMs)) << child.out << child.err;
        EXPECT_FALSE(child.signaled());
        EXPECT_EQ(child.exitCode(), 0) << child.err;
        const size_t quitting = child.out.find(std::string(" INFO Quitting on ") + c.name + "\n");
        const size_t exiting = child.out.find(" INFO Exiting with 0\n");
        ASSERT_NE(quitting, std::string::npos) << child.out;
        ASSERT_NE(exiting, std::string::npos) << child.out;
        EXPECT_LT(quitting, exiting);
        EXPECT_GT(child.out.find("GAME destroyed after "), exiting) << child.out;
        EXPECT_EQ(child.out.find("FAULT"), std::string::npos) << child.out;
    }
}

// The game gives its smallest size while it is made, before the window exists. A player's
// resize below it (from outside; no window manager holds the hints) ends at it, and the game is
// never told of a smaller size; a larger one is taken as asked.
TEST_F(ShellProcess, TheWindowNeverGetsSmallerThanTheGameAsked) {
    ChildProcess child({kGame, "--min-size=800,500", "--log-events", "--say-ready-at-frame=4"});
    ASSERT_TRUE(child.waitForOutput("READY", kWatchdogMs)) << child.out << child.err;
    const unsigned long window = xwin::find("ShellTestGame");
    ASSERT_NE(window, 0u);
    const struct {
        int width, height, wantWidth, wantHeight;
    } cases[] = {{640, 400, 800, 500}, {1000, 620, 1000, 620}, {700, 560, 800, 560}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        xwin::resize(window, c.width, c.height);
        const std::string resized = "EVENT 9 0 " + std::to_string(c.wantWidth) + " " + std::to_string(c.wantHeight) + "\n";
        EXPECT_TRUE(child.waitForOutput(resized, kWatchdogMs)) << child.out;
        int width = 0, height = 0;
        ASSERT_TRUE(xwin::size(window, width, height));
        EXPECT_EQ(width, c.wantWidth);
        EXPECT_EQ(height, c.wantHeight);
    }
    xwin::sendClose(window);
    ASSERT_TRUE(child.wait(kWatchdogMs)) << child.out << child.err;
    EXPECT_EQ(child.exitCode(), 0) << child.err;
    // Every size the game was told of.
    std::istringstream lines(child.out);
    int resizes = 0;
    for (std::string line; std::getline(lines, line);) {
        unsigned width = 0, height = 0;
        if (std::sscanf(line.c_str(), "EVENT 9 0 %u %u", &width, &height) != 2) continue;
        ++resizes;
        EXPECT_GE(width, 800u) << line;
        EXPECT_GE(height, 500u) << line;
    }
    EXPECT_GE(resizes, 4);
    EXPECT_EQ(child.out.find("FAULT"), std::string::npos) << child.out;
}

} // namespace
