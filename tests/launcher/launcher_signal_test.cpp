// The launcher program ended by SIGTERM or SIGINT while its page runs in the browser: it ends as
// the page's Exit does (the same lines, the browser closed and gone, its profile free for the
// next start) with exit status 0; a second signal while that shut-down hangs ends it at once. And
// the run script as a terminal's Ctrl-C meets it: one signal to its process group, one clean exit.
#include <gtest/gtest.h>

#include <fcntl.h>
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
#include "tests/launcher/e2e/sample_run.h"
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

// One running process of /proc (a zombie waiting to be reaped does not run).
struct RunningProcess {
    pid_t pid;
    int parent, group;
    fs::path dir;
};

// The running processes for which keep returns true, in /proc's order.
std::vector<RunningProcess> runningProcesses(const std::function<bool(const RunningProcess&)>& keep) {
    std::vector<RunningProcess> out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = readLive(it->path() / "stat");
        const size_t comm = stat.rfind(')');
        char state = 0;
        RunningProcess p{pid_t(std::stoi(name)), 0, 0, it->path()};
        if (comm == std::string::npos ||
            std::sscanf(stat.c_str() + comm + 1, " %c %d %d", &state, &p.parent, &p.group) != 3 || state == 'Z' ||
            state == 'X')
            continue;
        if (keep(p)) out.push_back(p);
    }
    return out;
}

// The processes of a group that still run.
std::vector<pid_t> runningInGroup(pid_t group) {
    std::vector<pid_t> out;
    for (const RunningProcess& p : runningProcesses([&](const RunningProcess& p) { return p.group == group; }))
        out.push_back(p.pid);
    return out;
}

// The launcher's browser: its child on the debugging pipe; 0 while there is none.
pid_t browserOf(pid_t launcher) {
    const std::vector<RunningProcess> found = runningProcesses([&](const RunningProcess& p) {
        return p.parent == launcher && readLive(p.dir / "cmdline").find("--remote-debugging-pipe") != std::string::npos;
    });
    return found.empty() ? 0 : found.front().pid;
}

// The launcher against a service that refuses every connection, its page open in a browser that
// holds the profile below dir.
struct LauncherWithPage {
    const fs::path launcherData;
    const fs::path lock;
    std::unique_ptr<ChildProcess> child;
    pid_t browser = 0;

    LauncherWithPage(const launchertest::TempDir& dir, const testx::Xvfb& server, const loopback::RefusedPort& refused)
        : launcherData(dir / "data/Vorn Entertainment/VornLauncher/data"),
          lock(launcherData / "localstore/browser/SingletonLock") {
        // A launcher ended by a signal leaves its browser's temporary folder for its next start to
        // remove: below the test's folder, it goes with it.
        fs::create_directories(dir / "tmp");
        child = std::make_unique<ChildProcess>(
            std::vector<std::string>{kLauncher, "--uiurl", kBundleUi, "--skip-version-check", "--service-url",
                                     refused.url("", true), "--update-check-url", refused.url("", false)},
            std::map<std::string, std::string>{
                {"DISPLAY", server.display()}, {"XDG_DATA_HOME", dir / "data"}, {"TMPDIR", dir / "tmp"}});
    }

    // False when the page did not open (the reason is in a test failure).
    bool open() {
        if (!child->started()) return ADD_FAILURE() << "the launcher did not start", false;
        const bool opened = child->waitUntil(
            [&] {
                browser = browserOf(child->pid());
                return browser > 0 && child->out.find("Opening " + kBundleUi + "/index.html") != std::string::npos;
            },
            kWatchdogMs);
        if (!opened) return ADD_FAILURE() << "the page did not open\n" << child->out << child->err, false;
        if (runningInGroup(browser).empty()) return ADD_FAILURE() << "no browser runs", false;
        return true;
    }
};

