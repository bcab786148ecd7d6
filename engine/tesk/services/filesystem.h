// The virtual file system seen by the engine: virtual paths ("/shaders/post.json") mapped onto
// native folders by mount points, opened files as tesk::File, and a std::istream over a File.
//
// Virtual paths always start with "/". Paths that come from data (shader includes, UI files,
// resource names) are resolved inside the mount that covers them: a ".." segment can never climb
// out of a mount (see StdioFilesystem for how such paths are refused).
//
// Does not: write files, watch the disk (watcher arguments are accepted and ignored by the stdio
// implementation), or lock (mount once on one thread before others use it).
#pragma once

#include <cstdint>
#include <istream>
#include <streambuf>
#include <string>
#include <vector>

#include "qo/counted.h"
#include "qo/stringrange.h"
#include "tesk/file_info.h"

namespace tesk {

class ChangeWatcher;

enum SeekMode : int32_t {
    SM_Begin = 0,
    SM_Current = 1,
    SM_End = 2,  // any other value counts as SM_Begin
};

// An open file, read-only.
class File {
public:
    virtual ~File() = default;
    // Bytes read, 0 at the end, -1 on a read error.
    virtual int64_t read(void* buffer, int64_t count) = 0;
    virtual int64_t tell() = 0;
    // 0 on success, -1 on failure.
    virtual int64_t seek(int64_t offset, SeekMode mode) = 0;
    // The length in bytes; the position is unchanged afterwards.
    virtual int64_t size() = 0;
};

class Filesystem : public qo::Counted {
public:
    ~Filesystem() override = default;

    // Maps the native folder systemPath at the virtual folder mountPoint. Both must be
    // absolute (std::runtime_error otherwise). The flag is reserved for other implementations.
    virtual void mount(qo::StringRange systemPath, qo::StringRange mountPoint, bool flag) = 0;
    virtual bool exists(qo::StringRange path) = 0;
    // -1 when the size cannot be read.
    virtual int64_t size(qo::StringRange path) = 0;
    // An owned file, or null when no mount holds a readable file at the path.
    virtual File* open(qo::StringRange path, qo::RefNoCount<ChangeWatcher> watcher) = 0;
    // Replace out with the virtual paths (or records) below the virtual folder; always true.
    virtual bool listDir(qo::StringRange path, std::vector<std::string>& out, ListDirRecurse recurse) = 0;
    virtual bool listDir(qo::StringRange path, std::vector<FileInfo>& out, ListDirRecurse recurse) = 0;
    // The native path for a virtual path.
    virtual std::string getSystemPath(qo::StringRange path, qo::RefNoCount<ChangeWatcher> watcher) = 0;
    virtual void update(float dt) = 0;
    // Removes every mount; every path is unmounted afterwards.
    virtual void shutdown() = 0;
};

// Makes a File readable as a std::istream: a 4096-byte get area, seeking, sync and put-back.
// Read-only (no put area).
class FileStreamBuf : public std::streambuf {
public:
    static constexpr int kBufferSize = 4096;

    FileStreamBuf(File* file, bool owns);
    ~FileStreamBuf() override;
    FileStreamBuf(const FileStreamBuf&) = delete;
    FileStreamBuf& operator=(const FileStreamBuf&) = delete;

protected:
    int_type underflow() override;
    std::streamsize xsgetn(char* dest, std::streamsize n) override;
    std::streamsize showmanyc() override;
    pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override;
    int sync() override;
    int_type pbackfail(int_type c) override;

private:
    void clearGetArea() { setg(mBuffer, mBuffer, mBuffer); }
    int64_t unread() const { return egptr() - gptr(); }

    File* mFile;
    bool mOwns;
    char mBuffer[kBufferSize];
};

// An input stream that owns its FileStreamBuf (and, with owns, the file).
class FileStream : public std::istream {
public:
    FileStream(File* file, bool owns);
    ~FileStream() override;

private:
    FileStreamBuf mBuf;
};

} // namespace tesk
