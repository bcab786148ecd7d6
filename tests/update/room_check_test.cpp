// The bundle step's look before its first request: a cache or game folder without room for the
// update, or one that may not be written, fails the step at once, in the player's words, with
// nothing requested and nothing written; an update that fits goes through. Real small tmpfs
// disks and read-only binds, in a mount namespace of the test's own.
#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "tests/support/private_mounts.h"
#include "tests/update/pipeline_fixture.h"
#include "update/room_check.h"

using namespace updatetest;
using testsupport::TestMount;

namespace {

constexpr size_t kFile = 256 * 1024;

// Three contents of 256 KiB, each under two names, two files a bundle: 1.5 MiB of bundles and
// 0.75 MiB of contents in the cache. The game folder takes 1.5 MiB of new files, or 0.75 MiB
// when the cache is on its mount (a content's last file is moved in, the other copied).
std::vector<publish::SourceFile> twinBuild() {
    std::vector<publish::SourceFile> files;
    for (unsigned i = 0; i < 3; ++i) {
        const std::string content = noise(kFile, 10 + i);
        files.push_back({"a/part" + std::to_string(i), content, false, publish::Storage::Raw});
        files.push_back({"b/part" + std::to_string(i), content, false, publish::Storage::Raw});
    }
    return files;
}

publish::Publication publishTwins() {
    publish::Options o;
    o.version = "2";
    o.maxEntriesPerBundle = 2;
    return publish::publishFiles(twinBuild(), o);
}

size_t bundleRequests(const Pipeline& p, const publish::Publication& publication) {
    size_t n = 0;
    for (const auto& b : publication.bundles) n += p.host.hits("hashed/" + b.checksum);
    return n;
}

uint64_t freeBytes(const std::string& dir) {
    struct statvfs fs;
    return ::statvfs(dir.c_str(), &fs) == 0 ? uint64_t(fs.f_bavail) * fs.f_frsize : 0;
}

enum class Layout {
    CacheDisk,         // the cache folder on a disk of its own
    GameDisk,          // the game folder on a disk of its own
    OneDisk,           // both on one disk
    ReadOnlyCache,
    ReadOnlyGame,
    GameUnderReadOnly  // the game folder does not exist yet; its parent may not be written
};

// Sets up the layout in `outer` (and `inner`); "" or why it could not.
std::string lay(Pipeline& p, Layout layout, const char* size, TestMount& outer, TestMount& inner) {
    namespace fs = std::filesystem;
    switch (layout) {
    case Layout::CacheDisk: return outer.tmpfs(p.cache, size);
    case Layout::GameDisk: return outer.tmpfs(p.game, size);
    case Layout::OneDisk: {
        std::string why = outer.tmpfs(p.root.path(), size);
        fs::create_directories(p.game);
        fs::create_directories(p.cache);
        return why;
    }
    case Layout::ReadOnlyCache: return outer.readOnly(p.cache);
    case Layout::ReadOnlyGame: return outer.readOnly(p.game);
    case Layout::GameUnderReadOnly: {
        fs::remove(p.game);
        std::string why = outer.readOnly(p.root.path());
        return why.empty() ? inner.tmpfs(p.cache, "64m") : why;
    }
    }
    return "unknown layout";
}

TEST(UpdateRoomCheck, AFolderWithoutRoomOrThatMayNotBeWrittenFailsBeforeTheFirstRequest) {
    if (!testsupport::enterPrivateMounts()) GTEST_SKIP() << "no mount namespace: " << strerror(errno);
    const auto publication = publishTwins();
    ASSERT_EQ(publication.bundles.size(), 3u);
    ASSERT_NE(publication.bundles[0].checksum, publication.bundles[1].checksum);
    enum Told { Fits, NoRoomInCache, NoRoomInGame, CacheReadOnly, GameReadOnly, RootReadOnly };
    struct Case {
        const char* what;
        Layout layout;
        const char* size;
        Told told;
    } cases[] = {
        // 2.25 MiB for the cache.
        {"cache folder too small", Layout::CacheDisk, "2m", NoRoomInCache},
        // 1.5 MiB of new files.
        {"game folder too small", Layout::GameDisk, "1m", NoRoomInGame},
        // The cache's 2.25 MiB and the game folder's 0.75 MiB each fit in 2.5 MiB, not both.
        {"both on one disk too small for both", Layout::OneDisk, "2560k", NoRoomInGame},
        // 3 MiB in all: the files moved in from the cache take no room of their own.
        {"both on one disk that holds them", Layout::OneDisk, "3200k", Fits},
        {"read-only cache folder", Layout::ReadOnlyCache, "", CacheReadOnly},
        {"read-only game folder", Layout::ReadOnlyGame, "", GameReadOnly},
        {"new game folder under a read-only folder", Layout::GameUnderReadOnly, "", RootReadOnly},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Made after the namespace, so that its threads write into the mounts too.
        auto p = std::make_unique<Pipeline>();
        p->host.publish(publication);
        TestMount outer, inner;
        const std::string why = lay(*p, c.layout, c.size, outer, inner);
        ASSERT_EQ(why, "");

        const RunResult r = p->run();
        if (c.told == Fits) {
            EXPECT_TRUE(r.succeeded()) << r.error << ": " << p->progress[r.stoppedAt]->playerMessage;
            EXPECT_EQ(bundleRequests(*p, publication), publication.bundles.size());
            auto want = expected(twinBuild());
            want[p->host.manifestName()] = publication.manifestBytes;
            EXPECT_EQ(snapshot(p->game), want);
            continue;
        }
        EXPECT_EQ(r.stoppedAt, StepDownload);
        EXPECT_EQ(r.errors, 1u);
        EXPECT_EQ(r.error, "Failed to download one or more files. Check log for details.");
        const std::string& told = p->progress[StepDownload]->playerMessage;
        const std::string full = c.told == NoRoomInCache ? p->cache : p->game;
        // The folder the player chose is named, also where a folder above it refuses.
        const std::string readOnly = c.told == CacheReadOnly ? p->cache : p->game;
        if (c.told == NoRoomInCache || c.told == NoRoomInGame) {
            EXPECT_EQ(told.rfind("There is not enough free space in " + full + ". The update needs up to ", 0), 0u)
                << told;
            EXPECT_NE(told.find(" is free. Free some space and try again."), std::string::npos) << told;
        } else {
            EXPECT_EQ(told, "The folder " + readOnly + " cannot be written to. Check its permissions, then try again.");
        }
        // Told once in the log, with the folder.
        EXPECT_EQ(p->logged(qo::LOG_Error, ""), 1u);
        EXPECT_EQ(p->logged(qo::LOG_Error, "Not downloading the update"), 1u);
        EXPECT_EQ(p->logged(qo::LOG_Error, c.told == NoRoomInCache || c.told == NoRoomInGame ? full : readOnly), 1u);
        // Nothing asked for, nothing written: the cache is empty, and the game folder holds no
        // more than the manifest the step before stored.
        EXPECT_EQ(bundleRequests(*p, publication), 0u);
        EXPECT_TRUE(snapshot(p->cache).empty());
        if (std::filesystem::exists(p->game)) {
            for (const auto& [name, content] : snapshot(p->game)) EXPECT_EQ(name, p->host.manifestName());
        }
    }
}

// What an earlier run left in the cache needs no room again: the bundles it downloaded before it
// stopped are not counted, only the contents and files still to come.
TEST(UpdateRoomCheck, BundlesAlreadyInTheCacheNeedNoRoom) {
    if (!testsupport::enterPrivateMounts()) GTEST_SKIP() << "no mount namespace: " << strerror(errno);
    const auto publication = publishTwins();
    auto p = std::make_unique<Pipeline>();
    p->host.publish(publication);
    TestMount disk, unused;
    ASSERT_EQ(lay(*p, Layout::OneDisk, "4m", disk, unused), "");
    RunResult r = p->run(StepUnpack);
    ASSERT_TRUE(r.cancelled);
    for (const auto& b : publication.bundles) ASSERT_TRUE(std::filesystem::exists(p->bundleFile(b.checksum)));
    // Something else takes the disk meanwhile: 2000 KiB stay free, enough for the 0.75 MiB of
    // contents and the 0.75 MiB of copies, not for the bundles again too.
    const uint64_t keep = 2000 * 1024;
    const uint64_t before = freeBytes(p->root.path());
    ASSERT_GT(before, keep);
    {
        std::ofstream filler(p->root / "filler", std::ios::binary);
        filler << std::string(before - keep, 'x');
        ASSERT_TRUE(filler.good());
    }
    r = p->run();
    EXPECT_TRUE(r.succeeded()) << r.error << ": " << p->progress[r.stoppedAt]->playerMessage;
    EXPECT_EQ(bundleRequests(*p, publication), publication.bundles.size());
}

// A game file is copied beside the one it replaces, whose room comes free only once the copy is
// moved over it: a new build of the same size still needs room for a file at a time.
TEST(UpdateRoomCheck, AReplacedFileNeedsRoomUntilTheCopyIsMovedOverIt) {
    if (!testsupport::enterPrivateMounts()) GTEST_SKIP() << "no mount namespace: " << strerror(errno);
    auto build = [](unsigned seed) {
        std::vector<publish::SourceFile> files;
        for (unsigned i = 0; i < 2; ++i)
            files.push_back({"data/part" + std::to_string(i), noise(kFile, seed + i), false, publish::Storage::Raw});
        publish::Options o;
        o.version = std::to_string(seed);
        return publish::publishFiles(files, o);
    };
    auto p = std::make_unique<Pipeline>();
    TestMount game;
    // The first build's 512 KiB and its manifest leave less than a file's 256 KiB free.
    ASSERT_EQ(game.tmpfs(p->game, "768k"), "");
    p->host.publish(build(1));
    ASSERT_TRUE(p->run().succeeded());
    ASSERT_LT(freeBytes(p->game), kFile);
    const auto second = build(5);
    p->host.publish(second);
    const RunResult r = p->run();
    EXPECT_EQ(r.stoppedAt, StepDownload);
    EXPECT_EQ(p->progress[StepDownload]->playerMessage.rfind("There is not enough free space in " + p->game, 0), 0u)
        << p->progress[StepDownload]->playerMessage;
    EXPECT_EQ(bundleRequests(*p, second), 0u);
}

// Nothing to fetch, nothing to check: a game in line with its build plays from a folder that
// may not be written.
TEST(UpdateRoomCheck, NoBundlesNeedNothing) {
    if (!testsupport::enterPrivateMounts()) GTEST_SKIP() << "no mount namespace: " << strerror(errno);
    Pipeline p;
    TestMount game, cache;
    ASSERT_EQ(game.readOnly(p.game), "");
    ASSERT_EQ(cache.readOnly(p.cache), "");
    update::UpdateProgress progress;
    EXPECT_TRUE(update::detail::roomForUpdate(*p.context, progress, {}));
    EXPECT_EQ(progress.errors, 0u);
    EXPECT_EQ(progress.playerMessage, "");
}

} // namespace
