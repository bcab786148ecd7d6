// The bundle step's look before its first request: a cache or game folder without room for the
// update, or one that may not be written, fails the step at once, in the player's words, with
// nothing requested and nothing written; an update that fits goes through. Real small tmpfs
// disks and read-only binds, in a mount namespace of the test's own.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cstdlib>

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

// Something else takes the disk of `dir` but for `keep` bytes; "" or why it could not.
std::string leaveFree(const std::string& dir, uint64_t keep) {
    const uint64_t before = freeBytes(dir);
    if (before <= keep) return "only " + std::to_string(before) + " bytes free";
    std::ofstream filler(dir + "/filler", std::ios::binary);
    filler << std::string(before - keep, 'x');
    return filler.good() ? "" : "cannot fill " + dir;
}

// The checksum the manifest gives the file `name`.
std::string checksumOf(const publish::Publication& publication, const std::string& name) {
    const auto manifest = update::Manifest::fromJsonText(publication.manifestJson);
    for (const auto& b : manifest->bundles)
        for (const auto& e : b.entries)
            if (e.filename == name) return e.checksum;
    return {};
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
        // A storage failure: the page shows no error count for it.
        EXPECT_EQ(p->progress[StepDownload]->storageErrors, 1u);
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
    ASSERT_EQ(leaveFree(p->root.path(), 2000 * 1024), "");
    r = p->run();
    EXPECT_TRUE(r.succeeded()) << r.error << ": " << p->progress[r.stoppedAt]->playerMessage;
    EXPECT_EQ(bundleRequests(*p, publication), publication.bundles.size());
}

