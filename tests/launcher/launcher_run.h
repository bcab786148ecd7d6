// The built launcher program as a child process against a service that refuses every
// connection, its page open in a browser that holds the profile below the test's folder, with
// its user data and its temporary folder there too.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/game/child_process.h"
#include "tests/game/host/xvfb.h"
#include "tests/game/process_list.h"
#include "tools/loopback/http_server.h"

namespace launcherrun {

const std::string kLauncher = VORN_BINARY_DIR "/VornLauncher.app/Contents/MacOS/VornLauncher";
const std::string kBundleUi = VORN_BINARY_DIR "/VornLauncher.app/Contents/Resources/ui";
// Generous: a sanitizer build starts the launcher and its browser slowly. Only a hang reaches it.
constexpr int kWatchdogMs = 120000;

struct LauncherWithPage {
    const std::filesystem::path launcherData;
    const std::filesystem::path log;
    const std::filesystem::path lock;  // the browser's profile lock
    std::unique_ptr<ChildProcess> child;
    pid_t browser = 0;

    // dir: the test's folder (user data in dir/data, TMPDIR dir/tmp).
    LauncherWithPage(const std::filesystem::path& dir, const testx::Xvfb& server, const loopback::RefusedPort& refused)
        : launcherData(dir / "data/Vorn Entertainment/VornLauncher/data"),
          log(launcherData / "VornLauncherLog.txt"),
          lock(launcherData / "localstore/browser/SingletonLock") {
        // A launcher ended by a signal leaves its browser's temporary folder for its next start to
        // remove: below the test's folder, it goes with it.
        std::filesystem::create_directories(dir / "tmp");
        child = std::make_unique<ChildProcess>(
            std::vector<std::string>{kLauncher, "--uiurl", kBundleUi, "--skip-version-check", "--service-url",
                                     refused.url("", true), "--update-check-url", refused.url("", false)},
            std::map<std::string, std::string>{{"DISPLAY", server.display()},
                                               {"XDG_DATA_HOME", (dir / "data").string()},
                                               {"TMPDIR", (dir / "tmp").string()}});
    }

    // False when the page did not open (the reason is in a test failure). Reads the child's
    // output while it waits, and runs meanwhile (when given) as often.
    bool open(const std::function<void()>& meanwhile = {}) {
        if (!child->started()) return ADD_FAILURE() << "the launcher did not start", false;
        const bool opened = child->waitUntil(
            [&] {
                if (meanwhile) meanwhile();
                browser = processlist::browserOf(child->pid());
                return browser > 0 && child->out.find("Opening " + kBundleUi + "/index.html") != std::string::npos;
            },
            kWatchdogMs);
        if (!opened) return ADD_FAILURE() << "the page did not open\n" << child->out << child->err, false;
        if (processlist::runningInGroup(browser).empty()) return ADD_FAILURE() << "no browser runs", false;
        return true;
    }
};

// The program's tests: an X server and a service port that refuses every connection, of their
// own. Not under the thread checker: the program draws through Mesa, which it cannot see into.
class LauncherProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "not under the thread checker";
#endif
        ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    }

    testx::Xvfb server;
    loopback::RefusedPort refused;
};

} // namespace launcherrun
