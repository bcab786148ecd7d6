// Attempts that are worth making: a bundle cut part way goes on from the bytes it has (a range
// request; a host that ignores it or answers another part starts over, and the whole digest
// decides), also in the next run after attempts given up, a cancel or a kill; a body whose bytes
// all came is taken by its digest however its connection ended; a reply that is no success adds
// nothing to the part; a file that cannot be written ends its bundle's attempts at once; the
// manifest gets the bundles' attempts; and a waiting attempt shows as such.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tesk/file_faults.h"
#include "tesk/osutil.h"
#include "tests/update/pipeline_fixture.h"
#include "update/apply.h"
#include "update/support.h"

using namespace updatetest;
using tesk::faults::FileOp;

namespace {

// Serves bundles at /title/hashed/<sha1> and counts the body bytes of them it writes per file.
// The first `cuts` requests of each are cut (each sends `cutShare` of what it was asked for and
// drops the connection). Ranges are served as a host does (a range past the end gets a 416 with a
// body of its own), ignored (always the whole body with 200), or answered with another part. A
// body can also end badly after its last byte: a Content-Length one byte too long, or a chunked
// body without its end mark. The first `rangeErrors` ranged requests get a 503 with a body; the
// first `pageResumes` ranged requests get a web page with `pageStatus` (a captive portal, a proxy
// that drops the range). With `corruptRanges` a ranged body has one byte changed. After each cut
// the host is away for `awayMs`: every request meanwhile is dropped before its first byte.
class CuttingHost {
public:
    enum Ranges { Honour, Ignore, OtherPart };
    enum Ending { Clean, LengthOneLonger, ChunksUnended };
    struct Behaviour {
        Ranges ranges = Honour;
        double cutShare = 0.5;
        int cuts = 1;
        Ending ending = Clean;
        int rangeErrors = 0;
        int pageResumes = 0;
        int pageStatus = 200;
        bool corruptRanges = false;
        int awayMs = 0;
    };

    explicit CuttingHost(Ranges ranges) : CuttingHost(Behaviour{ranges}) {}
    explicit CuttingHost(Behaviour behaviour) : mBehaviour(behaviour) {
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
        int served = 0;  // requests while the host was there
        int rangeErrors = 0;
        int pages = 0;
        // Until when the host is away (steady clock ticks); 0: there.
        std::shared_ptr<std::atomic<int64_t>> awayUntil = std::make_shared<std::atomic<int64_t>>(0);
    };

    void serve(const httplib::Request& req, httplib::Response& res) {
        std::unique_lock lock(mMutex);
        auto it = mFiles.find(req.matches[1]);
        if (it == mFiles.end()) {
            res.status = 404;
            return;
        }
        File& f = it->second;
        ++f.requests;
        const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
        if (now < f.awayUntil->load()) {
            // Away: the connection drops before the body's first byte.
            res.set_content_provider(f.bytes->size(), "application/octet-stream",
                                     [](size_t, size_t, httplib::DataSink&) { return false; });
            return;
        }
        const bool cut = f.served++ < mBehaviour.cuts;
        const bool refuse = !req.ranges.empty() && f.rangeErrors++ < mBehaviour.rangeErrors;
        const bool page = !req.ranges.empty() && !refuse && f.pages++ < mBehaviour.pageResumes;
        std::shared_ptr<const std::string> body = f.bytes;
        auto sent = f.sent;
        auto awayUntil = f.awayUntil;
        lock.unlock();
        // httplib would apply the request's range to these bodies too: it is dropped for them.
        auto& ranges = const_cast<httplib::Request&>(req).ranges;
        if (page) {
            ranges.clear();
            res.status = mBehaviour.pageStatus;
            const std::string html = "<html><body>Please sign in to use this network.</body></html>";
            *sent += html.size();
            res.set_content(html, "text/html");
            return;
        }
        if (mBehaviour.corruptRanges && !req.ranges.empty()) {
            auto changed = std::make_shared<std::string>(*body);
            (*changed)[changed->size() - 1] ^= 0x5a;
            body = std::move(changed);
        }
        if (refuse) {
            ranges.clear();
            res.status = 503;
            res.set_content("busy, try again", "text/plain");
            return;
        }
        const size_t size = body->size();
        if (mBehaviour.ranges == OtherPart && !req.ranges.empty()) {
            // A part that starts one byte early, announced as such, with the right total.
            const size_t from = static_cast<size_t>(req.ranges[0].first) - 1;
            ranges.clear();
            res.status = 206;
            res.set_header("Content-Range",
                           "bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/" + std::to_string(size));
            *sent += size - from;
            res.set_content(body->substr(from), "application/octet-stream");
            return;
        }
        if (mBehaviour.ranges == Ignore) {
            res.status = 200;
            ranges.clear();
        }
        const size_t from = req.ranges.empty() ? 0 : static_cast<size_t>(req.ranges[0].first);
        if (from >= size && !req.ranges.empty()) {
            ranges.clear();
            res.status = 416;
            res.set_header("Content-Range", "bytes */" + std::to_string(size));
            res.set_content("range not satisfiable", "text/plain");
            return;
        }
        const size_t cutAt = cut ? from + static_cast<size_t>(double(size - from) * mBehaviour.cutShare) : size;
        const auto away = std::chrono::milliseconds(mBehaviour.awayMs);
        auto provide = [body, sent, cutAt, awayUntil, away](size_t offset, size_t length, httplib::DataSink& sink) {
            if (offset >= cutAt) {
                awayUntil->store((std::chrono::steady_clock::now() + away).time_since_epoch().count());
                return false;  // drops the connection
            }
            const size_t n = std::min({length, cutAt - offset, size_t(64 * 1024)});
            *sent += n;
            return sink.write(body->data() + offset, n);
        };
        if (mBehaviour.ending == ChunksUnended && req.ranges.empty()) {
            res.set_chunked_content_provider("application/octet-stream",
                                             [provide](size_t offset, httplib::DataSink& sink) {
                                                 return provide(offset, size_t(64 * 1024), sink);
                                             });
            return;
        }
        const size_t announced = mBehaviour.ending == LengthOneLonger && req.ranges.empty() ? size + 1 : size;
        res.set_content_provider(announced, "application/octet-stream", provide);
    }

