// An update that runs out of room, or may not write the game folder, tells the player so in the
// reply the page shows; the step's own summary and the system's reason stay in the log. The game
// folder is a small tmpfs, or a read-only bind mount, in a mount namespace of the test's own.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "tests/launcher/launcher_fixture.h"
#include "tools/devservice/devservice.h"

namespace launchertest {
namespace {

using devservice::Service;

// Content that does not compress.
std::string noise(size_t n) {
    std::mt19937 gen(7);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

TEST(UpdateStorage, AFullOrReadOnlyGameFolderIsToldToThePlayer) {
    // Before any thread starts: the update's threads see the mounts, nobody else does.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no mount namespace: " << strerror(errno);
    const struct {
        const char* what;
        bool readOnly;
    } cases[] = {{"full", false}, {"read-only", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir serviceDir;
        serviceDir.write("builds/v1/data/big.bin", noise(512 * 1024));
        serviceDir.write("service.json", R"({"titleId": 7, "accounts": [{"name": "player", "password": "pw"}],
            "streams": [{"name": "stable", "titleId": 7, "builds": [{"id": "100", "folder": "builds/v1"}]}]})");
        auto owned = std::make_unique<Service>(devservice::Config::load(serviceDir / "service.json"));
        TempDir game;
        const std::string folder = game.path();
        if (c.readOnly) {
            ASSERT_EQ(::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
            ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
                << strerror(errno);
        } else {
            ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=256k"), 0) << strerror(errno);
        }
        struct Unmount {
            std::string dir;
            ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
        } unmount{folder};
        {
            LauncherHarness harness({"--service-url", owned->serviceUrl(), "-d", folder});
            harness.dir.write("ui/cacert.pem", readAll(Service::caFile()));
            harness.start();
            auto run = [&](const std::string& name, std::vector<Value> a) {
                return harness.runOperation(name, std::move(a));
            };
            ASSERT_TRUE(run("login", {std::string("player"), std::string("pw")}).first);
            ASSERT_TRUE(run("listStreams", {}).first);
            const auto [ok, reply] = run("checkManifest", {std::string("stable"), std::string("100")});
            EXPECT_FALSE(ok);
            const std::string log = readAll(harness.gui->logPath());
            if (c.readOnly) {
                EXPECT_NE(reply.find("may not write to the folder " + folder), std::string::npos) << reply;
                EXPECT_NE(reply.find("Read-only file system"), std::string::npos) << reply;
            } else {
                EXPECT_NE(reply.find("There is not enough free space in " + folder), std::string::npos) << reply;
                EXPECT_NE(reply.find("Free some space and try again."), std::string::npos) << reply;
                EXPECT_NE(log.find("No space left on device"), std::string::npos) << log;
            }
            EXPECT_EQ(reply.find("Check log for details"), std::string::npos) << reply;
            EXPECT_NE(log.find("one or more files. Check log for details."), std::string::npos) << log;
            harness.gui.reset();
        }
        owned.reset();
    }
}


// The player reads one cause for a game folder that may not be written: the page's banner
// ("sanityTestFailed") and the reply of the update that fails there. Fresh: the launcher's own
// stream folders, below a folder that is read-only; nothing installed yet.
TEST(UpdateStorage, AFreshReadOnlyGameFolderTellsTheBannersCause) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no mount namespace: " << strerror(errno);
    TempDir serviceDir;
    serviceDir.write("builds/v1/data/level.txt", "level one");
    serviceDir.write("service.json", R"({"titleId": 7, "accounts": [{"name": "player", "password": "pw"}],
        "streams": [{"name": "stable", "titleId": 7, "builds": [{"id": "100", "folder": "builds/v1"}]}]})");
    auto owned = std::make_unique<Service>(devservice::Config::load(serviceDir / "service.json"));
    {
        LauncherHarness harness({"--service-url", owned->serviceUrl()});
        harness.dir.write("ui/cacert.pem", readAll(Service::caFile()));
        const std::string streams = harness.userData("Test Company", "Test Game") + "/streams";
        std::filesystem::create_directories(streams);
        ASSERT_EQ(::mount(streams.c_str(), streams.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
        ASSERT_EQ(::mount(nullptr, streams.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
            << strerror(errno);
        struct Unmount {
            std::string dir;
            ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
        } unmount{streams};
        harness.start();
        ASSERT_TRUE(harness.runOperation("login", {std::string("player"), std::string("pw")}).first);
        ASSERT_TRUE(harness.runOperation("listStreams", {}).first);
        const auto [ok, reply] = harness.runOperation("checkManifest", {std::string("stable"), std::string("")});
        EXPECT_FALSE(ok);
        EXPECT_EQ(harness.page->eventsNamed("sanityTestFailed").size(), 1u);
        // Nothing of the build is there either: out of line with it.
        EXPECT_EQ(reply, R"({"Message":"The update may not write to the folder )" + streams +
                             R"( (Read-only file system). Make sure it can be written and try again.","NeedsRepair":true})");
        harness.gui.reset();
    }
    owned.reset();
}

// A Verify of an installed game that finds a file missing and cannot put it back (the folder
// became read-only): the reply says the folder's cause and that the files need the repair, and
// the log gives the lock's true reason.
TEST(UpdateStorage, AVerifyThatCannotMendTheFilesAsksForTheRepair) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no mount namespace: " << strerror(errno);
    TempDir serviceDir;
    serviceDir.write("builds/v1/data/level.txt", "level one");
    serviceDir.write("builds/v1/data/other.txt", "level two");
    serviceDir.write("service.json", R"({"titleId": 7, "accounts": [{"name": "player", "password": "pw"}],
        "streams": [{"name": "stable", "titleId": 7, "builds": [{"id": "100", "folder": "builds/v1"}]}]})");
    auto owned = std::make_unique<Service>(devservice::Config::load(serviceDir / "service.json"));
    TempDir game;
    const std::string folder = game.path();
    {
        LauncherHarness harness({"--service-url", owned->serviceUrl(), "-d", folder});
        harness.dir.write("ui/cacert.pem", readAll(Service::caFile()));
        harness.start();
        auto run = [&](const std::string& name, std::vector<Value> a) { return harness.runOperation(name, std::move(a)); };
        ASSERT_TRUE(run("login", {std::string("player"), std::string("pw")}).first);
        ASSERT_TRUE(run("listStreams", {}).first);
        ASSERT_EQ(run("checkManifest", {std::string("stable"), std::string("")}),
                  std::make_pair(true, std::string("updateComplete")));
        ASSERT_TRUE(std::filesystem::remove(game / "data/level.txt"));
        ASSERT_EQ(::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
        ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
            << strerror(errno);
        struct Unmount {
            std::string dir;
            ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
        } unmount{folder};
        CapturedLog log;
        const auto [ok, reply] = run("checkManifest", {std::string("stable"), std::string("")});
        EXPECT_FALSE(ok);
        EXPECT_NE(reply.find("\"NeedsRepair\":true"), std::string::npos) << reply;
        EXPECT_NE(reply.find("may not write to the folder " + folder), std::string::npos) << reply;
        EXPECT_EQ(log.count("Unable to lock the game folder " + folder + ": Read-only file system"), 1u);
        EXPECT_FALSE(log.contains("No such file or directory"));
        // A check that finds nothing to mend is no repair.
        ::umount2(folder.c_str(), MNT_DETACH);
        EXPECT_EQ(run("checkManifest", {std::string("stable"), std::string("")}),
                  std::make_pair(true, std::string("updateComplete")));
        const auto [okAgain, replyAgain] = run("checkManifest", {std::string("stable"), std::string("100")});
        EXPECT_TRUE(okAgain) << replyAgain;
        harness.gui.reset();
    }
    owned.reset();
}

} // namespace
} // namespace launchertest
