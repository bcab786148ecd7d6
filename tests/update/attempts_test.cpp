// Attempts that are worth making: a bundle cut part way goes on from the bytes it has (a range
// request; a host that ignores it or answers another part starts over, and the whole digest
// decides), a file that cannot be written ends its bundle's attempts at once, the manifest gets
// the bundles' spaced attempts, and a waiting attempt shows as such in the aggregator.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tesk/file_faults.h"
#include "tests/update/pipeline_fixture.h"
#include "update/support.h"

using namespace updatetest;
using tesk::faults::FileOp;

namespace {

// Serves bundles at /title/hashed/<sha1>, each cut once (its first request sends `cutShare` of
// the body and drops the connection), and counts the body bytes it writes per file. Ranges are
// served as a host does, ignored (always the whole body with 200), or answered with another part.
class CuttingHost {
public:
    enum Ranges { Honour, Ignore, OtherPart };

    explicit CuttingHost(Ranges ranges, double cutShare = 0.5) : mRanges(ranges), mCutShare(cutShare) {
        loopback::HttpServer::Options o;
        o.extraRoutes = [this](httplib::Server& s, loopback::HttpServer&) {
            s.Get(R"(/title/hashed/([0-9a-f]{40}))",
                  [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
        };
        mServer = std::make_unique<loopback::HttpServer>(o);
    }
    ~CuttingHost() { mServer.reset(); }

    void put(const std::string& checksum, std::string bytes) {
        std::lock_guard lock(mMutex);
        mFiles[checksum].bytes = std::make_shared<const std::string>(std::move(bytes));
    }
    std::string baseUrl() const { return mServer->baseUrl() + "/"; }
    uint64_t bytesSent(const std::string& checksum) const {
        std::lock_guard lock(mMutex);
        return mFiles.at(checksum).sent->load();
    }
    size_t requests(const std::string& checksum) const {
        std::lock_guard lock(mMutex);
        return mFiles.at(checksum).requests;
    }
    // The Range header of each request for the file, "" where none came.
    std::vector<std::string> ranges(const std::string& checksum) const {
        std::vector<std::string> out;
        for (const auto& r : mServer->requests())
            if (r.path == "/title/hashed/" + checksum) out.push_back(r.header("Range"));
        return out;
    }

private:
    struct File {
        std::shared_ptr<const std::string> bytes;
        std::shared_ptr<std::atomic<uint64_t>> sent = std::make_shared<std::atomic<uint64_t>>(0);
        size_t requests = 0;
    };

    void serve(const httplib::Request& req, httplib::Response& res) {
        std::unique_lock lock(mMutex);
        auto it = mFiles.find(req.matches[1]);
        if (it == mFiles.end()) {
            res.status = 404;
            return;
        }
        File& f = it->second;
        const bool cut = f.requests++ == 0;
        std::shared_ptr<const std::string> body = f.bytes;
        auto sent = f.sent;
        lock.unlock();
        const size_t cutAt = cut ? static_cast<size_t>(double(body->size()) * mCutShare) : body->size();
        if (mRanges == OtherPart && !req.ranges.empty()) {
            // A part that starts one byte early, announced as such.
            const size_t from = static_cast<size_t>(req.ranges[0].first) - 1;
            res.status = 206;
            res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(body->size() - 1) +
                                                "/" + std::to_string(body->size()));
            *sent += body->size() - from;
            res.set_content(body->substr(from), "application/octet-stream");
            return;
        }
        if (mRanges == Ignore) {
            res.status = 200;
            // httplib would answer the range itself: the request's is dropped here.
            const_cast<httplib::Request&>(req).ranges.clear();
        }
        res.set_content_provider(body->size(), "application/octet-stream",
                                 [body, sent, cutAt](size_t offset, size_t length, httplib::DataSink& sink) {
                                     if (offset >= cutAt) return false;  // drops the connection
                                     const size_t n = std::min({length, cutAt - offset, size_t(64 * 1024)});
                                     *sent += n;
                                     return sink.write(body->data() + offset, n);
                                 });
    }

    const Ranges mRanges;
    const double mCutShare;
    mutable std::mutex mMutex;
    std::map<std::string, File> mFiles;
    std::unique_ptr<loopback::HttpServer> mServer;  // last: stops before the files go
};

struct Bundles {
    std::vector<update::ManifestBundle> list;
    std::map<std::string, std::string> data;
    uint64_t bytes = 0;
};

Bundles makeBundles(size_t count, size_t size) {
    Bundles b;
    for (size_t i = 0; i < count; ++i) {
        std::string bytes = noise(size + i * 1000, static_cast<unsigned>(i + 1));
        update::ManifestBundle m;
        m.checksum = publish::sha1Hex(bytes);
        m.size = bytes.size();
        b.bytes += bytes.size();
        b.list.push_back(m);
        b.data[m.checksum] = std::move(bytes);
    }
    return b;
}

// The bundle step against a cutting host, in a cache folder of its own.
struct CutRun {
    explicit CutRun(CuttingHost::Ranges ranges) : host(ranges) {
        std::filesystem::create_directories(cache);
        std::filesystem::create_directories(game);
        context = update::createUpdateContext(pump.loader(), game, cache, host.baseUrl());
        context->setAllowPlainHttp(true);
        context->setDownloadAuthSuffix("?sig=t0k");
        context->setDownloadPath("title/hashed");
    }
    std::shared_ptr<update::UpdateProgress> download(const Bundles& b) {
        for (const auto& [sum, bytes] : b.data) host.put(sum, bytes);
        auto progress = std::make_shared<update::UpdateProgress>();
        update::downloadManifestEntries(context, progress, aggregator, b.list);
        return progress;
    }
    size_t logged(qo::LogLevel level, const std::string& text) const { return loggedLines(log, level, text); }

