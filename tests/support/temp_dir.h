// A fresh mkdtemp folder for one test, removed with everything in it afterwards, and small
// file helpers. Shared by the test suites that work on real folders.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace testsupport {

namespace detail {

inline std::string makeTempDir(const std::string& parent, const char* prefix) {
    std::string pattern = (std::filesystem::path(parent) / (std::string(prefix) + "XXXXXX")).string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed in " + parent);
    return pattern;
}

inline void removeTree(const std::string& path) {
    std::error_code ec;
    // Restore permissions a test took away, so everything can be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0755);
    }
    std::filesystem::remove_all(path, ec);
}

// The folder that holds every TempDir of a test process, removed when the process ends. A child
// that a test starts (a death test's child, a program killed on purpose) may never tear down: its
// folders go into its parent's, which removes them.
class ProcessTempRoot {
public:
    static const std::string& path() {
        static ProcessTempRoot root;
        return root.mPath;
    }
    // Only in the process that made it: a forked child that ends through exit() runs this too.
    ~ProcessTempRoot() {
        if (mOwner == getpid()) removeTree(mPath);
    }

private:
    static constexpr const char* kInherited = "VORN_TEST_TEMP_ROOT";
    ProcessTempRoot() {
        const char* inherited = getenv(kInherited);
        std::error_code ec;
        // Set only by a test process, so it names the root of the test that started this one.
        if (inherited && std::filesystem::is_directory(inherited, ec)) {
            mPath = inherited;
            return;
        }
        mPath = makeTempDir(std::filesystem::temp_directory_path().string(), "vorn-test-");
        mOwner = getpid();
        setenv(kInherited, mPath.c_str(), 1);
    }
    std::string mPath;
    pid_t mOwner = -1;
};

} // namespace detail

class TempDir {
public:
    TempDir() : mPath(detail::makeTempDir(detail::ProcessTempRoot::path(), "")) {}
    ~TempDir() { detail::removeTree(mPath); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return mPath; }
    std::string operator/(const std::string& rel) const { return mPath + "/" + rel; }
    // Writes a file below the folder, making its folders; returns its full path.
    std::string write(const std::string& name, const std::string& bytes) const {
        std::string full = *this / name;
        std::filesystem::create_directories(std::filesystem::path(full).parent_path());
        std::ofstream(full, std::ios::binary) << bytes;
        return full;
    }

private:
    std::string mPath;
};

inline std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace testsupport
