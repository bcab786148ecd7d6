// The launcher's disk image as this system packs it: one file that holds a folder tree, made by
// the development service and unpacked at a mount folder by the image tool.
//
// Layout (integers little-endian):
//   magic   8 bytes  "VORNIMG1"
//   records, each:   kind (1 byte: 'd' folder, 'f' file, 'x' executable file, 'e' end)
//                    path length (u32), data length (u64), path bytes, data bytes
//   the last record is 'e' with both lengths 0; nothing may follow it.
// A path is relative and POSIX: segments separated by "/", none empty, "." or "..", no NUL
// byte; folders need not be listed before their files. Folders carry no data.
#pragma once

#include <string>
#include <vector>

namespace launcherimage {

struct Item {
    std::string path;
    std::string data;
    bool folder = false;
    bool executable = false;
};

// Throws std::runtime_error naming the offending path.
std::string pack(const std::vector<Item>& items);
// Every folder and regular file below `folder`, in byte order of their relative paths; the
// owner execute bit of a file marks it executable.
std::vector<Item> readFolder(const std::string& folder);
// Checks the whole image first; throws std::runtime_error when it is malformed or a path is
// unsafe, before anything is written.
std::vector<Item> unpack(const std::string& image);
// Writes the items below `folder` (created as needed); throws std::runtime_error on failure.
void writeItems(const std::vector<Item>& items, const std::string& folder);

bool isSafeRelativePath(const std::string& path);

} // namespace launcherimage