// What a stopped apply leaves on a nearly full disk: a content in place under every name its
// entries have is written nowhere again; one in place under some of them is copied back to the
// cache and to the others, and that needs room.
TEST(UpdateRoomCheck, ContentsInPlaceNeedNoRoom) {
    if (!testsupport::enterPrivateMounts()) GTEST_SKIP() << "no mount namespace: " << strerror(errno);
    const std::string big = noise(1 << 20, 30);
    const std::vector<publish::SourceFile> files = {
        {"a/big", big, false, publish::Storage::Raw},
        {"b/big", big, false, publish::Storage::Raw},
        {"small", noise(64 << 10, 31), false, publish::Storage::Raw},
    };
    publish::Options o;
    o.version = "3";
    o.maxEntriesPerBundle = 8;
    const auto publication = publish::publishFiles(files, o);
    ASSERT_EQ(publication.bundles.size(), 1u);
    struct Case {
        const char* what;
        bool underEveryName;
    } cases[] = {
        {"in place under every name", true},
        {"in place under one of its two names", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto p = std::make_unique<Pipeline>();
        p->host.publish(publication);
        TestMount disk, unused;
        ASSERT_EQ(lay(*p, Layout::OneDisk, "8m", disk, unused), "");
        ASSERT_TRUE(p->run().succeeded());
        // The apply had placed the big content and stopped before it moved the small one in
        // from the cache; the bundle went when it was unpacked.
        std::filesystem::rename(p->game + "/small", p->cache + "/" + checksumOf(publication, "small"));
        if (!c.underEveryName) std::filesystem::remove(p->game + "/b/big");
        ASSERT_EQ(leaveFree(p->root.path(), 312 * 1024), "");
        const size_t requests = bundleRequests(*p, publication);

        const RunResult r = p->run();
        EXPECT_EQ(bundleRequests(*p, publication), requests);
        if (c.underEveryName) {
            EXPECT_TRUE(r.succeeded()) << r.error << ": " << p->progress[r.stoppedAt]->playerMessage;
            auto want = expected(files);
            want[p->host.manifestName()] = publication.manifestBytes;
            // Compared apart, so that a failure does not print megabytes of noise.
            const auto got = snapshot(p->game);
            std::vector<std::string> gotNames, wantNames;
            for (const auto& [name, content] : got) gotNames.push_back(name);
            for (const auto& [name, content] : want) wantNames.push_back(name);
            EXPECT_EQ(gotNames, wantNames);
            EXPECT_TRUE(got == want);
            continue;
        }
        EXPECT_EQ(r.stoppedAt, StepDownload);
        EXPECT_EQ(p->progress[StepDownload]->playerMessage.rfind("There is not enough free space in " + p->game, 0),
                  0u)
            << p->progress[StepDownload]->playerMessage;
    }
}

// An attempt cut part way left most of the bundle in its part file: only the rest is asked
// for, so only the rest needs room.
TEST(UpdateRoomCheck, WhatAPartHoldsNeedsNoRoomAgain) {
    if (!testsupport::enterPrivateMounts()) GTEST_SKIP() << "no mount namespace: " << strerror(errno);
    const std::vector<publish::SourceFile> files = {{"data/big", noise(1 << 20, 40), false, publish::Storage::Raw}};
    publish::Options o;
    o.version = "4";
    const auto publication = publish::publishFiles(files, o);
    ASSERT_EQ(publication.bundles.size(), 1u);
    const auto& bundle = publication.bundles[0];
    auto p = std::make_unique<Pipeline>();
    p->host.publish(publication);
    TestMount disk, unused;
    ASSERT_EQ(lay(*p, Layout::OneDisk, "4m", disk, unused), "");
    writeFile(p->bundleFile(bundle.checksum) + update::kPartSuffix, bundle.data.substr(0, bundle.data.size() - (64 << 10)));
    // Room for the rest and the content, not for the whole bundle and the content.
    ASSERT_EQ(leaveFree(p->root.path(), 1536 * 1024), "");
    const RunResult r = p->run();
    EXPECT_TRUE(r.succeeded()) << r.error << ": " << p->progress[r.stoppedAt]->playerMessage;
    EXPECT_EQ(bundleRequests(*p, publication), 1u);
    EXPECT_EQ(readFile(p->game + "/data/big"), files[0].content);
}

// Free is what a writer without privileges may take: the blocks a file system keeps for its
// administrator are not, though these tests run as one and could write into them.
TEST(UpdateRoomCheck, BlocksKeptForTheAdministratorAreNotFree) {
    if (!testsupport::enterPrivateMounts()) GTEST_SKIP() << "no mount namespace: " << strerror(errno);
    if (std::system("command -v mkfs.ext4 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no mkfs.ext4";
    const auto publication = publishTwins();
    auto p = std::make_unique<Pipeline>();
    p->host.publish(publication);
    TempDir images;
    const std::string image = images / "disk.img";
    // Half of it kept back: 2.3 MiB for a writer, 6.4 MiB in all; the update takes 3 MiB.
    { std::ofstream(image, std::ios::binary).put('\0'); }
    std::filesystem::resize_file(image, 8 << 20);
    ASSERT_EQ(std::system(("mkfs.ext4 -q -F -m 50 -b 1024 " + image + " >/dev/null 2>&1").c_str()), 0);
    ASSERT_EQ(std::system(("mount -o loop " + image + " " + p->root.path() + " >/dev/null 2>&1").c_str()), 0);
    struct Unmount {
        std::string dir;
        ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
    } unmount{p->root.path()};
    std::filesystem::create_directories(p->game);
    std::filesystem::create_directories(p->cache);
    struct statvfs fs;
    ASSERT_EQ(::statvfs(p->root.path().c_str(), &fs), 0);
    ASSERT_LT(uint64_t(fs.f_bavail) * fs.f_frsize, uint64_t(3) << 20);
    ASSERT_GT(uint64_t(fs.f_bfree) * fs.f_frsize, uint64_t(4) << 20);

    const RunResult r = p->run();
    EXPECT_EQ(r.stoppedAt, StepDownload);
    EXPECT_EQ(p->progress[StepDownload]->playerMessage.rfind("There is not enough free space in " + p->game, 0), 0u)
        << p->progress[StepDownload]->playerMessage;
    EXPECT_EQ(bundleRequests(*p, publication), 0u);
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
