// The launcher program ended by SIGTERM or SIGINT while its page runs in the browser: it ends as
// the page's Exit does (the same lines, the browser closed and gone, its profile free for the
// next start) with exit status 0, also when the signal comes again during the shut-down.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/game/child_process.h"
#include "tests/game/host/xvfb.h"
#include "tests/launcher/support.h"
#include "tools/loopback/http_server.h"

namespace {

namespace fs = std::filesystem;

const std::string kLauncher = VORN_BINARY_DIR "/VornLauncher.app/Contents/MacOS/VornLauncher";
const std::string kBundleUi = VORN_BINARY_DIR "/VornLauncher.app/Contents/Resources/ui";
// Generous: a sanitizer build starts the launcher and its browser slowly. Only a hang reaches it.
constexpr int kWatchdogMs = 120000;

std::string readLive(const fs::path& path) {
    try {
        return launchertest::readAll(path.string());
    } catch (const std::exception&) {
        return "";
    }
}

// The processes of a group that still run (a zombie waiting to be reaped does not).
std::vector<pid_t> runningInGroup(pid_t group) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = readLive(it->path() / "stat");
        const size_t comm = stat.rfind(')');
        char state = 0;
        int parent = 0, pgrp = 0;
        if (comm == std::string::npos || std::sscanf(stat.c_str() + comm + 1, " %c %d %d", &state, &parent, &pgrp) != 3)
            continue;
        if (pgrp == group && state != 'Z' && state != 'X') out.push_back(pid_t(std::stoi(name)));
    }
    return out;
}

// The browser's process id from its profile lock ("host-pid"); 0 while there is none.
pid_t lockHolder(const fs::path& lock) {
    std::error_code ec;
    const std::string target = fs::read_symlink(lock, ec).string();
    const size_t dash = target.rfind('-');
    if (ec || dash == std::string::npos) return 0;
    return pid_t(std::atoi(target.c_str() + dash + 1));
}

TEST(LauncherSignalTest, TerminationSignalsEndTheLauncherAsExitDoes) {
#if defined(__SANITIZE_THREAD__)
    // The program draws through Mesa, which the thread checker cannot see into; the signal path
    // itself is checked under it with the shell's test game.
    GTEST_SKIP() << "not under the thread checker";
#endif
    testx::Xvfb server;
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    testsupport::RefusedPort refused;
    // Twice: a wrapper (scripts/run) passes on the SIGTERM its group got.
    const struct {
        int signal;
        const char* name;
        int times;
    } cases[] = {{SIGTERM, "SIGTERM", 1}, {SIGINT, "SIGINT", 1}, {SIGTERM, "SIGTERM", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " x" + std::to_string(c.times));
        launchertest::TempDir dir;
        const fs::path data = dir / "data";
        const fs::path launcherData = data / "Vorn Entertainment/VornLauncher/data";
        const fs::path lock = launcherData / "localstore/browser/SingletonLock";
        ChildProcess child({kLauncher, "--uiurl", kBundleUi, "--skip-version-check", "--service-url",
                            refused.url("", true), "--update-check-url", refused.url("", false)},
                           {{"DISPLAY", server.display()}, {"XDG_DATA_HOME", data.string()}});
        ASSERT_TRUE(child.started());
        // The page is open in a browser that holds the profile.
        pid_t browser = 0;
        ASSERT_TRUE(child.waitUntil(
            [&] {
                browser = lockHolder(lock);
                return browser > 0 && child.out.find("Opening " + kBundleUi + "/index.html") != std::string::npos;
            },
            kWatchdogMs))
            << child.out << child.err;
        ASSERT_FALSE(runningInGroup(browser).empty());

        for (int i = 0; i < c.times; ++i) ASSERT_EQ(kill(child.pid(), c.signal), 0);
        ASSERT_TRUE(child.wait(kWatchdogMs)) << "the launcher did not end\n" << child.out << child.err;
        EXPECT_FALSE(child.signaled());
        EXPECT_EQ(child.exitCode(), 0) << child.err;

        // Exit's lines, on standard output and in the log file, in Exit's order.
        const std::string log = readLive(launcherData / "VornLauncherLog.txt");
        for (const std::string* text : {static_cast<const std::string*>(&child.out), &log}) {
            const size_t quitting = text->find(std::string(" INFO Quitting on ") + c.name + "\n");
            const size_t exiting = text->find(" INFO Exiting with 0\n");
            ASSERT_NE(quitting, std::string::npos) << *text;
            ASSERT_NE(exiting, std::string::npos) << *text;
            EXPECT_LT(quitting, exiting);
        }
        EXPECT_LT(child.out.find(" INFO Exiting with 0\n"), child.out.find("Shutting down CoherentUI"));

        // The browser and every helper it started are gone, and the profile is free.
        std::error_code ec;
        EXPECT_FALSE(fs::is_symlink(lock, ec));
        EXPECT_FALSE(fs::is_symlink(lock.parent_path() / "SingletonSocket", ec));
        for (int i = 0; i < 500 && !runningInGroup(browser).empty(); ++i) usleep(10000);
        EXPECT_TRUE(runningInGroup(browser).empty());
    }
}

} // namespace