    TempDir root;
    std::string game = root / "game";
    std::string cache = root / "cache";
    CuttingHost host;
    testsupport::LoaderPump pump{
        std::shared_ptr<net::HttpLoader>(net::createCurlHttpLoader(loopback::ThrowawayCa::get().caFile()))};
    std::shared_ptr<update::UpdateContext> context;
    std::shared_ptr<update::DownloadProgressAggregator> aggregator =
        std::make_shared<update::DownloadProgressAggregator>();
    qo::LogSinkMemory log{0};
};

// Every bundle is cut once half way. Where the host serves ranges the second attempt asks for
// the rest only, so the host sends each byte once; where it ignores them or answers another
// part, the attempt takes the whole body from the start. Every bundle arrives whole.
TEST(BundleAttempts, ACutAttemptGoesOnFromTheBytesItHas) {
    const Bundles b = makeBundles(4, 111 * 1024);
    const struct {
        const char* name;
        CuttingHost::Ranges ranges;
        double maxRatio;  // bytes sent per bundle byte
        size_t requests;
    } cases[] = {{"ranges served", CuttingHost::Honour, 1.0, 2},
                 {"ranges ignored", CuttingHost::Ignore, 1.5, 2},
                 {"another part", CuttingHost::OtherPart, 2.0, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CutRun r(c.ranges);
        auto progress = r.download(b);
        EXPECT_EQ(progress->errors, 0u) << progress->error;
        uint64_t sent = 0;
        for (const auto& m : b.list) {
            EXPECT_EQ(readFile(r.cache + "/" + m.checksum + ".bundle"), b.data.at(m.checksum)) << m.checksum;
            EXPECT_FALSE(exists(r.cache + "/" + m.checksum + ".bundle" + update::kPartSuffix));
            EXPECT_EQ(r.host.requests(m.checksum), c.requests);
            const auto ranges = r.host.ranges(m.checksum);
            ASSERT_EQ(ranges.size(), c.requests);
            EXPECT_EQ(ranges[0], "");
            EXPECT_EQ(ranges[1], "bytes=" + std::to_string(m.size / 2) + "-");
            if (c.requests == 3) {
                EXPECT_EQ(ranges[2], "") << "the whole file after another part";
            }
            sent += r.host.bytesSent(m.checksum);
        }
        const double ratio = double(sent) / double(b.bytes);
        RecordProperty(std::string("ratio ") + c.name, std::to_string(ratio));
        EXPECT_LE(ratio, c.maxRatio + 0.001);
        EXPECT_GE(ratio, 1.0);
        EXPECT_EQ(r.logged(qo::LOG_Info, "Resuming "), b.list.size());
        EXPECT_EQ(r.logged(qo::LOG_Warn, "than asked for; downloading it whole"),
                  c.ranges == CuttingHost::OtherPart ? b.list.size() : 0u);
        // The records end with every byte counted once.
        r.aggregator->update(0.5f);
        EXPECT_EQ(r.aggregator->stats().totalBytesReceived, b.bytes);
    }
}

// A part left by a cut attempt that is then damaged on disk: the resumed attempt's digest covers
// the bytes already there, so it fails, and the next attempt starts over.
TEST(BundleAttempts, TheWholeDigestDecidesAResumedAttempt) {
    const Bundles b = makeBundles(1, 200 * 1024);
    const std::string sum = b.list[0].checksum;
    CutRun r(CuttingHost::Honour);
    // The part as the cut attempt leaves it, with one byte changed before the next attempt reads
    // it: the resumed attempt's digest reads the part's bytes back from the disk.
    struct Damage : qo::LogSink {
        std::string part;
        void write(const std::string& line) override {
            if (line.find("Retrying download of ") == std::string::npos || done.exchange(true)) return;
            std::string bytes = readFile(part);
            bytes[10] ^= 0x01;
            writeFile(part, bytes);
        }
        std::atomic<bool> done{false};
    } damage;
    damage.part = r.cache + "/" + sum + ".bundle" + update::kPartSuffix;
    auto progress = r.download(b);
    EXPECT_EQ(progress->errors, 0u) << progress->error;
    EXPECT_EQ(readFile(r.cache + "/" + sum + ".bundle"), b.data.at(sum));
    EXPECT_EQ(r.logged(qo::LOG_Error, "Download checksum mismatch. Expected: " + sum), 1u);
    const auto ranges = r.host.ranges(sum);
    ASSERT_EQ(ranges.size(), 3u);
    EXPECT_NE(ranges[1], "");
    EXPECT_EQ(ranges[2], "") << "after a mismatch the attempt starts over";
}

// A bundle file that cannot be written for want of room or of permission ends that bundle's
// attempts at once: one request, one error counted; any other write error is tried again.
TEST(BundleAttempts, AFullDiskOrAFolderThatMayNotBeWrittenEndsTheAttempts) {
    publish::Options o;
    o.maxEntriesPerBundle = 1;
    const auto pub = publish::publishFiles({{"a", noise(50000, 1), false, publish::Storage::Raw}}, o);
    ASSERT_EQ(pub.bundles.size(), 1u);
    update::ManifestBundle bundle;
    bundle.checksum = pub.bundles[0].checksum;
    bundle.size = pub.bundles[0].data.size();
    const struct {
        const char* name;
        FileOp op;
        int error;
        size_t requests;
    } cases[] = {{"ENOSPC on a write", FileOp::Write, ENOSPC, 1}, {"EDQUOT on a write", FileOp::Write, EDQUOT, 1},
                 {"EROFS on the open", FileOp::Open, EROFS, 0},   {"EACCES on the open", FileOp::Open, EACCES, 0},
                 {"EPERM on the open", FileOp::Open, EPERM, 0},   {"EIO on a write", FileOp::Write, EIO, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pipeline p;
        p.host.publish(pub);
        const std::string file = p.bundleFile(bundle.checksum);
        tesk::faults::Injector faults;
        faults.failEvery(c.op, bundle.checksum + ".bundle" + update::kPartSuffix, c.error);
        auto progress = std::make_shared<update::UpdateProgress>();
        update::downloadManifestEntries(p.context, progress, p.aggregator, {bundle});
        EXPECT_EQ(progress->errors, 1u);
        EXPECT_EQ(progress->error, "Failed to download one or more files. Check log for details.");
        EXPECT_EQ(p.host.hits("hashed/" + bundle.checksum), c.requests);
        const size_t attempts = c.error == EIO ? 3 : 1;
        EXPECT_EQ(p.logged(qo::LOG_Error, "Unable to write to output file " + file), attempts);
        EXPECT_EQ(p.logged(qo::LOG_Warn, "Retrying download of "), attempts - 1);
        EXPECT_EQ(p.logged(qo::LOG_Error, "Giving up on bundle " + bundle.checksum), 1u);
        EXPECT_EQ(progress->playerMessage.empty(), c.error == EIO) << progress->playerMessage;
        EXPECT_FALSE(exists(file + update::kPartSuffix));
    }
}

// A host away for two seconds when the manifest is asked for: the attempts one and four seconds
// later bring it. A missing manifest is not asked for again.
TEST(ManifestAttempts, AHostAwayForAMomentIsWaitedFor) {
    publish::Options o;
    o.version = "2";
    const auto pub = publish::publishFiles({{"a", "content", false}}, o);
    {
        Pipeline p;
        p.host.publish(pub);
        p.host.setFault(p.host.manifestName(), {.dropForMs = 2000});
        const RunResult r = p.run();
        EXPECT_TRUE(r.succeeded()) << r.error;
        EXPECT_EQ(p.host.hits(p.host.manifestName()), 3u);
        EXPECT_EQ(p.logged(qo::LOG_Warn, "; trying again in 1 s"), 1u);
        EXPECT_EQ(p.logged(qo::LOG_Warn, "; trying again in 4 s"), 1u);
    }
    {
        Pipeline p;
        p.host.publish(pub);
        p.host.setFault(p.host.manifestName(), {.missing = true});
        const RunResult r = p.run();
        EXPECT_EQ(r.stoppedAt, StepManifest);
        EXPECT_EQ(r.error, "Failed to download manifest: " + p.host.titleFolder() + "/" + p.host.manifestName());
        EXPECT_EQ(p.host.hits(p.host.manifestName()), 1u);
    }
}

// While a bundle's next attempt waits, the aggregator tells how long (counting down) and has no
// rate; once it runs again the rate starts afresh.
TEST(BundleAttempts, AWaitingAttemptIsShownInPlaceOfARate) {
    Pipeline p;
    publish::Options o;
    const auto pub = publish::publishFiles({{"a", noise(300000, 3), false, publish::Storage::Raw}}, o);
    p.host.publish(pub);
    const std::string name = "hashed/" + pub.bundles[0].checksum;
    p.host.setFault(name, {.dropForMs = 500});
    // A rate before the outage, from a record of its own that keeps counting.
    update::CancelFlag never;
    auto other = p.aggregator->addDownload(never);
    other->expectedBytes = 1u << 30;
    for (int i = 1; i <= 3; ++i) {
        other->bytesReceived = 1000u * i;
        p.aggregator->update(0.5f);
    }
    ASSERT_GE(p.aggregator->stats().sampleCount, 2u);
    EXPECT_FALSE(p.aggregator->retryWait());

    p.freshProgress();
    std::future<RunResult> run = std::async(std::launch::async, [&] { return p.run(StepCount, true); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::optional<std::chrono::steady_clock::duration> wait;
    while (!(wait = p.aggregator->retryWait()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(wait) << "no attempt waited";
    EXPECT_LE(*wait, std::chrono::seconds(1));
    other->bytesReceived = 5000;
    p.aggregator->update(0.5f);
    EXPECT_EQ(p.aggregator->stats().sampleCount, 0u);
    EXPECT_EQ(p.aggregator->stats().bytesPerSecond, 0.0f);
    const RunResult r = run.get();
    EXPECT_TRUE(r.succeeded()) << r.error;
    EXPECT_FALSE(p.aggregator->retryWait());
    // Afresh: the first sample after the pause is not yet an estimate.
    other->bytesReceived = 6000;
    p.aggregator->update(0.5f);
    EXPECT_EQ(p.aggregator->stats().sampleCount, 1u);
}

} // namespace
