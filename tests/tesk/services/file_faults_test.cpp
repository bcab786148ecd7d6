// The file fault seam: which calls an armed fault fails, from how many threads, and that each
// native file helper fails through it as it fails for real (the answer, errno, nothing changed).
#include "tesk/file_faults.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "tesk/filesystem.h"
#include "tesk/osutil.h"
#include "tests/tesk/services/services_fixture.h"

namespace {

using namespace tesk;
using faults::FileOp;
using tesktest::TempDir;
using tesktest::readFile;
using tesktest::writeFile;

TEST(FileFaults, TheNthCallOnAPathAndEveryCall) {
    EXPECT_FALSE(faults::fail(FileOp::Open, "/a")) << "nothing armed, nothing fails";
    {
        faults::Injector faults;
        faults.failNth(FileOp::Open, 2, "game/");
        faults.failEvery(FileOp::Unlink, "cache");
        const struct {
            FileOp op;
            const char* path;
            const char* other;
            bool fails;
        } calls[] = {
            {FileOp::Open, "/x/game/a", "", false},  // the first on the path
            {FileOp::Open, "/x/other", "", false},   // not on the path: not counted by the fault
            {FileOp::Read, "/x/game/a", "", false},  // another operation
            {FileOp::Open, "/x/game/b", "", true},   // the second
            {FileOp::Open, "/x/game/c", "", false},  // the third: the fault fired once
            {FileOp::Unlink, "/cache/1", "", true},
            {FileOp::Unlink, "/x", "/cache/2", true},  // either path of the call
            {FileOp::Unlink, "/x", "", false},
        };
        for (const auto& c : calls) {
            errno = 0;
            EXPECT_EQ(faults::fail(c.op, c.path, c.other), c.fails) << faults::name(c.op) << " " << c.path;
            EXPECT_EQ(errno, c.fails ? EIO : 0) << c.path;
        }
        EXPECT_EQ(faults.calls(FileOp::Open), 4u);
        EXPECT_EQ(faults.calls(FileOp::Unlink), 3u);
        EXPECT_EQ(faults.fired(), (std::vector<std::string>{"open /x/game/b", "unlink /cache/1", "unlink /x"}));
        faults.clear();
        EXPECT_FALSE(faults::fail(FileOp::Unlink, "/cache/3"));
        faults.resetCounts();
        EXPECT_EQ(faults.calls(FileOp::Unlink), 0u);
        faults.failEvery(FileOp::Rename, "", ENOSPC);
        errno = 0;
        EXPECT_TRUE(faults::fail(FileOp::Rename, "/any"));
        EXPECT_EQ(errno, ENOSPC);
    }
    EXPECT_FALSE(faults::fail(FileOp::Rename, "/any")) << "disarmed with the injector";
}

// A step runs at its call, before a failure armed for the same call (whose errno stands), and
// may itself call through the seam.
TEST(FileFaults, AStepRunsAtItsCall) {
    faults::Injector faults;
    std::vector<std::string> seen;
    faults.runAtNth(FileOp::Lock, 2, "lock", [&] {
        seen.push_back("step");
        errno = ENOENT;
        EXPECT_TRUE(faults::fail(FileOp::Unlink, "/x/lock"));  // the step's own call
    });
    faults.failNth(FileOp::Lock, 2, "lock", ENOLCK);
    faults.failEvery(FileOp::Unlink, "/x/");
    for (int i = 1; i <= 3; ++i) {
        errno = 0;
        const bool failed = faults::fail(FileOp::Lock, "/x/lock");
        seen.push_back(std::to_string(i) + (failed ? " failed " + std::to_string(errno) : ""));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "step", "2 failed " + std::to_string(ENOLCK), "3"}));
    EXPECT_EQ(faults.calls(FileOp::Lock), 3u);
    EXPECT_EQ(faults.calls(FileOp::Unlink), 1u);
}

// An interrupted lock is tried again; one held elsewhere is not waited for with LOCK_NB.
TEST(FileFaults, AnInterruptedLockIsRetried) {
    TempDir t;
    writeFile(t / "a", "");
    const int fd = ::open((t / "a").c_str(), O_RDWR | O_CLOEXEC), other = ::open((t / "a").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_GE(other, 0);
    {
        faults::Injector faults;
        faults.failNth(FileOp::Lock, 1, t / "a", EINTR);
        EXPECT_TRUE(osutil::lockFile(fd, t / "a", LOCK_EX | LOCK_NB));
        EXPECT_EQ(faults.calls(FileOp::Lock), 2u);
    }
    errno = 0;
    EXPECT_FALSE(osutil::lockFile(other, t / "a", LOCK_EX | LOCK_NB));
    EXPECT_EQ(errno, EWOULDBLOCK);
    ::close(fd);
    EXPECT_TRUE(osutil::lockFile(other, t / "a", LOCK_EX | LOCK_NB));
    ::close(other);
}

// The update steps call in from their pools: the nth call fails exactly once among them all.
TEST(FileFaults, ThreadsShareOneCount) {
    faults::Injector faults;
    faults.failNth(FileOp::Write, 500);
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 125; ++i) failed += faults::fail(FileOp::Write, "/f") ? 1 : 0;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed.load(), 1);
    EXPECT_EQ(faults.calls(FileOp::Write), 1000u);
}

