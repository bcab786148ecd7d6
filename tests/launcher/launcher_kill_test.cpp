// The game update killed with SIGKILL at every step boundary and inside the apply and the sweep,
// then run again: the game folder ends as the new build exactly (and the player's own file),
// with an empty cache and no pending record, every time.
//
// Each run is a child process: this test program again, running only UpdateKill.Child, with its
// folders, the service and the kill point in its environment. The child kills itself when the
// engine logs the chosen line for the chosen time, so the point is the same on every run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "qo/logsink.h"
#include "tests/launcher/launcher_fixture.h"
#include "tools/devservice/devservice.h"
#include "tools/publish/publisher.h"

extern char** environ;

namespace launchertest {
namespace {

namespace fs = std::filesystem;

const char* env(const char* name) {
    const char* v = getenv(name);
    return v ? v : "";
}

// Kills the process at the n-th logged line that contains the text.
class KillAtLine : public qo::LogSink {
public:
    KillAtLine(std::string text, int n) : mText(std::move(text)), mLeft(n) {}
    void write(const std::string& line) override {
        if (!mText.empty() && line.find(mText) != std::string::npos && --mLeft == 0) kill(getpid(), SIGKILL);
    }

private:
    std::string mText;
    std::atomic<int> mLeft;
};

// The child: one launcher, one sign-in, one update; exit status 0 when the update succeeded.
TEST(UpdateKill, Child) {
    if (!*env("VORN_KILL_CHILD")) GTEST_SKIP() << "run by UpdateKill.EveryPointEndsClean";
    KillAtLine killer(env("VORN_KILL_AT"), atoi(env("VORN_KILL_NTH")));
    LauncherHarness harness({"--service-url", env("VORN_KILL_SERVICE"), "-d", env("VORN_KILL_GAME"), "-t",
                             env("VORN_KILL_CACHE")});
    setenv("XDG_DATA_HOME", env("VORN_KILL_HOME"), 1);  // the state files outlive the child
    harness.dir.write("ui/cacert.pem", testsupport::readAll(env("VORN_KILL_CA")));
    harness.start();
    auto run = [&](const std::string& name, std::vector<Value> args) {
        return harness.runOperation(name, std::move(args)).first;
    };
    ASSERT_TRUE(run("login", {std::string("player"), std::string("pw")}));
    ASSERT_TRUE(run("listStreams", {}));
    ASSERT_TRUE(run("checkManifest", {std::string("stable"), std::string(env("VORN_KILL_BUILD"))}));
}

std::map<std::string, std::string> files(const std::string& dir) {
    std::map<std::string, std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = testsupport::readAll(e.path().string());
    return out;
}

class Runner {
public:
    Runner(const devservice::Service& service, const TempDir& work) : mService(service), mWork(work) {}

