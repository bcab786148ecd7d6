// The launcher's private files and folders on real folders, under a common file-creation mask.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "launcher/private_files.h"
#include "tesk/file_faults.h"
#include "tests/launcher/support.h"

namespace launchertest {
namespace {

mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : mode_t(01000);
}

class PrivateFilesTest : public ::testing::Test {
protected:
    PrivateFilesTest() : mOldMask(::umask(022)) {}
    ~PrivateFilesTest() override { ::umask(mOldMask); }
    TempDir dir;

private:
    mode_t mOldMask;
};

TEST_F(PrivateFilesTest, FoldersAreMadeOrNarrowedToTheOwner) {
    // New folders, parents included, are the owner's; an existing parent is left alone.
    ::chmod(dir.path().c_str(), 0755);
    EXPECT_TRUE(launcher::makePrivateFolder(dir / "a/b/c"));
    for (const char* f : {"a", "a/b", "a/b/c"}) EXPECT_EQ(modeOf(dir / f), 0700u) << f;
    EXPECT_EQ(modeOf(dir.path()), 0755u);
    // One an earlier run made readable by all is narrowed.
    std::filesystem::create_directory(dir / "wide");
    ::chmod((dir / "wide").c_str(), 0777);
    EXPECT_TRUE(launcher::makePrivateFolder(dir / "wide"));
    EXPECT_EQ(modeOf(dir / "wide"), 0700u);
    // A file or a link where the folder should be is refused and left as it is.
    dir.write("file", "x");
    ::symlink((dir / "wide").c_str(), (dir / "link").c_str());
    EXPECT_FALSE(launcher::makePrivateFolder(dir / "file"));
    EXPECT_FALSE(launcher::makePrivateFolder(dir / "link"));
    EXPECT_FALSE(launcher::makePrivateFolder(dir / "file/below"));
    EXPECT_EQ(modeOf(dir / "file"), 0644u);
}

TEST_F(PrivateFilesTest, FilesAreWrittenAndNarrowedToTheOwner) {
    EXPECT_TRUE(launcher::writePrivateFile(dir / "new/state.txt", "one"));
    EXPECT_EQ(modeOf(dir / "new"), 0700u);
    EXPECT_EQ(modeOf(dir / "new/state.txt"), 0600u);
    EXPECT_EQ(readAll(dir / "new/state.txt"), "one");
    // An existing file keeps nothing of its old content or mode.
    dir.write("old.txt", "a much longer earlier content");
    ::chmod((dir / "old.txt").c_str(), 0666);
    EXPECT_TRUE(launcher::writePrivateFile(dir / "old.txt", "two"));
    EXPECT_EQ(modeOf(dir / "old.txt"), 0600u);
    EXPECT_EQ(readAll(dir / "old.txt"), "two");
    // Preparing narrows without touching the content.
    dir.write("log.txt", "kept");
    ::chmod((dir / "log.txt").c_str(), 0644);
    EXPECT_TRUE(launcher::preparePrivateFile(dir / "log.txt"));
    EXPECT_EQ(modeOf(dir / "log.txt"), 0600u);
    EXPECT_EQ(readAll(dir / "log.txt"), "kept");
    // A link is not followed: what it names stays as it was.
    dir.write("target.txt", "target");
    ::chmod((dir / "target.txt").c_str(), 0644);
    ::symlink((dir / "target.txt").c_str(), (dir / "link.txt").c_str());
    EXPECT_FALSE(launcher::writePrivateFile(dir / "link.txt", "through the link"));
    EXPECT_EQ(readAll(dir / "target.txt"), "target");
    EXPECT_EQ(modeOf(dir / "target.txt"), 0644u);
    // The descriptor of an open file is close-on-exec.
    const int fd = launcher::openPrivateFile(dir / "open.txt");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    ::close(fd);
}

// A lock that fails for another reason than a holder takes away the lock file it made, and only
// that: another launcher that replaced it in the meantime (its own lock file, made after a
// holder removed the first) keeps its file.
TEST_F(PrivateFilesTest, AFailedLockRemovesOnlyTheLockFileItMade) {
    using tesk::faults::FileOp;
    const struct {
        const char* what;
        FileOp fails;  // the call that fails after the file was made
        int error;
        bool replaced;  // another process puts its own file under the name right before that call
    } cases[] = {
        {"the lock, unreplaced", FileOp::Lock, ENOLCK, false},
        {"the lock, replaced", FileOp::Lock, ENOLCK, true},
        {"the mode, replaced", FileOp::Chmod, EIO, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir folder;
        const std::string path = folder / "VornLauncher.lock";
        tesk::faults::Injector faults;
        if (c.replaced)
            faults.runAtNth(c.fails, 1, path, [&] {
                folder.write("other.lock", "4242\n");
                ASSERT_EQ(::rename((folder / "other.lock").c_str(), path.c_str()), 0) << strerror(errno);
            });
        faults.failNth(c.fails, 1, path, c.error);
        launcher::FileLock::Outcome outcome;
        pid_t holder = -1;
        std::string error;
        EXPECT_EQ(launcher::FileLock::take(path, outcome, holder, error), nullptr);
        EXPECT_EQ(outcome, launcher::FileLock::Outcome::Failed);
        EXPECT_NE(error.find(strerror(c.error)), std::string::npos) << error;
        EXPECT_EQ(holder, 0);
        if (c.replaced) EXPECT_EQ(readAll(path), "4242\n") << "the other's file stays";
        else EXPECT_FALSE(std::filesystem::exists(path)) << "the file made for the attempt goes";
    }
}

} // namespace
} // namespace launchertest
