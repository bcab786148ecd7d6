// Download throughput over loopback: the HTTP loader (pumped every millisecond, as the launcher
// does) against the curl command-line tool fetching the same URLs from the same server, one
// large body and 32 bodies in parallel; then many small bodies at 1, 8 and 32 in flight, to show
// whether the cost per request grows with the number of transfers.
//
// Run: build/rel/bench/http_bench   (prints the Google Benchmark table, then a summary with MB/s
// and the loader/curl ratio).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loader_pump.h"
#include "tools/loopback/http_server.h"
#include "tools/loopback/test_ca.h"
#include "update/download.h"

extern char** environ;

namespace {

constexpr size_t kOneBody = 256u << 20;
constexpr int kParallel = 32;
constexpr size_t kParallelBody = 8u << 20;
constexpr size_t kSmallBody = 4096;

testsupport::TestHttpServer& server() {
    static testsupport::TestHttpServer instance(testsupport::TestHttpServer::Options{false, 2 * kParallel + 8, {}});
    return instance;
}

testsupport::TestHttpServer& tlsServer() {
    static testsupport::TestHttpServer instance(testsupport::TestHttpServer::Options{true, 8, {}});
    return instance;
}

struct Loader {
    std::shared_ptr<net::HttpLoader> loader{net::createCurlHttpLoader(testsupport::TestCa::get().caFile())};
    testsupport::LoaderPump pump{loader};
};

Loader& loader() {
    static Loader instance;
    return instance;
}

std::map<std::string, double> gMBps;

// Streams one URL through update::download, counting bytes; false on failure.
bool fetch(const std::string& url, size_t expected) {
    std::atomic<bool> cancel{false};
    update::DownloadProgress progress(&cancel);
    size_t got = 0;
    update::download(loader().loader, url, progress, [&](const char*, size_t n) { got += n; });
    return progress.complete && progress.error.empty() && got == expected;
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

std::vector<std::string> curlArgs(const std::vector<std::string>& urls) {
    std::vector<std::string> args{"curl", "-s", "-f", "--no-progress-meter", "--cacert", testsupport::TestCa::get().caFile()};
    if (urls.size() > 1) {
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

std::vector<std::string> parallelUrls(size_t size, int n) {
    std::vector<std::string> urls;
    // Distinct paths (the size differs by a byte each), the same amount of data within 32 bytes.
    for (int i = 0; i < n; ++i) urls.push_back(server().url("/big/" + std::to_string(size + i)));
    return urls;
}

// One untimed run first: the loader keeps its connections, so the timed runs show the steady state.
void timed(benchmark::State& state, const std::string& name, double bytes, const std::function<bool()>& body) {
    if (!body()) {
        state.SkipWithError("transfer failed");
        return;
    }
    double seconds = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (!body()) {
            state.SkipWithError("transfer failed");
            return;
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
    gMBps[name] = bytes * state.iterations() / seconds / 1e6;
}

void BM_OneBody_Loader(benchmark::State& state) {
    const std::string url = server().url("/big/" + std::to_string(kOneBody));
    timed(state, "one body: loader", kOneBody, [&] { return fetch(url, kOneBody); });
}

void BM_OneBody_Curl(benchmark::State& state) {
    const auto args = curlArgs({server().url("/big/" + std::to_string(kOneBody))});
    timed(state, "one body: curl", kOneBody, [&] { return runCurl(args); });
}

void BM_OneBodyTls_Loader(benchmark::State& state) {
    const std::string url = tlsServer().url("/big/" + std::to_string(kOneBody));
    timed(state, "one body TLS: loader", kOneBody, [&] { return fetch(url, kOneBody); });
}

void BM_OneBodyTls_Curl(benchmark::State& state) {
    const auto args = curlArgs({tlsServer().url("/big/" + std::to_string(kOneBody))});
    timed(state, "one body TLS: curl", kOneBody, [&] { return runCurl(args); });
}

void BM_Parallel_Loader(benchmark::State& state) {
    const auto urls = parallelUrls(kParallelBody, kParallel);
    timed(state, "32 parallel: loader", double(kParallelBody) * kParallel, [&] {
        std::atomic<int> ok{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kParallel; ++i)
            threads.emplace_back([&, i] { ok += fetch(urls[i], kParallelBody + i) ? 1 : 0; });
        for (auto& t : threads) t.join();
        return ok == kParallel;
    });
}

void BM_Parallel_Curl(benchmark::State& state) {
    const auto args = curlArgs(parallelUrls(kParallelBody, kParallel));
    timed(state, "32 parallel: curl", double(kParallelBody) * kParallel, [&] { return runCurl(args); });
}

// Small bodies with n transfers in flight, each thread executing and polling its own request
// (every 100 us, so the 10 ms poll of update::download does not hide the loader's own cost).
// "latency ms" is the mean time per request; flat across n means no per-request cost that grows
// with the number of transfers.
void BM_SmallInFlight_Loader(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const int perThread = 50;
    const auto urls = parallelUrls(kSmallBody, n);
    int64_t requests = 0;
    double seconds = 0;
    bool warm = false;
    for (auto _ : state) {
        std::atomic<int> ok{0};
        std::vector<std::thread> threads;
        auto t0 = std::chrono::steady_clock::now();
        const int rounds = warm ? perThread : 1;
        for (int i = 0; i < n; ++i)
            threads.emplace_back([&, i] {
                qo::Ref<net::HttpRequest> request = loader().loader->createRequest();
                request->setURL(urls[i]);
                for (int k = 0; k < rounds; ++k) {
                    request->execute();
                    for (int spin = 0; spin < 100000 && !request->isComplete(); ++spin)
                        std::this_thread::sleep_for(std::chrono::microseconds(100));
                    ok += request->isComplete() && request->bytesRead() == kSmallBody + i ? 1 : 0;
                }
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
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        requests += n * perThread;
    }
    if (requests == 0) return;
    state.counters["requests/s"] = requests / seconds;
    state.counters["latency ms"] = 1000.0 * seconds * n / static_cast<double>(requests);
}

BENCHMARK(BM_OneBody_Loader)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OneBody_Curl)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OneBodyTls_Loader)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OneBodyTls_Curl)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Parallel_Loader)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Parallel_Curl)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SmallInFlight_Loader)->Arg(1)->Arg(8)->Arg(32)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\n%-22s %10s\n", "transfer", "MB/s");
    for (const auto& [name, mbps] : gMBps) std::printf("%-22s %10.1f\n", name.c_str(), mbps);
    auto ratio = [](const char* a, const char* b) {
        auto x = gMBps.find(a), y = gMBps.find(b);
        if (x != gMBps.end() && y != gMBps.end() && y->second > 0)
            std::printf("%-22s %10.3f\n", (std::string(a).substr(0, std::string(a).find(':')) + " ratio").c_str(),
                        x->second / y->second);
    };
    ratio("one body: loader", "one body: curl");
    ratio("one body TLS: loader", "one body TLS: curl");
    ratio("32 parallel: loader", "32 parallel: curl");
    return 0;
}
