// The game folder's update lock and the launcher's data-folder lock where the file system does
// not lock as a local one does: without locks at all (ENOLCK), or locking only through a
// descriptor open for writing (NFS, EBADF otherwise). The lock call is swapped for one that fails
// that way; read-only folders are read-only bind mounts in a mount namespace of the test's own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>

#include <cstring>
#include <filesystem>

#include "launcher/private_files.h"
#include "tests/launcher/launcher_fixture.h"
#include "update/game_folder_lock.h"

namespace launchertest {
namespace {

using update::GameFolderLock;

int noLocks(int, int) {
    errno = ENOLCK;
    return -1;
}

// NFS: a lock only through a descriptor open for writing.
int nfsLock(int fd, int operation) {
    if ((::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY) {
        errno = EBADF;
        return -1;
    }
    return ::flock(fd, operation);
}

struct LockCall {
    explicit LockCall(update::detail::LockCall call) { update::detail::setLockCall(call); }
    ~LockCall() { update::detail::setLockCall(nullptr); }
};

bool inOwnMountNamespace() {
    static const bool own =
        ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return own;
}

struct ReadOnly {
    std::string dir;
    explicit ReadOnly(const std::string& d) : dir(d) {
        EXPECT_EQ(::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
        EXPECT_EQ(::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0) << strerror(errno);
    }
    ~ReadOnly() { ::umount2(dir.c_str(), MNT_DETACH); }
};

TEST(GameFolderLockTest, WithoutLocksItSaysWhyAndLeavesNoLockFile) {
    TempDir game;
    const std::string lockFile = game / update::kGameFolderLockName;
    {
        LockCall call(noLocks);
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

TEST(GameFolderLockTest, OnNfsItLocksThroughADescriptorOpenForWriting) {
    LockCall call(nfsLock);
    TempDir game;
    GameFolderLock first, second;
    ASSERT_EQ(first.tryLock(game.path()), GameFolderLock::Result::Locked);
    EXPECT_EQ(second.tryLock(game.path()), GameFolderLock::Result::Busy);
    first.unlock();
    EXPECT_EQ(second.tryLock(game.path()), GameFolderLock::Result::Locked);
}

TEST(GameFolderLockTest, AReadOnlyFolderIsToldAsSuch) {
    if (!inOwnMountNamespace()) GTEST_SKIP() << "no mount namespace: " << strerror(errno);
    const struct {
        const char* what;
        bool lockFileThere;
        update::detail::LockCall call;
        GameFolderLock::Result result;
        int error;
    } cases[] = {
        // Not the missing lock file of the read-only attempt after the refusal.
        {"no lock file", false, nullptr, GameFolderLock::Result::Unavailable, EROFS},
        // A local file system locks through the read-only descriptor.
        {"a lock file, local", true, nullptr, GameFolderLock::Result::Locked, 0},
        // NFS refuses it (EBADF): the folder's refusal is the reason.
        {"a lock file, NFS", true, nfsLock, GameFolderLock::Result::Unavailable, EROFS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir game;
        if (c.lockFileThere) game.write(update::kGameFolderLockName, "");
        ReadOnly readOnly(game.path());
        LockCall call(c.call);
        GameFolderLock lock;
        EXPECT_EQ(lock.tryLock(game.path()), c.result);
        EXPECT_EQ(lock.error(), c.error) << strerror(lock.error());
    }
}

TEST(DataFolderLockTest, WithoutLocksTheLauncherSaysSoOnceAndRuns) {
    launcher::FileLock::setLockCall(noLocks);
    struct Restore {
        ~Restore() { launcher::FileLock::setLockCall(nullptr); }
    } restore;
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
