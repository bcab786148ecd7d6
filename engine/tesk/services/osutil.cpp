#include "tesk/osutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "qo/pathutil.h"
#include "tesk/stdio_filesystem.h"

namespace tesk {
namespace osutil {

namespace {

using faults::FileOp;
using faults::fail;

// An open directory stream and its folder's path; closed when it ends.
struct ScopedDIR {
    explicit ScopedDIR(std::string p) : path(std::move(p)), dir(opendir(path.c_str())) {}
    ~ScopedDIR() { if (dir) closedir(dir); }
    ScopedDIR(const ScopedDIR&) = delete;
    ScopedDIR& operator=(const ScopedDIR&) = delete;

    std::string path;
    DIR* dir;
};

// Closes a descriptor when it ends.
struct ScopedFd {
    int fd = -1;
    ~ScopedFd() { if (fd >= 0) ::close(fd); }
};

// Folder or regular file, from the entry or, when the listing does not say, from lstat (so a
// symbolic link is still recognised as one and skipped).
int32_t entryKind(const dirent* e, const std::string& path) {
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) return 0;
        if (S_ISDIR(st.st_mode)) return FileInfo::Folder;
        if (S_ISREG(st.st_mode)) return FileInfo::File;
        return 0;
    }
    if (type == DT_DIR) return FileInfo::Folder;
    if (type == DT_REG) return FileInfo::File;
    return 0;
}

bool isDotOrDotDot(const char* n) {
    return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0));
}

// Calls visit(path, kind) for each listed entry; visit answers whether to descend.
template <class Visit>
bool walk(const std::string& dirPath, ListDirRecurse recurse, Visit& visit) {
    if (fail(FileOp::Open, dirPath)) return false;
    ScopedDIR d(dirPath);
    if (!d.dir) return false;
    while (dirent* e = ::readdir(d.dir)) {
        if (isDotOrDotDot(e->d_name)) continue;
        std::string path = qo::path::join(d.path, e->d_name);
        int32_t kind = entryKind(e, path);
        if (!kind) continue;
        if (visit(path, kind) && kind == FileInfo::Folder && recurse == Recurse) walk(path, recurse, visit);
    }
    return true;
}

bool writeAll(int fd, const std::string& path, const char* data, ssize_t n) {
    while (n > 0) {
        if (fail(FileOp::Write, path)) return false;
        ssize_t w = ::write(fd, data, static_cast<size_t>(n));
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (w == 0) return false;
        data += w;
        n -= w;
    }
    return true;
}

} // namespace

bool fileExists(qo::StringRange path) {
    const std::string p = path.str();
    struct stat st;
    return !fail(FileOp::Stat, p) && ::stat(p.c_str(), &st) == 0;
}

uint64_t fileSize(qo::StringRange path) {
    const std::string p = path.str();
    struct stat st;
    if (fail(FileOp::Stat, p) || ::stat(p.c_str(), &st) != 0) return ~uint64_t(0);
    return static_cast<uint64_t>(st.st_size);
}

File* fileOpen(qo::StringRange path) {
    const std::string p = path.str();
    if (fail(FileOp::Open, p)) return nullptr;
    FILE* f = std::fopen(p.c_str(), "rb");
    return f ? new StdioFile(f) : nullptr;
}

