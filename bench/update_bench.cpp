// Update engine figures, printed as text:
//  1. the manifest check over a tree of 1 MiB files and over 100k files of 4 KiB, side by side
//     with OpenSSL's SHA-1 over the same files on the same number of threads (the anchor), and
//     with qo's SHA-1 alone on those threads (so the check's own overhead shows apart from the
//     digest's speed); page cache warm for all;
//  2. a full update of a published tree (2 GiB in about 6000 files, one in sixteen stored gzip,
//     the rest raw) from the loopback download host over HTTP, into an empty game folder: the
//     manifest, the check, the bundle download, the unpacking, the apply and the final check,
//     from a cold connection (a fresh loader each round), until the final check has confirmed
//     the folder. The anchor is `cp -a` of the same tree, written to disk beforehand, to a folder
//     on the same file system. Alternating rounds; each round's copies are removed before the
//     next and everything dirty is written back (both not timed), so neither side pays for the
//     other's writeback; everything the benchmark made is removed when it ends.
// Prints "ratio full_update VALUE min MIN max MAX": cp's time over ours, the median of the rounds.
// Goal: 0.65 or more. The update passes over the data four times, as its steps are defined (the
// bundles are written, read back to unpack them, the files written, then read again by the final
// check), where cp -a passes once.
// Usage: update_bench [check MiB of 1 MiB files] [count of 4 KiB files] [update MiB] [update files]
//                     [update rounds]
// cp -a alone varies by a third from round to round on a busy machine; 20 rounds (the default)
// keep two whole runs within about 0.03 of each other. "0 0" skips the check figures.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>

#include "bench/support/ratio.h"
#include "tests/support/loader_pump.h"
#include "tests/update/pipeline_fixture.h"
#include "tools/publish/publisher.h"
#include "update/check.h"
#include "update/support.h"

extern char** environ;

namespace {

// Deterministic content: runs of text (compressible) or noise, by seed.
std::string makeContent(size_t n, uint64_t seed, bool text) {
    std::string s(n, '\0');
    uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
    for (size_t i = 0; i < n; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        for (size_t k = 0; k < 8 && i + k < n; ++k)
            s[i + k] = text ? static_cast<char>('a' + ((x >> (k * 8)) & 7)) : static_cast<char>(x >> (k * 8));
    }
    return s;
}

// `count` files of `mib` MiB in all, sizes from a quarter to seven quarters of the mean; one in
// sixteen is text stored gzip, the rest noise stored raw (as most game data, already compressed);
// one in fifty is executable.
std::vector<publish::SourceFile> makeTree(size_t mib, size_t count) {
    std::vector<publish::SourceFile> files;
    const size_t avg = (mib << 20) / count;
    for (size_t i = 0; i < count; ++i) {
        size_t n = avg / 4 + (avg * 3 / 2) * ((i * 7919) % 1000) / 1000;
        char name[64];
        snprintf(name, sizeof name, "d%02zu/sub%zu/file%05zu.bin", i % 37, i % 5, i);
        const bool text = i % 16 == 0;
        files.push_back({name, makeContent(n, i, text), i % 50 == 0, text ? publish::Storage::Gzip : publish::Storage::Raw});
    }
    return files;
}

double bestOf(int runs, const std::function<void()>& f) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        double t0 = benchratio::wallSeconds();
        f();
        best = std::min(best, benchratio::wallSeconds() - t0);
    }
    return best;
}

// Hashes every file on `threads` threads, files handed out in order; each thread has its own
// Hasher (begin(), add(data, n), end()) and one reused read buffer.
template <class Hasher>
void hashFiles(const std::vector<std::string>& paths, unsigned threads) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            Hasher h;
            std::vector<char> buf(1 << 17);
            for (size_t i; (i = next++) < paths.size();) {
                int fd = ::open(paths[i].c_str(), O_RDONLY);
                if (fd < 0) continue;
                h.begin();
                ssize_t n;
                while ((n = ::read(fd, buf.data(), buf.size())) > 0) h.add(buf.data(), static_cast<size_t>(n));
                h.end();
                ::close(fd);
            }
        });
    }
    for (auto& t : pool) t.join();
}

struct OpenSslSha1 {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    ~OpenSslSha1() { EVP_MD_CTX_free(ctx); }
    void begin() { EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr); }
    void add(const char* d, size_t n) { EVP_DigestUpdate(ctx, d, n); }
    void end() { EVP_DigestFinal_ex(ctx, md, &len); }
};

struct QoSha1 {
    qo::SHA1Context ctx;
    void begin() { ctx.reset(); }
    void add(const char* d, size_t n) { ctx.update(d, n); }
    void end() { (void)ctx.digest(); }
};

