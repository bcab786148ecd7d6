// An update run against the loopback download host, the steps in the launcher's order: manifest
// download, check, bundle download, unpack, apply, final check. Each step has its own progress
// record, so a test can cancel any one of them.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qo/log.h"
#include "qo/logsink.h"
#include "tests/support/loader_pump.h"
#include "tests/update/download_host.h"
#include "tests/support/noise.h"
#include "tests/update/fs_fixture.h"
#include "tools/loopback/throwaway_ca.h"
#include "update/apply.h"
#include "update/check.h"
#include "update/manifest_download.h"
#include "update/unpack.h"

namespace updatetest {

// Content that does not compress, so that bundles and files take their full size.
using testsupport::noise;

enum Step { StepManifest, StepCheck, StepDownload, StepUnpack, StepApply, StepFinalCheck, StepCount };

struct RunResult {
    Step stoppedAt = StepCount;  // the step that ended the run (cancelled or errors); StepCount: ran through
    bool cancelled = false;
    uint32_t errors = 0;
    std::string error;
    size_t listed = 0;      // bundles the first check listed
    size_t finalListed = 0;  // bundles the final check listed
    double seconds[StepCount] = {};  // wall time of each step that ran

    // What the launcher would report as success: every step ran and the final check (or the
    // first, when it found nothing to do) listed nothing.
    bool succeeded() const { return stoppedAt == StepCount && finalListed == 0; }
};

// Every regular file below `dir`: relative path -> content, with "+x" appended when executable.
inline std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& f : publish::readFolder(dir)) out[f.filename] = f.content + (f.executable ? "+x" : "");
    return out;
}

inline std::map<std::string, std::string> expected(const std::vector<publish::SourceFile>& files) {
    std::map<std::string, std::string> out;
    for (const auto& f : files) out[f.filename] = f.content + (f.executable ? "+x" : "");
    return out;
}

// The lines of `log` at `level` (the word after the time stamp) whose message contains `text`.
inline size_t loggedLines(const qo::LogSinkMemory& log, qo::LogLevel level, const std::string& text) {
    std::ostringstream word;
    word << level;  // " ERROR ", " INFO ", ...
    size_t n = 0;
    for (const std::string& line : log.messages()) {
        const size_t stamp = line.find(']');
        if (stamp == std::string::npos || line.compare(stamp + 1, word.str().size(), word.str()) != 0) continue;
        n += line.find(text, stamp + 1 + word.str().size()) != std::string::npos;
    }
    return n;
}

class Pipeline {
public:
    // Plain HTTP is what developer mode allows; the context is told so. (HTTPS runs are the
    // transport tests' second half.)
    explicit Pipeline(bool tls = false) : host(DownloadHost::Options{tls}) {
        std::filesystem::create_directories(game);
        std::filesystem::create_directories(cache);
        context = update::createUpdateContext(pump.loader(), game, cache, host.downloadUrl());
        context->setAllowPlainHttp(!tls);
        context->setDownloadAuthSuffix(host.authSuffix());
        context->setDownloadPath(host.titleFolder() + "/hashed");
        context->setManifestOnDisk(game + "/" + host.manifestName());
    }

    // The context's downloads go to another host (its bundles at <url><downloadPath>/<sha1>),
    // with the same suffix; the folders, the pump and the records stay.
    void useHost(const std::string& url, const std::string& downloadPath) {
        context = update::createUpdateContext(pump.loader(), game, cache, url);
        context->setAllowPlainHttp(true);
        context->setDownloadAuthSuffix(host.authSuffix());
        context->setDownloadPath(downloadPath);
        context->setManifestOnDisk(game + "/" + host.manifestName());
    }

    std::string bundleFile(const std::string& checksum) const { return cache + "/" + checksum + ".bundle"; }

    void freshProgress() {
        for (auto& p : progress) p = std::make_shared<update::UpdateProgress>();
    }

