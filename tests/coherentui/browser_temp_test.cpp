// The browser temporary folders that earlier runs left in TMPDIR: removed when nobody holds them
// (their launcher has ended), never while a launcher holds one, never another user's, never what
// only looks like one. Where the file system has no locks the browser still starts, and what it
// made still goes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "browser_process.h"
#include "qo/logsink.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(BrowserTempFolders, LeftoversGoHeldAndForeignOnesStay) {
    testsupport::TempDir dir;
    const fs::path tmp = dir / "tmp";
    auto folder = [&](const std::string& name, bool marked) {
        fs::create_directories(tmp / name / "cache");
        std::ofstream(tmp / name / "cache/file") << "x";
        std::ofstream(tmp / name / ".vorn-lock");
        if (marked) std::ofstream(tmp / name / ".vorn-owner");
        return tmp / name;
    };
    const fs::path left = folder("vorn-aB3xYz", true);     // its launcher ended
    const fs::path held = folder("vorn-Held01", true);     // its launcher runs
    const fs::path fresh = folder("vorn-New001", false);   // not marked yet, just made
    const fs::path longer = folder("vorn-abcdefg", true);  // not a name of ours
    const fs::path other = folder("other-abcdef", true);
    const fs::path target = folder("target", true);
    fs::create_directory_symlink(target, tmp / "vorn-Link01");
    // As a launcher holds it: its lock file, opened for writing (NFS locks no other way).
    const int lock = ::open((held / ".vorn-lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    std::vector<fs::path> kept = {held, fresh, longer, other, target, tmp / "vorn-Link01"};
    const size_t expected = 1;
    if (geteuid() == 0) {
        // Another user's, whatever it holds.
        const fs::path foreign = folder("vorn-Other1", true);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        kept.push_back(foreign);
    }

    EXPECT_EQ(Coherent::UI::backend::removeLeftoverTempFolders(tmp.string()), expected);
    EXPECT_FALSE(fs::exists(left));
    for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::exists(target / "cache/file"));

    // Let go, the held one goes with the next sweep.
    ::close(lock);
    EXPECT_EQ(Coherent::UI::backend::removeLeftoverTempFolders(tmp.string()), 1u);
    EXPECT_FALSE(fs::exists(held));
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_EQ(Coherent::UI::backend::removeLeftoverTempFolders(dir / "missing"), 0u);
}

// TMPDIR pointed elsewhere for a test's scope.
class TempDirEnv {
public:
    explicit TempDirEnv(const std::string& dir) {
        if (const char* was = getenv("TMPDIR")) mWas = was, mHad = true;
        setenv("TMPDIR", dir.c_str(), 1);
    }
    ~TempDirEnv() { mHad ? setenv("TMPDIR", mWas.c_str(), 1) : unsetenv("TMPDIR"); }

private:
    std::string mWas;
    bool mHad = false;
};

int gLockErrno = 0;
int failingFlock(int, int) {
    errno = gLockErrno;
    return -1;
}

class BrowserTempLock : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(tmp);
        fs::create_directories(profile);
    }
    void TearDown() override { Coherent::UI::backend::setFlockForTesting(nullptr); }
    std::vector<std::string> tmpEntries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(tmp)) names.push_back(e.path().filename().string());
        return names;
    }
    size_t lockWarnings(const qo::LogSinkMemory& log) const {
        size_t n = 0;
        for (const std::string& line : log.messages())
            n += line.find("cannot lock the browser's temporary folder") != std::string::npos;
        return n;
    }
    testsupport::TempDir dir;
    const fs::path tmp = dir / "tmp";
    const fs::path profile = dir / "profile";
    TempDirEnv env{tmp.string()};
    // Any program: only the temporary folder's life is looked at here.
    Coherent::UI::backend::BrowserProcess::Options options{"/bin/true", profile.string(), false};
};

// A file system without locks (ENOLCK, as NFS without its lock service): the browser starts, the
// launcher says so once, other launchers' sweeps leave the folder, and stop removes it.
TEST_F(BrowserTempLock, WithoutLocksTheBrowserStartsAndItsFolderStillGoes) {
    qo::LogSinkMemory log(0);
    for (int err : {ENOLCK, EOPNOTSUPP}) {
        SCOPED_TRACE(err);
        gLockErrno = err;
        Coherent::UI::backend::setFlockForTesting(failingFlock);
        Coherent::UI::backend::BrowserProcess first, second;
        std::string error;
        ASSERT_TRUE(first.start(options, error)) << error;
        const fs::path temp = fs::read_symlink(profile / "VornBrowserTemp");
        EXPECT_TRUE(fs::exists(temp / ".vorn-owner"));
        // Unlockable, it cannot be told from a leftover: it stays.
        EXPECT_EQ(Coherent::UI::backend::removeLeftoverTempFolders(tmp.string()), 0u);
        EXPECT_TRUE(fs::exists(temp / ".vorn-owner"));
        first.stop(std::chrono::milliseconds(0));
        EXPECT_EQ(tmpEntries(), std::vector<std::string>{});
        ASSERT_TRUE(second.start(options, error)) << error;
        second.stop(std::chrono::milliseconds(0));
        EXPECT_EQ(tmpEntries(), std::vector<std::string>{});
    }
    EXPECT_EQ(lockWarnings(log), 1u);  // once per process
}

// A lock that failed for another reason is an error, and the folder made for it goes.
TEST_F(BrowserTempLock, AFailedLockFailsTheStartAndLeavesNothing) {
    gLockErrno = EIO;
    Coherent::UI::backend::setFlockForTesting(failingFlock);
    Coherent::UI::backend::BrowserProcess browser;
    std::string error;
    EXPECT_FALSE(browser.start(options, error));
    EXPECT_NE(error.find("cannot lock the browser's temporary folder"), std::string::npos) << error;
    EXPECT_NE(error.find(strerror(EIO)), std::string::npos) << error;
    EXPECT_EQ(tmpEntries(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(fs::symlink_status(profile / "VornBrowserTemp")));
}

// With locks, a running browser's folder is held through its lock file: a sweep leaves it.
TEST_F(BrowserTempLock, ARunningBrowsersFolderIsHeld) {
    Coherent::UI::backend::BrowserProcess browser;
    std::string error;
    ASSERT_TRUE(browser.start(options, error)) << error;
    const fs::path temp = fs::read_symlink(profile / "VornBrowserTemp");
    EXPECT_EQ(Coherent::UI::backend::removeLeftoverTempFolders(tmp.string()), 0u);
    EXPECT_TRUE(fs::exists(temp / ".vorn-owner"));
    browser.stop(std::chrono::milliseconds(0));
    EXPECT_EQ(tmpEntries(), std::vector<std::string>{});
}

} // namespace
