// The launcher program ended by SIGTERM or SIGINT while its page runs in the browser: it ends as
// the page's Exit does (the same lines, the browser closed and gone, its profile free for the
// next start) with exit status 0; a second signal while that shut-down hangs ends it at once. And
// the run script as a terminal's Ctrl-C meets it: one signal to its process group, one clean exit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/game/child_process.h"
#include "tests/game/host/xvfb.h"
#include "tests/launcher/launcher_run.h"
#include "tests/game/process_list.h"
#include "tests/launcher/e2e/sample_run.h"
#include "tests/launcher/support.h"
#include "tools/loopback/http_server.h"

namespace {

namespace fs = std::filesystem;

using launcherrun::kWatchdogMs;
using launcherrun::LauncherWithPage;
using processlist::browserOf;
using processlist::runningInGroup;

std::string readLive(const fs::path& path) { return processlist::readProc(path); }

// The processes of a run that did not get on, and where each one waits: the script and every
// process whose command line names the run's folder (the service, the launcher, its browser).
std::string whereTheRunIs(const fs::path& dir, pid_t script) {
    auto read = [](const fs::path& path) {
        try {
            return processlist::readProc(path);
        } catch (const std::exception&) {
            return std::string();  // the process went meanwhile
        }
    };
    std::ostringstream out;
    out << "processes of the run:\n";
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = read(it->path() / "cmdline");
        for (char& c : cmdline)
            if (c == '\0') c = ' ';
        if (std::stoi(name) != script && cmdline.find(dir.string()) == std::string::npos) continue;
        const std::string stat = read(it->path() / "stat");
        const size_t comm = stat.rfind(')');
        out << "  " << name << " " << (comm == std::string::npos ? std::string("?") : stat.substr(comm + 2, 1)) << " in "
            << read(it->path() / "wchan") << ": " << cmdline.substr(0, 160) << "\n";
    }
    return out.str();
}

// The signal path itself is checked under the thread checker with the shell's test game.
using LauncherSignalTest = launcherrun::LauncherProgramTest;

TEST_F(LauncherSignalTest, TerminationSignalsEndTheLauncherAsExitDoes) {
    const struct {
        int signal;
        const char* name;
    } cases[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        launchertest::TempDir dir;
        LauncherWithPage run(dir.path(), server, refused);
        ASSERT_TRUE(run.open());
        ChildProcess& child = *run.child;

        ASSERT_EQ(kill(child.pid(), c.signal), 0);
        ASSERT_TRUE(child.wait(kWatchdogMs)) << "the launcher did not end\n" << child.out << child.err;
        EXPECT_FALSE(child.signaled());
        EXPECT_EQ(child.exitCode(), 0) << child.err;

        // Exit's lines, on standard output and in the log file, in Exit's order.
        const std::string log = readLive(run.launcherData / "VornLauncherLog.txt");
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
        EXPECT_FALSE(fs::is_symlink(run.lock, ec));
        EXPECT_FALSE(fs::is_symlink(run.lock.parent_path() / "SingletonSocket", ec));
        for (int i = 0; i < 500 && !runningInGroup(run.browser).empty(); ++i) usleep(10000);
        EXPECT_TRUE(runningInGroup(run.browser).empty());
    }
}

