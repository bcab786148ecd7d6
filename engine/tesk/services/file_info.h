// The listing vocabulary shared by the native file helpers and the virtual file system.
#pragma once

#include <cstdint>
#include <string>

namespace tesk {

struct FileInfo {
    enum Kind : int32_t { File = 1, Folder = 2 };

    std::string path;          // the listed folder joined with the entry's name
    int64_t size = 0;          // bytes, from stat
    int64_t modifiedTime = 0;  // whole seconds since the epoch, from stat
    int32_t kind = 0;          // File or Folder

    bool operator==(const FileInfo&) const = default;
};

enum ListDirRecurse : int32_t {
    NoRecurse = 0,
    Recurse = 1,  // descend into every listed sub-folder, depth first
};

} // namespace tesk