void checkBenchmark(const char* label, size_t count, size_t fileSize) {
    updatetest::TempDir root;
    const std::string game = root / "game";
    uint64_t bytes = 0;
    auto manifest = std::make_shared<update::Manifest>();
    std::vector<std::string> paths;
    for (size_t i = 0; i < count; ++i) {
        char name[64];
        snprintf(name, sizeof name, "d%02zu/sub%zu/file%06zu.bin", i % 37, i % 5, i);
        const std::string content = makeContent(fileSize, i, false);
        updatetest::writeFile(game + "/" + name, content, 0644);
        paths.push_back(game + "/" + name);
        if (i % 32 == 0) {
            manifest->bundles.emplace_back();
            manifest->bundles.back().checksum = publish::sha1Hex(std::to_string(i));  // never fetched
        }
        update::ManifestEntry e;
        e.filename = name;
        e.checksum = publish::sha1Hex(content);
        e.size = content.size();
        manifest->bundles.back().entries.push_back(e);
        manifest->bundles.back().size += e.size;
        bytes += e.size;
    }
    auto context = update::createUpdateContext(nullptr, game, root / "cache", "");
    auto runCheck = [&] {
        context->setManifest(manifest);
        auto progress = std::make_shared<update::UpdateProgress>();
        std::vector<update::ManifestBundle> out;
        update::check(context, progress, out);
        if (!out.empty() || progress->errors) std::printf("check found differences!\n");
    };
    const unsigned threads = update::detail::checkPoolSize(std::thread::hardware_concurrency());
    auto openssl = [&] { hashFiles<OpenSslSha1>(paths, threads); };
    auto qoOnly = [&] { hashFiles<QoSha1>(paths, threads); };
    openssl();  // warm the page cache
    qo::LogSinkMemory quiet(1);
    const double tCheck = bestOf(3, runCheck);
    const double tSsl = bestOf(3, openssl);
    const double tQo = bestOf(3, qoOnly);
    const double mb = static_cast<double>(bytes) / 1e6;
    std::printf("check, %s: %zu files, %.0f MB, %u threads\n", label, count, mb, threads);
    std::printf("  check           %.3f s (%5.0f MB/s)  OpenSSL / check = %.2fx\n", tCheck, mb / tCheck, tSsl / tCheck);
    std::printf("  OpenSSL SHA-1   %.3f s (%5.0f MB/s)  (anchor)\n", tSsl, mb / tSsl);
    std::printf("  qo SHA-1 alone  %.3f s (%5.0f MB/s)  qo alone / check = %.2fx (the check's overhead beyond hashing)\n",
                tQo, mb / tQo, tQo / tCheck);
}

// [SECTION] Full update against cp -a

// Seconds `cp -a from to` takes; negative when it failed.
double timeCopy(const std::string& from, const std::string& to) {
    const char* argv[] = {"cp", "-a", from.c_str(), to.c_str(), nullptr};
    const double t0 = benchratio::wallSeconds();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "cp", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    const double t = benchratio::wallSeconds() - t0;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? t : -1;
}

const char* const kStepNames[] = {"manifest", "check", "download", "unpack", "apply", "final check"};
constexpr int kSteps = 6;

struct UpdateRun {
    double total = -1;  // negative: the update failed
    double seconds[kSteps] = {};
};

// One full update into the empty folders game and cache, from a cold connection: the steps in
// the launcher's order, timed until the final check has confirmed the folder.
UpdateRun runUpdate(devservice::DownloadHost& host, const std::string& game, const std::string& cache) {
    std::filesystem::create_directories(game);
    std::filesystem::create_directories(cache);
    UpdateRun run;
    bool ok = true;
    double t = benchratio::wallSeconds();
    const double start = t;
    auto lap = [&](int step, const std::shared_ptr<update::UpdateProgress>& progress) {
        const double now = benchratio::wallSeconds();
        run.seconds[step] = now - t;
        t = now;
        if (progress->errors || progress->cancelled) {
            std::fprintf(stderr, "full update: %s failed: %s\n", kStepNames[step], progress->error.c_str());
            ok = false;
        }
        return ok;
    };
    auto fresh = [] { return std::make_shared<update::UpdateProgress>(); };
    {
        std::shared_ptr<net::HttpLoader> loader(net::createCurlHttpLoader(""));
        testsupport::LoaderPump pump(loader);
        auto context = update::createUpdateContext(loader, game, cache, host.downloadUrl());
        context->setAllowPlainHttp(true);
        context->setDownloadAuthSuffix(host.authSuffix());
        context->setDownloadPath(host.titleFolder() + "/hashed");
        context->setManifestOnDisk(game + "/" + host.manifestName());
        auto aggregator = std::make_shared<update::DownloadProgressAggregator>();
        std::vector<update::ManifestBundle> bundles, again;
        auto progress = fresh();
        const auto manifest = update::downloadManifest(context, progress, host.titleFolder() + "/" + host.manifestName());
        if (lap(0, progress) && manifest) {
            update::check(context, progress = fresh(), bundles);
            if (lap(1, progress)) {
                update::downloadManifestEntries(context, progress = fresh(), aggregator, bundles);
                if (lap(2, progress)) {
                    update::unpackManifestBundles(context, progress = fresh(), bundles);
                    if (lap(3, progress)) {
                        update::updateGameFiles(context, progress = fresh(), bundles);
                        if (lap(4, progress)) {
                            update::check(context, progress = fresh(), again);
                            if (lap(5, progress) && !again.empty()) {
                                std::fprintf(stderr, "full update: the final check listed %zu bundles\n", again.size());
                                ok = false;
                            }
                        }
                    }
                }
            }
        } else {
            ok = false;
        }
        if (ok) run.total = benchratio::wallSeconds() - start;
        // Not timed: the context waits for its removals of the bundle files as it goes.
    }
    return run;
}

