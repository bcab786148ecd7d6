#include "update/game_folder_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qo/pathutil.h"
#include "tesk/osutil.h"

namespace update {


GameFolderLock::Result GameFolderLock::tryLock(const std::string& gameDir) {
    unlock();
    mError = 0;
    const std::string path = qo::path::join(gameDir, kGameFolderLockName, qo::path::STYLE_Posix);
    for (;;) {
        // Not inherited: a game started later must not keep the folder locked. Made exclusively,
        // so that a file this attempt made, and only that, is removed when it cannot be locked.
        bool made = true;
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0 && errno == EEXIST) {
            made = false;
            fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
            // Its holder removed it in between: make it afresh.
            if (fd < 0 && errno == ENOENT) continue;
        }
        int writeError = 0;
        if (fd < 0) {
            writeError = errno;
            made = false;
            // A lock file that is there but not ours to write still serves a local file system.
            if (writeError == EACCES || writeError == EROFS || writeError == EPERM)
                fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            if (fd < 0) {
                mError = writeError;
                return Result::Unavailable;
            }
        }
        if (!tesk::osutil::lockFile(fd, path, LOCK_EX | LOCK_NB)) {
            const int lockError = errno;
            if (lockError == EWOULDBLOCK) {
                ::close(fd);
                return Result::Busy;
            }
            if (made && tesk::osutil::sameFile(fd, path)) ::unlink(path.c_str());
            ::close(fd);
            // NFS refuses a read-only descriptor (EBADF): the write refusal is the reason.
            mError = writeError && lockError == EBADF ? writeError : lockError;
            return Result::Unavailable;
        }
        // The holder before us removes the file as it lets go: a lock on the file it removed
        // would exclude nobody, so only a lock on the file still under the name counts.
        if (tesk::osutil::sameFile(fd, path)) {
            mFd = fd;
            mPath = path;
            return Result::Locked;
        }
        ::close(fd);
    }
}

void GameFolderLock::unlock() {
    if (mFd < 0) return;
    // Removed while still held, so that no update leaves it in the game folder; one that ended
    // without this (a crash) leaves it to the next, which locks it as it finds it. A file put
    // under the name since (by hand, or by a holder after ours) is not ours to remove.
    if (tesk::osutil::sameFile(mFd, mPath)) ::unlink(mPath.c_str());
    ::close(mFd);
    mFd = -1;
}

} // namespace update
