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
