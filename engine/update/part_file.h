// A bundle's part file in the cache: the bundle's bytes held so far, from its first, with the
// SHA-1 of exactly those bytes. The digest is carried from one attempt to the next, so a run
// reads what an earlier run left once, and never what it wrote itself.
//
// Does not: judge the bytes (the caller compares the digest), or lock the file.
#pragma once

#include <cstdint>
#include <string>

#include "update/progress.h"
#include "update/support.h"

namespace update::detail {

class PartFile {
public:
    explicit PartFile(std::string path) : mPath(std::move(path)) {}
    ~PartFile() { close(); }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    enum class Opened { Ready, Cancelled, Failed };
    // Ready to append after what the file holds (created when missing). The first open reads
    // the bytes an earlier run left into the digest, looking at `cancelled` before each chunk;
    // later opens go on from the carried digest. Failed: error() tells why.
    Opened open(const CancelFlag* cancelled);
    // Ready to append to an empty file (whatever was there goes).
    Opened openEmpty();

    const std::string& path() const { return mPath; }
    // Bytes held whole; the digest covers exactly these.
    uint64_t length() const { return mLength; }
    std::string digest() const;

    // Appends; false when the write failed, with the file cut back to the bytes written whole
    // before it (length() unchanged) and error() set. One thread at a time.
    bool append(const char* data, size_t size);
    // The errno of the last failed open, read or write; 0 when none failed.
    int error() const { return mError; }

    // Keeps what is held for the next attempt or run; a file known to be empty is removed.
    void close();
    // The bytes are known wrong: the file goes and the digest starts afresh.
    void discard();
    // The file becomes `target` by rename (after close); false, with error() set, when it could
    // not, and the file stays.
    bool commitTo(const std::string& target);

private:
    bool openFd(bool truncate);
    // A read cut short: the file is closed as it is, and nothing of it is in the digest.
    void forget();

    std::string mPath;
    int mFd = -1;
    uint64_t mLength = 0;
    bool mRead = false;  // the file's earlier bytes are in the digest
    Digest mSha{Digest::Sha1};
    int mError = 0;
};

} // namespace update::detail
