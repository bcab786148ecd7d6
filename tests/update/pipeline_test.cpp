// End-to-end updates of a real game folder from the loopback download host, over HTTP and
// HTTPS: fresh install, v1 to v2, reuse of cached bundles, flaky and corrupt bundles, a
// cancellation at every step and one mid-download, and a copy that fails.
#include <gtest/gtest.h>

#include "tests/update/pipeline_fixture.h"

using namespace updatetest;

namespace {

std::string text(size_t n, char c) { return std::string(n, c); }

std::vector<publish::SourceFile> buildV1() {
    return {
        {"bin/game", "#!/bin/sh\necho v1\n" + text(3000, 'g'), true},
        // Two executables of one content: the first is copied, the last renamed in.
        {"bin/tool-a", "#!/bin/sh\necho tool v1\n", true},
        {"bin/tool-b", "#!/bin/sh\necho tool v1\n", true},
        {"data/changed.txt", text(50000, 'a'), false},
        {"data/removed.txt", "old file", false},
        {"data/moved.txt", text(20000, 'm'), false},
        {"data/tool.sh", "#!/bin/sh\n", false},
        {"empty", "", false},
        {"dup/one", text(9000, 'd'), false},
        {"dup/two", text(9000, 'd'), false},
        {"deep/a/b/c/raw.bin", text(70000, 'r'), false, publish::Storage::Raw},
        {"zlib.dat", text(30000, 'z'), false, publish::Storage::Zlib},
    };
}

std::vector<publish::SourceFile> buildV2() {
    return {
        {"bin/game", "#!/bin/sh\necho v2\n" + text(3000, 'g'), true},
        {"bin/tool-a", "#!/bin/sh\necho tool v2\n", true},
        {"bin/tool-b", "#!/bin/sh\necho tool v2\n", true},
        {"data/changed.txt", text(50000, 'b'), false},
        {"data/elsewhere/moved.txt", text(20000, 'm'), false},
        {"data/tool.sh", "#!/bin/sh\n", true},
        {"data/added.txt", "new in v2", false},
        {"empty", "", false},
        {"dup/one", text(9000, 'd'), false},
        {"dup/two", text(9000, 'd'), false},
        {"deep/a/b/c/raw.bin", text(70000, 'r'), false, publish::Storage::Raw},
        {"zlib.dat", text(30000, 'z'), false, publish::Storage::Zlib},
    };
}

publish::Publication publishBuild(const std::vector<publish::SourceFile>& files, const std::string& version) {
    publish::Options o;
    o.version = version;
    o.bundleBytes = 40000;  // several bundles
    o.maxEntriesPerBundle = 3;
    return publish::publishFiles(files, o);
}

class PipelineTest : public ::testing::TestWithParam<bool> {};

TEST_P(PipelineTest, FreshInstallThenUpdateToV2) {
    Pipeline p(GetParam());
    const auto v1 = publishBuild(buildV1(), "1");
    p.host.publish(v1);
    RunResult r = p.run();
    EXPECT_EQ(r.stoppedAt, StepCount) << r.error;
    EXPECT_EQ(r.listed, v1.bundles.size());
    EXPECT_EQ(r.finalListed, 0u);
    // Nothing was there yet: each bundle's first file is missing, which is no fault.
    EXPECT_EQ(p.logged(qo::LOG_Info, "Missing "), v1.bundles.size());
    EXPECT_EQ(p.loggedAtAnyLevel("Checksum failed"), 0u);
    EXPECT_EQ(p.logged(qo::LOG_Warn, "") + p.logged(qo::LOG_Error, ""), 0u);
    auto want = expected(buildV1());
    want[p.host.manifestName()] = v1.manifestBytes;
    EXPECT_EQ(snapshot(p.game), want);
    EXPECT_EQ(snapshot(p.cache).size(), 0u) << "bundles and extracted files are cleaned up";
    for (const char* tool : {"bin/tool-a", "bin/tool-b"}) EXPECT_EQ(modeOf(p.game + "/" + tool), 0755u) << tool;

    // A file of the player's that no manifest lists stays; v1's files that v2 drops go.
    writeFile(p.game + "/notes.txt", "mine");
    const auto v2 = publishBuild(buildV2(), "2");
    p.host.publish(v2);
    r = p.run();
    EXPECT_EQ(r.stoppedAt, StepCount) << r.error;
    EXPECT_GT(r.listed, 0u);
    EXPECT_LT(r.listed, v2.bundles.size()) << "unchanged bundles are not fetched";
    EXPECT_EQ(r.finalListed, 0u);
    want = expected(buildV2());
    want[p.host.manifestName()] = v2.manifestBytes;
    want["notes.txt"] = "mine";
    EXPECT_EQ(snapshot(p.game), want);
    EXPECT_EQ(modeOf(p.game + "/data/tool.sh"), 0755u);
    for (const char* tool : {"bin/tool-a", "bin/tool-b"}) EXPECT_EQ(modeOf(p.game + "/" + tool), 0755u) << tool;
    EXPECT_EQ(modeOf(p.game + "/data/changed.txt"), 0644u);

    // Nothing to do: one manifest request, no bundle request.
    size_t before = p.host.server().requests().size();
    r = p.run();
    EXPECT_EQ(r.listed, 0u);
    EXPECT_EQ(p.host.server().requests().size(), before + 1);
}

TEST_P(PipelineTest, CachedBundlesAreReusedAndFlakyOnesRetried) {
    Pipeline p(GetParam());
    const auto v1 = publishBuild(buildV1(), "1");
    p.host.publish(v1);
    ASSERT_GE(v1.bundles.size(), 3u);
    const auto& cached = v1.bundles[0];
    const auto& stale = v1.bundles[1];
    const auto& flaky = v1.bundles[2];
    writeFile(p.bundleFile(cached.checksum), cached.data);
    writeFile(p.bundleFile(stale.checksum), "not the bundle");
    p.host.setFault("hashed/" + flaky.checksum, {.failFirst = 1, .truncateFirst = 1});

    RunResult r = p.run();
    EXPECT_EQ(r.stoppedAt, StepCount) << r.error;
    EXPECT_EQ(p.host.hits("hashed/" + cached.checksum), 0u);
    EXPECT_EQ(p.host.hits("hashed/" + stale.checksum), 1u);
    EXPECT_EQ(p.host.hits("hashed/" + flaky.checksum), 3u);
    EXPECT_EQ(p.logged(qo::LOG_Info, "Skipping " + p.bundleFile(cached.checksum) + ", checksum matches."), 1u);
    EXPECT_EQ(p.logged(qo::LOG_Warn, "Retrying download of " + flaky.checksum), 2u);
    EXPECT_EQ(p.progress[StepDownload]->errors, 0u);
    EXPECT_EQ(snapshot(p.game).size(), buildV1().size() + 1);
}

TEST_P(PipelineTest, ABundleThatNeverMatchesFailsTheUpdateAndTouchesNothing) {
    Pipeline p(GetParam());
    p.host.publish(publishBuild(buildV1(), "1"));
    ASSERT_EQ(p.run().stoppedAt, StepCount);
    const auto before = snapshot(p.game);

    const auto v2 = publishBuild(buildV2(), "2");
    p.host.publish(v2);
    for (const auto& b : v2.bundles) p.host.setFault("hashed/" + b.checksum, {.corruptFirst = -1});
    RunResult r = p.run();
    EXPECT_EQ(r.stoppedAt, StepDownload);
    EXPECT_GT(r.errors, 0u);
    EXPECT_EQ(r.error, "Failed to download one or more files. Check log for details.");
    EXPECT_GT(p.logged(qo::LOG_Error, "Download checksum mismatch. Expected: "), 0u);
    auto after = snapshot(p.game);
    after.erase(p.host.manifestName());
    auto old = before;
    old.erase(p.host.manifestName());
    EXPECT_EQ(after, old) << "no game file changed";
}

TEST_P(PipelineTest, CancelAtEveryStepLeavesAConsistentFolderAndResumes) {
    for (int s = StepManifest; s <= StepApply; ++s) {
        Pipeline p(GetParam());
        p.host.publish(publishBuild(buildV1(), "1"));
        ASSERT_EQ(p.run().stoppedAt, StepCount);
        p.host.publish(publishBuild(buildV2(), "2"));
        RunResult r = p.run(static_cast<Step>(s));
        EXPECT_TRUE(r.cancelled) << s;
        EXPECT_EQ(r.stoppedAt, s);
        // Every listed file holds its v1 or its v2 content; nothing was swept.
        auto v1 = expected(buildV1()), v2 = expected(buildV2());
        for (const auto& [name, content] : snapshot(p.game)) {
            if (name == p.host.manifestName()) continue;
            EXPECT_TRUE(v1[name] == content || v2[name] == content) << "step " << s << ": " << name;
        }
        EXPECT_TRUE(exists(p.game + "/data/removed.txt")) << s;
        r = p.run();
        EXPECT_EQ(r.stoppedAt, StepCount) << s << ": " << r.error;
        auto want = v2;
        auto got = snapshot(p.game);
        got.erase(p.host.manifestName());
        EXPECT_EQ(got, want) << s;
    }
}

// A cancel while one bundle is still arriving: one INFO line and no retry; the bundles that were
// complete stay in the cache, so the next run fetches only the missing one.
TEST_P(PipelineTest, ACancelKeepsTheCompleteBundlesAndRetriesNothing) {
    Pipeline p(GetParam());
    const auto v1 = publishBuild(buildV1(), "1");
    p.host.publish(v1);
    auto record = std::make_shared<update::UpdateProgress>();
    auto manifest = update::downloadManifest(p.context, record, p.host.titleFolder() + "/" + p.host.manifestName());
    ASSERT_TRUE(manifest);
    // Queued last, so that even a pool of one thread has fetched the others before it.
    std::vector<update::ManifestBundle> bundles = manifest->bundles;
    ASSERT_GE(bundles.size(), 3u);
    const std::string stalled = bundles.back().checksum;
    p.host.setFault("hashed/" + stalled, {.stall = true});

    auto progress = std::make_shared<update::UpdateProgress>();
    std::thread canceller([&] {
        auto othersDone = [&] {
            for (size_t i = 0; i + 1 < bundles.size(); ++i)
                if (!exists(p.bundleFile(bundles[i].checksum))) return false;
            return p.host.hits("hashed/" + stalled) > 0;
        };
        for (int i = 0; i < 5000 && !othersDone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        progress->cancelled = true;
    });
    update::downloadManifestEntries(p.context, progress, p.aggregator, bundles);
    canceller.join();
    EXPECT_TRUE(progress->done);
    EXPECT_EQ(progress->errors, 0u) << progress->error;
    EXPECT_EQ(p.logged(qo::LOG_Info, "Aborting download, cancelled."), 1u);
    EXPECT_EQ(p.loggedAtAnyLevel("Aborting download"), 1u);
    EXPECT_EQ(p.loggedAtAnyLevel("Retrying download"), 0u);
    EXPECT_EQ(p.loggedAtAnyLevel("Giving up"), 0u);
    EXPECT_EQ(p.logged(qo::LOG_Error, ""), 0u);
    EXPECT_EQ(p.logged(qo::LOG_Warn, ""), 0u);
    EXPECT_EQ(p.host.hits("hashed/" + stalled), 1u);
    EXPECT_FALSE(exists(p.bundleFile(stalled))) << "a bundle in part never takes its name";
    EXPECT_FALSE(exists(p.bundleFile(stalled) + ".vorn-part"));

    p.host.setFault("hashed/" + stalled, {});  // which also starts its count again
    RunResult r = p.run();
    EXPECT_TRUE(r.succeeded()) << r.error;
    EXPECT_EQ(p.host.hits("hashed/" + stalled), 1u);
    for (size_t i = 0; i + 1 < bundles.size(); ++i) {
        EXPECT_EQ(p.host.hits("hashed/" + bundles[i].checksum), 1u) << i;
        EXPECT_EQ(p.logged(qo::LOG_Info, "Skipping " + p.bundleFile(bundles[i].checksum) + ", checksum matches."), 1u) << i;
    }
    auto want = expected(buildV1());
    want[p.host.manifestName()] = v1.manifestBytes;
    EXPECT_EQ(snapshot(p.game), want);
}

TEST_P(PipelineTest, ACopyThatFailsKeepsEveryOldFileWhole) {
    Pipeline p(GetParam());
    p.host.publish(publishBuild(buildV1(), "1"));
    ASSERT_EQ(p.run().stoppedAt, StepCount);
    auto files = buildV2();
    files.push_back({"blocker/inner.txt", "cannot land", false});
    writeFile(p.game + "/blocker", "a file where v2 wants a folder");
    p.host.publish(publishBuild(files, "2"));
    RunResult r = p.run();
    EXPECT_EQ(r.stoppedAt, StepApply);
    EXPECT_EQ(r.errors, 1u);
    EXPECT_EQ(r.error, "Failed to update one or more files. Check log for details.");
    EXPECT_EQ(p.logged(qo::LOG_Error, "Unable to copy file: "), 1u);
    EXPECT_TRUE(exists(p.game + "/data/removed.txt")) << "no sweep after an error";
    EXPECT_EQ(readFile(p.game + "/blocker"), "a file where v2 wants a folder");
    auto v1 = expected(buildV1()), v2 = expected(files);
    for (const auto& [name, content] : snapshot(p.game)) {
        if (name == p.host.manifestName() || name == "blocker") continue;
        EXPECT_TRUE(v1[name] == content || v2[name] == content) << name;
        EXPECT_EQ(name.find(".vorn-part"), std::string::npos) << name;
    }
    size_t bundleFiles = 0;
    for (const auto& [name, content] : snapshot(p.cache)) bundleFiles += name.find(".bundle") != std::string::npos;
    EXPECT_GT(bundleFiles, 0u) << "bundles stay for the next attempt";
}

INSTANTIATE_TEST_SUITE_P(Transport, PipelineTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Https" : "Http"; });

} // namespace

namespace {

// Plain HTTP is refused unless the context allows it (developer mode): no request is made.
TEST(Transport, PlainHttpIsRefusedUnlessAllowed) {
    Pipeline p(false);
    p.context->setAllowPlainHttp(false);
    const auto v1 = publishBuild(buildV1(), "1");
    p.host.publish(v1);
    RunResult r = p.run();
    EXPECT_EQ(r.stoppedAt, StepManifest);
    EXPECT_EQ(r.errors, 1u);
    EXPECT_NE(r.error.find("must use HTTPS"), std::string::npos) << r.error;
    EXPECT_EQ(p.logged(qo::LOG_Error, "Refusing to download " + p.host.downloadUrl()), 1u);

    auto progress = std::make_shared<update::UpdateProgress>();
    std::vector<update::ManifestBundle> bundles(v1.bundles.size());
    for (size_t i = 0; i < bundles.size(); ++i) bundles[i].checksum = v1.bundles[i].checksum;
    update::downloadManifestEntries(p.context, progress, p.aggregator, bundles);
    EXPECT_EQ(progress->errors, 1u);
    EXPECT_NE(progress->error.find("must use HTTPS"), std::string::npos) << progress->error;
    EXPECT_EQ(p.host.server().requests().size(), 0u);
    EXPECT_EQ(snapshot(p.game).size(), 0u);

    for (const char* url : {"file:///etc/", "ftp://host/", "gopher://x/"}) EXPECT_FALSE(update::isAllowedTransport(url, true)) << url;
    EXPECT_TRUE(update::isAllowedTransport("HTTPS://host/", false));
    EXPECT_FALSE(update::isAllowedTransport("http://host/", false));
    EXPECT_TRUE(update::isAllowedTransport("http://host/", true));
}

// Logged URLs never show the download authorisation.
TEST(Transport, LoggedUrlsHideTheAuthorisation) {
    Pipeline p;
    const auto v1 = publishBuild(buildV1(), "1");
    p.host.publish(v1);
    p.host.setFault("hashed/" + v1.bundles[0].checksum, {.missing = true});
    RunResult r = p.run();
    EXPECT_EQ(r.stoppedAt, StepDownload);
    EXPECT_GT(p.logged(qo::LOG_Error, "Encountered an error downloading "), 0u);
    EXPECT_GT(p.logged(qo::LOG_Info, "Downloading manifest: "), 0u);
    EXPECT_GT(p.logged(qo::LOG_Info, "sig=***"), 0u) << "the manifest's address";
    EXPECT_GT(p.logged(qo::LOG_Error, "sig=***"), 0u) << "the failed bundle's address";
    EXPECT_EQ(p.loggedAtAnyLevel(p.host.authSuffix()), 0u);
    EXPECT_EQ(p.logged(qo::LOG_Error, "Giving up on bundle " + v1.bundles[0].checksum), 1u);
}

// A manifest that inflates beyond the context's limit is refused and stored nowhere.
TEST(Transport, AManifestBeyondItsLimitIsRefused) {
    Pipeline p;
    const auto v1 = publishBuild(buildV1(), "1");
    p.host.publish(v1);
    p.context->setManifestLimit(v1.manifestJson.size() - 1);
    RunResult r = p.run();
    EXPECT_EQ(r.stoppedAt, StepManifest);
    EXPECT_EQ(r.errors, 1u);
    EXPECT_EQ(p.logged(qo::LOG_Error, "bytes"), 1u);
    EXPECT_FALSE(exists(p.context->manifestOnDisk()));
    p.context->setManifestLimit(v1.manifestJson.size());
    EXPECT_EQ(p.run().stoppedAt, StepCount);
    EXPECT_EQ(update::kDefaultManifestLimit, size_t(64) << 20);
}

} // namespace
