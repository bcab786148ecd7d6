#include "launcher/private_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "qo/pathutil.h"

namespace launcher {

bool makePrivateFolder(const std::string& path) {
    if (path.empty()) return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return false;
        return (st.st_mode & 07777) == 0700 || ::chmod(path.c_str(), 0700) == 0;
    }
    const std::string parent = qo::path::parent(path).str();
    if (!parent.empty() && parent != path && ::access(parent.c_str(), F_OK) != 0) {
        // Parents made here are ours alone as well.
        if (!makePrivateFolder(parent)) return false;
    }
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    // mkdir's mode is narrowed by the umask, never widened; one more chmod makes it exact.
    return ::chmod(path.c_str(), 0700) == 0;
}

namespace {

int openPrivate(const std::string& path, int flags) {
    // A missing folder is made private; an existing one is the caller's to narrow.
    const std::string folder = qo::path::parent(path).str();
    if (!folder.empty() && ::access(folder.c_str(), F_OK) != 0 && !makePrivateFolder(folder)) return -1;
    const int fd = ::open(path.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    if (::fchmod(fd, 0600) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

bool preparePrivateFile(const std::string& path) {
    const int fd = openPrivate(path, 0);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

int openPrivateFile(const std::string& path) { return openPrivate(path, O_TRUNC); }

void markCloseOnExec(const std::string& path) {
    struct stat file {};
    if (::stat(path.c_str(), &file) != 0) return;
    DIR* fds = ::opendir("/proc/self/fd");
    if (!fds) return;
    const int own = ::dirfd(fds);
    while (dirent* e = ::readdir(fds)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const int fd = std::atoi(e->d_name);
        struct stat st {};
        if (fd == own || ::fstat(fd, &st) != 0 || st.st_dev != file.st_dev || st.st_ino != file.st_ino) continue;
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(fds);
}

bool writePrivateFile(const std::string& path, const std::string& bytes) {
    const int fd = openPrivateFile(path);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    return ::close(fd) == 0 && done == bytes.size();
}

} // namespace launcher
