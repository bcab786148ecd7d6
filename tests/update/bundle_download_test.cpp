// The bundle download step on its own, against the loopback download host, with the bundle's own
// file operations failing through the file fault seam: each failure ends that bundle as failed,
// counted once, named in the log, and leaves no bundle behind (a part file only where what it
// holds is the start of the bundle, for the next run to go on from).
#include <gtest/gtest.h>

#include "tesk/file_faults.h"
#include "tests/update/pipeline_fixture.h"
#include "update/apply.h"

using namespace updatetest;
using tesk::faults::FileOp;

namespace {

// The Range header of each request for the bundle, "" where none came.
std::vector<std::string> rangesAsked(Pipeline& p, const std::string& checksum) {
    std::vector<std::string> out;
    for (const auto& r : p.host.server().requests())
        if (r.path.find("/hashed/" + checksum) != std::string::npos) out.push_back(r.header("Range"));
    return out;
}

class BundleDownloadTest : public ::testing::Test {
protected:
    BundleDownloadTest() {
        publish::Options o;
        o.bundleBytes = 1500;
        publication = publish::publishFiles({{"a.bin", std::string(2000, 'a'), false, publish::Storage::Raw},
                                             {"b.bin", std::string(2000, 'b'), false, publish::Storage::Raw}},
                                            o);
        p.host.publish(publication);
        for (const auto& b : publication.bundles) {
            update::ManifestBundle bundle;
            bundle.checksum = b.checksum;
            bundle.size = b.data.size();
            bundles.push_back(bundle);
        }
    }

    // The step over every bundle; its progress record.
    std::shared_ptr<update::UpdateProgress> download() {
        auto progress = std::make_shared<update::UpdateProgress>();
        update::downloadManifestEntries(p.context, progress, p.aggregator, bundles);
        return progress;
    }

    publish::Publication publication;
    Pipeline p;
    std::vector<update::ManifestBundle> bundles;
};

// A bundle that arrived whole but cannot be given its name is not done: the step fails for it,
// each attempt says why (the later ones find the part whole, by its digest, and ask for nothing
// past it), and nothing takes the bundle's name. The part stays, whole, for the next run.
TEST_F(BundleDownloadTest, ARenameThatFailsFailsTheBundle) {
    ASSERT_EQ(bundles.size(), 2u);
    const std::string second = p.bundleFile(bundles[1].checksum);
    tesk::faults::Injector faults;
    faults.failEvery(FileOp::Rename, bundles[1].checksum);
    auto progress = download();

    EXPECT_EQ(faults.calls(FileOp::Rename), 3u + 1u) << "three attempts of the second, one of the first";
    EXPECT_EQ(progress->errors, 1u);
    EXPECT_EQ(progress->error, "Failed to download one or more files. Check log for details.");
    EXPECT_TRUE(progress->done);
    EXPECT_EQ(p.logged(qo::LOG_Error, "Unable to write to output file " + second), 3u);
    EXPECT_EQ(p.logged(qo::LOG_Warn, "Retrying download of " + bundles[1].checksum), 2u);
    EXPECT_EQ(p.logged(qo::LOG_Error, "Giving up on bundle " + bundles[1].checksum), 1u);
    EXPECT_EQ(p.host.hits("hashed/" + bundles[1].checksum), 3u);
    EXPECT_FALSE(exists(second));
    EXPECT_EQ(readFile(second + update::kPartSuffix), publication.bundles[1].data);
    const auto ranges = rangesAsked(p, bundles[1].checksum);
    ASSERT_EQ(ranges.size(), 3u);
    EXPECT_EQ(ranges[0], "");
    EXPECT_EQ(ranges[1], "bytes=" + std::to_string(bundles[1].size) + "-");
    EXPECT_EQ(ranges[2], ranges[1]);
    // The other bundle is unharmed.
    EXPECT_EQ(readFile(p.bundleFile(bundles[0].checksum)), publication.bundles[0].data);
    EXPECT_EQ(p.logged(qo::LOG_Error, "Unable to write to output file " + p.bundleFile(bundles[0].checksum)), 0u);
}

// A part file that cannot be opened: no transfer is made, and the bundle's download record ends
// failed (not running) with the reason, so the aggregator's totals see it ended.
TEST_F(BundleDownloadTest, APartFileThatCannotBeOpenedFailsTheRecordWithoutATransfer) {
    ASSERT_EQ(bundles.size(), 2u);
    const std::string second = p.bundleFile(bundles[1].checksum);
    tesk::faults::Injector faults;
    faults.failEvery(FileOp::Open, bundles[1].checksum + ".bundle" + update::kPartSuffix);
    auto progress = download();

    EXPECT_EQ(progress->errors, 1u);
    EXPECT_EQ(progress->error, "Failed to download one or more files. Check log for details.");
    EXPECT_EQ(p.logged(qo::LOG_Error, "Unable to write to output file " + second), 3u);
    EXPECT_EQ(p.host.hits("hashed/" + bundles[1].checksum), 0u);
    EXPECT_FALSE(exists(second));

    // The records, newest first: the second bundle's, then the first's.
    p.aggregator->update(0.5f);
    const update::AggregateStats stats = p.aggregator->stats();
    EXPECT_EQ(stats.downloadsActive, 2u);
    // Only a whole bundle counts as done; the failed record ended all the same, or no wait
    // would show while it is the only one left.
    EXPECT_EQ(stats.downloadsCompleted, 1u);
    EXPECT_NE(stats.totalBytesReceived, 0u);
    // A local file that cannot be written is not the download host's fault.
    EXPECT_EQ(p.aggregator->failure(), update::FailureKind::None);
}

// The writer's block for a bundle cannot be had (an allocation that throws inside libcurl's
// write callback): the exception ends that transfer as failed with its reason, the attempt fails
// by that rule and is retried, and nothing else is harmed.
TEST_F(BundleDownloadTest, ABlockThatCannotBeAllocatedFailsItsAttemptOnly) {
    struct Case {
        const char* name;
        bool every;
        unsigned errors, attempts;
    };
    for (const Case c : {Case{"once", false, 0, 2}, Case{"always", true, 1, 3}}) {
        SCOPED_TRACE(c.name);
        Pipeline q;
        q.host.publish(publication);
        const std::string second = q.bundleFile(bundles[1].checksum);
        tesk::faults::Injector faults;
        if (c.every)
            faults.failEvery(FileOp::Alloc, bundles[1].checksum);
        else
            faults.failNth(FileOp::Alloc, 1, bundles[1].checksum);
        auto progress = std::make_shared<update::UpdateProgress>();
        update::downloadManifestEntries(q.context, progress, q.aggregator, bundles);

        EXPECT_EQ(progress->errors, c.errors);
        EXPECT_TRUE(progress->done);
        EXPECT_EQ(q.host.hits("hashed/" + bundles[1].checksum), c.attempts);
        EXPECT_EQ(q.logged(qo::LOG_Error, "Encountered an error downloading "), c.attempts - 1 + c.errors);
        EXPECT_EQ(q.logged(qo::LOG_Error, ": Out of memory while receiving the reply"), c.attempts - 1 + c.errors);
        EXPECT_EQ(readFile(q.bundleFile(bundles[0].checksum)), publication.bundles[0].data);
        if (c.every) {
            EXPECT_FALSE(exists(second));
            q.aggregator->update(0.5f);
            EXPECT_EQ(q.aggregator->stats().downloadsCompleted, 1u) << "only the whole bundle is done";
            // Nothing came past the refused block: what the part holds (if anything) is the
            // bundle's start.
            const std::string part =
                exists(second + update::kPartSuffix) ? readFile(second + update::kPartSuffix) : std::string();
            EXPECT_EQ(part, publication.bundles[1].data.substr(0, part.size()));
        } else {
            EXPECT_EQ(readFile(second), publication.bundles[1].data);
            EXPECT_FALSE(exists(second + update::kPartSuffix));
        }
    }
}

} // namespace

