// An update that runs out of room, or may not write the game folder, tells the player so in the
// reply the page shows, in one sentence per cause that names the folder the player knows (the game
// folder, or the data folder for the cache inside it); the banner of the set-up's failed sanity
// test says the same. The step's own summary and the system's reason stay in the log. The folders
// are a small tmpfs, or a read-only bind mount, in a mount namespace of the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/launcher/service_launcher.h"
#include "tests/support/noise.h"
#include "tests/support/private_mounts.h"

namespace launchertest {
namespace {

const char* const kData = "data/Test Company/Test Game/data";

std::string messageOf(const std::string& reply) {
    std::istringstream in(reply);
    return qo::Json::readFrom(in).get("Message").asString("");
}

std::string sanityBanner(LauncherHarness& h) {
    for (int i = 0; i < 100 && h.page->eventsNamed("sanityTestFailed").empty(); ++i) h.frame();
    const auto events = h.page->eventsNamed("sanityTestFailed");
    if (events.size() != 1 || events[0].args.size() != 1) return "<" + std::to_string(events.size()) + " events>";
    return text(events[0].args[0]);
}

TEST(UpdateStorage, AFullOrReadOnlyFolderIsToldInOneSentenceNamingTheFolderThePlayerKnows) {
    // Before any thread starts: the update's threads see the mounts, nobody else does.
    if (!testsupport::enterPrivateMounts()) GTEST_SKIP() << "no mount namespace: " << strerror(errno);
    enum Where { GameFolder, Cache };
    const struct {
        const char* what;
        Where where;
        bool readOnly;  // else a 256k tmpfs
    } cases[] = {
        {"full game folder", GameFolder, false},
        {"read-only game folder", GameFolder, true},
        {"full data folder", Cache, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OneBuildService service({{"data/big.bin", testsupport::noise(512 * 1024, 7)}});
        TempDir game;
        const std::string folder = game.path();
        testsupport::TestMount mount;
        if (c.where == GameFolder) {
            ASSERT_EQ(c.readOnly ? mount.readOnly(folder) : mount.tmpfs(folder, "256k"), "");
        }
        std::string data;
        {
            SignedInLauncher launcher(*service, {"-d", folder}, [&](LauncherHarness& h) {
                data = h.dir / kData;
                if (c.where != Cache) return;
                std::filesystem::create_directories(data + "/streams/_cache");
                ASSERT_EQ(mount.tmpfs(data + "/streams/_cache", "256k"), "");
            });
            const auto [ok, reply] = launcher.update("100");
            EXPECT_FALSE(ok);
            const std::string told = messageOf(reply);
            const std::string log = launcher.log();
            if (c.readOnly) {
                EXPECT_EQ(told, "The game folder " + folder + " cannot be written to. Check its permissions, then try again.")
                    << reply;
                // The banner tells the same; the system's reason is in the log.
                EXPECT_EQ(sanityBanner(launcher.harness), told);
                EXPECT_NE(log.find("Read-only file system"), std::string::npos) << log;
            } else {
                const std::string shown = c.where == GameFolder ? "the game folder " + folder : "the data folder " + data;
                EXPECT_EQ(told.rfind("There is not enough free space in " + shown + ". The update needs up to ", 0), 0u)
                    << reply;
                EXPECT_NE(told.find(" is free. Free some space and try again."), std::string::npos) << reply;
                // Known before the first byte: the disk was asked, not filled.
                EXPECT_NE(log.find("Not downloading the update: it needs up to "), std::string::npos) << log;
                EXPECT_EQ(log.find("No space left on device"), std::string::npos) << log;
            }
            // Every case fails before the apply: nothing in the game folder was touched.
            EXPECT_EQ(reply.find("NeedsRepair"), std::string::npos) << reply;
            EXPECT_EQ(reply.find("Check log for details"), std::string::npos) << reply;
            EXPECT_NE(log.find("one or more files. Check log for details."), std::string::npos) << log;
            launcher.harness.gui.reset();
            mount.unmount();  // before the harness's folders go
        }
    }
}

// The player reads one cause for a data folder that may not be written: the page's banner
// ("sanityTestFailed") and the reply of the update that fails there. Fresh: the launcher's own
// stream folders, below a folder that is read-only; nothing installed yet, so nothing to repair.
TEST(UpdateStorage, AFreshReadOnlyDataFolderTellsTheBannersCause) {
    if (!testsupport::enterPrivateMounts()) GTEST_SKIP() << "no mount namespace: " << strerror(errno);
    OneBuildService service({{"data/level.txt", "level one"}});
    testsupport::TestMount mount;
    std::string data;
    SignedInLauncher launcher(*service, {}, [&](LauncherHarness& h) {
        data = h.dir / kData;
        std::filesystem::create_directories(data + "/streams");
        ASSERT_EQ(mount.readOnly(data + "/streams"), "");
    });
    const auto [ok, reply] = launcher.update("");
    EXPECT_FALSE(ok);
    const std::string sentence = "The data folder " + data + " cannot be written to. Check its permissions, then try again.";
    EXPECT_EQ(reply, R"({"Message":")" + sentence + R"("})");
    EXPECT_EQ(sanityBanner(launcher.harness), sentence);
    launcher.harness.gui.reset();
    mount.unmount();
}

// A Verify of an installed game that finds a file missing and cannot put it back (the folder
// became read-only): the reply says the folder's cause and that the files need the repair, and
// the log gives the lock's true reason.
TEST(UpdateStorage, AVerifyThatCannotMendTheFilesAsksForTheRepair) {
    if (!testsupport::enterPrivateMounts()) GTEST_SKIP() << "no mount namespace: " << strerror(errno);
    OneBuildService service({{"data/level.txt", "level one"}, {"data/other.txt", "level two"}});
    TempDir game;
    const std::string folder = game.path();
    testsupport::TestMount mount;
    SignedInLauncher launcher(*service, {"-d", folder});
    ASSERT_EQ(launcher.update(""), std::make_pair(true, std::string("updateComplete")));
    ASSERT_TRUE(std::filesystem::remove(game / "data/level.txt"));
    ASSERT_EQ(mount.readOnly(folder), "");
    CapturedLog log;
    const auto [ok, reply] = launcher.update("");
    EXPECT_FALSE(ok);
    EXPECT_EQ(reply, R"({"Message":"The game folder )" + folder +
                         R"( cannot be written to. Check its permissions, then try again.","NeedsRepair":true})");
    EXPECT_EQ(log.count("Unable to lock the game folder " + folder + ": Read-only file system"), 1u);
    EXPECT_FALSE(log.contains("No such file or directory"));
    // A check that finds nothing to mend is no repair.
    mount.unmount();
    EXPECT_EQ(launcher.update(""), std::make_pair(true, std::string("updateComplete")));
    const auto [okAgain, replyAgain] = launcher.update("100");
    EXPECT_TRUE(okAgain) << replyAgain;
}

} // namespace
} // namespace launchertest