    const Behaviour mBehaviour;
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

// The context's pauses between attempts (1 s, 4 s, 28 s) a hundred times shorter, so that an
// outage in a test lasts a hundredth of the one it stands for.
constexpr update::RetryPauses kShortPauses{std::chrono::milliseconds(10), std::chrono::milliseconds(40),
                                           std::chrono::milliseconds(280)};

// The bundle step of the pipeline fixture against a cutting host.
struct CutRun {
    explicit CutRun(CuttingHost::Ranges ranges) : CutRun(CuttingHost::Behaviour{ranges}) {}
    explicit CutRun(CuttingHost::Behaviour behaviour) : host(behaviour) {
        p.useHost(host.baseUrl(), "title/hashed");
        p.context->setRetryPauses(kShortPauses);
    }
    std::shared_ptr<update::UpdateProgress> download(const Bundles& b) {
        for (const auto& [sum, bytes] : b.data) host.put(sum, bytes);
        auto progress = std::make_shared<update::UpdateProgress>();
        update::downloadManifestEntries(p.context, progress, p.aggregator, b.list);
        return progress;
    }
    size_t logged(qo::LogLevel level, const std::string& text) const { return p.logged(level, text); }
    std::string part(const std::string& checksum) const { return p.bundleFile(checksum) + update::kPartSuffix; }

    CuttingHost host;
    Pipeline p;  // stops its pump before the host goes
    const std::string& cache = p.cache;
    const std::shared_ptr<update::DownloadProgressAggregator>& aggregator = p.aggregator;
};


// The file's bytes; "" when there is none.
std::string contentOf(const std::string& path) { return exists(path) ? readFile(path) : std::string(); }

// The host's body bytes of every bundle over the bundles' own bytes.
double sentRatio(const CuttingHost& host, const Bundles& b) {
    uint64_t sent = 0;
    for (const auto& m : b.list) sent += host.bytesSent(m.checksum);
    return double(sent) / double(b.bytes);
}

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
        // A part from another byte is never taken for the one asked for.
        EXPECT_EQ(r.logged(qo::LOG_Error, "Download checksum mismatch"), 0u);
        // The records end with every byte counted once.
        r.aggregator->update(0.5f);
        EXPECT_EQ(r.aggregator->stats().totalBytesReceived, b.bytes);
    }
}

