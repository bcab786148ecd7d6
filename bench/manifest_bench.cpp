// Reading a large manifest: update::Manifest::fromJsonText on a 100k-entry text and freeing the
// manifest it gives, against rapidjson parsing the same text into its DOM and freeing that, in
// interleaved rounds (the machine is shared, so each round compares the two under the same load).
// The heap keeps the memory freed (no trimming): otherwise a side that returns memory well makes
// the next side fault its pages in afresh, and each figure depends on what ran before it.
// A second table splits our time into the JSON reader, the manifest's walk over the tree and the
// tree's release.
//
// Run: build/rel/bench/manifest_bench [entries] [rounds]
// Prints the table, then "ratio manifest_read VALUE": the median over the rounds of rapidjson's
// time divided by ours (above 1: ours is faster).
#include <malloc.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/ratio.h"
#include "qo/json.h"
#include "qo/strutil.h"
#include "update/manifest.h"

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The manifest text as the publisher writes it: bundles of 100 entries, sizes and offsets as
// decimal strings, "executable" only on the few executables.
std::string manifestText(size_t entries) {
    uint64_t x = 0x9e3779b97f4a7c15ull;
    auto rnd = [&] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    auto hex40 = [&] {
        std::string s;
        for (int i = 0; i < 40; ++i) s += "0123456789abcdef"[rnd() & 15];
        return s;
    };
    static const char* folders[] = {"data/textures/terrain/", "data/meshes/props/", "data/sounds/ambient/",
                                    "data/shaders/", "bin/", "data/levels/arena_04/"};
    static const char* exts[] = {".dds", ".mesh", ".ogg", ".glsl", ".dylib", ".lvl"};
    std::string t = "{\"version\":\"2.14.1077\",\"patchesFrom\":\"2.14.1076\",\"bundles\":[";
    const size_t perBundle = 100;
    for (size_t b = 0; b * perBundle < entries; ++b) {
        t += b ? ",{" : "{";
        t += "\"checksum\":\"" + hex40() + "\",\"size\":\"" + std::to_string(8000000 + rnd() % 1000000) + "\",\"entries\":[";
        uint64_t offset = 0;
        for (size_t e = 0; e < perBundle && b * perBundle + e < entries; ++e) {
            const size_t k = rnd() % 6;
            const uint64_t size = 100 + rnd() % 400000;
            const uint64_t sizeZ = rnd() % 3 ? size / 2 + 1 : 0;
            t += e ? ",{" : "{";
            t += "\"checksum\":\"" + hex40() + "\",\"checksumZ\":\"" + hex40() + "\",\"filename\":\"" + folders[k] +
                 "item_" + std::to_string(b * perBundle + e) + exts[k] + "\",\"size\":\"" + std::to_string(size) +
                 "\",\"sizeZ\":\"" + std::to_string(sizeZ) + "\",\"offset\":\"" + std::to_string(offset) + "\"";
            if (k == 4) t += ",\"executable\":true";
            t += "}";
            offset += sizeZ ? sizeZ : size;
        }
        t += "]}";
    }
    t += "]}";
    return t;
}

struct Times {
    double parse = 0, free = 0;
    double total() const { return parse + free; }
};

Times ours(const std::string& text, size_t entries) {
    const double t0 = benchratio::wallSeconds();
    std::shared_ptr<update::Manifest> m = update::Manifest::fromJsonText(text);
    const double t1 = benchratio::wallSeconds();
    size_t n = 0;
    for (const auto& b : m->bundles) n += b.entries.size();
    if (!m->complete || n != entries) {
        std::fprintf(stderr, "manifest read wrong: %zu entries\n", n);
        std::exit(1);
    }
    const double t2 = benchratio::wallSeconds();
    m.reset();
    return {t1 - t0, benchratio::wallSeconds() - t2};
}

Times rapid(const std::string& text, size_t entries) {
    const double t0 = benchratio::wallSeconds();
    auto d = std::make_unique<rapidjson::Document>();
    d->Parse(text.data(), text.size());
    const double t1 = benchratio::wallSeconds();
    size_t n = 0;
    if (!d->HasParseError())
        for (const auto& b : (*d)["bundles"].GetArray()) n += b["entries"].Size();
    if (n != entries) {
        std::fprintf(stderr, "rapidjson read wrong: %zu entries\n", n);
        std::exit(1);
    }
    const double t2 = benchratio::wallSeconds();
    d.reset();
    return {t1 - t0, benchratio::wallSeconds() - t2};
}

// Our time split: the reader alone, the manifest's walk over the tree, the tree's release.
struct Split {
    double read = 0, walk = 0, release = 0;
};

Split oursSplit(const std::string& text) {
    const double t0 = benchratio::wallSeconds();
    qo::StringRangeStream in(text);
    qo::Json doc = qo::Json::readFrom(in);
    const double t1 = benchratio::wallSeconds();
    std::shared_ptr<update::Manifest> m = update::Manifest::fromJson(doc);
    const double t2 = benchratio::wallSeconds();
    doc = qo::Json();
    const double t3 = benchratio::wallSeconds();
    return {t1 - t0, t2 - t1, t3 - t2};
}

} // namespace

int main(int argc, char** argv) {
    const size_t entries = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    const std::string text = manifestText(entries);
    std::printf("manifest read: %zu entries, %.1f MB of text, %d interleaved rounds\n", entries, double(text.size()) / 1e6,
                rounds);
    // One unmeasured round of each first: the heap grows to its working size.
    ours(text, entries);
    rapid(text, entries);

    std::vector<double> ratios, oursParse, oursFree, rapidParse, rapidFree;
    std::vector<double> splitRead, splitWalk, splitRelease;
    std::printf("%5s  %12s %12s %12s  %12s %12s %12s  %7s\n", "round", "ours parse", "ours free", "ours total",
                "rj parse", "rj free", "rj total", "ratio");
    for (int r = 0; r < rounds; ++r) {
        Times o, j;
        // The order alternates, so that neither side always runs on the other's leftovers.
        if (r % 2 == 0) {
            o = ours(text, entries);
            j = rapid(text, entries);
        } else {
            j = rapid(text, entries);
            o = ours(text, entries);
        }
        const Split s = oursSplit(text);
        const double ratio = j.total() / o.total();
        std::printf("%5d  %10.1fms %10.1fms %10.1fms  %10.1fms %10.1fms %10.1fms  %7.3f\n", r + 1, o.parse * 1e3,
                    o.free * 1e3, o.total() * 1e3, j.parse * 1e3, j.free * 1e3, j.total() * 1e3, ratio);
        ratios.push_back(ratio);
        oursParse.push_back(o.parse);
        oursFree.push_back(o.free);
        rapidParse.push_back(j.parse);
        rapidFree.push_back(j.free);
        splitRead.push_back(s.read);
        splitWalk.push_back(s.walk);
        splitRelease.push_back(s.release);
    }
    std::printf("%5s  %10.1fms %10.1fms %10.1fms  %10.1fms %10.1fms %10.1fms  %7.3f\n", "med",
                median(oursParse) * 1e3, median(oursFree) * 1e3, (median(oursParse) + median(oursFree)) * 1e3,
                median(rapidParse) * 1e3, median(rapidFree) * 1e3, (median(rapidParse) + median(rapidFree)) * 1e3,
                median(ratios));
    std::printf("ours, split (medians): Json::readFrom %.1f ms, Manifest::fromJson %.1f ms, Json tree release %.1f ms\n",
                median(splitRead) * 1e3, median(splitWalk) * 1e3, median(splitRelease) * 1e3);
    std::printf("ratio manifest_read %.3f\n", median(ratios));
    return 0;
}
