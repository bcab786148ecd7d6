#include "update/part_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "tesk/file_faults.h"
#include "tesk/osutil.h"

namespace update::detail {
namespace {

// Large enough that a part of many GB reads at the disk's pace, small enough that a Cancel is
// seen at once.
constexpr size_t kReadChunk = size_t(1) << 20;

} // namespace

bool PartFile::openFd(bool truncate) {
    close();
    if (tesk::faults::fail(tesk::faults::FileOp::Open, mPath)) {
        mError = errno;
        return false;
    }
    mFd = ::open(mPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0644);
    if (mFd < 0) {
        mError = errno;
        return false;
    }
    mError = 0;
    return true;
}

PartFile::Opened PartFile::open(const CancelFlag* cancelled) {
    if (mRead) {
        // Carried: only what this object wrote is there, and the digest covers it.
        if (!openFd(false)) return Opened::Failed;
        if (::ftruncate(mFd, static_cast<off_t>(mLength)) != 0) {
            mError = errno;
            close();
            return Opened::Failed;
        }
        return Opened::Ready;
    }
    if (!openFd(false)) return Opened::Failed;
    mSha.reset();
    mLength = 0;
    struct stat st {};
    if (::fstat(mFd, &st) != 0) {
        mError = errno;
        forget();
        return Opened::Failed;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    std::vector<char> buffer(size ? kReadChunk : 0);
    while (mLength < size) {
        if (cancelled && cancelled->load()) {
            forget();
            return Opened::Cancelled;
        }
        ssize_t n;
        if (tesk::faults::fail(tesk::faults::FileOp::Read, mPath)) {
            n = -1;
        } else {
            do n = ::pread(mFd, buffer.data(), buffer.size(), static_cast<off_t>(mLength));
            while (n < 0 && errno == EINTR);
        }
        if (n < 0) {
            mError = errno;
            forget();
            return Opened::Failed;
        }
        if (n == 0) break;
        mSha.add(buffer.data(), static_cast<size_t>(n));
        mLength += static_cast<uint64_t>(n);
    }
    mRead = true;
    return Opened::Ready;
}

void PartFile::forget() {
    close();
    mSha.reset();
    mLength = 0;
}

PartFile::Opened PartFile::openEmpty() {
    mSha.reset();
    mLength = 0;
    mRead = false;
    if (!openFd(true)) return Opened::Failed;
    mRead = true;
    return Opened::Ready;
}

std::string PartFile::digest() const {
    Digest copy = mSha;  // the running state stays open for more bytes
    return copy.hex();
}

bool PartFile::append(const char* data, size_t size) {
    if (mFd < 0) {
        if (!mError) mError = EBADF;
        return false;
    }
    size_t done = 0;
    bool failed = tesk::faults::fail(tesk::faults::FileOp::Write, mPath);
    while (!failed && done < size) {
        const ssize_t n = ::pwrite(mFd, data + done, size - done, static_cast<off_t>(mLength + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failed = true;
            if (n == 0) errno = ENOSPC;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (failed) {
        mError = errno;
        // What this write put there in part is no whole block: the file ends where the digest does.
        if (done) (void)::ftruncate(mFd, static_cast<off_t>(mLength));
        return false;
    }
    mSha.add(data, size);
    mLength += size;
    return true;
}

void PartFile::close() {
    if (mFd < 0) return;
    ::close(mFd);
    mFd = -1;
    // Only a file known to be empty: one whose read was cut short may hold bytes.
    if (mRead && mLength == 0) tesk::osutil::deleteFile(mPath);
}

void PartFile::discard() {
    if (mFd >= 0) ::close(mFd);
    mFd = -1;
    tesk::osutil::deleteFile(mPath);
    mSha.reset();
    mLength = 0;
    mRead = true;  // nothing there, and nothing to read
}

bool PartFile::commitTo(const std::string& target) {
    if (mFd >= 0) ::close(mFd);
    mFd = -1;
    if (tesk::osutil::renameFile(mPath, target)) return true;
    mError = errno;
    return false;
}

} // namespace update::detail
