// Update engine figures, printed as text:
//  1. the manifest check over a tree of 1 MiB files and over 100k files of 4 KiB, side by side
//     with OpenSSL's SHA-1 over the same files on the same number of threads (the anchor), and
//     with qo's SHA-1 alone on those threads (so the check's own overhead shows apart from the
//     digest's speed); page cache warm for all;
//  2. a full update from the loopback download host (download, verify, unpack, apply) in MB/s
//     of game data, with the time of each step.
// Usage: update_bench [check MiB of 1 MiB files] [count of 4 KiB files] [update MiB] [update files]
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>

#include "bench/support/ratio.h"
#include "tests/update/pipeline_fixture.h"
#include "tools/publish/publisher.h"
#include "update/check.h"
#include "update/support.h"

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

std::vector<publish::SourceFile> makeTree(size_t mib, size_t count, bool mixed) {
    std::vector<publish::SourceFile> files;
    const size_t avg = (mib << 20) / count;
    for (size_t i = 0; i < count; ++i) {
        size_t n = avg / 4 + (avg * 3 / 2) * ((i * 7919) % 1000) / 1000;
        char name[64];
        snprintf(name, sizeof name, "d%02zu/sub%zu/file%05zu.bin", i % 37, i % 5, i);
        files.push_back({name, makeContent(n, i, mixed && i % 2 == 0), i % 50 == 0,
                         mixed ? publish::Storage::Auto : publish::Storage::Raw});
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

void updateBenchmark(size_t mib, size_t count) {
    auto files = makeTree(mib, count, true);
    publish::Options o;
    o.bundleBytes = 8u << 20;
    auto pub = publish::publishFiles(files, o);
    uint64_t bytes = 0;
    for (const auto& f : files) bytes += f.content.size();
    files.clear();
    // The best of three runs, each into fresh folders (the machine is shared: the best is the
    // least disturbed).
    updatetest::RunResult best;
    double bestTime = 1e30;
    bool failed = false;
    for (int run = 0; run < 3; ++run) {
        updatetest::Pipeline p(false);  // plain HTTP, as the figures before
        p.host.publish(pub);
        qo::LogSinkMemory quiet(1);
        const double t0 = benchratio::wallSeconds();
        updatetest::RunResult r = p.run();
        const double t = benchratio::wallSeconds() - t0;
        failed |= r.stoppedAt != updatetest::StepCount;
        if (t < bestTime) {
            bestTime = t;
            best = r;
        }
    }
    const double mb = static_cast<double>(bytes) / 1e6;
    std::printf("full update over loopback HTTP: %.0f MB in %zu files, %zu bundles: %.3f s, %.0f MB/s of game data%s\n",
                mb, count, pub.bundles.size(), bestTime, mb / bestTime, failed ? " (FAILED)" : "");
    const char* names[] = {"manifest", "check", "download", "unpack", "apply", "final check"};
    std::printf("  steps:");
    for (int s = 0; s < updatetest::StepCount; ++s)
        std::printf(" %s %.3f s%s", names[s], best.seconds[s], s + 1 < updatetest::StepCount ? "," : "\n");
}

} // namespace

int main(int argc, char** argv) {
    const size_t checkMiB = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    const size_t smallFiles = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100000;
    const size_t updateMiB = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 256;
    const size_t updateFiles = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 800;
    checkBenchmark("1 MiB files", checkMiB, 1 << 20);
    checkBenchmark("4 KiB files", smallFiles, 4096);
    updateBenchmark(updateMiB, updateFiles);
    return 0;
}
