// Gzip throughput of the tesk wrappers against direct zlib loops with the same settings, on one
// mixed game-like data set (JSON-like text, repeated records, noise): whole-buffer compression,
// whole-buffer decompression and streamed decompression from a file. The wrappers should cost
// nothing measurable on top of zlib.
//
// Run: build/rel/bench/gzip_bench   (MB/s of uncompressed data in the "bytes_per_second" column).
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tesk/gzip.h"

namespace {

constexpr size_t kDataSize = 32u << 20;
constexpr size_t kBlock = 0x20000;

// Text runs, repeated 64-byte records and noise, roughly as manifests and bundles mix them.
const std::vector<char>& data() {
    static const std::vector<char> d = [] {
        std::vector<char> out;
        out.reserve(kDataSize);
        unsigned x = 12345;
        auto rnd = [&] { x ^= x << 13; x ^= x >> 17; x ^= x << 5; return x; };
        static const char* words[] = {"{\"name\": \"textures/terrain_", "\", \"sha1\": \"", "\"size\": \"",
                                      "meshes/", "shaders/", "0.000000 ", "\n}", ",\n"};
        while (out.size() < kDataSize) {
            unsigned r = rnd() % 4;
            if (r == 0) {
                for (const char* w = words[rnd() % 8]; *w; ++w) out.push_back(*w);
            } else if (r == 1) {
                for (int i = 0; i < 64; ++i) out.push_back(static_cast<char>((i * 13) ^ (x & 3)));
            } else if (r == 2) {
                for (int i = 0; i < 24; ++i) out.push_back("0123456789abcdef"[rnd() & 15]);
            } else {
                for (int i = 0; i < 48; ++i) out.push_back(static_cast<char>(rnd()));
            }
        }
        out.resize(kDataSize);
        return out;
    }();
    return d;
}

const std::vector<char>& packed() {
    static const std::vector<char> p = [] {
        std::vector<char> out;
        if (!tesk::gzip(data(), out)) std::abort();
        return out;
    }();
    return p;
}

// The packed data in a temporary file, removed when the program ends.
struct PackedFile {
    std::string path =
        (std::filesystem::temp_directory_path() / ("vorn-gzip-bench-" + std::to_string(getpid()) + ".gz")).string();
    PackedFile() {
        std::ofstream out(path, std::ios::binary);
        out.write(packed().data(), static_cast<std::streamsize>(packed().size()));
    }
    ~PackedFile() { std::remove(path.c_str()); }
};

const std::string& packedFile() {
    static const PackedFile file;
    return file.path;
}

void BM_Compress_Tesk(benchmark::State& state) {
    std::vector<char> out;
    for (auto _ : state) {
        out.clear();
        if (!tesk::gzip(data(), out)) state.SkipWithError("gzip failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data().size()));
    state.counters["ratio"] = static_cast<double>(data().size()) / static_cast<double>(out.size());
}

// deflate with the same settings into a buffer of deflateBound: one call, no growth.
void BM_Compress_Zlib(benchmark::State& state) {
    std::vector<char> out;
    for (auto _ : state) {
        z_stream s{};
        deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
        out.resize(deflateBound(&s, data().size()));
        s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data().data()));
        s.avail_in = static_cast<uInt>(data().size());
        s.next_out = reinterpret_cast<Bytef*>(out.data());
        s.avail_out = static_cast<uInt>(out.size());
        if (deflate(&s, Z_FINISH) != Z_STREAM_END) state.SkipWithError("deflate failed");
        out.resize(s.total_out);
        deflateEnd(&s);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data().size()));
}

void BM_Decompress_Tesk(benchmark::State& state) {
    std::vector<char> out;
    for (auto _ : state) {
        out.clear();  // grows from twice the input, as for a fresh manifest
        if (!tesk::gunzip(packed(), out)) state.SkipWithError("gunzip failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data().size()));
}

// inflate into a buffer already of the final size: the best a caller that knows it can do.
void BM_Decompress_Zlib(benchmark::State& state) {
    std::vector<char> out(data().size());
    for (auto _ : state) {
        z_stream s{};
        inflateInit2(&s, 47);
        s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed().data()));
        s.avail_in = static_cast<uInt>(packed().size());
        s.next_out = reinterpret_cast<Bytef*>(out.data());
        s.avail_out = static_cast<uInt>(out.size());
        if (inflate(&s, Z_FINISH) != Z_STREAM_END) state.SkipWithError("inflate failed");
        inflateEnd(&s);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data().size()));
}

void BM_DecompressStreamed_Tesk(benchmark::State& state) {
    size_t total = 0;
    for (auto _ : state) {
        std::ifstream in(packedFile(), std::ios::binary);
        total = 0;
        if (!tesk::gunzip(in, [&](const std::vector<char>& block, size_t n) {
                benchmark::DoNotOptimize(block.data());
                total += n;
            }))
            state.SkipWithError("streamed gunzip failed");
    }
    if (total != data().size()) state.SkipWithError("wrong size");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data().size()));
}

// The same 128 KiB blocks, read with stdio and inflated by hand.
void BM_DecompressStreamed_Zlib(benchmark::State& state) {
    std::vector<char> inBlock(kBlock), outBlock(kBlock);
    size_t total = 0;
    for (auto _ : state) {
        FILE* f = std::fopen(packedFile().c_str(), "rb");
        z_stream s{};
        inflateInit2(&s, 47);
        int ret = Z_OK;
        total = 0;
        while (ret != Z_STREAM_END) {
            size_t got = std::fread(inBlock.data(), 1, kBlock, f);
            if (got == 0) break;
            s.next_in = reinterpret_cast<Bytef*>(inBlock.data());
            s.avail_in = static_cast<uInt>(got);
            do {
                s.next_out = reinterpret_cast<Bytef*>(outBlock.data());
                s.avail_out = static_cast<uInt>(kBlock);
                ret = inflate(&s, Z_NO_FLUSH);
                benchmark::DoNotOptimize(outBlock.data());
                total += kBlock - s.avail_out;
            } while (s.avail_out == 0 && ret != Z_STREAM_END);
        }
        inflateEnd(&s);
        std::fclose(f);
    }
    if (total != data().size()) state.SkipWithError("wrong size");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data().size()));
}

// The gzip tool on the same file, for scale (includes starting the process).
void BM_DecompressStreamed_GzipTool(benchmark::State& state) {
    std::string cmd = "gzip -dc '" + packedFile() + "' > /dev/null";
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("gzip -d failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data().size()));
}

BENCHMARK(BM_Compress_Tesk)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Compress_Zlib)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Decompress_Tesk)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Decompress_Zlib)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DecompressStreamed_Tesk)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DecompressStreamed_Zlib)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DecompressStreamed_GzipTool)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
