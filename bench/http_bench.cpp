// Download speed over loopback: the HTTP loader, pumped by a thread of its own as the launcher
// pumps it, against the curl command-line tool fetching the same URLs from the same server.
//
// The table (Google Benchmark): small bodies one after another, ours and curl's (one curl
// process fetching them all over one connection), to show the cost per request; then small bodies
// at 1, 8 and 32 in flight, to show whether that cost grows with the number of transfers.
//
// Then interleaved rounds of the three figures, the side that goes first alternating:
// The bodies come from a route of this program's that sends 1 MiB pieces (the standard /big
// sends 16 KiB ones, which made the server the slower end of every figure):
//   http_one   one 2 GiB body over HTTP, through update::download
//   http_32    32 bodies of 64 MiB at once, a thread each, against curl --parallel
//   https_one  one 1 GiB body over HTTPS
// each printed as "ratio NAME VALUE min MIN max MAX": curl's time divided by ours (above 1: ours
// is faster), the median over the rounds and their spread. Both sides start cold in every round:
// ours makes a new loader, so its pump thread, its connections and their TLS set-up are inside
// its time, as curl's are inside curl's. What curl's command line pays and ours does not: its
// process start (about 15 ms of a round on this machine), and writing the body to /dev/null
// (two write calls per 16 KiB TLS record, where ours counts the bytes in its data callback).
// Over HTTP both read up to 100 KiB per receive call, curl's command line and the loader alike:
// http_one is bound by the server's sending thread, which works harder for larger reads.
// Over HTTPS both offer the same TLS 1.3 suites in the same order (the loader's: AES-128-GCM
// first), so that both sides, and the server's encryption for each, do the same work per byte;
// curl's own order would get AES-256-GCM. Otherwise both read alike: libcurl
// takes one TLS record (at most 16 KiB) per read, with three system calls, so https_one stays
// near 1.
// Goals: parity for http_one and https_one, 0.95 or more: on both sides the server is the
// bound, so neither side can get far ahead of the other.
//
// Run: build/rel/bench/http_bench [--rounds=N] [--figure=NAME] [Google Benchmark options]
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/ratio.h"
#include "tests/support/loader_pump.h"
#include "tools/loopback/http_server.h"
#include "tools/loopback/throwaway_ca.h"
#include "update/download.h"

extern char** environ;

