// Mounts a test makes in a mount namespace of its own: a small tmpfs (a disk that fills) and a
// read-only bind of a folder over itself (a folder that may not be written). Nobody outside the
// process sees them, and they go with it.
#pragma once

#include <errno.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>

#include <string>

namespace testsupport {

// Moves this thread, and every thread it starts from now on, into a mount namespace of its own.
// Threads started before do not see what is mounted after: call it before the code under test
// starts its threads. False (errno set) where the machine gives no namespace: skip the test then.
inline bool enterPrivateMounts() {
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// One mount over `dir`, taken away (lazily, so open files do not hold it) when the object goes.
// Each call returns "" on success, else why it failed (for an ASSERT's message).
class TestMount {
public:
    TestMount() = default;
    TestMount(const TestMount&) = delete;
    TestMount& operator=(const TestMount&) = delete;
    ~TestMount() { unmount(); }

    // A tmpfs of `size` ("256k", "4m", ...) over `dir`.
    std::string tmpfs(const std::string& dir, const std::string& size) {
        if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) return why("tmpfs", dir);
        mDir = dir;
        mBind = false;
        return "";
    }
    // `dir` over itself, read-only.
    std::string readOnly(const std::string& dir) {
        if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) return why("bind", dir);
        mDir = dir;
        mBind = true;
        if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            return why("read-only remount", dir);
        return "";
    }
    // The player mends it: a read-only bind may be written again, a tmpfs grows to `size`.
    std::string mend(const std::string& size = "64m") {
        const int rc = mBind ? ::mount(nullptr, mDir.c_str(), nullptr, MS_REMOUNT | MS_BIND, nullptr)
                             : ::mount(nullptr, mDir.c_str(), nullptr, MS_REMOUNT, ("size=" + size).c_str());
        return rc == 0 ? "" : why("remount", mDir);
    }
    void unmount() {
        if (!mDir.empty()) ::umount2(mDir.c_str(), MNT_DETACH);
        mDir.clear();
    }
    const std::string& dir() const { return mDir; }

private:
    static std::string why(const char* what, const std::string& dir) {
        return std::string(what) + " of " + dir + ": " + ::strerror(errno);
    }
    std::string mDir;
    bool mBind = false;
};

} // namespace testsupport
