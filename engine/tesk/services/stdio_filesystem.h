// The virtual file system over the C standard I/O library: an ordered list of mount points,
// each mapping a virtual folder onto a native folder.
//
// Resolution visits the mounts from the last to the first: later mounts shadow earlier ones
// file by file, and the first mount answers for every path it covers, existing or not.
// "." and ".." segments of a virtual path are resolved lexically before any mount is searched,
// so a path never names anything outside the mounts' folders; a path that climbs above "/" is
// refused (open answers null, exists false, getSystemPath throws std::runtime_error).
#pragma once

#include <cstdio>
#include <string>

#include "qo/dlist.h"
#include "tesk/filesystem.h"

namespace tesk {

// A File over a FILE*, closed by the destructor.
class StdioFile : public File {
public:
    explicit StdioFile(FILE* f) : mFile(f) {}
    ~StdioFile() override;
    StdioFile(const StdioFile&) = delete;
    StdioFile& operator=(const StdioFile&) = delete;

    // -1 once the stream's error indicator is set, also after a partial read.
    int64_t read(void* buffer, int64_t count) override;
    int64_t tell() override;
    int64_t seek(int64_t offset, SeekMode mode) override;
    int64_t size() override;

private:
    FILE* mFile;
};

class StdioFilesystem : public Filesystem {
public:
    struct MountPoint : qo::DListItem<MountPoint> {
        // Both must be absolute (std::runtime_error "pathname must be absolute" /
        // "mount_point must be absolute"); each gets a final "/".
        MountPoint(qo::StringRange systemPath, qo::StringRange mountPoint);
        std::string systemPath;
        std::string mountPoint;
    };

    StdioFilesystem() = default;
    ~StdioFilesystem() override;

    // A second "/" mount goes directly after the first mount; anything else at the end.
    void mount(qo::StringRange systemPath, qo::StringRange mountPoint, bool flag) override;
    bool exists(qo::StringRange path) override;
    int64_t size(qo::StringRange path) override;
    File* open(qo::StringRange path, qo::RefNoCount<ChangeWatcher> watcher) override;
    bool listDir(qo::StringRange path, std::vector<std::string>& out, ListDirRecurse recurse) override;
    bool listDir(qo::StringRange path, std::vector<FileInfo>& out, ListDirRecurse recurse) override;
    // A path without the leading "/" or that no mount resolves stops the process (misuse);
    // a path that climbs above "/" throws std::runtime_error naming it (bad data).
    std::string getSystemPath(qo::StringRange path, qo::RefNoCount<ChangeWatcher> watcher) override;
    void update(float) override {}
    void shutdown() override;

private:
    // The native path, or false for a path that climbs above "/".
    bool resolve(qo::StringRange path, std::string& out);
    template <class Add>
    void listMerged(qo::StringRange path, ListDirRecurse recurse, Add add);

    qo::DList<MountPoint> mMounts;
};

qo::Ref<Filesystem> createStdioFilesystem();
// The same object with its count still 0: the caller takes the first reference.
Filesystem* createStdioFilesystemNoCount();

} // namespace tesk
