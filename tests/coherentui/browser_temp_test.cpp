// The browser temporary folders that earlier runs left in TMPDIR: removed when nobody holds them
// (their launcher has ended), never while a launcher holds one (this one or one from before the
// lock file, which locked the folder itself), never another user's, never what only looks like
// one. Where the file system has no locks the browser still starts, and what it made still goes.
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
#include "tesk/file_faults.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tesk::faults::FileOp;

// A descriptor locked as a launcher locks: the lock file, opened for writing (NFS locks no other
// way), or, as launchers before the lock file did, the folder itself.
int lockedAsALauncher(const fs::path& path) {
    const int fd = ::open(path.c_str(), (fs::is_directory(path) ? O_RDONLY | O_DIRECTORY : O_RDWR) | O_CLOEXEC);
    if (fd >= 0 && flock(fd, LOCK_EX) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The sweep of a launcher from before the lock file: a marked folder goes when its own lock can
// be taken. True when it would remove the folder.
bool anEarlierSweepWouldRemove(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool taken = flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return taken && fs::exists(folder / ".vorn-owner");
}

TEST(BrowserTempFolders, LeftoversGoHeldAndForeignOnesStay) {
    testsupport::TempDir dir;
    const fs::path tmp = dir / "tmp";
    auto folder = [&](const std::string& name, bool marked, bool lockFile = true) {
        fs::create_directories(tmp / name / "cache");
        std::ofstream(tmp / name / "cache/file") << "x";
        if (lockFile) std::ofstream(tmp / name / ".vorn-lock");
        if (marked) std::ofstream(tmp / name / ".vorn-owner");
        return tmp / name;
    };
    // "Earlier": a launcher from before the lock file, which locked the folder itself.
    const fs::path left = folder("vorn-aB3xYz", true);                // its launcher ended
    const fs::path leftEarlier = folder("vorn-Old001", true, false);  // an earlier one's, ended
    const fs::path held = folder("vorn-Held01", true);                // its launcher runs
    const fs::path heldEarlier = folder("vorn-Old002", true, false);  // an earlier one runs
    const fs::path heldFolder = folder("vorn-Held02", true);          // its folder held, its lock file not
    const fs::path fresh = folder("vorn-New001", false);              // not marked yet, just made
    const fs::path longer = folder("vorn-abcdefg", true);             // not a name of ours
    const fs::path other = folder("other-abcdef", true);
    const fs::path target = folder("target", true);
    fs::create_directory_symlink(target, tmp / "vorn-Link01");
    std::vector<int> locks;
    for (const fs::path& p : {held / ".vorn-lock", heldEarlier, heldFolder}) {
        locks.push_back(lockedAsALauncher(p));
        ASSERT_GE(locks.back(), 0) << p;
    }
    std::vector<fs::path> kept = {held, heldEarlier, heldFolder, fresh, longer, other, target, tmp / "vorn-Link01"};
    const size_t expected = 2;
    if (geteuid() == 0) {
        // Another user's, whatever it holds.
        const fs::path foreign = folder("vorn-Other1", true);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        kept.push_back(foreign);
    }

    EXPECT_EQ(Coherent::UI::backend::removeLeftoverTempFolders(tmp.string()), expected);
    EXPECT_FALSE(fs::exists(left));
    EXPECT_FALSE(fs::exists(leftEarlier));
    for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::exists(target / "cache/file"));
    EXPECT_TRUE(fs::exists(heldEarlier / "cache/file"));

    // Let go, the held ones go with the next sweep.
    for (int fd : locks) ::close(fd);
    EXPECT_EQ(Coherent::UI::backend::removeLeftoverTempFolders(tmp.string()), 3u);
    for (const fs::path& p : {held, heldEarlier, heldFolder}) EXPECT_FALSE(fs::exists(p)) << p;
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

class BrowserTempLock : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(tmp);
        fs::create_directories(profile);
    }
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
// launcher says so once for the temporary folder, other launchers' sweeps leave the folder, and
// stop removes it. The warnings counted are this test's own: another TMPDIR (each test has one)
// is told again.
TEST_F(BrowserTempLock, WithoutLocksTheBrowserStartsAndItsFolderStillGoes) {
    qo::LogSinkMemory log(0);
    for (int err : {ENOLCK, EOPNOTSUPP}) {
        SCOPED_TRACE(err);
        tesk::faults::Injector faults;
        faults.failEvery(FileOp::Lock, tmp.string(), err);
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
    EXPECT_EQ(lockWarnings(log), 1u);  // once for this TMPDIR
}

// On NFS the folder's own lock fails (a folder opens read-only, and NFS locks only through a
// descriptor opened for writing): the lock file holds the folder all the same, and tells a
// leftover there.
TEST_F(BrowserTempLock, WhereTheFolderCannotBeLockedItsLockFileTells) {
    qo::LogSinkMemory log(0);
    Coherent::UI::backend::BrowserProcess browser;
    std::string error;
    {
        tesk::faults::Injector faults;
        faults.failNth(FileOp::Lock, 1, tmp.string(), EBADF);  // the folder's, taken first
        ASSERT_TRUE(browser.start(options, error)) << error;
        EXPECT_EQ(faults.fired().size(), 1u);
    }
    const fs::path temp = fs::read_symlink(profile / "VornBrowserTemp");
    const fs::path left = tmp / "vorn-Left01";
    fs::create_directories(left);
    std::ofstream(left / ".vorn-lock");
    std::ofstream(left / ".vorn-owner");
    {
        tesk::faults::Injector faults;
        for (const fs::path& folder : {temp, left}) faults.failNth(FileOp::Lock, 1, folder.string(), EBADF);
        EXPECT_EQ(Coherent::UI::backend::removeLeftoverTempFolders(tmp.string()), 1u);
        EXPECT_EQ(faults.fired().size(), 2u);
    }
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::exists(temp / ".vorn-owner"));
    EXPECT_EQ(lockWarnings(log), 0u) << "nothing to tell: the lock file holds";
    browser.stop(std::chrono::milliseconds(0));
    EXPECT_EQ(tmpEntries(), std::vector<std::string>{});
}

// A lock that failed for another reason is an error, and the folder made for it goes: the
// folder's own lock or its lock file's.
TEST_F(BrowserTempLock, AFailedLockFailsTheStartAndLeavesNothing) {
    for (const char* which : {"folder", "lock file"}) {
        SCOPED_TRACE(which);
        tesk::faults::Injector faults;
        if (which == std::string("folder")) faults.failNth(FileOp::Lock, 1, tmp.string(), EIO);
        else faults.failEvery(FileOp::Lock, ".vorn-lock", EIO);
        Coherent::UI::backend::BrowserProcess browser;
        std::string error;
        EXPECT_FALSE(browser.start(options, error));
        EXPECT_EQ(faults.fired().size(), 1u);
        EXPECT_NE(error.find("cannot lock the browser's temporary folder"), std::string::npos) << error;
        EXPECT_NE(error.find(strerror(EIO)), std::string::npos) << error;
        EXPECT_EQ(tmpEntries(), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(fs::symlink_status(profile / "VornBrowserTemp")));
    }
}

// With locks, a running browser's folder is held through both its locks: neither this
// launcher's sweep nor that of a launcher from before the lock file (which tries the folder's own
// lock alone) removes it while it runs.
TEST_F(BrowserTempLock, ARunningBrowsersFolderIsHeld) {
    Coherent::UI::backend::BrowserProcess browser;
    std::string error;
    ASSERT_TRUE(browser.start(options, error)) << error;
    const fs::path temp = fs::read_symlink(profile / "VornBrowserTemp");
    EXPECT_EQ(Coherent::UI::backend::removeLeftoverTempFolders(tmp.string()), 0u);
    EXPECT_FALSE(anEarlierSweepWouldRemove(temp));
    EXPECT_TRUE(fs::exists(temp / ".vorn-owner"));
    browser.stop(std::chrono::milliseconds(0));
    EXPECT_EQ(tmpEntries(), std::vector<std::string>{});
}

} // namespace
