// Opening a native file for the file handlers: regular files only (a folder opens for reading
// on Linux and seeks to a meaningless end), positioned at the start with its length known.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <string>

namespace coherentutil {

inline bool openForServing(const std::string& path, std::ifstream& in, size_t& size) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    in.open(path, std::ios::in | std::ios::binary | std::ios::ate);
    if (!in) return false;
    std::streamoff end = in.tellg();
    if (end < 0) return false;
    size = size_t(end);
    in.seekg(0);
    return bool(in);
}

} // namespace coherentutil
