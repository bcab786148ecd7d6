// Surface files after a launcher is killed: a launcher in another process (this test program,
// started again for the holder test alone) holds its surfaces until SIGKILL ends it; the next
// launcher to start removes what it left.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "tests/launcher/launcher_fixture.h"

extern char** environ;

namespace launchertest {
namespace {

const char* const kHolderRecord = "VORN_SURFACE_HOLDER_RECORD";

// The surface files in /tmp that this process holds open (by inode: an open descriptor need
// not show the file's current name).
std::vector<std::string> heldSurfaces() {
    std::set<std::pair<dev_t, ino_t>> open;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) open.insert({st.st_dev, st.st_ino});
    }
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
        struct stat st {};
        if (entry.path().filename().string().rfind("buffer_", 0) == 0 && ::lstat(entry.path().c_str(), &st) == 0 &&
            open.count({st.st_dev, st.st_ino}))
            names.push_back(entry.path().string());
    }
    return names;
}

// The page draws one frame while the launcher runs frames; its surface exists from then on.
bool drawOnce(LauncherHarness& h) {
    auto page = h.page;
    auto done = std::async(std::launch::async, [page] { return page->draw([](uint8_t*, unsigned, unsigned) {}); });
    for (int i = 0; i < 1000 && done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready; ++i) h.frame();
    return done.get();
}

// Run on its own by the test below; skipped in a normal run.
TEST(SurfaceHolder, HoldsItsSurfacesUntilKilled) {
    const char* record = std::getenv(kHolderRecord);
    if (!record) GTEST_SKIP() << "started only by SurfaceFilesAfterAKill";
    LauncherHarness h;
    h.start();
    ASSERT_TRUE(drawOnce(h));
    const std::vector<std::string> names = heldSurfaces();
    ASSERT_FALSE(names.empty());
    {
        std::ofstream out(std::string(record) + ".part");
        for (const auto& n : names) out << n << "\n";
    }
    std::filesystem::rename(std::string(record) + ".part", record);
    for (;;) {
        h.frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TEST(SurfaceFilesAfterAKill, AreGoneOnceTheLauncherStartsAgain) {
    TempDir dir;
    const std::string record = dir / "surfaces";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args = {self, "--gtest_filter=SurfaceHolder.HoldsItsSurfacesUntilKilled"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(std::string(kHolderRecord) + "=" + record);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    for (int i = 0; i < 3000 && !std::filesystem::exists(record); ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = 0;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(pid, 0) << "the holder ended by itself";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ASSERT_TRUE(std::filesystem::exists(record)) << "the holder never reported its surfaces";

    std::vector<std::string> left;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) left.push_back(line);
    ASSERT_FALSE(left.empty());

    LauncherHarness h;
    h.start();
    ASSERT_TRUE(drawOnce(h));
    for (const auto& name : left) EXPECT_FALSE(std::filesystem::exists(name)) << name;
    // The new launcher's own surfaces are there and stay.
    const std::vector<std::string> held = heldSurfaces();
    ASSERT_FALSE(held.empty());
    for (const auto& name : held) EXPECT_TRUE(std::filesystem::exists(name)) << name;
}

} // namespace
} // namespace launchertest