namespace {

constexpr size_t kOneBody = size_t(2) << 30;
constexpr size_t kOneTlsBody = size_t(1) << 30;
constexpr int kParallel = 32;
constexpr size_t kParallelBody = size_t(64) << 20;
constexpr size_t kSmallBody = 4096;
constexpr int kSmallSequence = 200;

// /bulk/<n>: n bytes sent in 1 MiB pieces of one buffer, so that the client, not the server's
// 16 KiB pieces of /big, sets the pace of the figures. The content is not checked.
constexpr size_t kBulkPiece = size_t(1) << 20;

void addBulkRoute(httplib::Server& s, loopback::HttpServer& server) {
    static const std::string piece = loopback::patternBody(kBulkPiece);
    s.Get(R"(/bulk/(\d+))", [&server](const httplib::Request& req, httplib::Response& res) {
        const size_t total = std::stoull(req.matches[1].str());
        res.set_content_provider(total, "application/octet-stream",
                                 [&server, total](size_t offset, size_t, httplib::DataSink& sink) {
                                     const size_t n = std::min(kBulkPiece, total - offset);
                                     return !server.stopping() && sink.write(piece.data(), n);
                                 });
    });
}

loopback::HttpServer& server() {
    static loopback::HttpServer instance(
        loopback::HttpServer::Options{false, 2 * kParallel + 8, addBulkRoute});
    return instance;
}

loopback::HttpServer& tlsServer() {
    static loopback::HttpServer instance(loopback::HttpServer::Options{true, 8, addBulkRoute});
    return instance;
}

struct Loader {
    std::shared_ptr<net::HttpLoader> loader{net::createCurlHttpLoader(loopback::ThrowawayCa::get().caFile())};
    testsupport::LoaderPump pump{loader};
};

Loader& loader() {
    static Loader instance;
    return instance;
}

// Streams one URL through update::download on `through`, counting bytes; false on failure.
bool fetch(const std::shared_ptr<net::HttpLoader>& through, const std::string& url, size_t expected) {
    update::CancelFlag cancel;
    update::DownloadProgress progress(&cancel);
    size_t got = 0;
    update::download(through, url, progress, [&](const char*, size_t n) { got += n; });
    return progress.complete && progress.error.empty() && got == expected;
}

// Executes the request and waits for it, polling every 20 us so that the wait adds next to
// nothing to the loader's own time; false on failure.
bool executeAndWait(net::HttpRequest& request, size_t expected) {
    request.execute();
    for (int spin = 0; spin < 1000000 && !request.isComplete(); ++spin)
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    return request.isComplete() && request.error().empty() && request.bytesRead() == expected;
}

bool runCurl(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::string> curlArgs(const std::vector<std::string>& urls, bool parallel) {
    std::vector<std::string> args{"curl", "-s", "-f", "--no-progress-meter", "--cacert", loopback::ThrowawayCa::get().caFile(),
                                  // The loader's suites, in its order.
                                  "--tls13-ciphers", "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256"};
    if (parallel) {
        args.push_back("--parallel");
        args.push_back("--parallel-max");
        args.push_back(std::to_string(urls.size()));
    }
    for (const auto& u : urls) {
        args.push_back("-o");
        args.push_back("/dev/null");
        args.push_back(u);
    }
    return args;
}

// Distinct paths (the size differs by a byte each), the same amount of data within n bytes.
std::vector<std::string> sizedUrls(loopback::HttpServer& s, size_t size, int n, const char* route = "/big/") {
    std::vector<std::string> urls;
    for (int i = 0; i < n; ++i) urls.push_back(s.url(route + std::to_string(size + i)));
    return urls;
}

// [SECTION] Table

void perRequest(benchmark::State& state, double seconds) {
    state.counters["ms per request"] = seconds * 1e3 / double(state.iterations() * kSmallSequence);
}

void BM_SmallSequence_Loader(benchmark::State& state) {
    const std::string url = server().url("/big/" + std::to_string(kSmallBody));
    qo::Ref<net::HttpRequest> request = loader().loader->createRequest();
    request->setURL(url);
    if (!executeAndWait(*request, kSmallBody)) {
        state.SkipWithError("transfer failed");
        return;
    }
    const double t0 = benchratio::wallSeconds();
    for (auto _ : state)
        for (int i = 0; i < kSmallSequence; ++i)
            if (!executeAndWait(*request, kSmallBody)) {
                state.SkipWithError("transfer failed");
                return;
            }
    perRequest(state, benchratio::wallSeconds() - t0);
}

void BM_SmallSequence_Curl(benchmark::State& state) {
    const auto args = curlArgs(std::vector<std::string>(kSmallSequence, server().url("/big/" + std::to_string(kSmallBody))),
                               false);
    const double t0 = benchratio::wallSeconds();
    for (auto _ : state)
        if (!runCurl(args)) {
            state.SkipWithError("curl failed");
            return;
        }
    perRequest(state, benchratio::wallSeconds() - t0);
}

// Small bodies with n transfers in flight, each thread executing and polling its own request.
// "latency ms" is the mean time per request; flat across n means no per-request cost that grows
// with the number of transfers.
void BM_SmallInFlight_Loader(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const int perThread = 50;
    const auto urls = sizedUrls(server(), kSmallBody, n);
    int64_t requests = 0;
    double seconds = 0;
    bool warm = false;
    for (auto _ : state) {
        std::atomic<int> ok{0};
        std::vector<std::thread> threads;
        const double t0 = benchratio::wallSeconds();
        const int rounds = warm ? perThread : 1;
        for (int i = 0; i < n; ++i)
            threads.emplace_back([&, i] {
                qo::Ref<net::HttpRequest> request = loader().loader->createRequest();
                request->setURL(urls[i]);
                for (int k = 0; k < rounds; ++k) ok += executeAndWait(*request, kSmallBody + i) ? 1 : 0;
            });
        for (auto& t : threads) t.join();
        if (ok != n * rounds) {
            state.SkipWithError("transfer failed");
            return;
        }
        if (!warm) {
            // The first pass opens the connections and is not counted.
            warm = true;
            continue;
        }
        seconds += benchratio::wallSeconds() - t0;
        requests += n * perThread;
    }
    if (requests == 0) return;
    state.counters["requests/s"] = requests / seconds;
    state.counters["latency ms"] = 1000.0 * seconds * n / static_cast<double>(requests);
}

BENCHMARK(BM_SmallSequence_Loader)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SmallSequence_Curl)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SmallInFlight_Loader)->Arg(1)->Arg(8)->Arg(32)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// [SECTION] Figures