// A shut-down that hangs: the disk of the launcher's log file has stopped taking writes (a FIFO
// that nobody reads stands in for it), so the first signal's quit waits in its first log line.
// The next signal ends the process at once, by that signal, and its browser goes with it.
TEST_F(LauncherSignalTest, ASecondSignalEndsAShutDownThatHangs) {
    const struct {
        int first, second;
    } cases[] = {{SIGTERM, SIGTERM}, {SIGINT, SIGINT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
        launchertest::TempDir dir;
        const fs::path log = dir / "data/Vorn Entertainment/VornLauncher/data/VornLauncherLog.txt";
        fs::create_directories(log.parent_path());
        ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
        // Read while the page opens; from then on nobody reads it.
        const int reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        std::string logged;
        auto drain = [&] {
            char buf[4096];
            for (ssize_t n; (n = read(reader, buf, sizeof buf)) > 0;) logged.append(buf, size_t(n));
        };
        LauncherWithPage run(dir.path(), server, refused);
        ASSERT_TRUE(run.open(drain));
        drain();
        ChildProcess& child = *run.child;
        const pid_t pid = child.pid();
        const std::vector<int> logFds = processlist::descriptorsOn(pid, log);
        ASSERT_FALSE(logFds.empty()) << logged;

        ASSERT_TRUE(processlist::fillPipe(log));
        ASSERT_EQ(kill(pid, c.first), 0);
        bool stuck = false;
        for (int i = 0; i < kWatchdogMs / 10 && !(stuck = processlist::writingTo(pid, logFds)); ++i) usleep(10000);
        ASSERT_TRUE(stuck) << "the launcher did not wait on its log file";
        ASSERT_EQ(kill(pid, c.second), 0);

        ASSERT_TRUE(child.wait(kWatchdogMs)) << "the launcher did not end\n" << child.out << child.err;
        EXPECT_TRUE(child.signaled()) << child.exitCode();
        EXPECT_EQ(child.out.find("Exiting with"), std::string::npos) << child.out;
        for (int i = 0; i < 500 && !runningInGroup(run.browser).empty(); ++i) usleep(10000);
        EXPECT_TRUE(runningInGroup(run.browser).empty());
        ::close(reader);
    }
}

// The run script as a terminal's Ctrl-C meets it: one SIGINT to its whole process group ends the
// run as the page's Exit does. The launcher gets it once: a second one would cut its shut-down
// short. Given a display, and with the script's own X server (which must outlive the launcher).
TEST_F(LauncherSignalTest, OneCtrlCToTheRunScriptEndsTheRunCleanly) {
    for (const bool ownDisplay : {false, true}) {
        SCOPED_TRACE(ownDisplay ? "the script's own X server" : "a display given");
        launchertest::TempDir dir;
        samplerun::SampleRun run(dir.path(), VORN_SOURCE_DIR, VORN_BINARY_DIR, {},
                                 {"DISPLAY=" + (ownDisplay ? std::string() : server.display())});
        ASSERT_TRUE(run.started());
        const fs::path lock = dir / "data/Vorn Entertainment/VornLauncher/data/localstore/browser/SingletonLock";
        // A run that ends before its page opens (the script gave up on the service or on its X
        // server, the launcher did not start) fails here at once, with what it printed.
        bool ended = false;
        const bool opened = samplerun::waitFor(
            [&] {
                if (run.waitForExit(std::chrono::seconds(0))) return ended = true;
                const std::string log = run.log();
                const size_t opening = log.find(" INFO Opening ");
                return run.launcher() > 0 && browserOf(run.launcher()) > 0 && opening != std::string::npos &&
                       log.find("/ui/index.html", opening) != std::string::npos;
            },
            std::chrono::seconds(kWatchdogMs / 1000));
        ASSERT_FALSE(ended) << "the run ended before its page opened, wait status " << run.status() << "\n"
                            << run.output() << run.log();
        ASSERT_TRUE(opened) << run.output() << run.log() << whereTheRunIs(dir.path(), run.script());
        const pid_t launcher = run.launcher();

        ASSERT_EQ(kill(-run.script(), SIGINT), 0);
        ASSERT_TRUE(run.waitForExit(std::chrono::seconds(kWatchdogMs / 1000)))
            << run.output() << run.log() << whereTheRunIs(dir.path(), run.script());
        // Interrupted, after a clean end of the launcher.
        EXPECT_TRUE(WIFEXITED(run.status()) && WEXITSTATUS(run.status()) == 130) << run.status() << "\n" << run.output();
        const std::string out = run.output();
        const std::string log = run.log();
        for (const std::string* text : {&out, &log}) {
            const size_t quitting = text->find(" INFO Quitting on SIGINT\n");
            ASSERT_NE(quitting, std::string::npos) << *text;
            EXPECT_EQ(text->find(" INFO Quitting on ", quitting + 1), std::string::npos) << *text;
            EXPECT_NE(text->find(" INFO Exiting with 0\n", quitting), std::string::npos) << *text;
        }
        // The script waited for the launcher, and for the browser it started.
        EXPECT_NE(kill(launcher, 0), 0);
        std::error_code ec;
        EXPECT_FALSE(fs::is_symlink(lock, ec));
    }
}

} // namespace
