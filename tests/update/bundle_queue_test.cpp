// What the bundle step holds in memory when the disk is slower than the link: a writer slowed
// through the file fault seam, a loopback host that sends as fast as it can. The received data
// waiting for the disk stays within its bounds, per transfer and in all, because the transfers
// are paused, and every bundle still arrives whole and verified.
#include <gtest/gtest.h>

#include <chrono>

#include "tesk/file_faults.h"
#include "tests/update/pipeline_fixture.h"
#include "update/apply.h"
#include "update/manifest_download.h"

using namespace updatetest;
using tesk::faults::FileOp;

namespace {

std::string noise(size_t n, uint64_t seed) {
    std::string s(n, '\0');
    uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
    for (char& c : s) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<char>(x);
    }
    return s;
}

struct Case {
    const char* name;
    bool tls;
    size_t perTransfer;
    size_t total;
    // Each bundle's size, and the pause before each write of a bundle block: enough for the
    // writer to fall behind a transfer's share even where the link is slow too (sanitizers).
    size_t bundleBytes = size_t(5) << 20;
    int writeDelayMs = 3;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class BundleQueueTest : public ::testing::TestWithParam<Case> {};

TEST_P(BundleQueueTest, ASlowDiskPausesTheTransfersWithinTheBoundsAndEveryBundleVerifies) {
    const Case c = GetParam();
    std::vector<publish::SourceFile> files;
    for (int i = 0; i < 4; ++i)
        files.push_back({"f" + std::to_string(i), noise(c.bundleBytes + 777 * i, i), false, publish::Storage::Raw});
    publish::Options o;
    o.bundleBytes = c.bundleBytes + (size_t(1) << 20);
    o.maxEntriesPerBundle = 1;
    const publish::Publication publication = publish::publishFiles(files, o);
    ASSERT_EQ(publication.bundles.size(), 4u);
    Pipeline p(c.tls);
    p.host.publish(publication);
    std::vector<update::ManifestBundle> bundles;
    for (const auto& b : publication.bundles) {
        update::ManifestBundle bundle;
        bundle.checksum = b.checksum;
        bundle.size = b.data.size();
        bundles.push_back(bundle);
    }

    tesk::faults::Injector faults;
    // At 3 ms about 80 MB/s per writer: far below what loopback delivers.
    faults.delayEvery(FileOp::Write, std::chrono::milliseconds(c.writeDelayMs),
                      ".bundle" + std::string(update::kPartSuffix));
    auto progress = std::make_shared<update::UpdateProgress>();
    update::detail::BundleQueueStats stats;
    update::detail::downloadManifestEntries(p.context, progress, p.aggregator, bundles, {c.perTransfer, c.total},
                                            &stats);

    EXPECT_EQ(progress->errors, 0u) << progress->error;
    EXPECT_TRUE(progress->done);
    for (size_t i = 0; i < bundles.size(); ++i) {
        const std::string file = p.bundleFile(bundles[i].checksum);
        EXPECT_TRUE(readFile(file) == publication.bundles[i].data) << file;
        EXPECT_EQ(p.host.hits("hashed/" + bundles[i].checksum), 1u) << "no attempt failed";
    }
    EXPECT_EQ(stats.perTransferLimit, c.perTransfer);
    EXPECT_EQ(stats.totalLimit, c.total);
    EXPECT_GT(stats.pauses, 0u) << "the disk never fell behind: the test shows nothing";
    EXPECT_LE(stats.peakPerTransfer, c.perTransfer);
    EXPECT_LE(stats.peakTotal, c.total);
    EXPECT_GT(stats.peakTotal, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, BundleQueueTest,
    ::testing::Values(
        // Four transfers at their share would need 4 MiB: the total binds.
        Case{"TotalBindsHttp", false, size_t(1) << 20, size_t(3) << 19},
        Case{"TotalBindsHttps", true, size_t(1) << 20, size_t(3) << 19},
        // Each transfer's share binds, the total does not.
        Case{"ShareBindsHttp", false, size_t(1) << 19, size_t(64) << 20},
        // The limits the step uses by default: a transfer must get 4 MiB ahead of its writer, so
        // bundles of 10 MiB and a writer at about 6 MB/s, which any link here outruns.
        Case{"Defaults", false, update::detail::BundleQueueLimits{}.perTransfer,
             update::detail::BundleQueueLimits{}.total, size_t(10) << 20, 40}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
