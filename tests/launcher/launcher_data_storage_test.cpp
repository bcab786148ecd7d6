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
#include <fstream>
#include <sstream>
#include <string>

#include "tesk/file_faults.h"
#include "tests/launcher/launcher_fixture.h"
#include "tests/support/private_mounts.h"
#include "tools/devservice/devservice.h"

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

// The launcher against the development service on loopback, over HTTPS with the service's CA as
// the bundle's CA file; the data folders as the test leaves them.
class ServedLauncher {
public:
    ServedLauncher()
        : h({"--service-url", service->serviceUrl(), "--update-check-url", service->updateCheckUrl()}) {
        std::ifstream in(devservice::Service::caFile(), std::ios::binary);
        h.dir.write("ui/cacert.pem", std::string(std::istreambuf_iterator<char>(in), {}));
    }
    ~ServedLauncher() {
        h.gui.reset();
        service.reset();
    }
    // What signing in, or the launcher's update check, says: (success, message / reason).
    std::pair<bool, std::string> signIn() { return said("login", {std::string("player"), std::string("pa55word")}); }
    std::pair<bool, std::string> said(const std::string& operation, std::vector<Value> args = {}) {
        auto [ok, text] = h.runOperation(operation, std::move(args));
        std::istringstream in(text);
        const qo::Json reply = qo::Json::readFrom(in);
        return {ok, ok ? std::string() : reply.get("Message").asString() + " / " + reply.get("Reason").asString("")};
    }

    TempDir serviceDir;
    std::unique_ptr<devservice::Service> service = [this] {
        serviceDir.write("builds/v1/bin/game", "#!/bin/sh\n");
        serviceDir.write("service.json", R"({"titleId": 7,
            "accounts": [{"name": "player", "password": "pa55word", "displayName": "Player One",
                          "email": "player@example.com"}],
            "streams": [{"name": "stable", "titleId": 7, "builds": [{"id": "100", "folder": ")" +
                                             (serviceDir / "builds/v1") + R"("}]}]})");
        return std::make_unique<devservice::Service>(devservice::Config::load(serviceDir / "service.json"));
    }();
    LauncherHarness h;
};

const char* const kFull = "Free some space and restart the launcher.";
const char* const kReadOnly = "Make sure the folder can be written and restart the launcher.";

// Each write the launcher makes at start, refused for want of room (a write) or of permission (an
// open): the data folder's sentence on the terminal and the page, the detail in the log, and
// sign-in says the same sentence where the write was the reason it cannot work (the CA file),
// never that the service could not be trusted or reached; elsewhere it works. The launcher's
// update check, asked as the page loads, says the same.
TEST(DataStorageWrites, EachRefusedWriteAtTheStartIsToldAsTheDataFolders) {
    using tesk::faults::FileOp;
    enum Folder { Launcher, Log };
    struct Case {
        const char* what;
        const char* pathPart;
        Folder folder;
        const char* detail;  // in the log; "" where the log itself cannot be written
        bool caMissing;  // the write is the CA file: what asks a peer cannot work
    };
    const Case cases[] = {
        {"the CA file", "VornLauncher/data/cacert.pem", Launcher, "Could not write the CA file ", true},
        {"the log", "/VornLauncherLog.txt", Log, "", false},
        {"the browser's folder", "/localstore/.vorn-write-test", Launcher, "Could not write the page's local store ",
         false},
    };
    struct Refusal {
        const char* what;
        FileOp op;
        int error;
        const char* advice;
    };
    const Refusal refusals[] = {{"full", FileOp::Write, ENOSPC, kFull}, {"read-only", FileOp::Open, EROFS, kReadOnly}};
    for (const Case& c : cases) {
        for (const Refusal& r : refusals) {
            SCOPED_TRACE(std::string(c.what) + ", " + r.what);
            TempDir out;
            ServedLauncher served;
            LauncherHarness& h = served.h;
            const std::string folder = c.folder == Log ? h.userData("Vorn Entertainment", "VornLauncher")
                                                       : h.userData("Test Company", "VornLauncher");
            const std::string sentence =
                "The launcher cannot write its data in " + folder + " (" + strerror(r.error) + "). " + r.advice;
            CapturedLog log;
            std::vector<PageEvent> events;
            {
                CapturedStderr err(out / "stderr");
                tesk::faults::Injector faults;
                faults.failEvery(r.op, c.pathPart, r.error);
                h.start();
                h.call("checkOfflineAvailable");
                for (int i = 0; i < 3; ++i) h.frame();
                events = h.page->eventsNamed("storageFailed");
                err.restore();
                EXPECT_EQ(occurrences(err.text(), "The launcher cannot write its data in " + folder + ": " +
                                                      strerror(r.error) + "\n"),
                          1u)
                    << err.text();
                EXPECT_EQ(occurrences(err.text(), "cannot write"), 1u) << err.text();
            }
            ASSERT_EQ(events.size(), 1u);
            ASSERT_EQ(events[0].args.size(), 1u);
            EXPECT_EQ(text(events[0].args[0]), sentence);
            if (*c.detail) {
                EXPECT_TRUE(log.contains(c.detail)) << ::testing::PrintToString(log.lines());
            }
            const auto [ok, said] = served.signIn();
            if (c.caMissing) {
                EXPECT_FALSE(ok);
                EXPECT_EQ(said, sentence + " / storage");
                EXPECT_EQ(served.said("checkLauncher"), std::make_pair(false, sentence + " / storage"));
                EXPECT_EQ(log.count("without the CA file"), 2u) << ::testing::PrintToString(log.lines());
            } else {
                EXPECT_TRUE(ok) << said;
            }
            EXPECT_FALSE(log.contains("could not be trusted")) << ::testing::PrintToString(log.lines());
        }
    }
}

// The player's case, on real file systems: the launcher's data folder full, or read-only.
TEST_F(DataStorage, SignInWithoutRoomForTheCaFileNamesTheDataFolder) {
    struct Case {
        const char* what;
        bool full;
        const char* reason;
        const char* advice;
    };
    const Case cases[] = {{"full", true, "No space left on device", kFull},
                          {"read-only", false, "Read-only file system", kReadOnly}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServedLauncher served;
        LauncherHarness& h = served.h;
        const std::string folder = h.userData("Test Company", "VornLauncher");
        std::filesystem::create_directories(folder);
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
        testsupport::TestMount mount;
        if (c.full) {
            ASSERT_EQ(mount.tmpfs(folder, "64k"), "");
            fill(folder);
        } else {
            ASSERT_EQ(mount.readOnly(folder), "");
        }
        {
            TempDir out;
            CapturedStderr err(out / "stderr");
            h.start();
        }
        EXPECT_FALSE(std::filesystem::exists(folder + "/cacert.pem"));
        const auto [ok, said] = served.signIn();
        EXPECT_FALSE(ok);
        EXPECT_EQ(said, "The launcher cannot write its data in " + folder + " (" + c.reason + "). " + c.advice +
                            " / storage");
        h.gui.reset();
        mount.unmount();
    }
}

} // namespace
} // namespace launchertest