void updateBenchmark(size_t mib, size_t count, int rounds) {
    updatetest::TempDir root;
    const std::string tree = root / "tree", copy = root / "copy", game = root / "game", cache = root / "cache";
    devservice::DownloadHost host;
    uint64_t bytes = 0;
    size_t bundleCount = 0;
    {
        auto files = makeTree(mib, count);
        for (const auto& f : files) {
            updatetest::writeFile(tree + "/" + f.filename, f.content, f.executable ? 0755 : 0644);
            bytes += f.content.size();
        }
        publish::Options o;
        o.bundleBytes = 8u << 20;
        publish::Publication pub = publish::publishFiles(files, o);
        files = {};
        bundleCount = pub.bundles.size();
        host.publish(std::move(pub));
    }
    // Each side once, unmeasured: the host's threads up, both trees' pages in the cache.
    qo::LogSinkMemory quiet(1);
    auto clean = [&] {
        for (const std::string& d : {copy, game, cache}) std::filesystem::remove_all(d);
    };
    bool failed = timeCopy(tree, copy) < 0 || runUpdate(host, game, cache).total < 0;
    clean();

    std::vector<UpdateRun> ours;
    std::vector<double> copies;
    const benchratio::Ratio ratio = benchratio::medianRatio(
        failed ? 0 : rounds,
        [&] {
            ::sync();  // not timed
            const double t = timeCopy(tree, copy);
            std::filesystem::remove_all(copy);
            copies.push_back(t);
            return t;
        },
        [&] {
            ::sync();  // not timed
            ours.push_back(runUpdate(host, game, cache));
            clean();
            return ours.back().total;
        });
    failed |= ratio.value <= 0;
    const double mb = static_cast<double>(bytes) / 1e6;
    std::printf("\nfull update over loopback HTTP: %.0f MB in %zu files, %zu bundles; %d rounds, the side going first "
                "alternating%s\n",
                mb, count, bundleCount, rounds, failed ? " (FAILED)" : "");
    std::printf("%5s %10s %10s %9s  %s\n", "round", "cp -a s", "update s", "ratio", "update steps, s");
    for (size_t r = 0; r < ours.size() && r < copies.size(); ++r) {
        std::printf("%5zu %10.3f %10.3f %9.3f ", r + 1, copies[r], ours[r].total, copies[r] / ours[r].total);
        for (int s = 0; s < kSteps; ++s) std::printf(" %s %.3f", kStepNames[s], ours[r].seconds[s]);
        std::printf("\n");
    }
    if (!ours.empty()) {
        std::vector<double> oursTotal;
        for (const auto& r : ours) oursTotal.push_back(r.total);
        std::sort(oursTotal.begin(), oursTotal.end());
        std::sort(copies.begin(), copies.end());
        const double mo = oursTotal[oursTotal.size() / 2], mc = copies[copies.size() / 2];
        std::printf("medians: cp -a %.3f s (%.0f MB/s), update %.3f s (%.0f MB/s of game data)\n\n", mc, mb / mc, mo,
                    mb / mo);
    }
    benchratio::printRatio("full_update", ratio);
}

} // namespace

int main(int argc, char** argv) {
    const size_t checkMiB = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    const size_t smallFiles = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100000;
    const size_t updateMiB = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 2048;
    const size_t updateFiles = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 6000;
    const int updateRounds = argc > 5 ? std::max(1, std::atoi(argv[5])) : 20;
    if (checkMiB) checkBenchmark("1 MiB files", checkMiB, 1 << 20);
    if (smallFiles) checkBenchmark("4 KiB files", smallFiles, 4096);
    updateBenchmark(updateMiB, updateFiles, updateRounds);
    return 0;
}
