// Files and folders of the launcher that other local users must not read: the user data folders
// and everything the launcher writes into them (log, CA file, stream state, local store, the
// downloaded launcher image and its mount folder). Folders are 0700, files 0600; what an earlier
// run left with wider modes is narrowed when it is used again.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace launcher {

// An advisory lock on a file, held while the object lives; the system frees it when the process
// ends, however it ends (a crash or SIGKILL included). The holder's process id is written into
// the file, for the message of whoever finds it taken. The descriptor is close-on-exec, so no
// started program holds the lock on.
class FileLock {
public:
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    enum class Outcome { Taken, Held, Failed };
    // Takes the lock on `path`, made owner-only (as by preparePrivateFile) when missing. Held:
    // another process (or another object of this one) has it; `holder` is its process id, 0 when
    // unknown. Failed: the file cannot be made or locked; `error` says why.
    // The file is opened for writing, as NFS needs for flock. Where the file system does not
    // lock (ENOLCK) the outcome is Failed and a file made for the attempt is removed again, but
    // only while it is still the one under the name.
    static std::unique_ptr<FileLock> take(const std::string& path, Outcome& outcome, pid_t& holder, std::string& error);

private:
    explicit FileLock(int fd) : mFd(fd) {}
    int mFd;
};

// 0 when a file can be made in the folder and a byte written to it now (the file is removed
// again), else the errno value of the failure.
int writeProbe(const std::string& folder);

// Creates the folder and its missing parents owner-only; the folder itself is made 0700 when it
// already existed (its existing parents are left as they are). False when it cannot be made.
bool makePrivateFolder(const std::string& path);

// Creates the file owner-only when it is missing, or narrows an existing one to 0600; the
// content is left alone. A missing folder is made as by makePrivateFolder (an existing one is
// left as it is). A link is refused. False on failure.
bool preparePrivateFile(const std::string& path);

// Opens the file for writing, created (0600) or truncated, close-on-exec, its folder as for
// preparePrivateFile; -1 on failure.
int openPrivateFile(const std::string& path);

// Replaces the file's content with `bytes` (see preparePrivateFile); false on failure, after
// which the file is gone rather than half written.
bool writePrivateFile(const std::string& path, const std::string& bytes);

// Writes every byte to the descriptor of the file at `path` (retrying interrupted writes);
// false when a write fails (errno tells why).
bool writeAll(int fd, const std::string& path, const char* data, size_t size);

} // namespace launcher