    // `cancelAt`: the step whose progress record is cancelled before it starts. With `keep`,
    // the records set up by freshProgress() are used (another thread may hold them).
    // `beforeSteps` runs after the fixture's own reading of the stored manifest, right before
    // the first step.
    RunResult run(Step cancelAt = StepCount, bool keep = false, const std::function<void()>& beforeSteps = {}) {
        RunResult r;
        if (!keep) freshProgress();
        if (cancelAt != StepCount) progress[cancelAt]->cancelled = true;
        auto stop = [&](Step s) {
            auto& p = *progress[s];
            if (!p.cancelled && p.errors == 0) return false;
            r.stoppedAt = s;
            r.cancelled = p.cancelled;
            r.errors = p.errors;
            r.error = p.error;
            return true;
        };
        auto t0 = std::chrono::steady_clock::now();
        auto timed = [&](Step s) {
            const auto t1 = std::chrono::steady_clock::now();
            r.seconds[s] = std::chrono::duration<double>(t1 - t0).count();
            t0 = t1;
        };
        // As the launcher's record does: the names of the stored manifest are an earlier
        // build's, kept until a sweep against a new one has run.
        try {
            auto stored = update::Manifest::fromZippedFile(context->manifestOnDisk());
            if (stored && stored->complete)
                for (auto& name : update::listedNames(*stored)) pendingSweep.insert(name);
        } catch (const std::runtime_error&) {
        }
        const std::vector<std::string> previous(pendingSweep.begin(), pendingSweep.end());
        // As the launcher ends a run whose check found the folder in line: the sweep of what the
        // earlier builds listed (kept for the next run when a file could not be removed), then
        // the cache.
        auto finish = [&] {
            if (update::sweepStaleFiles(*context, previous)) pendingSweep.clear();
            update::clearCache(*context);
        };
        if (beforeSteps) beforeSteps();
        context->setManifest(nullptr);
        auto manifest = update::downloadManifest(context, progress[StepManifest], host.titleFolder() + "/" + host.manifestName());
        timed(StepManifest);
        if (stop(StepManifest) || !manifest) {
            r.stoppedAt = StepManifest;
            return r;
        }
        std::vector<update::ManifestBundle> bundles;
        update::check(context, progress[StepCheck], bundles);
        timed(StepCheck);
        r.listed = bundles.size();
        if (stop(StepCheck)) return r;
        if (bundles.empty()) {
            finish();
            return r;
        }
        update::downloadManifestEntries(context, progress[StepDownload], aggregator, bundles);
        timed(StepDownload);
        if (stop(StepDownload)) return r;
        update::unpackManifestBundles(context, progress[StepUnpack], bundles);
        timed(StepUnpack);
        if (stop(StepUnpack)) return r;
        update::updateGameFiles(context, progress[StepApply], bundles, previous);
        timed(StepApply);
        if (stop(StepApply)) return r;
        std::vector<update::ManifestBundle> again;
        update::check(context, progress[StepFinalCheck], again);
        timed(StepFinalCheck);
        r.finalListed = again.size();
        if (!stop(StepFinalCheck) && again.empty()) finish();
        return r;
    }

    // Lines logged so far at `level` whose message contains `text`.
    size_t logged(qo::LogLevel level, const std::string& text) const { return loggedLines(log, level, text); }
    // Lines at any level that contain `text`: only for what must appear at no level at all.
    size_t loggedAtAnyLevel(const std::string& text) const {
        size_t n = 0;
        for (const auto& line : log.messages()) n += line.find(text) != std::string::npos;
        return n;
    }

    TempDir root;
    std::string game = root / "game";
    std::string cache = root / "cache";
    DownloadHost host;
    testsupport::LoaderPump pump{
        std::shared_ptr<net::HttpLoader>(net::createCurlHttpLoader(loopback::ThrowawayCa::get().caFile()))};
    std::shared_ptr<update::UpdateContext> context;
    std::shared_ptr<update::DownloadProgressAggregator> aggregator = std::make_shared<update::DownloadProgressAggregator>();
    std::shared_ptr<update::UpdateProgress> progress[StepCount];
    qo::LogSinkMemory log{0};
    std::set<std::string> pendingSweep;
};

} // namespace updatetest
