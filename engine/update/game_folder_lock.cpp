#include "update/game_folder_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qo/pathutil.h"

namespace update {

GameFolderLock::Result GameFolderLock::tryLock(const std::string& gameDir) {
    unlock();
    const std::string path = qo::path::join(gameDir, kGameFolderLockName, qo::path::STYLE_Posix);
    for (;;) {
        // Not inherited: a game started later must not keep the folder locked.
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        // flock needs no write access: a lock file that is there but read-only still serves.
        if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return Result::Unavailable;
        int r;
        do r = ::flock(fd, LOCK_EX | LOCK_NB);
        while (r != 0 && errno == EINTR);
        if (r != 0) {
            const bool busy = errno == EWOULDBLOCK;
            ::close(fd);
            return busy ? Result::Busy : Result::Unavailable;
        }
        // The holder before us removes the file as it lets go: a lock on the file it removed
        // would exclude nobody, so only a lock on the file still under the name counts.
        struct stat held, named;
        if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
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
    // without this (a crash) leaves it to the next, which locks it as it finds it.
    ::unlink(mPath.c_str());
    ::close(mFd);
    mFd = -1;
}

} // namespace update
