// The launcher's data folder full: it says so once on the terminal and once to the page (once the
// page calls in, so that it listens), and loses nothing it had: the log keeps its lines, and the
// log of the earlier run is not truncated for one that could not be written. The data folders are
// a small tmpfs in a mount namespace of the test's own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "tests/launcher/launcher_fixture.h"
#include "tests/support/private_mounts.h"

namespace launchertest {
namespace {

// Standard error into a file while it lives.
class CapturedStderr {
public:
    explicit CapturedStderr(const std::string& path) : mPath(path) {
        mSaved = ::dup(STDERR_FILENO);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~CapturedStderr() { restore(); }
    std::string text() const { return readAll(mPath); }
    void restore() {
        if (mSaved < 0) return;
        ::dup2(mSaved, STDERR_FILENO);
        ::close(mSaved);
        mSaved = -1;
    }

private:
    std::string mPath;
    int mSaved = -1;
};

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The page heard once, and the terminal read once, that the data folder is full.
void expectToldOnceOfAFullFolder(const std::vector<PageEvent>& events, CapturedStderr& err, const std::string& folder) {
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(events[0].args.size(), 1u);
    EXPECT_EQ(text(events[0].args[0]), "The launcher cannot write its data in " + folder +
                                           " (No space left on device). Free some space and restart the launcher.");
    err.restore();
    EXPECT_EQ(occurrences(err.text(), "The launcher cannot write its data in " + folder + ": No space left on device\n"), 1u)
        << err.text();
    EXPECT_EQ(occurrences(err.text(), "The launcher cannot write"), 1u) << err.text();
}

// Takes every free block of the file system below `dir` but `leave` bytes.
void fill(const std::string& dir, off_t leave = 0) {
    const int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << strerror(errno);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
    for (size_t n = 512; n > 0; n /= 2)
        while (::write(fd, block.data(), n) > 0) {
        }
    if (leave) {
        struct stat st {};
        ASSERT_EQ(::fstat(fd, &st), 0);
        ASSERT_EQ(::ftruncate(fd, st.st_size > leave ? st.st_size - leave : 0), 0);
    }
    ::close(fd);
}

// The harness's data folders on a tmpfs of `size` while it lives; made after the harness, so
// that it goes first.
struct MountedData {
    std::string dir;
    testsupport::TestMount mount;
    MountedData(LauncherHarness& h, const char* size) : dir(h.dir / "data") {
        std::filesystem::create_directories(dir);
        EXPECT_EQ(mount.tmpfs(dir, size), "");
    }
};

class DataStorage : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::enterPrivateMounts()) GTEST_SKIP() << "no mount namespace: " << strerror(errno);
    }
    // What the page heard of it, after a call of its own.
    std::vector<PageEvent> heard(LauncherHarness& h) {
        h.call("checkOfflineAvailable");
        for (int i = 0; i < 3; ++i) h.frame();
        return h.page->eventsNamed("storageFailed");
    }
};

TEST_F(DataStorage, ALogThatRunsOutOfRoomIsToldOnceAndKeepsItsLines) {
    TempDir out;
    LauncherHarness h;
    MountedData mounted(h, "256k");
    const std::string& data = mounted.dir;
    CapturedStderr err(out / "stderr");
    h.start();
    const std::string folder = h.userData("Vorn Entertainment", "VornLauncher");
    fill(data);
    for (int i = 0; i < 200; ++i) QO_LOG_INFO << "a line of the run, number " << i << std::string(60, '.');
    for (int i = 0; i < 3; ++i) h.frame();
    EXPECT_TRUE(h.page->eventsNamed("storageFailed").empty()) << "not before the page listens";
    const auto events = heard(h);
    for (int i = 0; i < 50; ++i) QO_LOG_INFO << "and more " << i;
    EXPECT_EQ(heard(h).size(), 1u) << "once";
    expectToldOnceOfAFullFolder(events, err, folder);
    // What was written before stays.
    const std::string log = readAll(h.gui->logPath());
    EXPECT_NE(log.find("Log file " + h.gui->logPath() + " opened"), std::string::npos) << log;
    h.gui.reset();
}

TEST_F(DataStorage, TheEarlierLogIsKeptWhenThereIsNoRoomForANewOne) {
    TempDir out;
    LauncherHarness h;
    MountedData mounted(h, "48k");
    const std::string& data = mounted.dir;
    const std::string folder = h.userData("Vorn Entertainment", "VornLauncher");
    std::string earlier;
    for (int i = 0; i < 100; ++i) earlier += "a line of the earlier run, number " + std::to_string(i) + "\n";
    h.dir.write("data/Vorn Entertainment/VornLauncher/data/VornLauncherLog.txt", earlier);
    fill(data);
    CapturedStderr err(out / "stderr");
    CapturedLog log;
    h.start();
    EXPECT_EQ(readAll(folder + "/VornLauncherLog.txt"), earlier);
    const auto events = heard(h);
    expectToldOnceOfAFullFolder(events, err, folder);
    EXPECT_TRUE(log.contains("the log of the earlier run is kept"));
    // The launcher runs on.
    const std::string id = h.callText("listStreams");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(h.waitForResult(id).args.size(), 3u);
    h.gui.reset();
    EXPECT_EQ(readAll(folder + "/VornLauncherLog.txt"), earlier);
}

// Too little room for the log is told as the launcher starts, not when a write fails later in
// the run: here the log's first lines fit, and nothing of an earlier run is there.
TEST_F(DataStorage, TooLittleRoomIsToldAtTheStart) {
    TempDir out;
    LauncherHarness h;
    MountedData mounted(h, "256k");
    fill(mounted.dir, 16 * 1024);
    CapturedStderr err(out / "stderr");
    h.start();
    const std::string folder = h.userData("Vorn Entertainment", "VornLauncher");
    expectToldOnceOfAFullFolder(heard(h), err, folder);
    // The log goes on with the room there is.
    EXPECT_NE(readAll(h.gui->logPath()).find("Log file " + h.gui->logPath() + " opened"), std::string::npos);
    h.gui.reset();
}

// The folder of the streams that cannot be written is told as the launcher starts, not when an
// update fails there later; the launcher's own folders are fine.
TEST_F(DataStorage, AReadOnlyStreamsDataFolderIsToldAtTheStart) {
    TempDir out;
    LauncherHarness h;
    const std::string folder = h.userData("Test Company", "Test Game");
    std::filesystem::create_directories(folder);
    // Already the launcher's own: making it private asks nothing of it.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    testsupport::TestMount mount;
    ASSERT_EQ(mount.readOnly(folder), "");
    CapturedStderr err(out / "stderr");
    h.start();
    const auto events = heard(h);
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(events[0].args.size(), 1u);
    EXPECT_EQ(text(events[0].args[0]), "The launcher cannot write its data in " + folder +
                                           " (Read-only file system). Make sure the folder can be written and restart "
                                           "the launcher.");
    err.restore();
    EXPECT_EQ(occurrences(err.text(), "The launcher cannot write its data in " + folder + ": Read-only file system\n"), 1u)
        << err.text();
    h.gui.reset();
    mount.unmount();
}

} // namespace
} // namespace launchertest