// What a bundle's part file holds is kept for the next attempt and the next run, whatever ended
// the one before: attempts given up, a cancel during a wait, a kill (the part alone in the cache).
// Each goes on by range, so the host sends each byte about once over all runs. A kept part
// that does not lead to the digest starts over once, without costing an attempt.
TEST(BundleAttempts, APartIsKeptAndGoneOnFromAcrossAttemptsCancelsAndRuns) {
    const Bundles b = makeBundles(3, 105 * 1024);
    enum Ended { GivenUp, Cancelled, Killed, KilledDamaged };
    const struct {
        const char* name;
        Ended ended;
        int cuts;
        double maxRatio;  // bytes sent per bundle byte, over both runs
    } cases[] = {{"three cut attempts given up", GivenUp, 3, 1.0},
                 {"cancelled while waiting to try again", Cancelled, 1, 1.0},
                 {"a killed run left 40 %", Killed, 0, 0.6},
                 {"a killed run left 40 %, damaged", KilledDamaged, 0, 1.6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CuttingHost::Behaviour behaviour;
        behaviour.cuts = c.cuts;
        CutRun r(behaviour);
        if (c.ended == Killed || c.ended == KilledDamaged) {
            for (const auto& m : b.list) {
                std::string held = b.data.at(m.checksum).substr(0, m.size * 2 / 5);
                if (c.ended == KilledDamaged) held[10] ^= 0x01;
                writeFile(r.part(m.checksum), held);
            }
        } else {
            std::shared_ptr<update::UpdateProgress> first;
            if (c.ended == Cancelled) {
                // Long enough that the cancel comes during the wait.
                r.p.context->setRetryPauses({std::chrono::seconds(30), std::chrono::seconds(30), std::chrono::seconds(30)});
                first = std::make_shared<update::UpdateProgress>();
                for (const auto& [sum, bytes] : b.data) r.host.put(sum, bytes);
                std::thread canceller([&] {
                    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                    // Every bundle under way waits (a pool of one thread may not have begun
                    // the others), so none is cut by the cancel itself.
                    auto allWait = [&] {
                        return r.host.requests(b.list[0].checksum) + r.host.requests(b.list[1].checksum) +
                                       r.host.requests(b.list[2].checksum) > 0 &&
                               r.aggregator->retryWait().has_value();
                    };
                    while (!allWait() && std::chrono::steady_clock::now() < deadline)
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    first->cancelled = true;
                });
                update::downloadManifestEntries(r.p.context, first, r.aggregator, b.list);
                canceller.join();
                r.p.context->setRetryPauses(kShortPauses);
                EXPECT_EQ(first->errors, 0u);
            } else {
                first = r.download(b);
                EXPECT_EQ(first->errors, b.list.size()) << "every bundle given up";
            }
            for (const auto& m : b.list) {
                if (c.ended == Cancelled && r.host.requests(m.checksum) == 0) continue;  // never begun
                EXPECT_FALSE(exists(r.p.bundleFile(m.checksum)));
                const std::string held = exists(r.part(m.checksum)) ? readFile(r.part(m.checksum)) : "";
                EXPECT_GT(held.size(), 0u) << "the part stays";
                EXPECT_EQ(held, b.data.at(m.checksum).substr(0, held.size())) << "the bundle's start";
                // What the room check counts as held already.
                EXPECT_EQ(update::detail::heldBundleBytes(*r.p.context, m), held.size());
            }
        }
        uint64_t left = 0;
        for (const auto& m : b.list) left += update::detail::heldBundleBytes(*r.p.context, m);
        const auto second = r.download(b);
        EXPECT_EQ(second->errors, 0u) << second->error;
        for (const auto& m : b.list) {
            EXPECT_EQ(contentOf(r.p.bundleFile(m.checksum)), b.data.at(m.checksum));
            EXPECT_FALSE(exists(r.part(m.checksum)));
        }
        const double ratio = sentRatio(r.host, b);
        RecordProperty(std::string("ratio ") + c.name, std::to_string(ratio));
        EXPECT_LE(ratio, c.maxRatio + 0.01);
        // What the run before left is the bar's, and no arrival for the rate; a damaged part went.
        r.aggregator->update(0.5f);
        EXPECT_EQ(r.aggregator->stats().totalHeldBefore, c.ended == KilledDamaged ? 0 : left);
        if (c.ended == KilledDamaged) {
            EXPECT_EQ(r.logged(qo::LOG_Error, "Download checksum mismatch"), b.list.size());
            EXPECT_EQ(r.logged(qo::LOG_Warn, "held does not lead to its digest; downloading it whole"), b.list.size());
            for (const auto& m : b.list) EXPECT_EQ(r.host.requests(m.checksum), 2u);
        } else {
            EXPECT_EQ(r.logged(qo::LOG_Error, "Download checksum mismatch"), 0u);
        }
    }
}

// Part files of bundles the manifest no longer names go when the bundle step starts; those of
// its bundles stay to be gone on from.
TEST(BundleAttempts, PartsOfBundlesNoManifestNamesAreSwept) {
    const Bundles b = makeBundles(1, 50 * 1024);
    CutRun r(CuttingHost::Behaviour{CuttingHost::Honour, 0.5, 0});
    const std::string stale = r.cache + "/" + std::string(40, 'e') + ".bundle" + update::kPartSuffix;
    const std::string other = r.cache + "/notes" + update::kPartSuffix;
    writeFile(stale, "old build");
    writeFile(other, "not a bundle's");
    const auto& m = b.list[0];
    writeFile(r.part(m.checksum), b.data.at(m.checksum).substr(0, 1000));
    auto progress = r.download(b);
    EXPECT_EQ(progress->errors, 0u);
    EXPECT_FALSE(exists(stale));
    EXPECT_TRUE(exists(other));
    EXPECT_EQ(r.host.ranges(m.checksum), std::vector<std::string>{"bytes=1000-"});
}

// A body whose bytes all came but whose connection ended badly (a length one byte too long, a
// chunked body without its end mark) is the bundle when its digest matches: one request.
TEST(BundleAttempts, ABodyThatArrivedWholeIsTakenHoweverItsConnectionEnded) {
    const Bundles b = makeBundles(3, 105 * 1024);
    for (const auto ending : {CuttingHost::LengthOneLonger, CuttingHost::ChunksUnended}) {
        SCOPED_TRACE(ending == CuttingHost::LengthOneLonger ? "length one byte too long" : "chunks unended");
        CuttingHost::Behaviour behaviour;
        behaviour.cuts = 0;
        behaviour.ending = ending;
        CutRun r(behaviour);
        auto progress = r.download(b);
        EXPECT_EQ(progress->errors, 0u) << progress->error;
        for (const auto& m : b.list) {
            EXPECT_EQ(contentOf(r.p.bundleFile(m.checksum)), b.data.at(m.checksum));
            EXPECT_EQ(r.host.requests(m.checksum), 1u);
        }
        RecordProperty(std::string("ratio ") + (ending == CuttingHost::LengthOneLonger ? "long" : "unended"),
                       std::to_string(sentRatio(r.host, b)));
        EXPECT_EQ(sentRatio(r.host, b), 1.0);
        EXPECT_EQ(r.logged(qo::LOG_Warn, "Retrying"), 0u);
        r.aggregator->update(0.5f);
        EXPECT_EQ(r.aggregator->stats().downloadsCompleted, b.list.size()) << "each record succeeded";
        EXPECT_EQ(r.aggregator->stats().totalBytesReceived, b.bytes);
    }
}

// A resume the host answers with an error (a 503 with a body) adds nothing to the part: the next
// attempt asks for the same byte. A 416 for a part as long as the bundle: the digest decides,
// and a part that does not lead to it starts over.
TEST(BundleAttempts, ARangeReplyThatIsNoSuccessAddsNothingToThePart) {
    const Bundles b = makeBundles(1, 105 * 1024);
    const auto& m = b.list[0];
    const std::string& data = b.data.at(m.checksum);
    const struct {
        const char* name;
        std::string held;
        int rangeErrors;
        std::vector<std::string> ranges;
        uint64_t sent;
    } cases[] = {
        {"a 503 to the range", data.substr(0, 40000), 1, {"bytes=40000-", "bytes=40000-"}, data.size() - 40000},
        {"a 416 for the whole part", data, 0, {"bytes=" + std::to_string(data.size()) + "-"}, 0},
        {"a 416 for a damaged whole part", data.substr(0, 5) + char(data[5] ^ 1) + data.substr(6), 0,
         {"bytes=" + std::to_string(data.size()) + "-", ""}, data.size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CuttingHost::Behaviour behaviour;
        behaviour.cuts = 0;
        behaviour.rangeErrors = c.rangeErrors;
        CutRun r(behaviour);
        writeFile(r.part(m.checksum), c.held);
        auto progress = r.download(b);
        EXPECT_EQ(progress->errors, 0u) << progress->error;
        EXPECT_EQ(contentOf(r.p.bundleFile(m.checksum)), data);
        EXPECT_EQ(r.host.ranges(m.checksum), c.ranges);
        EXPECT_EQ(r.host.bytesSent(m.checksum), c.sent);
        RecordProperty(std::string("sent ") + c.name, std::to_string(r.host.bytesSent(m.checksum)));
    }
}

// The digest carried from a cut attempt covers the bytes the resumed attempt adds: a resumed
// part with a damaged byte fails its digest, and the next attempt starts over from the first byte.
TEST(BundleAttempts, TheWholeDigestDecidesAResumedAttempt) {
    const Bundles b = makeBundles(1, 200 * 1024);
    const std::string sum = b.list[0].checksum;
    CuttingHost::Behaviour behaviour;
    behaviour.corruptRanges = true;
    CutRun r(behaviour);
    auto progress = r.download(b);
    EXPECT_EQ(progress->errors, 0u) << progress->error;
    EXPECT_EQ(readFile(r.cache + "/" + sum + ".bundle"), b.data.at(sum));
    EXPECT_EQ(r.logged(qo::LOG_Error, "Download checksum mismatch. Expected: " + sum), 1u);
    EXPECT_EQ(r.host.ranges(sum), (std::vector<std::string>{"", "bytes=" + std::to_string(100 * 1024) + "-", ""}))
        << "after a mismatch the attempt starts over";
}

// A reply to a resume that is not the rest of the bundle (a sign-in page with 200, a 300) never
// touches the part: the attempt ends with a line that says what the host answered, and the next
// goes on from the same byte. A host that cuts each bundle's first request and answers the resume
// with a page once sends each byte about once.
TEST(BundleAttempts, AReplyThatIsNotTheBundleNeverTouchesThePart) {
    const Bundles b = makeBundles(1, 80 * 1024);
    const auto& m = b.list[0];
    const std::string& data = b.data.at(m.checksum);
    const std::string held = data.substr(0, data.size() * 2 / 5);
    const struct {
        const char* name;
        CuttingHost::Behaviour host;
        bool heldBefore;
        bool arrives;
        double maxRatio;  // bytes sent (the pages included) per bundle byte
    } cases[] = {{"a page with 200 to every resume", {.cuts = 0, .pageResumes = 1000}, true, false, 0.01},
                 {"a 300 to every resume", {.cuts = 0, .pageResumes = 1000, .pageStatus = 300}, true, false, 0.01},
                 {"a cut, then a page to the first resume", {.cuts = 1, .pageResumes = 1}, false, true, 1.05}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CutRun r(c.host);
        if (c.heldBefore) writeFile(r.part(m.checksum), held);
        auto progress = r.download(b);
        const double ratio = sentRatio(r.host, b);
        RecordProperty(std::string("ratio ") + c.name, std::to_string(ratio));
        EXPECT_LE(ratio, c.maxRatio);
        EXPECT_EQ(r.logged(qo::LOG_Error, "Download checksum mismatch"), 0u);
        if (c.arrives) {
            EXPECT_EQ(progress->errors, 0u) << progress->error;
            EXPECT_EQ(contentOf(r.p.bundleFile(m.checksum)), data);
            EXPECT_EQ(r.logged(qo::LOG_Error, "The host answered the request for " + m.checksum), 1u);
            continue;
        }
        EXPECT_EQ(progress->errors, 1u);
        EXPECT_EQ(contentOf(r.part(m.checksum)), held) << "the part stays as it was";
        EXPECT_FALSE(exists(r.p.bundleFile(m.checksum)));
        EXPECT_EQ(r.host.ranges(m.checksum), std::vector<std::string>(3, "bytes=" + std::to_string(held.size()) + "-"));
        EXPECT_EQ(r.logged(qo::LOG_Error, "The host answered the request for " + m.checksum + " from byte " +
                                              std::to_string(held.size()) + " with " + std::to_string(c.host.pageStatus) +
                                              " with a body of "),
                  3u);
        EXPECT_EQ(r.logged(qo::LOG_Error, "beginning \"<html><body>Please sign in"), 3u);
        EXPECT_EQ(r.logged(qo::LOG_Error, "Giving up on bundle " + m.checksum), 1u);
    }
}

// An attempt that brings bytes does not use up one of the three: drops now and then, and an
// outage shorter than the pauses add up to, end in the whole bundle. An outage that lasts ends
// the download after three attempts that bring nothing, and so does a host that sends a little
// and cuts. The outages last a hundredth of the ones they stand for, as the pauses do.
TEST(BundleAttempts, AttemptsThatBringBytesDoNotCount) {
    const Bundles b = makeBundles(1, 400 * 1024);
    const auto& m = b.list[0];
    const struct {
        const char* name;
        CuttingHost::Behaviour host;
        bool arrives;
        size_t requests;
    } cases[] = {{"two drops of 3 s, 10 s apart", {.cutShare = 0.4, .cuts = 2, .awayMs = 30}, true, 5},
                 {"one outage of 25 s", {.cutShare = 0.4, .cuts = 1, .awayMs = 250}, true, 4},
                 {"an outage that lasts", {.cutShare = 0.4, .cuts = 1, .awayMs = 3600 * 1000}, false, 4},
                 {"a host that sends a little and cuts", {.cutShare = 0.1, .cuts = 1000}, false, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CutRun r(c.host);
        auto progress = r.download(b);
        EXPECT_EQ(progress->errors, c.arrives ? 0u : 1u) << progress->error;
        EXPECT_EQ(contentOf(r.p.bundleFile(m.checksum)), c.arrives ? b.data.at(m.checksum) : std::string());
        // A slow machine may come back only after the host did: fewer requests, never more.
        if (c.arrives)
            EXPECT_LE(r.host.requests(m.checksum), c.requests);
        else
            EXPECT_EQ(r.host.requests(m.checksum), c.requests);
        EXPECT_EQ(r.logged(qo::LOG_Error, "Giving up on bundle " + m.checksum + ": three attempts failed"),
                  c.arrives ? 0u : 1u);
        if (!c.arrives) {
            const std::string part = contentOf(r.part(m.checksum));
            EXPECT_GT(part.size(), 0u);
            EXPECT_EQ(part, b.data.at(m.checksum).substr(0, part.size())) << "what came stays";
        }
    }
}

// A write that fails part way (another program filled the disk after the room check) keeps the
// blocks written whole before it, and the digest stays that of the file: the run after the player
// freed space goes on from there and the bundle verifies.
TEST(BundleAttempts, AFailedWriteKeepsWhatWasWrittenWhole) {
    const Bundles b = makeBundles(1, 1024 * 1024 + 7);
    const auto& m = b.list[0];
    const std::string& data = b.data.at(m.checksum);
    CuttingHost::Behaviour behaviour;
    behaviour.cuts = 0;
    CutRun r(behaviour);
    constexpr uint64_t kBlock = 256 * 1024;  // the writer's
    std::shared_ptr<update::UpdateProgress> first;
    {
        tesk::faults::Injector faults;
        faults.failNth(FileOp::Write, 3, m.checksum + ".bundle" + update::kPartSuffix, ENOSPC);
        first = r.download(b);
    }
    EXPECT_EQ(first->errors, 1u);
    EXPECT_FALSE(first->playerMessage.empty());
    EXPECT_EQ(contentOf(r.part(m.checksum)), data.substr(0, 2 * kBlock)) << "the two blocks before the failed one";
    EXPECT_EQ(update::detail::heldBundleBytes(*r.p.context, m), 2 * kBlock);
    const uint64_t sentBefore = r.host.bytesSent(m.checksum);
    auto second = r.download(b);
    EXPECT_EQ(second->errors, 0u) << second->error;
    EXPECT_EQ(contentOf(r.p.bundleFile(m.checksum)), data);
    EXPECT_EQ(r.host.ranges(m.checksum).back(), "bytes=" + std::to_string(2 * kBlock) + "-");
    const double secondRatio = double(r.host.bytesSent(m.checksum) - sentBefore) / double(data.size());
    RecordProperty("second run's bytes per bundle byte", std::to_string(secondRatio));
    EXPECT_LE(secondRatio, 1.0 - double(2 * kBlock) / double(data.size()) + 0.001);
}

// A part is read once per run: attempts after a cut go on from the digest carried, not from a
// read of the file. The read of a part an earlier run left looks at Cancel before each chunk, so
// a Cancel during the read of a large part ends it there.
TEST(BundleAttempts, APartIsReadOncePerRunAndACancelStopsTheRead) {
    {
        SCOPED_TRACE("read once");
        const Bundles b = makeBundles(1, 3 * 1024 * 1024);
        const auto& m = b.list[0];
        CuttingHost::Behaviour behaviour;
        behaviour.cuts = 2;
        CutRun r(behaviour);
        const std::string held = b.data.at(m.checksum).substr(0, 1200 * 1024);
        writeFile(r.part(m.checksum), held);
        tesk::faults::Injector counting;
        auto progress = r.download(b);
        EXPECT_EQ(progress->errors, 0u) << progress->error;
        EXPECT_EQ(contentOf(r.p.bundleFile(m.checksum)), b.data.at(m.checksum));
        EXPECT_EQ(r.host.requests(m.checksum), 3u);
        EXPECT_EQ(counting.calls(FileOp::Read), 2u) << "1200 KiB in chunks of 1 MiB, once";
    }
    {
        SCOPED_TRACE("a cancel during the read");
        CutRun r(CuttingHost::Behaviour{});
        update::ManifestBundle m;
        m.checksum = std::string(40, 'c');
        m.size = (uint64_t(1) << 30) + 1;
        const std::string part = r.part(m.checksum);
        { std::ofstream(part, std::ios::binary).flush(); }
        std::filesystem::resize_file(part, uint64_t(1) << 30);  // sparse: cheap to make, slow to read
        auto progress = std::make_shared<update::UpdateProgress>();
        tesk::faults::Injector faults;
        faults.runAtNth(FileOp::Read, 4, m.checksum, [&] { progress->cancelled = true; });
        update::downloadManifestEntries(r.p.context, progress, r.aggregator, {m});
        EXPECT_EQ(progress->errors, 0u);
        EXPECT_EQ(faults.calls(FileOp::Read), 4u) << "of 1024 chunks";
        EXPECT_EQ(r.host.ranges(m.checksum).size(), 0u);
        EXPECT_EQ(tesk::osutil::fileSize(part), uint64_t(1) << 30) << "the part stays";
        EXPECT_EQ(r.logged(qo::LOG_Info, "Aborting download, cancelled."), 1u);
    }
}

// The cache folder is shared by every stream. A stream's bundle step sweeps the parts its own
// manifests named and no other stream's names, and, when it could read every other stream's
// manifest, the parts no manifest names; never a part another stream may go on from, which
// that stream then does.
TEST(BundleAttempts, APartAnotherStreamMayGoOnFromIsKept) {
    const Bundles forA = makeBundles(1, 200 * 1024);
    const Bundles forB = makeBundles(2, 50 * 1024);
    const auto& a = forA.list[0];
    const auto& ownOld = forB.list[0];  // named by B's stored manifest only
    const std::string nobodys = std::string(40, 'd');
    const std::string stored = publish::compress(R"({"version":"1","bundles":[{"checksum":")" + a.checksum +
                                             R"(","size":")" + std::to_string(a.size) + R"(","entries":[]}]})",
                                                publish::Storage::Gzip);
    const std::string storedB = publish::compress(R"({"version":"1","bundles":[{"checksum":")" + ownOld.checksum +
                                              R"(","size":"1","entries":[]}]})",
                                                 publish::Storage::Gzip);
    enum Told { Told, NotTold, Unreadable };
    const struct {
        const char* name;
        enum Told told;
        bool aKept, nobodysKept;
    } cases[] = {{"told of the other stream", Told, true, false},
                 {"not told", NotTold, false, false},
                 {"the other stream's manifest unreadable", Unreadable, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CuttingHost::Behaviour behaviour;
        behaviour.cuts = 0;
        CutRun r(behaviour);  // stream A
        const std::string gameB = r.p.game + "-b";
        std::filesystem::create_directories(gameB);
        const std::string manifestA = r.p.context->manifestOnDisk();
        writeFile(manifestA, c.told == Unreadable ? std::string("not a manifest") : stored);
        writeFile(gameB + "/manifest.gz", storedB);
        // What A's earlier update left: 40 % of its bundle.
        const std::string partA = r.part(a.checksum);
        writeFile(partA, forA.data.at(a.checksum).substr(0, a.size * 2 / 5));
        writeFile(r.part(ownOld.checksum), "old");
        writeFile(r.part(nobodys), "stray");

        auto contextB = update::createUpdateContext(r.p.pump.loader(), gameB, r.cache, r.host.baseUrl());
        contextB->setAllowPlainHttp(true);
        contextB->setDownloadAuthSuffix(r.p.host.authSuffix());
        contextB->setDownloadPath("title/hashed");
        contextB->setManifestOnDisk(gameB + "/manifest.gz");
        if (c.told != NotTold) contextB->setOtherStreamManifests({manifestA, r.p.game + "/no-such-manifest.gz"});
        const std::vector<update::ManifestBundle> listB{forB.list[1]};
        for (const auto& [sum, bytes] : forB.data) r.host.put(sum, bytes);
        auto progressB = std::make_shared<update::UpdateProgress>();
        update::downloadManifestEntries(contextB, progressB, r.aggregator, listB);
        EXPECT_EQ(progressB->errors, 0u) << progressB->error;
        EXPECT_EQ(exists(partA), c.aKept);
        EXPECT_FALSE(exists(r.part(ownOld.checksum))) << "B's own manifest named it";
        EXPECT_EQ(exists(r.part(nobodys)), c.nobodysKept);
        // B's update done: the clean-up of the cache after its apply follows the same rule.
        update::clearCache(*contextB);
        EXPECT_EQ(exists(partA), c.aKept) << "after B's clean-up";

        // A's next update goes on from its part when it was kept.
        auto progressA = r.download(forA);
        EXPECT_EQ(progressA->errors, 0u) << progressA->error;
        EXPECT_EQ(contentOf(r.p.bundleFile(a.checksum)), forA.data.at(a.checksum));
        // The bytes over A's two updates: the 40 % of the earlier one and this one's.
        const double ratio = 0.4 + double(r.host.bytesSent(a.checksum)) / double(a.size);
        RecordProperty(std::string("ratio of A's two updates, ") + c.name, std::to_string(ratio));
        EXPECT_LE(ratio, c.aKept ? 1.01 : 1.41);
    }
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
        // No write went through: the part holds nothing (what a failed write leaves is in
        // AFailedWriteKeepsWhatWasWrittenWhole).
        EXPECT_EQ(contentOf(file + update::kPartSuffix), "");
    }
}

