// One update at a time per game folder, across launchers and processes: an advisory lock
// (flock) on a file of its own in the game folder. The kernel drops it with the last descriptor,
// so a launcher that crashes or is killed frees the folder. The holder removes the lock file as
// it lets go, and a lock counts only on the file that is still under the name.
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
        Unavailable,  // the lock file cannot be opened (a folder that cannot be written or made):
                      // nobody can lock it, nor write the game's files there
    };

    GameFolderLock() = default;
    ~GameFolderLock() { unlock(); }
    GameFolderLock(const GameFolderLock&) = delete;
    GameFolderLock& operator=(const GameFolderLock&) = delete;

    // Does not wait. The folder must exist. A lock held by this object is released first.
    Result tryLock(const std::string& gameDir);
    void unlock();
    bool held() const { return mFd >= 0; }

private:
    int mFd = -1;
    std::string mPath;
};

} // namespace update
