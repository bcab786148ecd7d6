// The launcher's terminal never holds it up: with its standard output a pipe that nobody reads,
// the log file gets every line and says how many the terminal missed, and the first SIGTERM still
// ends it cleanly. What the programs it starts say goes to the log file, not to its terminal.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/launcher/launcher_run.h"
#include "tests/game/process_list.h"
#include "tests/launcher/launcher_fixture.h"

namespace {

namespace fs = std::filesystem;
using launcherrun::kWatchdogMs;
using launcherrun::LauncherWithPage;

// Whether the child has ended, without reaping it and without reading its output.
bool ended(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

using LauncherConsoleTest = launcherrun::LauncherProgramTest;

TEST_F(LauncherConsoleTest, AStandardOutputNobodyReadsHoldsUpNeitherTheLogNorTheExit) {
    launchertest::TempDir dir;
    LauncherWithPage run(dir.path(), server, refused);
    ASSERT_TRUE(run.open());
    ChildProcess& child = *run.child;
    const pid_t pid = child.pid();

    // From here on nothing reads the launcher's output until it has ended.
    ASSERT_TRUE(processlist::fillPipe("/proc/" + std::to_string(pid) + "/fd/1"));
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    bool gone = false;
    for (int i = 0; i < kWatchdogMs / 10 && !(gone = ended(pid)); ++i) usleep(10000);
    ASSERT_TRUE(gone) << "the launcher did not end\n" << launchertest::readAll(run.log.string());

    const std::string log = launchertest::readAll(run.log.string());
    const size_t quitting = log.find(" INFO Quitting on SIGTERM\n");
    const size_t missed = log.find(" WARN The terminal missed ");
    const size_t exiting = log.find(" INFO Exiting with 0\n");
    ASSERT_NE(quitting, std::string::npos) << log;
    ASSERT_NE(missed, std::string::npos) << log;
    ASSERT_NE(exiting, std::string::npos) << log;
    EXPECT_LT(quitting, missed);
    EXPECT_LT(missed, exiting);
    EXPECT_NE(log.find(" INFO DarwinPlatform::~DarwinPlatform()\n", exiting), std::string::npos) << log;
    EXPECT_GT(std::stoi(log.substr(missed + std::string(" WARN The terminal missed ").size())), 0) << log;

    ASSERT_TRUE(child.wait(kWatchdogMs));
    EXPECT_FALSE(child.signaled());
    EXPECT_EQ(child.exitCode(), 0) << child.err;
    for (int i = 0; i < 500 && !processlist::runningInGroup(run.browser).empty(); ++i) usleep(10000);
    EXPECT_TRUE(processlist::runningInGroup(run.browser).empty());
}

// The built program, its page asking at once for the log, the profile and the key page: what the
// opener says on its standard output and error is in the log, three times, and on neither of the
// launcher's own.
TEST_F(LauncherConsoleTest, WhatTheOpenerSaysStaysOffTheProgramsTerminal) {
    launchertest::TempDir dir;
    const std::string bin = dir / "bin";
    fs::create_directories(bin);
    const std::string opener = dir.write("bin/xdg-open", "#!/bin/sh\n"
                                                          "echo \"opener says on its output: $1\"\n"
                                                          "echo \"opener says on its error: $1\" >&2\n"
                                                          "exit 3\n");
    chmod(opener.c_str(), 0755);
    const std::string ui = dir / "ui";
    fs::copy(launcherrun::kBundleUi, ui, fs::copy_options::recursive);
    {
        std::ofstream script(ui + "/launcher.js", std::ios::app);
        script << "\n(() => {\n"
                  "  const all = () => ['viewLog', 'viewProfile', 'activateKey'].forEach((f) => engine.call(f));\n"
                  "  if (engine.ready && typeof engine.ready.then === 'function') engine.ready.then(all);\n"
                  "  else engine.on('Ready', all);\n"
                  "})();\n";
    }
    fs::create_directories(dir / "tmp");
    ChildProcess child({launcherrun::kLauncher, "--uiurl", ui, "--skip-version-check", "--service-url",
                        refused.url("", true), "--update-check-url", refused.url("", false)},
                       {{"DISPLAY", server.display()},
                        {"XDG_DATA_HOME", dir / "data"},
                        {"TMPDIR", dir / "tmp"},
                        {"PATH", bin + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")}});
    ASSERT_TRUE(child.started());
    const std::string logPath = dir / "data/Vorn Entertainment/VornLauncher/data/VornLauncherLog.txt";
    auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    // Each notice comes after its opener has ended, and so after all it said.
    std::string log;
    ASSERT_TRUE(child.waitUntil(
        [&] {
            log = launchertest::readAll(logPath);
            return count(log, "[COUI] page: notice: ") >= 3;
        },
        kWatchdogMs))
        << log << child.out << child.err;
    ASSERT_EQ(kill(child.pid(), SIGTERM), 0);
    ASSERT_TRUE(child.wait(kWatchdogMs));
    EXPECT_EQ(child.exitCode(), 0) << child.err;
    EXPECT_EQ(count(log, "opener says on its error: "), 3u) << log;
    EXPECT_EQ(count(log, "opener says on its output: "), 3u) << log;
    EXPECT_NE(log.find("opener says on its error: " + logPath + "\n"), std::string::npos) << log;
    EXPECT_EQ(child.out.find("opener says"), std::string::npos) << child.out;
    EXPECT_EQ(child.err.find("opener says"), std::string::npos) << child.err;
    // The page's notices stay: its lines reach the terminal as the log's.
    EXPECT_NE(child.out.find("page: notice: The log file could not be opened"), std::string::npos) << child.out;
}

// Without any opener on PATH the page is still told, and one line of the log says why.
TEST(LauncherStartedPrograms, WithoutAnOpenerThePageIsToldAndTheLogSaysWhy) {
    launchertest::LauncherHarness h;
    const std::string empty = h.dir / "empty";
    fs::create_directories(empty);
    launchertest::ScopedEnv path("PATH", empty.c_str());
    LauncherGUI& gui = h.start();
    h.call("viewLog");
    std::string log;
    for (int i = 0; i < 1000 && log.find("Could not open") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        log = launchertest::readAll(gui.logPath());
    }
    const std::string why = " ERROR Unable to open " + gui.logPath() + ": no xdg-open on PATH to open it with\n";
    EXPECT_NE(log.find(why), std::string::npos) << log;
    EXPECT_EQ(log.find("xdg-open"), log.rfind("xdg-open")) << log;
}

// The desktop's opener, as it talks when it finds no program for the log file: its lines go to
// the launcher's log file, after the launcher's own, and not to the launcher's standard output or
// error.
TEST(LauncherStartedPrograms, WhatAStartedProgramSaysGoesToTheLog) {
    launchertest::LauncherHarness h;
    const std::string bin = h.dir / "bin";
    fs::create_directories(bin);
    const std::string opener = h.dir.write("bin/xdg-open", "#!/bin/sh\n"
                                                          "echo \"xdg-open: no method available for opening '$1'\"\n"
                                                          "echo 'x-terminal-emulator: not found' >&2\n"
                                                          "touch '" + (h.dir / "opened") + "'\n");
    chmod(opener.c_str(), 0755);
    launchertest::ScopedEnv path("PATH", (bin + ":" + (getenv("PATH") ? getenv("PATH") : "")).c_str());
    LauncherGUI& gui = h.start();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    h.call("viewLog");
    std::string log;
    for (int i = 0; i < 1000 && log.find("x-terminal-emulator") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        log = launchertest::readAll(gui.logPath());
    }
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("x-terminal-emulator: not found\n"), std::string::npos) << log;
    EXPECT_NE(log.find("xdg-open: no method available for opening '" + gui.logPath() + "'\n"), std::string::npos)
        << log;
    EXPECT_LT(log.find(" INFO Log file "), log.find("x-terminal-emulator"));
    EXPECT_EQ(out.find("xdg-open"), std::string::npos) << out;
    EXPECT_EQ(err.find("x-terminal-emulator"), std::string::npos) << err;
}

} // namespace
