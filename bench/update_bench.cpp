// Update engine figures, printed as text:
//  1. the manifest check over a published tree (default ~1 GiB in 3000 files), side by side with
//     sha1sum over the same files through xargs -P, page cache warm for both;
//  2. a full update from the loopback download host (download, verify, unpack, apply) in MB/s
//     of game data.
// Usage: update_bench [check MiB] [check files] [update MiB] [update files]
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "tests/update/pipeline_fixture.h"
#include "tools/publish/publisher.h"
#include "update/check.h"
#include "update/support.h"

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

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
        double t0 = now();
        f();
        best = std::min(best, now() - t0);
    }
    return best;
}

void checkBenchmark(size_t mib, size_t count) {
    updatetest::TempDir root;
    const std::string game = root / "game";
    auto files = makeTree(mib, count, false);
    uint64_t bytes = 0;
    auto manifest = std::make_shared<update::Manifest>();
    for (size_t i = 0; i < files.size(); ++i) {
        const auto& f = files[i];
        updatetest::writeFile(game + "/" + f.filename, f.content, f.executable ? 0755 : 0644);
        if (i % 32 == 0) {
            manifest->bundles.emplace_back();
            manifest->bundles.back().checksum = publish::sha1Hex(std::to_string(i));  // never fetched
        }
        update::ManifestEntry e;
        e.filename = f.filename;
        e.checksum = publish::sha1Hex(f.content);
        e.size = f.content.size();
        e.executable = f.executable;
        manifest->bundles.back().entries.push_back(e);
        manifest->bundles.back().size += e.size;
        bytes += e.size;
    }
    files.clear();
    auto context = update::createUpdateContext(nullptr, game, root / "cache", "");
    auto runCheck = [&] {
        context->setManifest(manifest);
        auto progress = std::make_shared<update::UpdateProgress>();
        std::vector<update::ManifestBundle> out;
        update::check(context, progress, out);
        if (!out.empty() || progress->errors) std::printf("check found differences!\n");
    };
    auto sha1sum = [&](int parallel) {
        std::string cmd = "find '" + game + "' -type f -print0 | xargs -0 -P " + std::to_string(parallel) +
                          " -n 16 sha1sum > /dev/null";
        return [cmd] {
            if (std::system(cmd.c_str()) != 0) std::printf("sha1sum failed\n");
        };
    };
    const unsigned h = std::thread::hardware_concurrency();
    sha1sum(4)();  // warm the page cache
    qo::LogSinkMemory quiet(1);
    const double tCheck = bestOf(3, runCheck);
    const double tSum4 = bestOf(3, sha1sum(4));
    const double tSumH = bestOf(3, sha1sum(static_cast<int>(h)));
    const double mb = static_cast<double>(bytes) / 1e6;
    std::printf("check: %zu files, %.0f MB: %.3f s (%.0f MB/s, %u threads)\n", count, mb, tCheck, mb / tCheck,
                update::detail::checkPoolSize(h));
    std::printf("sha1sum via xargs -P 4:  %.3f s (%.0f MB/s); check / sha1sum = %.2f\n", tSum4, mb / tSum4,
                tCheck / tSum4);
    std::printf("sha1sum via xargs -P %u: %.3f s (%.0f MB/s); check / sha1sum = %.2f\n", h, tSumH, mb / tSumH,
                tCheck / tSumH);
}

void updateBenchmark(size_t mib, size_t count) {
    auto files = makeTree(mib, count, true);
    publish::Options o;
    o.bundleBytes = 8u << 20;
    auto pub = publish::publishFiles(files, o);
    uint64_t bytes = 0;
    for (const auto& f : files) bytes += f.content.size();
    files.clear();
    updatetest::Pipeline p;
    p.host.publish(pub);
    qo::LogSinkMemory quiet(1);
    const double t0 = now();
    updatetest::RunResult r = p.run();
    const double t = now() - t0;
    const double mb = static_cast<double>(bytes) / 1e6;
    std::printf("full update over loopback HTTP: %.0f MB in %zu files, %zu bundles: %.3f s, %.0f MB/s of game data%s\n",
                mb, count, pub.bundles.size(), t, mb / t, r.stoppedAt == updatetest::StepCount ? "" : " (FAILED)");
}

} // namespace

int main(int argc, char** argv) {
    const size_t checkMiB = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    const size_t checkFiles = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 3000;
    const size_t updateMiB = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 256;
    const size_t updateFiles = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 800;
    checkBenchmark(checkMiB, checkFiles);
    updateBenchmark(updateMiB, updateFiles);
    return 0;
}
