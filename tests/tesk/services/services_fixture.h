// Real folders for the engine-service tests: a fresh mkdtemp folder per test, removed after, and
// small helpers to write and read files and to run a shell command.
#pragma once

#include "tests/support/temp_dir.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tesktest {

using testsupport::TempDir;

inline void writeFile(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool isDir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Runs a shell command; its exit status (-1 when it did not exit normally).
inline int run(const std::string& command) {
    int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Deterministic game-like bytes: text runs, repeated records and noise, so that compression
// has something realistic to do.
inline std::vector<char> mixedData(size_t size, unsigned seed = 1) {
    std::vector<char> out;
    out.reserve(size);
    unsigned x = seed * 2654435761u + 1;
    auto rnd = [&] { x ^= x << 13; x ^= x >> 17; x ^= x << 5; return x; };
    static const char* words[] = {"texture", "mesh", "shader", "\"name\": ", "0.000000", "bundle", "{\n", "}\n"};
    while (out.size() < size) {
        unsigned r = rnd() % 3;
        if (r == 0) {
            const char* w = words[rnd() % 8];
            while (*w && out.size() < size) out.push_back(*w++);
        } else if (r == 1) {
            for (int i = 0; i < 16 && out.size() < size; ++i) out.push_back(static_cast<char>(i * 7));
        } else {
            for (int i = 0; i < 8 && out.size() < size; ++i) out.push_back(static_cast<char>(rnd()));
        }
    }
    return out;
}

} // namespace tesktest