    // The child's wait status.
    int run(const std::string& build, const std::string& killAt = "", int nth = 1) {
        std::vector<std::string> vars = {
            "VORN_KILL_CHILD=1",
            "VORN_KILL_SERVICE=" + mService.serviceUrl(),
            "VORN_KILL_CA=" + devservice::Service::caFile(),
            "VORN_KILL_GAME=" + mWork / "game",
            "VORN_KILL_CACHE=" + mWork / "cache",
            "VORN_KILL_HOME=" + mWork / "home",
            "VORN_KILL_BUILD=" + build,
            "VORN_KILL_AT=" + killAt,
            "VORN_KILL_NTH=" + std::to_string(nth),
        };
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("VORN_KILL_", 0) != 0) vars.push_back(*e);
        std::vector<char*> envp;
        for (auto& v : vars) envp.push_back(v.data());
        envp.push_back(nullptr);
        std::string self = fs::read_symlink("/proc/self/exe").string();
        std::string filter = "--gtest_filter=UpdateKill.Child";
        char* argv[] = {self.data(), filter.data(), nullptr};
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execve(argv[0], argv, envp.data());
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return status;
    }

private:
    const devservice::Service& mService;
    const TempDir& mWork;
};

bool killed(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }
bool succeeded(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

TEST(UpdateKill, EveryPointEndsClean) {
    if (*env("VORN_KILL_CHILD")) GTEST_SKIP();
#if defined(__SANITIZE_THREAD__)
    // Separate processes, no threads of ours to check; and the thread checker takes the TLS
    // server's reused socket numbers for races with this thread's folder listings.
    GTEST_SKIP() << "not under the thread checker";
#endif
    TempDir serviceDir;
    const std::string big(300000, 'b');
    serviceDir.write("v1/bin/game", "#!/bin/sh\necho one\n");
    serviceDir.write("v1/data/level.txt", "level one");
    serviceDir.write("v1/data/gone-a.txt", "only in one");
    serviceDir.write("v1/data/gone-b.txt", "only in one too");
    serviceDir.write("v1/data/same.bin", big);
    serviceDir.write("v2/bin/game", "#!/bin/sh\necho two\n");
    serviceDir.write("v2/data/level.txt", "level two");
    serviceDir.write("v2/data/same.bin", big);
    serviceDir.write("v2/data/copy.bin", big);
    for (int i = 0; i < 6; ++i) serviceDir.write("v2/more/file" + std::to_string(i), std::string(20000 + i, 'm'));
    for (const char* b : {"v1/bin/game", "v2/bin/game"}) fs::permissions(serviceDir / b, fs::perms::owner_all);
    serviceDir.write("service.json", R"({"titleId": 7, "accounts": [{"name": "player", "password": "pw"}],
        "streams": [{"name": "stable", "titleId": 7, "builds": [{"id": "100", "folder": "v1"}, {"id": "101", "folder": "v2"}]}]})");
    devservice::Service service(devservice::Config::load(serviceDir / "service.json"));

    TempDir work;
    Runner runner(service, work);
    ASSERT_TRUE(succeeded(runner.run("100")));
    work.write("game/saves/slot1", "the player's");
    TempDir base;
    for (const char* d : {"game", "cache", "home"}) fs::copy(work / d, base / d, fs::copy_options::recursive);
    service.newBuild("stable");

    std::map<std::string, std::string> want = files(serviceDir / "v2");
    want["saves/slot1"] = "the player's";
    want["manifest.gz"] = "";  // compared by name only
    const std::string record = work / "home/Test Company/Test Game/data/streams/.state/stable.apply";

    struct Point {
        const char* line;
        int nth;
    };
    const Point points[] = {
        {"Sanity Test:", 1},
        {"Downloading manifest: ", 1},
        {"Writing manifest to ", 1},
        {"Manifest Version ", 1},
        {"Need to update ", 1},
        {"Downloading ", 2},  // the first bundle
        {"Checksum failed for ", 1},  // inside the first check
        {"Unbundling ", 1},           // the first line of the unpacking
        {"Updating: ", 1},            // the first line of the apply
        {"Updating: ", 4},
        {"Delete: ", 1},
        {"Delete: ", 2},
        {"Manifest Version ", 2},  // the final check
        {"All files up to date!", 1},
    };
    for (const Point& p : points) {
        SCOPED_TRACE(std::string(p.line) + " #" + std::to_string(p.nth));
        for (const char* d : {"game", "cache", "home"}) {
            fs::remove_all(work / d);
            fs::copy(base / d, work / d, fs::copy_options::recursive);
        }
        EXPECT_TRUE(killed(runner.run("101", p.line, p.nth))) << "the kill point was not reached";
        ASSERT_TRUE(succeeded(runner.run("101")));
        auto got = files(work / "game");
        if (got.count("manifest.gz")) got["manifest.gz"] = "";
        EXPECT_EQ(got, want);
        EXPECT_EQ(fs::status(work / "game/bin/game").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
        EXPECT_TRUE(files(work / "cache").empty());
        EXPECT_FALSE(fs::exists(record));
    }
}

} // namespace
} // namespace launchertest
