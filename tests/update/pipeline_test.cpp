// End-to-end updates of a real game folder from the loopback download host, over HTTP and
// HTTPS: fresh install, v1 to v2, reuse of cached bundles, flaky and corrupt bundles, a
// cancellation at every step, one mid-download and one mid-unpacking, a resume from the contents
// an unpacking left in the cache, one from an apply killed or failed half way, and a copy that
// fails.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include <gtest/gtest.h>

#include "tesk/file_faults.h"
#include "tests/support/private_mounts.h"
#include "tests/update/pipeline_fixture.h"
#include "update/support.h"

// The thread checker is told apart by each compiler's own mark.
#if defined(__SANITIZE_THREAD__)
#define PIPELINE_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PIPELINE_UNDER_TSAN 1
#endif
#endif

using namespace updatetest;
using tesk::faults::FileOp;

namespace {

std::string text(size_t n, char c) { return std::string(n, c); }

const std::string& bundleData(const publish::Publication& pub, const std::string& checksum) {
    for (const auto& b : pub.bundles)
        if (b.checksum == checksum) return b.data;
    throw std::runtime_error("no bundle " + checksum);
}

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

// The steps of a run up to the unpacking, with the records freshProgress() set up: what a run
// killed right after the unpacking, or cancelled during it, leaves in the folders.
void runThroughUnpacking(Pipeline& p) {
    auto manifest = update::downloadManifest(p.context, p.progress[StepManifest],
                                             p.host.titleFolder() + "/" + p.host.manifestName());
    ASSERT_TRUE(manifest);
    std::vector<update::ManifestBundle> bundles;
    update::check(p.context, p.progress[StepCheck], bundles);
    ASSERT_EQ(bundles.size(), manifest->bundles.size());
    update::downloadManifestEntries(p.context, p.progress[StepDownload], p.aggregator, bundles);
    ASSERT_EQ(p.progress[StepDownload]->errors, 0u) << p.progress[StepDownload]->error;
    update::unpackManifestBundles(p.context, p.progress[StepUnpack], bundles);
    EXPECT_TRUE(p.progress[StepUnpack]->done);
    EXPECT_EQ(p.progress[StepUnpack]->errors, 0u) << p.progress[StepUnpack]->error;
    p.context->waitForRemovals();
}

// The unpacking removes each bundle once its entries are out; a run stopped before the apply
// leaves their contents in the cache. The next run takes them from there, verified, instead of
// downloading their bundles again, except the bundle one of whose contents is no longer whole.
TEST_P(PipelineTest, AResumeAfterTheUnpackingTakesTheContentsFromTheCache) {
    enum Damage { None, OneByteChanged, Truncated, Removed };
    const struct {
        const char* name;
        Damage damage;
    } cases[] = {
        {"all whole", None}, {"one byte changed", OneByteChanged}, {"truncated", Truncated}, {"removed", Removed}};
    const auto v1 = publishBuild(buildV1(), "1");
    // The damaged content: one that a single bundle lists, with bytes to change.
    std::string damagedBundle, damagedContent;
    for (const auto& b : v1.bundles)
        for (const auto& e : b.entries) {
            size_t listers = 0;
            for (const auto& other : v1.bundles)
                for (const auto& oe : other.entries) listers += oe.checksum == e.checksum && &other != &b;
            if (damagedContent.empty() && e.size >= 2 && listers == 0) {
                damagedBundle = b.checksum;
                damagedContent = e.checksum;
            }
        }
    ASSERT_FALSE(damagedContent.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pipeline p(GetParam());
        p.host.publish(v1);
        p.freshProgress();
        runThroughUnpacking(p);
        for (const auto& b : v1.bundles) ASSERT_FALSE(exists(p.bundleFile(b.checksum))) << "removed once unpacked";
        const std::string content = p.cache + "/" + damagedContent;
        std::string bytes = readFile(content);
        switch (c.damage) {
        case None: break;
        case OneByteChanged: bytes[bytes.size() / 2] ^= 0x20; writeFile(content, bytes); break;
        case Truncated: writeFile(content, bytes.substr(0, bytes.size() - 1)); break;
        case Removed: std::filesystem::remove(content); break;
        }

        RunResult r = p.run();
        EXPECT_TRUE(r.succeeded()) << r.error;
        EXPECT_EQ(r.listed, v1.bundles.size());
        size_t refetched = 0;
        for (const auto& b : v1.bundles) {
            const size_t again = c.damage != None && b.checksum == damagedBundle ? 1 : 0;
            EXPECT_EQ(p.host.hits("hashed/" + b.checksum), 1 + again) << b.checksum;
            refetched += again;
        }
        EXPECT_EQ(p.logged(qo::LOG_Info, "absent, but every content it holds is in the cache, verified."),
                  v1.bundles.size() - refetched);
        EXPECT_EQ(p.logged(qo::LOG_Error, "") + p.logged(qo::LOG_Warn, ""), 0u);
        auto want = expected(buildV1());
        want[p.host.manifestName()] = v1.manifestBytes;
        EXPECT_EQ(snapshot(p.game), want);
        EXPECT_EQ(snapshot(p.cache).size(), 0u);
    }
}

// Cancels its record when the extraction of the nth content starts (its first log line).
class CancelAtExtraction : public qo::LogSink {
public:
    CancelAtExtraction(update::UpdateProgress& progress, size_t nth) : mProgress(progress), mNth(nth) {}
    void write(const std::string& line) override {
        if (line.find("Unbundling ") == std::string::npos && line.find("Decompressing ") == std::string::npos) return;
        if (++mSeen == mNth) mProgress.cancelled = true;  // lines come one at a time
    }

private:
    update::UpdateProgress& mProgress;
    const size_t mNth;
    size_t mSeen = 0;
};

// A cancel in the middle of the unpacking: the bundles whose entries were all out are gone, the
// others stay. The next run fetches none of them again and installs the build.
TEST_P(PipelineTest, ACancelDuringTheUnpackingRefetchesNothing) {
    // Several times as many contents as the unpacking runs at once, so that some never start.
    const size_t threads = update::detail::stepPoolSize(std::thread::hardware_concurrency());
    std::vector<publish::SourceFile> files;
    for (size_t i = 0; i < 4 * threads + 12; ++i)
        files.push_back({"f/" + std::to_string(i), std::string(500 + i, static_cast<char>('a' + i % 26)), false,
                         i % 2 ? publish::Storage::Raw : publish::Storage::Gzip});
    publish::Options o;
    o.maxEntriesPerBundle = 3;
    const auto pub = publish::publishFiles(files, o);
    Pipeline p(GetParam());
    p.host.publish(pub);
    p.freshProgress();
    {
        CancelAtExtraction cancel(*p.progress[StepUnpack], files.size() / 2);
        runThroughUnpacking(p);
    }
    ASSERT_TRUE(p.progress[StepUnpack]->cancelled);
    std::set<std::string> gone;
    for (const auto& b : pub.bundles)
        if (!exists(p.bundleFile(b.checksum))) gone.insert(b.checksum);
    ASSERT_FALSE(gone.empty()) << "no bundle was unpacked before the cancel";
    ASSERT_LT(gone.size(), pub.bundles.size()) << "every bundle was unpacked before the cancel";

    RunResult r = p.run();
    EXPECT_TRUE(r.succeeded()) << r.error;
    for (const auto& b : pub.bundles) {
        EXPECT_EQ(p.host.hits("hashed/" + b.checksum), 1u) << b.checksum;
        const std::string line = gone.count(b.checksum)
                                     ? ", absent, but every content it holds is in the cache, verified."
                                     : ", checksum matches.";
        EXPECT_EQ(p.logged(qo::LOG_Info, "Skipping " + p.bundleFile(b.checksum) + line), 1u) << b.checksum;
    }
    EXPECT_EQ(p.logged(qo::LOG_Error, ""), 0u);
    auto want = expected(files);
    want[p.host.manifestName()] = pub.manifestBytes;
    EXPECT_EQ(snapshot(p.game), want);
}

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
    // Cancelled once the others are whole and the half of the stalled one that the host sends
    // has arrived (a request the host has seen may not have sent a byte yet).
    uint64_t arriving = bundles.back().size / 2;
    for (size_t i = 0; i + 1 < bundles.size(); ++i) arriving += bundles[i].size;
    std::thread canceller([&] {
        auto othersDone = [&] {
            for (size_t i = 0; i + 1 < bundles.size(); ++i)
                if (!exists(p.bundleFile(bundles[i].checksum))) return false;
            if (p.host.hits("hashed/" + stalled) == 0) return false;
            p.aggregator->update(1.0f);  // a sample now: this thread is the only one to take them
            return p.aggregator->stats().totalBytesReceived >= arriving;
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
    // What arrived before the cancel stays, for the next run to go on from.
    const std::string part = readFile(p.bundleFile(stalled) + ".vorn-part");
    const std::string& whole = bundleData(v1, stalled);
    ASSERT_GT(part.size(), 0u);
    ASSERT_LT(part.size(), whole.size());
    EXPECT_EQ(part, whole.substr(0, part.size()));

    p.host.setFault("hashed/" + stalled, {});  // which also starts its count again
    RunResult r = p.run();
    EXPECT_TRUE(r.succeeded()) << r.error;
    EXPECT_EQ(p.host.hits("hashed/" + stalled), 1u);
    EXPECT_EQ(p.logged(qo::LOG_Info, "Resuming " + stalled + " from byte " + std::to_string(part.size())), 1u);
    for (size_t i = 0; i + 1 < bundles.size(); ++i) {
        EXPECT_EQ(p.host.hits("hashed/" + bundles[i].checksum), 1u) << i;
        EXPECT_EQ(p.logged(qo::LOG_Info, "Skipping " + p.bundleFile(bundles[i].checksum) + ", checksum matches."), 1u) << i;
    }
    auto want = expected(buildV1());
    want[p.host.manifestName()] = v1.manifestBytes;
    EXPECT_EQ(snapshot(p.game), want);
}

// Ends the process at the nth "Updating: " line of the apply: a kill between two of its moves.
class KillAtUpdate : public qo::LogSink {
public:
    explicit KillAtUpdate(size_t nth) : mNth(nth) {}
    void write(const std::string& line) override {
        if (line.find("Updating: ") != std::string::npos && ++mSeen == mNth) ::_exit(0);
    }

private:
    const size_t mNth;
    std::atomic<size_t> mSeen{0};
};

// The bundle bytes of the bundles requested more often than `before` says, over all bundle bytes.
double refetchedShare(const publish::Publication& pub, const Pipeline& p, const std::map<std::string, size_t>& before) {
    size_t all = 0, again = 0;
    for (const auto& b : pub.bundles) {
        all += b.data.size();
        if (p.host.hits("hashed/" + b.checksum) > before.at(b.checksum)) again += b.data.size();
    }
    return all ? double(again) / double(all) : 0;
}

// An apply that stops half way (killed between two moves, or a move that fails) leaves some
// contents in the game folder and the rest in the cache, and their bundles are gone: the next
// run takes each from wherever it is, verified, and requests no bundle again.
TEST_P(PipelineTest, AnApplyStoppedHalfWayRefetchesNothing) {
    std::vector<publish::SourceFile> files;
    for (size_t i = 0; i < 24; ++i)
        files.push_back({"f/" + std::to_string(i), std::string(3000 + i, static_cast<char>('a' + i % 26)),
                         i % 5 == 0, i % 2 ? publish::Storage::Raw : publish::Storage::Gzip});
    files.push_back({"copy/of-0", files[0].content, false});  // one content, two targets
    publish::Options o;
    o.maxEntriesPerBundle = 5;
    const auto pub = publish::publishFiles(files, o);
    enum Stop { Killed, MoveFails, CopyFails };
    for (const Stop stop : {Killed, MoveFails, CopyFails}) {
        SCOPED_TRACE(stop == Killed ? "killed" : stop == MoveFails ? "a move fails" : "a copy fails");
        Pipeline p(GetParam());
        p.host.publish(pub);
        p.freshProgress();
        runThroughUnpacking(p);
        std::vector<update::ManifestBundle> bundles;
        update::check(p.context, p.progress[StepCheck], bundles);
        p.freshProgress();
        if (stop == Killed) {
#if defined(PIPELINE_UNDER_TSAN)
            // The thread checker refuses threads in a child forked from threads (the apply's
            // pool); the failed cases run the same code in this process.
            continue;
#endif
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ::alarm(30);  // a child that hangs fails the test instead
                KillAtUpdate kill(files.size() / 2);
                update::updateGameFiles(p.context, p.progress[StepApply], bundles, {});
                ::_exit(3);  // not killed: the test fails
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        } else {
            tesk::faults::Injector faults;
            // Every rename onto one target fails (the move, and the copy's rename that follows);
            // or the copy to the first target of the content with two.
            if (stop == MoveFails)
                faults.failEvery(FileOp::Rename, "/f/7", EIO);
            else
                faults.failNth(FileOp::Open, 1, std::string(".vorn-part"), ENOSPC);
            update::updateGameFiles(p.context, p.progress[StepApply], bundles, {});
            ASSERT_GE(faults.fired().size(), 1u);
            EXPECT_EQ(p.progress[StepApply]->errors, 1u);
        }
        size_t placed = 0;
        for (const auto& f : files) placed += exists(p.game + "/" + f.filename) ? 1 : 0;
        ASSERT_GT(placed, 0u);
        ASSERT_LT(placed, files.size());

        std::map<std::string, size_t> before;
        for (const auto& b : pub.bundles) before[b.checksum] = p.host.hits("hashed/" + b.checksum);
        const size_t complaints = p.logged(qo::LOG_Error, "") + p.logged(qo::LOG_Warn, "");
        RunResult r = p.run();
        EXPECT_TRUE(r.succeeded()) << r.error;
        EXPECT_EQ(refetchedShare(pub, p, before), 0.0);
        EXPECT_EQ(p.logged(qo::LOG_Error, "") + p.logged(qo::LOG_Warn, ""), complaints);
        auto want = expected(files);
        want[p.host.manifestName()] = pub.manifestBytes;
        EXPECT_EQ(snapshot(p.game), want);
        EXPECT_EQ(snapshot(p.cache).size(), 0u);
    }
}

// A content damaged in the cache after its bundle went: that bundle alone is fetched again, and
// the unpacking of a bundle still absent says why it cannot go on.
TEST_P(PipelineTest, ADamagedContentRefetchesItsBundleAlone) {
    std::vector<publish::SourceFile> files;
    for (size_t i = 0; i < 9; ++i)
        files.push_back({"f/" + std::to_string(i), std::string(2000 + i, static_cast<char>('a' + i)), false});
    publish::Options o;
    o.maxEntriesPerBundle = 3;
    const auto pub = publish::publishFiles(files, o);
    ASSERT_EQ(pub.bundles.size(), 3u);
    Pipeline p(GetParam());
    p.host.publish(pub);
    p.freshProgress();
    runThroughUnpacking(p);
    std::vector<update::ManifestBundle> bundles;
    update::check(p.context, p.progress[StepCheck], bundles);
    // Half of the apply: the first content of each bundle placed, the others left in the cache.
    const auto& damaged = pub.bundles[1];
    for (const auto& b : pub.bundles) {
        const auto& e = b.entries[0];
        std::filesystem::create_directories(std::filesystem::path(p.game + "/" + e.filename).parent_path());
        std::filesystem::rename(p.cache + "/" + e.checksum, p.game + "/" + e.filename);
    }
    const std::string content = p.cache + "/" + damaged.entries[2].checksum;
    std::string bytes = readFile(content);
    bytes[10] ^= 0x01;
    writeFile(content, bytes);

    // The unpacking on its own has no bundle to go back to, and says so.
    {
        auto unpack = std::make_shared<update::UpdateProgress>();
        update::unpackManifestBundles(p.context, unpack, bundles);
        EXPECT_EQ(unpack->errors, 1u);
        EXPECT_EQ(p.logged(qo::LOG_Error, "Failed to open input bundle for " + damaged.checksum + ", path: " +
                                              p.bundleFile(damaged.checksum) +
                                              ": the file went once its contents were unpacked, and the content of " +
                                              damaged.entries[2].filename + " is no longer whole in the cache"),
                  1u);
        // Placed under the one name each has: counted so, with no copy.
        EXPECT_EQ(p.logged(qo::LOG_Info, "the content is in place in the game folder under every name"), 3u);
        for (const auto& b : pub.bundles) EXPECT_FALSE(exists(p.cache + "/" + b.entries[0].checksum));
    }
    // The run proper fetches that bundle again, and no other.
    RunResult r = p.run();
    EXPECT_TRUE(r.succeeded()) << r.error;
    for (const auto& b : pub.bundles)
        EXPECT_EQ(p.host.hits("hashed/" + b.checksum), b.checksum == damaged.checksum ? 2u : 1u) << b.checksum;
    EXPECT_EQ(p.logged(qo::LOG_Info, "absent, but every content it holds is in the cache or in place in the game "
                                     "folder, verified."),
              2u);
    auto want = expected(files);
    want[p.host.manifestName()] = pub.manifestBytes;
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
    // The bundles went as they were unpacked, and the content that could not land stayed in the
    // cache: the next attempt fetches no bundle again and ends in the new build.
    std::filesystem::remove(p.game + "/blocker");
    const auto v2pub = publishBuild(files, "2");
    std::map<std::string, size_t> hitsBefore;
    for (const auto& b : v2pub.bundles) hitsBefore[b.checksum] = p.host.hits("hashed/" + b.checksum);
    r = p.run();
    EXPECT_TRUE(r.succeeded()) << r.error;
    EXPECT_EQ(r.listed, 1u);
    for (const auto& b : v2pub.bundles)
        EXPECT_EQ(p.host.hits("hashed/" + b.checksum), hitsBefore[b.checksum]) << b.checksum;
    auto want = v2;
    want[p.host.manifestName()] = v2pub.manifestBytes;
    EXPECT_EQ(snapshot(p.game), want);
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

// A content an earlier apply placed under one of its two names, its bundle gone and the cache
// without it: the unpacking copies it back to the cache for the other name, beside its name and
// renamed, and a disk that is full for that copy is a storage failure like any other. So is one
// that fills only as the copy is closed (a content small enough to be written then): no short
// copy passes for the content in the cache.
TEST(PipelineStorage, AContentTakenBackFromTheGameFolderIsCopiedBesideItsName) {
    enum class Disk { Room, FullForWrites, FullAtClose };
    const struct Case {
        const char* what;
        size_t size;
        Disk disk;
    } cases[] = {
        {"room", 40000, Disk::Room},
        {"the disk is full", 40000, Disk::FullForWrites},
        {"the disk fills as the copy is closed", 900, Disk::FullAtClose},
    };
    const bool ownMounts = testsupport::enterPrivateMounts();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The last case: the others have run.
        if (c.disk == Disk::FullAtClose && !ownMounts) GTEST_SKIP() << "no mount namespace: " << strerror(errno);
        const std::vector<publish::SourceFile> files = {{"a/one", text(c.size, 'o'), false},
                                                        {"a/two", text(c.size, 'o'), false},
                                                        {"b", text(700, 'b'), false}};
        Pipeline p;
        testsupport::TestMount cacheDisk;
        if (c.disk == Disk::FullAtClose) {
            ASSERT_EQ(cacheDisk.tmpfs(p.cache, "256k"), "");
        }
        const auto pub = publishBuild(files, "1");
        p.host.publish(pub);
        p.freshProgress();
        runThroughUnpacking(p);
        std::vector<update::ManifestBundle> bundles;
        update::check(p.context, p.progress[StepCheck], bundles);
        const std::string sum = publish::sha1Hex(files[0].content);
        std::filesystem::create_directories(p.game + "/a");
        std::filesystem::copy_file(p.cache + "/" + sum, p.game + "/a/one");
        std::filesystem::remove(p.cache + "/" + sum);
        if (c.disk == Disk::FullAtClose) {
            // Every page of the disk taken.
            std::ofstream filler(p.cache + "/filler", std::ios::binary);
            const std::string block(4096, 'x');
            while (filler.write(block.data(), block.size()) && filler.flush()) {
            }
        }

        tesk::faults::Injector faults;
        if (c.disk == Disk::FullForWrites) faults.failEvery(FileOp::Write, sum + update::kPartSuffix, ENOSPC);
        auto unpack = std::make_shared<update::UpdateProgress>();
        update::unpackManifestBundles(p.context, unpack, bundles);
        EXPECT_FALSE(exists(p.cache + "/" + sum + update::kPartSuffix));
        if (c.disk != Disk::Room) {
            EXPECT_EQ(unpack->errors, 1u);
            EXPECT_EQ(unpack->storageErrors, 1u);
            EXPECT_NE(unpack->playerMessage.find("There is not enough free space in " + p.cache), std::string::npos)
                << unpack->playerMessage;
            EXPECT_EQ(p.logged(qo::LOG_Error, "Unable to copy " + p.game + "/a/one back to the cache as " + p.cache +
                                                  "/" + sum + ": No space left on device"),
                      1u);
            EXPECT_EQ(p.logged(qo::LOG_Error, "no longer whole in the cache"), 0u);
            EXPECT_FALSE(exists(p.cache + "/" + sum));
        } else {
            EXPECT_EQ(unpack->errors, 0u) << unpack->error;
            EXPECT_EQ(readFile(p.cache + "/" + sum), files[0].content);
            auto apply = std::make_shared<update::UpdateProgress>();
            update::updateGameFiles(p.context, apply, bundles);
            EXPECT_EQ(apply->errors, 0u) << apply->error;
            EXPECT_EQ(readFile(p.game + "/a/two"), files[0].content);
        }
    }
}

// A disk that fills for every file of a step: the first failure is logged, the rest counted in
// one line, and the step's record tells them apart from other errors. So for the bundles, then
// for the contents unpacked from them.
TEST(PipelineStorage, AFullDiskIsLoggedOncePerCause) {
    std::vector<publish::SourceFile> files;
    for (size_t i = 0; i < 30; ++i) files.push_back({"f/" + std::to_string(i), text(1000 + i, 'a'), false});
    publish::Options o;
    o.maxEntriesPerBundle = 3;
    Pipeline p;
    p.host.publish(publish::publishFiles(files, o));
    p.freshProgress();
    auto manifest = update::downloadManifest(p.context, p.progress[StepManifest],
                                             p.host.titleFolder() + "/" + p.host.manifestName());
    ASSERT_TRUE(manifest);
    std::vector<update::ManifestBundle> bundles;
    update::check(p.context, p.progress[StepCheck], bundles);
    ASSERT_EQ(bundles.size(), 10u);
    {
        tesk::faults::Injector faults;
        faults.failEvery(FileOp::Write, std::string(".bundle") + update::kPartSuffix, ENOSPC);
        auto download = std::make_shared<update::UpdateProgress>();
        update::downloadManifestEntries(p.context, download, p.aggregator, bundles);
        EXPECT_EQ(download->errors, bundles.size());
        EXPECT_EQ(download->storageErrors, bundles.size());
        EXPECT_EQ(p.logged(qo::LOG_Error, "Unable to write to output file "), 1u);
        EXPECT_EQ(p.logged(qo::LOG_Error, "Giving up on bundle "), 1u);
        EXPECT_EQ(p.logged(qo::LOG_Error, "10 bundle files could not be written: No space left on device"), 1u);
        EXPECT_EQ(p.logged(qo::LOG_Error, "") + p.logged(qo::LOG_Warn, ""), 3u);
        EXPECT_NE(download->playerMessage, "");
    }
    p.log.clear();
    update::downloadManifestEntries(p.context, p.progress[StepDownload], p.aggregator, bundles);
    ASSERT_EQ(p.progress[StepDownload]->errors, 0u);
    tesk::faults::Injector faults;
    faults.failEvery(FileOp::Write, p.cache + "/", ENOSPC);
    auto unpack = p.progress[StepUnpack];
    update::unpackManifestBundles(p.context, unpack, bundles);
    EXPECT_EQ(unpack->errors, files.size());
    EXPECT_EQ(unpack->storageErrors, files.size());
    EXPECT_EQ(p.logged(qo::LOG_Error, "Error writing "), 1u);
    EXPECT_EQ(p.logged(qo::LOG_Error, std::to_string(files.size()) +
                                          " contents could not be written: No space left on device"),
              1u);
    EXPECT_EQ(p.logged(qo::LOG_Error, "") + p.logged(qo::LOG_Warn, ""), 2u);
}

// The same for the apply, where each content's first name gets a copy that a full game folder
// refuses: one line for the first, one for the count, no error count for the player.
TEST(PipelineStorage, AFullGameFolderIsLoggedOncePerCause) {
    std::vector<publish::SourceFile> files;
    for (size_t i = 0; i < 12; ++i) {
        files.push_back({"f/" + std::to_string(i), text(1000 + i, 'a'), false});
        files.push_back({"g/" + std::to_string(i), text(1000 + i, 'a'), false});
    }
    Pipeline p;
    p.host.publish(publishBuild(files, "1"));
    p.freshProgress();
    runThroughUnpacking(p);
    std::vector<update::ManifestBundle> bundles;
    update::check(p.context, p.progress[StepCheck], bundles);
    const size_t before = p.logged(qo::LOG_Error, "") + p.logged(qo::LOG_Warn, "");
    tesk::faults::Injector faults;
    faults.failEvery(FileOp::Open, std::string(update::kPartSuffix), ENOSPC);
    auto apply = p.progress[StepApply];
    update::updateGameFiles(p.context, apply, bundles);
    EXPECT_EQ(apply->errors, 12u);
    EXPECT_EQ(apply->storageErrors, 12u);
    EXPECT_EQ(p.logged(qo::LOG_Error, "Unable to copy file: "), 1u);
    EXPECT_EQ(p.logged(qo::LOG_Error, "12 files and folders could not be written: No space left on device"), 1u);
    EXPECT_EQ(p.logged(qo::LOG_Error, "") + p.logged(qo::LOG_Warn, ""), before + 2);
    EXPECT_NE(apply->playerMessage.find("There is not enough free space in " + p.game), std::string::npos)
        << apply->playerMessage;
}

} // namespace