// A host away when the manifest is asked for, for less than the pauses add up to (20 s of 32 at
// the real pauses): the attempts after them bring it. One away for longer is given up after three
// attempts. A missing manifest is not asked for again.
TEST(ManifestAttempts, AHostAwayForAWhileIsWaitedFor) {
    publish::Options o;
    o.version = "2";
    const auto pub = publish::publishFiles({{"a", "content", false}}, o);
    const struct {
        const char* name;
        int awayMs;
        bool arrives;
    } cases[] = {{"away for a while", 200, true}, {"away for good", 60000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pipeline p;
        p.context->setRetryPauses(kShortPauses);
        p.host.publish(pub);
        p.host.setFault(p.host.manifestName(), {.dropForMs = c.awayMs});
        const RunResult r = p.run();
        EXPECT_EQ(r.succeeded(), c.arrives) << r.error;
        if (!c.arrives) {
            EXPECT_EQ(r.stoppedAt, StepManifest);
        }
        EXPECT_EQ(p.host.hits(p.host.manifestName()), 3u);
        EXPECT_EQ(p.logged(qo::LOG_Warn, "; trying again in 40 ms"), 1u);
        EXPECT_EQ(p.logged(qo::LOG_Warn, "; trying again in 280 ms"), 1u);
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

// A manifest transfer that stalls gets the bundles' three attempts, at once one after the other
// (it has waited out its limit already); while a host away is waited for, the step's record
// says when the next attempt is due.
TEST(ManifestAttempts, AStalledTransferGetsThreeAttemptsAndAWaitIsShown) {
    publish::Options o;
    const auto pub = publish::publishFiles({{"a", "content", false}}, o);
    {
        Pipeline p;
        p.host.publish(pub);
        p.host.setFault(p.host.manifestName(), {.stall = true});
        std::static_pointer_cast<net::CurlHttpLoader>(p.pump.loader())->setStallTimeout(1);
        const RunResult r = p.run();
        EXPECT_EQ(r.stoppedAt, StepManifest);
        EXPECT_EQ(p.host.hits(p.host.manifestName()), 3u);
        EXPECT_EQ(p.logged(qo::LOG_Warn, "; trying again at once"), 2u);
    }
    {
        Pipeline p;
        p.context->setRetryPauses(kShortPauses);
        p.host.publish(pub);
        p.host.setFault(p.host.manifestName(), {.dropForMs = 20});
        p.freshProgress();
        auto record = p.progress[StepManifest];
        std::future<RunResult> run = std::async(std::launch::async, [&] { return p.run(StepCount, true); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::optional<std::chrono::steady_clock::time_point> at;
        while (!(at = record->retry.at()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(at) << "no wait shown";
        EXPECT_LE(*at - std::chrono::steady_clock::now(), kShortPauses.afterSecondFailure);
        const RunResult r = run.get();
        EXPECT_TRUE(r.succeeded()) << r.error;
        EXPECT_FALSE(record->retry.at());
    }
}

// While a bundle's next attempt waits, the aggregator tells how long (counting down) and has no
// rate; once a transfer runs again the rate starts afresh.
TEST(BundleAttempts, AWaitingAttemptIsShownInPlaceOfARate) {
    Pipeline p;
    // Long enough that the wait outlasts the test's looks at it; the cancel ends it.
    const std::chrono::milliseconds pause = std::chrono::minutes(10);
    p.context->setRetryPauses({pause, pause, pause});
    publish::Options o;
    const auto pub = publish::publishFiles({{"a", noise(300000, 3), false, publish::Storage::Raw}}, o);
    p.host.publish(pub);
    const std::string name = "hashed/" + pub.bundles[0].checksum;
    p.host.setFault(name, {.truncateFirst = 1});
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
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(wait) << "no attempt waited";
    EXPECT_LE(*wait, pause);
    // The bar keeps what the cut attempt left; the bundle is not counted done.
    p.aggregator->update(0.5f);
    const uint64_t held = tesk::osutil::fileSize(p.bundleFile(pub.bundles[0].checksum) + update::kPartSuffix);
    ASSERT_GT(held, 0u);
    EXPECT_EQ(p.aggregator->stats().totalBytesReceived, 3000u + held);
    EXPECT_EQ(p.aggregator->stats().downloadsCompleted, 0u);
    other->bytesReceived = 5000;
    p.aggregator->update(0.5f);
    EXPECT_EQ(p.aggregator->stats().sampleCount, 0u);
    EXPECT_EQ(p.aggregator->stats().bytesPerSecond, 0.0f);
    EXPECT_TRUE(p.aggregator->retryWait());
    // A cancel ends the wait; the next run goes on from the part.
    p.progress[StepDownload]->cancelled = true;
    const RunResult cancelled = run.get();
    EXPECT_TRUE(cancelled.cancelled);
    EXPECT_FALSE(p.aggregator->retryWait());
    EXPECT_EQ(tesk::osutil::fileSize(p.bundleFile(pub.bundles[0].checksum) + update::kPartSuffix), held);
    const RunResult r = p.run();
    EXPECT_TRUE(r.succeeded()) << r.error;
    EXPECT_EQ(p.host.hits(name), 2u);
    // Afresh: the first sample after the pause is not yet an estimate.
    other->bytesReceived = 6000;
    p.aggregator->update(0.5f);
    EXPECT_EQ(p.aggregator->stats().sampleCount, 1u);
}

} // namespace
