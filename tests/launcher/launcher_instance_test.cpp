// One launcher per data folder: a second program started on the data folder of a running one
// ends at once with a line that names the folder, and leaves everything of the first alone (its
// log file, its browser); the lock goes with the first however it ends, SIGKILL included.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/launcher/launcher_run.h"
#include "tests/game/process_list.h"
#include "tests/launcher/support.h"

namespace {

namespace fs = std::filesystem;
using launcherrun::kWatchdogMs;
using launcherrun::LauncherWithPage;

// The browsers (main processes, not their helpers) that run on the profile.
size_t browsersOn(const fs::path& profile) {
    const std::string dir = "--user-data-dir=" + profile.string() + std::string(1, '\0');
    return processlist::runningProcesses([&](const processlist::RunningProcess& p) {
               const std::string cmdline = processlist::readProc(p.dir / "cmdline");
               return cmdline.find(dir) != std::string::npos && cmdline.find("--remote-debugging-pipe") != std::string::npos &&
                      cmdline.find("--type=") == std::string::npos;
           })
        .size();
}

using LauncherInstanceTest = launcherrun::LauncherProgramTest;

TEST_F(LauncherInstanceTest, ASecondLauncherOnTheSameDataFolderEndsAndTouchesNothing) {
    launchertest::TempDir dir;
    LauncherWithPage first(dir.path(), server, refused);
    ASSERT_TRUE(first.open());
    const fs::path profile = first.launcherData / "localstore/browser";
    ASSERT_EQ(browsersOn(profile), 1u);
    const std::string logBefore = launchertest::readAll(first.log.string());
    ASSERT_EQ(logBefore.rfind("[", 0), 0u) << logBefore;

    LauncherWithPage second(dir.path(), server, refused);
    ChildProcess& child = *second.child;
    ASSERT_TRUE(child.wait(kWatchdogMs)) << child.out << child.err;
    EXPECT_FALSE(child.signaled());
    EXPECT_EQ(child.exitCode(), 1);
    EXPECT_EQ(child.err, "VornLauncher: cannot start: The launcher is already running with the data folder " +
                             first.launcherData.string() + " (process " + std::to_string(first.child->pid()) + ")\n");
    EXPECT_EQ(child.out.find("Log file"), std::string::npos) << child.out;
    EXPECT_EQ(child.out.find("Opening"), std::string::npos) << child.out;

    // The first's log goes on where it was: not truncated, no gap of NULs, none of the second's.
    const std::string logAfter = launchertest::readAll(first.log.string());
    EXPECT_EQ(logAfter.compare(0, logBefore.size(), logBefore), 0) << logAfter;
    EXPECT_EQ(logAfter.find('\0'), std::string::npos);
    EXPECT_EQ(logAfter.find("already running"), std::string::npos) << logAfter;
    EXPECT_EQ(browsersOn(profile), 1u);
    EXPECT_GT(processlist::browserOf(first.child->pid()), 0);

    // Killed, the first leaves the folder free: the next launcher opens its page there. It also
    // removes the browser temporary folders that ended launchers left (the first's, and one of a
    // launcher on another data folder, ended by a second signal), and only those.
    ASSERT_EQ(kill(first.child->pid(), SIGKILL), 0);
    ASSERT_TRUE(first.child->wait(kWatchdogMs));
    const fs::path tmp = dir / "tmp";
    fs::create_directories(tmp / "vorn-Ended1");
    std::ofstream(tmp / "vorn-Ended1/.vorn-owner");
    LauncherWithPage next(dir.path(), server, refused);
    ASSERT_TRUE(next.open());
    std::vector<fs::path> temps;
    for (const auto& e : fs::directory_iterator(tmp)) temps.push_back(e.path());
    ASSERT_EQ(temps.size(), 1u) << ::testing::PrintToString(temps);
    EXPECT_EQ(fs::read_symlink(next.launcherData / "localstore/browser/VornBrowserTemp"), temps[0]);
    ASSERT_EQ(kill(next.child->pid(), SIGTERM), 0);
    ASSERT_TRUE(next.child->wait(kWatchdogMs)) << next.child->out << next.child->err;
    EXPECT_EQ(next.child->exitCode(), 0) << next.child->err;
    EXPECT_NE(next.child->out.find(" INFO Exiting with 0\n"), std::string::npos) << next.child->out;
}

} // namespace
