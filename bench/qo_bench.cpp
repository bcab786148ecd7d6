// Foundation throughput: SHA-1 and MD5 beside OpenSSL's on the same 1 MiB buffer, and JSON reading
// and writing of a manifest-shaped document of 100k entries. Figures are bytes per second of input.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "qo/digest.h"
#include "qo/json.h"
#include "qo/strutil.h"

namespace {

// Filled on the first call and kept for the life of the process, so the digest benchmarks all hash
// the same bytes. The fixed seed makes the buffer identical from one run to the next.
const std::vector<uint8_t>& data() {
    static std::vector<uint8_t> d = [] {
        std::vector<uint8_t> v(1 << 20);
        std::mt19937 rng(1);
        for (auto& b : v) b = uint8_t(rng());
        return v;
    }();
    return d;
}

// Each iteration takes a new context through one update and the digest, so setup and final padding
// are timed along with the hashing. DoNotOptimize keeps the unused result from being compiled
// away.
void BM_Sha1(benchmark::State& state) {
    for (auto _ : state) {
        qo::SHA1Context c;
        c.update(data().data(), data().size());
        benchmark::DoNotOptimize(c.digest());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data().size()));
}

// The code used where the processor has no SHA instructions.
void BM_Sha1Portable(benchmark::State& state) {
    // The switch has to surround the whole run and be turned off afterwards: BM_Sha1 does not set
    // it itself, so a later SHA-1 run in this process would otherwise still be on the portable
    // code.
    qo::sha1ForcePortableCode(true);
    BM_Sha1(state);
    qo::sha1ForcePortableCode(false);
}

void BM_Md5(benchmark::State& state) {
    for (auto _ : state) {
        qo::MD5Context c;
        c.update(data().data(), data().size());
        benchmark::DoNotOptimize(c.digest());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data().size()));
}

// EVP_Digest does init, update and final in one call, which matches the fresh context per
// iteration on our side. EVP_MAX_MD_SIZE leaves room for either digest, 20 bytes for SHA-1 or 16
// for MD5.
void openssl(benchmark::State& state, const EVP_MD* md) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    for (auto _ : state) {
        EVP_Digest(data().data(), data().size(), out, &len, md, nullptr);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data().size()));
}
void BM_OpenSslSha1(benchmark::State& state) { openssl(state, EVP_sha1()); }
void BM_OpenSslMd5(benchmark::State& state) { openssl(state, EVP_md5()); }

// A manifest of 100000 entries in 2500 bundles.
const std::string& manifestText() {
    // Built once through qo::Json and turned to text by asString(), so the read benchmarks parse
    // what our own writer produced. The generator has a fixed seed, which keeps the text the same
    // between runs.
    static std::string text = [] {
        qo::Json m = qo::Json::makeObject();
        m.set("version", qo::Json::makeString("build-1234"));
        qo::Json bundles = qo::Json::makeArray();
        std::mt19937 rng(2);
        auto hex = [&] {
            std::string s(40, '0');
            for (char& c : s) c = "0123456789abcdef"[rng() % 16];
            return s;
        };
        for (int b = 0; b < 2500; ++b) {
            qo::Json bundle = qo::Json::makeObject();
            bundle.set("checksum", qo::Json::makeString(hex()));
            bundle.set("size", qo::Json::makeNumber(double(rng() % 100000000)));
            qo::Json entries = qo::Json::makeArray();
            for (int e = 0; e < 40; ++e) {
                qo::Json entry = qo::Json::makeObject();
                entry.set("checksum", qo::Json::makeString(hex()));
                entry.set("checksumZ", qo::Json::makeString(hex()));
                entry.set("filename", qo::Json::makeString("data/level" + std::to_string(b) + "/file" + std::to_string(e) + ".pak"));
                entry.set("size", qo::Json::makeNumber(double(rng() % 10000000)));
                entry.set("sizeZ", qo::Json::makeNumber(double(rng() % 10000000)));
                // A 32-bit random value fits a double exactly, so no offset is rounded before it
                // is written.
                entry.set("offset", qo::Json::makeNumber(double(rng())));
                entry.set("executable", qo::Json::makeBoolean(e == 0));
                entries.push_back(entry);
            }
            // Attached only once all 40 entries are in, so the result does not depend on whether
            // set() copies the array or shares it.
            bundle.set("entries", entries);
            bundles.push_back(bundle);
        }
        m.set("bundles", bundles);
        return m.asString();
    }();
    return text;
}

// As the manifest reader reads it: in place from the text.
void BM_JsonRead(benchmark::State& state) {
    const std::string& text = manifestText();
    for (auto _ : state) {
        // Reading consumes the stream, so each pass needs a new one. The parsed tree is a
        // temporary, and its release therefore falls inside the timed iteration too.
        qo::StringRangeStream in(text);
        benchmark::DoNotOptimize(qo::Json::readFrom(in));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

// Through a stream that owns a copy of the text.
void BM_JsonReadStringStream(benchmark::State& state) {
    const std::string& text = manifestText();
    for (auto _ : state) {
        // The copy of the text is made inside the loop and counts towards the figure, unlike in
        // BM_JsonRead.
        std::istringstream in(text);
        benchmark::DoNotOptimize(qo::Json::readFrom(in));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

// The tree is parsed before the loop, so only writing is timed. That includes the copy out.str()
// makes of the finished text. The byte count is the length of the text the tree was read from.
void BM_JsonWrite(benchmark::State& state) {
    std::istringstream in(manifestText());
    qo::Json m = qo::Json::readFrom(in);
    for (auto _ : state) {
        std::ostringstream out;
        m.writeTo(out, -1, 0);
        benchmark::DoNotOptimize(out.str());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(manifestText().size()));
}

} // namespace

BENCHMARK(BM_Sha1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenSslSha1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sha1Portable)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Md5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenSslMd5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JsonRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonReadStringStream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonWrite)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
