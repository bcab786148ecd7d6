// One update at a time per game folder, across launchers and processes: an advisory lock
// (flock) on a file of its own in the game folder. The kernel drops it with the last descriptor,
// so a launcher that crashes or is killed frees the folder. The holder removes the lock file as
// it lets go, and a lock counts only on the file that is still under the name.
//
// The lock file is opened for writing, as NFS needs for flock. Where that cannot be had (a lock
// file that is there but not ours to write) a read-only descriptor is tried, which serves on a
// local file system only. A file system without locks (ENOLCK) or one that refuses them gives
// Unavailable with the reason; the lock file this object made for the attempt is removed again.
#pragma once

#include <string>

namespace update {

// The lock file's name in the game folder.
inline constexpr char kGameFolderLockName[] = ".vorn-update.lock";

class GameFolderLock {
public:
    enum class Result {
        Locked,       // this object holds the folder now
        Busy,         // another holder has it
        Unavailable,  // no lock can be had here (error() says why): the lock file cannot be made
                      // or opened, or the file system does not lock. Whoever uses the folder
                      // then does so unlocked.
    };

    GameFolderLock() = default;
    ~GameFolderLock() { unlock(); }
    GameFolderLock(const GameFolderLock&) = delete;
    GameFolderLock& operator=(const GameFolderLock&) = delete;

    // Does not wait. The folder must exist. A lock held by this object is released first.
    Result tryLock(const std::string& gameDir);
    void unlock();
    bool held() const { return mFd >= 0; }
    // The errno value of the last Unavailable (0 after any other result): the first refusal met,
    // so a folder that may not be written is told as such, not as the missing lock file of the
    // read-only attempt after it.
    int error() const { return mError; }

private:
    int mFd = -1;
    int mError = 0;
    std::string mPath;
};

} // namespace update
