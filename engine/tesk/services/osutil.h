// Thin wrappers over the operating system's file calls for native POSIX paths (UTF-8).
//
// Failures are reported only by the result (false, null, all-ones size, a failed stream); the
// detail is in errno (qo::getLastErrorMessage). Nothing here throws for a file-system failure
// and nothing logs. Every call passes the fault seam (tesk/file_faults.h) first.
#pragma once

#include <cstdint>
#include <fstream>
#include <ios>
#include <string>
#include <type_traits>
#include <vector>

#include "qo/stringrange.h"
#include "tesk/file_faults.h"
#include "tesk/file_info.h"

namespace tesk {

class File;

namespace osutil {

// stat succeeds (file, folder or anything else).
bool fileExists(qo::StringRange path);
// Size from stat; all ones when stat fails.
uint64_t fileSize(qo::StringRange path);
// An owned read-only file, or null.
File* fileOpen(qo::StringRange path);

// A file stream constructed on the path with the mode plus the stream's own direction: input
// streams get std::ios::in, output streams std::ios::out. A file that cannot be opened (or,
// with ate, positioned at its end) leaves the stream failed.
//     auto in = osutil::openFile<std::ifstream>(path, std::ios::binary | std::ios::ate);
template <class Stream>
Stream openFile(const std::string& path, unsigned mode = 0) {
    auto m = static_cast<std::ios_base::openmode>(mode);
    if constexpr (std::is_base_of_v<std::ostream, Stream>) m |= std::ios_base::out;
    if constexpr (std::is_base_of_v<std::istream, Stream>) m |= std::ios_base::in;
    if (faults::fail(faults::FileOp::Open, path)) {
        Stream failed;
        failed.setstate(std::ios_base::failbit);
        return failed;
    }
    return Stream(path, m);
}

// Reads or writes through a stream opened on `path`. A fault armed for the path leaves the
// stream bad, as a failed read or write does; the answer is whether the stream is still good.
inline bool read(std::istream& in, const std::string& path, char* data, size_t size) {
    if (faults::fail(faults::FileOp::Read, path)) in.setstate(std::ios_base::badbit);
    else in.read(data, static_cast<std::streamsize>(size));
    return static_cast<bool>(in);
}
inline bool write(std::ostream& out, const std::string& path, const char* data, size_t size) {
    if (faults::fail(faults::FileOp::Write, path)) out.setstate(std::ios_base::badbit);
    else out.write(data, static_cast<std::streamsize>(size));
    return static_cast<bool>(out);
}

// mkdir with mode 0777 (before umask); true when made or when a folder is already there.
bool mkdir(qo::StringRange path);
// Makes the folder and every missing parent; false when some part exists and is not a folder.
bool mkdirAndParents(qo::StringRange path);
// The folder must be empty.
bool rmdir(qo::StringRange path);
// Creates the file, or truncates it to zero bytes.
bool touch(qo::StringRange path);
// Copies the bytes of from to to (created with mode 0644, or truncated). A source that cannot be
// opened for reading, or is a folder, or is the destination itself, leaves the destination
// untouched. A failed write may leave a partly written destination behind.
bool copyFile(qo::StringRange from, qo::StringRange to);
// rename: an existing target is replaced.
bool renameFile(qo::StringRange from, qo::StringRange to);
bool deleteFile(qo::StringRange path);

// flock(fd, operation) on the descriptor of the file or folder at `path` (the path names it for
// the fault seam only), retried when interrupted. With LOCK_NB a lock held elsewhere fails
// with EWOULDBLOCK; a file system without locks fails with ENOLCK (or EOPNOTSUPP, ENOSYS).
bool lockFile(int fd, const std::string& path, int operation);
// The descriptor is open on the file now under `path` (not on one another process has put in
// its place since, nor behind a link there): a lock file may be removed only then.
bool sameFile(int fd, const std::string& path);

// Appends the paths (dir joined with each name) of the folders and regular files in dir;
// symbolic links and other kinds are neither listed nor followed. With Recurse, a folder's
// contents follow it, depth first; sub-folders that cannot be opened are skipped. false (and
// out unchanged) when dir cannot be opened.
bool listDir(qo::StringRange dir, std::vector<std::string>& out, ListDirRecurse recurse);
// The same with size and time from stat; an entry whose stat fails is left out.
bool listDir(qo::StringRange dir, std::vector<FileInfo>& out, ListDirRecurse recurse);

} // namespace osutil
} // namespace tesk