bool mkdir(qo::StringRange path) {
    std::string p = path.str();
    if (fail(FileOp::Mkdir, p)) return false;
    if (::mkdir(p.c_str(), 0777) == 0) return true;
    if (errno != EEXIST) return false;
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool mkdirAndParents(qo::StringRange path) {
    // Every field stays, empty ones included: an absolute path starts with an empty field.
    std::vector<qo::StringRange> fields;
    const char* start = path.begin;
    for (const char* c = path.begin; c != path.end; ++c) {
        if (*c == '/') {
            fields.emplace_back(start, c);
            start = c + 1;
        }
    }
    fields.emplace_back(start, path.end);
    size_t n = fields.size();

    // Walk up until a prefix exists (or is made); "/" always exists for an absolute path.
    std::string text;
    size_t k = 0;
    for (; k < n; ++k) {
        text.clear();
        for (size_t i = 0; i < n - k; ++i) {
            text.append(fields[i].begin, fields[i].end);
            text += '/';
        }
        if (mkdir(text)) break;
    }
    if (k == n) return false;
    // Then down again, making each missing folder.
    for (size_t i = n - k; i < n; ++i) {
        text += '/';
        text.append(fields[i].begin, fields[i].end);
        if (!mkdir(text)) return false;
    }
    return true;
}

bool rmdir(qo::StringRange path) {
    const std::string p = path.str();
    return !fail(FileOp::Unlink, p) && ::rmdir(p.c_str()) == 0;
}

bool touch(qo::StringRange path) {
    const std::string p = path.str();
    if (fail(FileOp::Open, p)) return false;
    FILE* f = std::fopen(p.c_str(), "w");
    if (!f) return false;
    std::fclose(f);
    return true;
}

bool copyFile(qo::StringRange from, qo::StringRange to) {
    // The source is opened and checked before the destination is touched, so a missing source
    // never costs an existing destination its contents.
    const std::string fromPath = from.str(), toPath = to.str();
    if (fail(FileOp::Open, fromPath)) return false;
    ScopedFd src;
    src.fd = ::open(fromPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (src.fd < 0) return false;
    struct stat srcSt;
    if (::fstat(src.fd, &srcSt) != 0 || S_ISDIR(srcSt.st_mode)) return false;

    if (fail(FileOp::Open, toPath)) return false;
    ScopedFd dst;
    dst.fd = ::open(toPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (dst.fd < 0) return false;
    // Truncating a file onto itself would destroy it.
    struct stat dstSt;
    if (::fstat(dst.fd, &dstSt) != 0) return false;
    if (dstSt.st_dev == srcSt.st_dev && dstSt.st_ino == srcSt.st_ino) return false;
    // Devices (/dev/null, /dev/full) ignore truncation, as O_TRUNC would.
    if (S_ISREG(dstSt.st_mode) && ::ftruncate(dst.fd, 0) != 0) return false;

    static constexpr size_t kChunk = 64 * 1024;
    std::vector<char> buf(kChunk);
    for (;;) {
        if (fail(FileOp::Read, fromPath)) return false;
        ssize_t r = ::read(src.fd, buf.data(), kChunk);
        if (r == 0) break;
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (!writeAll(dst.fd, toPath, buf.data(), r)) return false;
    }
    // A deferred write error (full disk on close) is still a failed copy.
    int fd = dst.fd;
    dst.fd = -1;
    return ::close(fd) == 0;
}

bool renameFile(qo::StringRange from, qo::StringRange to) {
    const std::string fromPath = from.str(), toPath = to.str();
    return !fail(FileOp::Rename, fromPath, toPath) && ::rename(fromPath.c_str(), toPath.c_str()) == 0;
}

bool deleteFile(qo::StringRange path) {
    const std::string p = path.str();
    return !fail(FileOp::Unlink, p) && ::unlink(p.c_str()) == 0;
}

bool sameFile(int fd, const std::string& path) {
    struct stat held {}, named {};
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

bool lockFile(int fd, const std::string& path, int operation) {
    for (;;) {
        // An interruption armed by a test is retried as a real one is.
        if (fail(FileOp::Lock, path) || ::flock(fd, operation) != 0) {
            if (errno == EINTR) continue;
            return false;
        }
        return true;
    }
}

bool listDir(qo::StringRange dir, std::vector<std::string>& out, ListDirRecurse recurse) {
    auto visit = [&](const std::string& path, int32_t) {
        out.push_back(path);
        return true;
    };
    return walk(dir.str(), recurse, visit);
}

bool listDir(qo::StringRange dir, std::vector<FileInfo>& out, ListDirRecurse recurse) {
    auto visit = [&](const std::string& path, int32_t kind) {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) return false;
        out.push_back(FileInfo{path, static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtime), kind});
        return true;
    };
    return walk(dir.str(), recurse, visit);
}

} // namespace osutil
} // namespace tesk