struct Figure {
    const char* name;
    double bytes;
    std::function<bool()> curl;
    // Given a loader of its own, made for this run.
    std::function<bool(const std::shared_ptr<net::HttpLoader>&)> ours;
};

// Seconds one run of `body` takes; negative when it failed.
double timeOnce(const std::function<bool()>& body) {
    const double t0 = benchratio::wallSeconds();
    return body() ? benchratio::wallSeconds() - t0 : -1;
}

// Our side from cold: a new loader with its pump thread, new connections, all inside the time.
bool oursCold(const Figure& f) {
    Loader cold;
    return f.ours(cold.loader);
}

void runFigures(int rounds, const std::string& only) {
    const std::string one = server().url("/bulk/" + std::to_string(kOneBody));
    const std::string oneTls = tlsServer().url("/bulk/" + std::to_string(kOneTlsBody));
    const auto parallel = sizedUrls(server(), kParallelBody, kParallel, "/bulk/");
    const std::vector<Figure> figures{
        {"http_one", double(kOneBody), [args = curlArgs({one}, false)] { return runCurl(args); },
         [&](const std::shared_ptr<net::HttpLoader>& l) { return fetch(l, one, kOneBody); }},
        {"http_32", double(kParallelBody) * kParallel, [args = curlArgs(parallel, true)] { return runCurl(args); },
         [&](const std::shared_ptr<net::HttpLoader>& l) {
             std::atomic<int> ok{0};
             std::vector<std::thread> threads;
             for (int i = 0; i < kParallel; ++i)
                 threads.emplace_back([&, i] { ok += fetch(l, parallel[i], kParallelBody + i) ? 1 : 0; });
             for (auto& t : threads) t.join();
             return ok == kParallel;
         }},
        {"https_one", double(kOneTlsBody), [args = curlArgs({oneTls}, false)] { return runCurl(args); },
         [&](const std::shared_ptr<net::HttpLoader>& l) { return fetch(l, oneTls, kOneTlsBody); }},
    };

    std::printf("\n%d rounds per figure, the side that goes first alternating (curl in odd rounds, ours in even);\n"
                "both sides cold every round: curl a new process (its start inside its time), ours a new loader\n"
                "(pump thread, connect and TLS set-up inside its time). MB/s and curl's time over ours\n",
                rounds);
    std::printf("%-10s %5s %6s %12s %12s %8s\n", "figure", "round", "first", "curl MB/s", "ours MB/s", "ratio");
    std::vector<std::pair<const char*, benchratio::Ratio>> results;
    for (const Figure& f : figures) {
        if (!only.empty() && only != f.name) continue;
        // One unmeasured run of each: the server's threads up, curl's program in the page cache.
        if (!f.curl() || !oursCold(f)) {
            std::printf("%-10s failed\n", f.name);
            results.emplace_back(f.name, benchratio::Ratio{});
            continue;
        }
        // Each side records its own time; a round's two are printed once both have run, whichever
        // went first.
        std::vector<double> curlTimes, ourTimes;
        const benchratio::Ratio ratio = benchratio::medianRatio(
            rounds, [&] { return curlTimes.emplace_back(timeOnce(f.curl)); },
            [&] { return ourTimes.emplace_back(timeOnce([&] { return oursCold(f); })); });
        for (size_t r = 0; r < curlTimes.size() && r < ourTimes.size(); ++r) {
            if (curlTimes[r] <= 0 || ourTimes[r] <= 0) {
                std::printf("%-10s %5zu failed\n", f.name, r + 1);
                continue;
            }
            std::printf("%-10s %5zu %6s %12.1f %12.1f %8.3f\n", f.name, r + 1, r % 2 == 0 ? "curl" : "ours",
                        f.bytes / curlTimes[r] / 1e6, f.bytes / ourTimes[r] / 1e6, curlTimes[r] / ourTimes[r]);
        }
        results.emplace_back(f.name, ratio);
    }
    std::printf("\n");
    for (const auto& [name, ratio] : results) benchratio::printRatio(name, ratio);
}

} // namespace

int main(int argc, char** argv) {
    // A round of http_one is about half a second, and on a busy machine one round may run at half
    // or twice the speed of the next: more rounds steady the median.
    int rounds = 32;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));
        else if (std::strncmp(argv[i], "--figure=", 9) == 0) only = argv[i] + 9;
        else continue;
        std::memmove(argv + i, argv + i + 1, sizeof(char*) * size_t(argc - i));
        --argc;
        --i;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    runFigures(rounds, only);
    return 0;
}
