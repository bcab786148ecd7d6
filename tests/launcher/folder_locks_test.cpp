// The game folder's update lock and the launcher's data-folder lock where the file system does
// not lock as a local one does: without locks at all (ENOLCK), or locking only through a
// descriptor open for writing (NFS, EBADF otherwise). The lock calls fail that way through the
// file fault injector; read-only folders are read-only bind mounts in a mount namespace of the
// test's own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "launcher/private_files.h"
#include "tesk/file_faults.h"
#include "tests/launcher/launcher_fixture.h"
#include "tests/support/private_mounts.h"
#include "update/game_folder_lock.h"

namespace launchertest {
namespace {

using tesk::faults::FileOp;
using update::GameFolderLock;

// The access mode (O_RDONLY, O_WRONLY, O_RDWR) of this process's descriptor that holds an flock
// on the file at `path`; -1 when none does.
int lockingDescriptorMode(const std::string& path) {
    struct stat file {};
    if (::stat(path.c_str(), &file) != 0) return -1;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) != 0) continue;
        if (st.st_dev != file.st_dev || st.st_ino != file.st_ino) continue;
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        int flags = -1;
        bool locked = false;
        for (std::string line; std::getline(info, line);) {
            if (line.rfind("flags:", 0) == 0) flags = std::stoi(line.substr(6), nullptr, 8);
            if (line.rfind("lock:", 0) == 0 && line.find("FLOCK") != std::string::npos) locked = true;
        }
        if (locked && flags >= 0) return flags & O_ACCMODE;
    }
    return -1;
}

bool inOwnMountNamespace() {
    static const bool own = testsupport::enterPrivateMounts();
    return own;
}

TEST(GameFolderLockTest, WithoutLocksItSaysWhyAndLeavesNoLockFile) {
    TempDir game;
    const std::string lockFile = game / update::kGameFolderLockName;
    {
        tesk::faults::Injector faults;
        faults.failEvery(FileOp::Lock, lockFile, ENOLCK);
        GameFolderLock lock;
        EXPECT_EQ(lock.tryLock(game.path()), GameFolderLock::Result::Unavailable);
        EXPECT_EQ(lock.error(), ENOLCK);
        EXPECT_FALSE(lock.held());
        EXPECT_FALSE(std::filesystem::exists(lockFile)) << "the lock file made for the attempt is removed";
        // One that was there before is not this attempt's to remove.
        game.write(update::kGameFolderLockName, "");
        EXPECT_EQ(lock.tryLock(game.path()), GameFolderLock::Result::Unavailable);
        EXPECT_TRUE(std::filesystem::exists(lockFile));
    }
    // Where locks work again, the same folder locks and is left clean.
    GameFolderLock lock;
    EXPECT_EQ(lock.tryLock(game.path()), GameFolderLock::Result::Locked);
    EXPECT_EQ(lock.error(), 0);
    lock.unlock();
    EXPECT_FALSE(std::filesystem::exists(lockFile));
}

// NFS locks through no other descriptor.
TEST(GameFolderLockTest, ItLocksThroughADescriptorOpenForWriting) {
    TempDir game;
    GameFolderLock first, second;
    ASSERT_EQ(first.tryLock(game.path()), GameFolderLock::Result::Locked);
    EXPECT_EQ(lockingDescriptorMode(game / update::kGameFolderLockName), O_RDWR);
    EXPECT_EQ(second.tryLock(game.path()), GameFolderLock::Result::Busy);
    first.unlock();
    EXPECT_EQ(second.tryLock(game.path()), GameFolderLock::Result::Locked);
}

TEST(GameFolderLockTest, AReadOnlyFolderIsToldAsSuch) {
    if (!inOwnMountNamespace()) GTEST_SKIP() << "no mount namespace: " << strerror(errno);
    const struct {
        const char* what;
        bool lockFileThere;
        int lockError;  // what the lock call fails with; 0: it does not fail
        GameFolderLock::Result result;
        int error;
    } cases[] = {
        // Not the missing lock file of the read-only attempt after the refusal.
        {"no lock file", false, 0, GameFolderLock::Result::Unavailable, EROFS},
        // A local file system locks through the read-only descriptor.
        {"a lock file, local", true, 0, GameFolderLock::Result::Locked, 0},
        // NFS refuses it (EBADF): the folder's refusal is the reason.
        {"a lock file, NFS", true, EBADF, GameFolderLock::Result::Unavailable, EROFS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir game;
        if (c.lockFileThere) game.write(update::kGameFolderLockName, "");
        testsupport::TestMount readOnly;
        ASSERT_EQ(readOnly.readOnly(game.path()), "");
        tesk::faults::Injector faults;
        if (c.lockError) faults.failEvery(FileOp::Lock, game / update::kGameFolderLockName, c.lockError);
        GameFolderLock lock;
        EXPECT_EQ(lock.tryLock(game.path()), c.result);
        EXPECT_EQ(lock.error(), c.error) << strerror(lock.error());
    }
}

TEST(DataFolderLockTest, WithoutLocksTheLauncherSaysSoOnceAndRuns) {
    tesk::faults::Injector faults;
    faults.failEvery(FileOp::Lock, "/VornLauncher.lock", ENOLCK);
    LauncherHarness h;
    CapturedLog log;
    h.start();
    EXPECT_EQ(log.count("Could not lock the data folder "), 1u);
    EXPECT_TRUE(log.contains("No locks available")) << "the reason";
    EXPECT_FALSE(std::filesystem::exists(h.userData("Vorn Entertainment", "VornLauncher") + "/VornLauncher.lock"))
        << "the lock file made for the attempt is removed";
    // The launcher works all the same.
    const std::string id = h.callText("listStreams");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(h.waitForResult(id).args.size(), 3u);
    h.gui.reset();
}

} // namespace
} // namespace launchertest