namespace {

// A bundle of several of the writer's blocks and a short last one: every block reaches the file,
// in order, and a write that fails in the middle fails that attempt only.
TEST(BundleDownloadBlocksTest, ABundleOfManyBlocksArrivesWholeAndAFailedWriteFailsOnlyItsAttempt) {
    std::string noise(size_t(1) << 20 | 12345, '\0');
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (char& c : noise) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<char>(x);
    }
    publish::Options o;
    o.bundleBytes = 8u << 20;
    const publish::Publication publication =
        publish::publishFiles({{"noise.bin", noise, false, publish::Storage::Raw}}, o);
    ASSERT_EQ(publication.bundles.size(), 1u);
    Pipeline p;
    p.host.publish(publication);
    update::ManifestBundle bundle;
    bundle.checksum = publication.bundles[0].checksum;
    bundle.size = publication.bundles[0].data.size();
    const std::string file = p.bundleFile(bundle.checksum);

    tesk::faults::Injector faults;
    faults.failNth(FileOp::Write, 2, bundle.checksum + ".bundle" + update::kPartSuffix);
    auto progress = std::make_shared<update::UpdateProgress>();
    update::downloadManifestEntries(p.context, progress, p.aggregator, {bundle});

    EXPECT_EQ(progress->errors, 0u);
    EXPECT_TRUE(progress->error.empty());
    EXPECT_EQ(p.logged(qo::LOG_Error, "Unable to write to output file " + file), 1u);
    EXPECT_EQ(p.logged(qo::LOG_Warn, "Retrying download of " + bundle.checksum), 1u);
    EXPECT_EQ(p.host.hits("hashed/" + bundle.checksum), 2u);
    EXPECT_TRUE(readFile(file) == publication.bundles[0].data) << "the second attempt's file is the whole bundle";
    EXPECT_FALSE(exists(file + update::kPartSuffix));
}

} // namespace