// Each helper under its fault answers as for a real failure and leaves the files as they were.
TEST(FileFaults, TheNativeHelpersFailThroughIt) {
    struct Case {
        const char* what;
        FileOp op;
        std::function<bool(const TempDir&)> call;  // true when the helper reports success
    };
    const Case cases[] = {
        {"fileExists", FileOp::Stat, [](const TempDir& t) { return osutil::fileExists(t / "a"); }},
        {"fileSize", FileOp::Stat, [](const TempDir& t) { return osutil::fileSize(t / "a") != ~uint64_t(0); }},
        {"fileOpen", FileOp::Open, [](const TempDir& t) { return std::unique_ptr<File>(osutil::fileOpen(t / "a")) != nullptr; }},
        {"openFile", FileOp::Open, [](const TempDir& t) { return bool(osutil::openFile<std::ifstream>(t / "a")); }},
        {"read", FileOp::Read,
         [](const TempDir& t) {
             auto in = osutil::openFile<std::ifstream>(t / "a");
             char c[1];
             return osutil::read(in, t / "a", c, 1);
         }},
        {"write", FileOp::Write,
         [](const TempDir& t) {
             auto out = osutil::openFile<std::ofstream>(t / "new");
             return osutil::write(out, t / "new", "x", 1);
         }},
        {"mkdir", FileOp::Mkdir, [](const TempDir& t) { return osutil::mkdir(t / "d"); }},
        {"mkdirAndParents", FileOp::Mkdir, [](const TempDir& t) { return osutil::mkdirAndParents(t / "d/e"); }},
        {"rmdir", FileOp::Unlink, [](const TempDir& t) { return osutil::rmdir(t / "empty"); }},
        {"touch", FileOp::Open, [](const TempDir& t) { return osutil::touch(t / "a"); }},
        {"copyFile open", FileOp::Open, [](const TempDir& t) { return osutil::copyFile(t / "a", t / "b"); }},
        {"copyFile read", FileOp::Read, [](const TempDir& t) { return osutil::copyFile(t / "a", t / "b"); }},
        {"copyFile write", FileOp::Write, [](const TempDir& t) { return osutil::copyFile(t / "a", t / "b"); }},
        {"renameFile", FileOp::Rename, [](const TempDir& t) { return osutil::renameFile(t / "a", t / "b"); }},
        {"deleteFile", FileOp::Unlink, [](const TempDir& t) { return osutil::deleteFile(t / "a"); }},
        {"lockFile", FileOp::Lock,
         [](const TempDir& t) {
             const int fd = ::open((t / "a").c_str(), O_RDWR | O_CLOEXEC);
             const bool locked = fd >= 0 && osutil::lockFile(fd, t / "a", LOCK_EX | LOCK_NB);
             const int err = errno;
             if (fd >= 0) ::close(fd);
             errno = err;
             return locked;
         }},
        {"listDir", FileOp::Open,
         [](const TempDir& t) {
             std::vector<std::string> names;
             return osutil::listDir(t.path(), names, NoRecurse);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        writeFile(t / "a", "content");
        writeFile(t / "b", "old");
        std::filesystem::create_directory(t / "empty");
        {
            faults::Injector faults;
            faults.failEvery(c.op, t.path());
            errno = 0;
            EXPECT_FALSE(c.call(t));
            EXPECT_EQ(errno, EIO);
        }
        EXPECT_EQ(readFile(t / "a"), "content");
        // A copy truncates its destination before it reads (a failed copy may leave part of it).
        if (std::string(c.what).rfind("copyFile", 0) != 0 || c.op == FileOp::Open) {
            EXPECT_EQ(readFile(t / "b"), "old");
        }
        EXPECT_TRUE(std::filesystem::exists(t / "empty"));
        EXPECT_FALSE(std::filesystem::exists(t / "d"));
        EXPECT_TRUE(c.call(t)) << "and succeeds without the fault";
    }
}

} // namespace