TEST(LauncherSignalTest, TerminationSignalsEndTheLauncherAsExitDoes) {
#if defined(__SANITIZE_THREAD__)
    // The program draws through Mesa, which the thread checker cannot see into; the signal path
    // itself is checked under it with the shell's test game.
    GTEST_SKIP() << "not under the thread checker";
#endif
    testx::Xvfb server;
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    loopback::RefusedPort refused;
    const struct {
        int signal;
        const char* name;
    } cases[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        launchertest::TempDir dir;
        LauncherWithPage run(dir, server, refused);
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

// Fills the pipe that a process writes its standard output to, through a file description of
// our own (not blocking, unlike the process's): its next line waits until the pipe is read.
bool fillOutputPipe(pid_t pid) {
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/fd/1").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const std::string block(4096, '\n');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, "\n", 1) > 0) {
    }
    const bool full = errno == EAGAIN;
    close(fd);
    return full;
}

// Whether a thread of the process waits in a write to its standard output.
bool writingOutput(pid_t pid) {
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end; it.increment(ec)) {
        std::istringstream call(readLive(it->path() / "syscall"));
        long number = -1;
        std::string fd;
        if (call >> number >> fd && number == SYS_write && fd == "0x1") return true;
    }
    return false;
}

// A shut-down that hangs: the terminal has stopped taking the launcher's output (its standard
// output is a full pipe that nobody reads), so the first signal's quit waits in its first log
// line. The next signal ends the process at once, by that signal, and its browser goes with it.
TEST(LauncherSignalTest, ASecondSignalEndsAShutDownThatHangs) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "not under the thread checker";
#endif
    testx::Xvfb server;
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    loopback::RefusedPort refused;
    const struct {
        int first, second;
    } cases[] = {{SIGTERM, SIGTERM}, {SIGINT, SIGINT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
        launchertest::TempDir dir;
        LauncherWithPage run(dir, server, refused);
        ASSERT_TRUE(run.open());
        ChildProcess& child = *run.child;
        const pid_t pid = child.pid();

        // From here on nothing reads the launcher's output until it has ended.
        ASSERT_TRUE(fillOutputPipe(pid));
        ASSERT_EQ(kill(pid, c.first), 0);
        bool stuck = false;
        for (int i = 0; i < kWatchdogMs / 10 && !(stuck = writingOutput(pid)); ++i) usleep(10000);
        ASSERT_TRUE(stuck) << "the launcher did not wait on its output";
        ASSERT_EQ(kill(pid, c.second), 0);

        ASSERT_TRUE(child.wait(kWatchdogMs)) << "the launcher did not end\n" << child.out << child.err;
        EXPECT_TRUE(child.signaled()) << child.exitCode();
        EXPECT_EQ(child.out.find("Exiting with"), std::string::npos) << child.out;
        for (int i = 0; i < 500 && !runningInGroup(run.browser).empty(); ++i) usleep(10000);
        EXPECT_TRUE(runningInGroup(run.browser).empty());
    }
}

// The run script as a terminal's Ctrl-C meets it: one SIGINT to its whole process group ends the
// run as the page's Exit does. The launcher gets it once: a second one would cut its shut-down
// short. Given a display, and with the script's own X server (which must outlive the launcher).
TEST(LauncherSignalTest, OneCtrlCToTheRunScriptEndsTheRunCleanly) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "not under the thread checker";
#endif
    testx::Xvfb server;
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    for (const bool ownDisplay : {false, true}) {
        SCOPED_TRACE(ownDisplay ? "the script's own X server" : "a display given");
        launchertest::TempDir dir;
        samplerun::SampleRun run(dir.path(), VORN_SOURCE_DIR, VORN_BINARY_DIR, {},
                                 {"DISPLAY=" + (ownDisplay ? std::string() : server.display())});
        ASSERT_TRUE(run.started());
        const fs::path lock = dir / "data/Vorn Entertainment/VornLauncher/data/localstore/browser/SingletonLock";
        ASSERT_TRUE(samplerun::waitFor(
            [&] {
                const std::string log = run.log();
                const size_t opening = log.find(" INFO Opening ");
                return run.launcher() > 0 && browserOf(run.launcher()) > 0 && opening != std::string::npos &&
                       log.find("/ui/index.html", opening) != std::string::npos;
            },
            std::chrono::seconds(kWatchdogMs / 1000)))
            << run.output();
        const pid_t launcher = run.launcher();

        ASSERT_EQ(kill(-run.script(), SIGINT), 0);
        ASSERT_TRUE(run.waitForExit(std::chrono::seconds(kWatchdogMs / 1000))) << run.output();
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
