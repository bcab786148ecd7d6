// Failures the player can act on, told in the player's words: a disk without room and a folder
// that may not be written (on a real small tmpfs and a real read-only mount, in a mount namespace
// of the test's own), told before anything is fetched, after whose mending the update goes
// through; damaged downloads; and a download host that is away for a while, which the attempts
// wait for, and after which only what is missing is fetched again.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "tests/support/private_mounts.h"
#include "tests/update/pipeline_fixture.h"

using namespace updatetest;

namespace {

publish::Publication publishBuild(const std::vector<publish::SourceFile>& files) {
    publish::Options o;
    o.version = "2";
    o.bundleBytes = 1 << 20;
    o.maxEntriesPerBundle = 1;
    return publish::publishFiles(files, o);
}

// About 6 MB in four files of one bundle each.
std::vector<publish::SourceFile> bigBuild() {
    std::vector<publish::SourceFile> files;
    for (unsigned i = 0; i < 4; ++i)
        files.push_back({"data/part" + std::to_string(i), noise(1500 * 1024, i), false, publish::Storage::Raw});
    return files;
}

TEST(UpdateStorageFailures, AFullDiskAndAReadOnlyFolderAreToldWithTheFolder) {
    if (!testsupport::enterPrivateMounts()) GTEST_SKIP() << "no mount namespace: " << strerror(errno);
    const auto build = bigBuild();
    const auto publication = publishBuild(build);
    struct Case {
        const char* what;
        bool cacheFolder;  // else the game folder
        bool readOnly;     // else a 4 MB tmpfs
    } cases[] = {
        {"full game folder", false, false},
        {"full cache folder", true, false},
        {"read-only game folder", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Made after the namespace, so that its threads write into the mounts too.
        auto p = std::make_unique<Pipeline>();
        p->host.publish(publication);
        const std::string folder = c.cacheFolder ? p->cache : p->game;
        testsupport::TestMount mount;
        ASSERT_EQ(c.readOnly ? mount.readOnly(folder) : mount.tmpfs(folder, "4m"), "");

        // Known before the first request: the step fails at once, and nothing is fetched.
        const RunResult r = p->run();
        EXPECT_EQ(r.stoppedAt, StepDownload);
        EXPECT_EQ(r.error, "Failed to download one or more files. Check log for details.");
        const std::string& told = p->progress[StepDownload]->playerMessage;
        if (c.readOnly) {
            EXPECT_EQ(told, "The folder " + folder + " cannot be written to. Check its permissions, then try again.");
        } else {
            EXPECT_EQ(told.rfind("There is not enough free space in " + folder + ". The update needs up to ", 0), 0u)
                << told;
            EXPECT_NE(told.find(" is free. Free some space and try again."), std::string::npos) << told;
        }
        for (const auto& b : publication.bundles) EXPECT_EQ(p->host.hits("hashed/" + b.checksum), 0u);
        // The cause in the log, once, with the folder.
        EXPECT_EQ(p->logged(qo::LOG_Error, "Not downloading the update"), 1u);
        EXPECT_EQ(p->logged(qo::LOG_Error, folder), 1u);

        // The player makes room or lets the folder be written: the update goes through, each
        // bundle fetched once.
        ASSERT_EQ(mount.mend(), "");
        const RunResult again = p->run();
        EXPECT_TRUE(again.succeeded()) << again.error;
        for (const auto& b : publication.bundles) EXPECT_EQ(p->host.hits("hashed/" + b.checksum), 1u);
        auto want = expected(build);
        want[p->host.manifestName()] = publication.manifestBytes;
        EXPECT_EQ(snapshot(p->game), want);
        mount.unmount();
        p.reset();
    }
}

TEST(UpdateDownloadFailures, BundlesDamagedOnEveryAttemptSaySo) {
    Pipeline p;
    const auto publication = publishBuild({{"a", noise(3000, 1)}, {"b", noise(3000, 2)}});
    p.host.publish(publication);
    for (const auto& b : publication.bundles) p.host.setFault("hashed/" + b.checksum, {.corruptFirst = -1});
    const RunResult r = p.run();
    EXPECT_EQ(r.stoppedAt, StepDownload);
    EXPECT_EQ(r.error, "Failed to download one or more files. Check log for details.");
    EXPECT_EQ(p.progress[StepDownload]->playerMessage,
              "The downloaded files were damaged on the way. They will be fetched again when you try again.");
    // Nothing damaged is kept under a bundle's name: the next run fetches them again, whole.
    for (const auto& b : publication.bundles) p.host.setFault("hashed/" + b.checksum, {});
    EXPECT_TRUE(p.run().succeeded());
    for (const auto& b : publication.bundles) EXPECT_EQ(p.host.hits("hashed/" + b.checksum), 1u);
}

// One bundle's host is away for half a second, another's for good: the first is waited for and
// arrives; the step fails for the second, and the next run asks for nothing but that one.
TEST(UpdateDownloadFailures, AHostAwayForAMomentIsWaitedForAndOnlyWhatIsMissingIsFetchedAgain) {
    Pipeline p;
    const auto publication = publishBuild({{"a", noise(3000, 1)}, {"b", noise(3000, 2)}, {"c", noise(3000, 3)}});
    ASSERT_EQ(publication.bundles.size(), 3u);
    p.host.publish(publication);
    const std::string back = "hashed/" + publication.bundles[0].checksum;
    const std::string gone = "hashed/" + publication.bundles[1].checksum;
    const std::string fine = "hashed/" + publication.bundles[2].checksum;
    // Short pauses; the host that is away for a moment is back before the first.
    p.context->setRetryPauses({std::chrono::milliseconds(10), std::chrono::milliseconds(200),
                               std::chrono::milliseconds(300)});
    p.host.setFault(back, {.dropForMs = 50});
    p.host.setFault(gone, {.dropForMs = 3600 * 1000});

    RunResult r = p.run();
    EXPECT_EQ(r.stoppedAt, StepDownload);
    EXPECT_EQ(r.errors, 1u);
    EXPECT_EQ(p.host.hits(back), 2u) << "the second attempt comes after the pause";
    EXPECT_EQ(p.host.hits(gone), 3u);
    EXPECT_EQ(p.logged(qo::LOG_Warn, "Retrying download of " + publication.bundles[1].checksum), 2u);
    EXPECT_TRUE(std::filesystem::exists(p.bundleFile(publication.bundles[0].checksum)));
    EXPECT_TRUE(std::filesystem::exists(p.bundleFile(publication.bundles[2].checksum)));

    p.host.setFault(gone, {});
    r = p.run();
    EXPECT_TRUE(r.succeeded()) << r.error;
    EXPECT_EQ(p.host.hits(back), 2u);
    EXPECT_EQ(p.host.hits(fine), 1u);
    EXPECT_EQ(p.host.hits(gone), 1u);
    EXPECT_EQ(snapshot(p.game).size(), 3u + 1u);  // the files and the stored manifest
}

TEST(UpdateDownloadFailures, ACancelEndsThePauseBeforeTheNextAttempt) {
    Pipeline p;
    const auto publication = publishBuild({{"a", noise(3000, 1)}});
    p.host.publish(publication);
    const std::string name = publication.bundles[0].checksum;
    p.host.setFault("hashed/" + name, {.dropForMs = 3600 * 1000});
    p.freshProgress();
    std::future<RunResult> run = std::async(std::launch::async, [&] { return p.run(StepCount, true); });
    // The second attempt drops at once; the longer pause (4 seconds) follows it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (p.host.hits("hashed/" + name) < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(p.host.hits("hashed/" + name), 2u);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto cancelled = std::chrono::steady_clock::now();
    p.progress[StepDownload]->cancelled = true;
    const RunResult r = run.get();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - cancelled).count();
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(r.errors, 0u);
    EXPECT_EQ(p.host.hits("hashed/" + name), 2u) << "no third attempt";
    EXPECT_EQ(p.logged(qo::LOG_Warn, "Retrying download of " + name), 2u);
    // Far below the pause it ended.
    EXPECT_LT(seconds, 2.0);
}

} // namespace
