#include "launcher/private_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "qo/pathutil.h"
#include "tesk/file_faults.h"
#include "tesk/osutil.h"

namespace launcher {

namespace {

using tesk::faults::FileOp;
using tesk::faults::fail;

bool changeMode(const std::string& path, mode_t mode) { return !fail(FileOp::Chmod, path) && ::chmod(path.c_str(), mode) == 0; }

} // namespace

int writeProbe(const std::string& folder) {
    std::string probe = qo::path::join(folder, ".vorn-write-test-XXXXXX");
    const int fd = fail(FileOp::Open, probe) ? -1 : ::mkostemp(probe.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    const char byte = 0;
    const int error = !fail(FileOp::Write, probe) && ::write(fd, &byte, 1) == 1 ? 0 : errno;
    ::close(fd);
    ::unlink(probe.c_str());
    return error;
}

bool makePrivateFolder(const std::string& path) {
    if (path.empty()) return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return false;
        return (st.st_mode & 07777) == 0700 || changeMode(path, 0700);
    }
    const std::string parent = qo::path::parent(path).str();
    if (!parent.empty() && parent != path && ::access(parent.c_str(), F_OK) != 0) {
        // Parents made here are ours alone as well.
        if (!makePrivateFolder(parent)) return false;
    }
    if (fail(FileOp::Mkdir, path) || (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)) return false;
    // mkdir's mode is narrowed by the umask, never widened; one more chmod makes it exact.
    return changeMode(path, 0700);
}

namespace {

// Removes the file this call made, unless another process has replaced it since.
void removeMade(int fd, const std::string& path) {
    if (tesk::osutil::sameFile(fd, path)) ::unlink(path.c_str());
}

// `access` is O_WRONLY or O_RDWR; `made` says whether the file was made here.
int openPrivate(const std::string& path, bool truncate, int access, bool& made) {
    made = false;
    // A missing folder is made private; an existing one is the caller's to narrow.
    const std::string folder = qo::path::parent(path).str();
    if (!folder.empty() && ::access(folder.c_str(), F_OK) != 0 && !makePrivateFolder(folder)) return -1;
    if (fail(FileOp::Open, path)) return -1;
    // Made here when missing, so that a failure below can take it away again.
    int fd = ::open(path.c_str(), access | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    made = fd >= 0;
    if (!made) {
        if (errno != EEXIST) return -1;
        fd = ::open(path.c_str(), access | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return -1;
    }
    // Narrowed before its content goes: a file that stays readable by others keeps what it held.
    if (fail(FileOp::Chmod, path) || ::fchmod(fd, 0600) != 0 || (truncate && ::ftruncate(fd, 0) != 0)) {
        const int err = errno;
        if (made) removeMade(fd, path);
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

int openPrivate(const std::string& path, bool truncate) {
    bool made;
    return openPrivate(path, truncate, O_WRONLY, made);
}

} // namespace

bool preparePrivateFile(const std::string& path) {
    const int fd = openPrivate(path, false);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

int openPrivateFile(const std::string& path) { return openPrivate(path, true); }

bool writePrivateFile(const std::string& path, const std::string& bytes) {
    const int fd = openPrivateFile(path);
    if (fd < 0) return false;
    if (!writeAll(fd, path, bytes.data(), bytes.size())) {
        ::close(fd);
        // Its old content is gone already; a part of the new one is worth less than nothing.
        ::unlink(path.c_str());
        return false;
    }
    if (::close(fd) == 0) return true;
    ::unlink(path.c_str());
    return false;
}

FileLock::~FileLock() { ::close(mFd); }

std::unique_ptr<FileLock> FileLock::take(const std::string& path, Outcome& outcome, pid_t& holder,
                                         std::string& error) {
    holder = 0;
    outcome = Outcome::Failed;
    // Open for writing: NFS locks only through such a descriptor.
    bool made;
    const int fd = openPrivate(path, false, O_RDWR, made);
    if (fd < 0) {
        error = std::string("it cannot be made: ") + std::strerror(errno);
        return nullptr;
    }
    // flock, not fcntl's record locks: those would go with any descriptor of the file that this
    // process closes, and do not keep two holders in one process apart.
    if (!tesk::osutil::lockFile(fd, path, LOCK_EX | LOCK_NB)) {
        const int err = errno;
        if (err == EWOULDBLOCK) {
            outcome = Outcome::Held;
            char text[32] = {};
            const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
            if (n > 0) holder = pid_t(std::atoi(text));
        } else {
            error = std::strerror(err);
            // A file system without locks (ENOLCK): the file made for the attempt serves nobody.
            if (made) removeMade(fd, path);
        }
        ::close(fd);
        return nullptr;
    }
    // The holder's own file from here on; a number left by a holder that is gone is replaced.
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Without the number the lock holds all the same; only the message of a second one lacks it.
    if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
    outcome = Outcome::Taken;
    return std::unique_ptr<FileLock>(new FileLock(fd));
}

bool writeAll(int fd, const std::string& path, const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = fail(FileOp::Write, path) ? -1 : ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

} // namespace launcher
