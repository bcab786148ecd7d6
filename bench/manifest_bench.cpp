// Reading a large manifest: update::Manifest::fromJsonText on a 100k-entry text, against
// rapidjson parsing the same text into its DOM and building the same update::Manifest from it
// (the same walk and the same conversions, checked equal before the rounds); each side frees
// what it made. Interleaved rounds, the side that goes first alternating, each side's thread CPU
// time (the machine is shared: time spent waiting for a core is neither side's).
// The heap keeps the memory freed (no trimming): otherwise a side that returns memory well makes
// the next side fault its pages in afresh, and each figure depends on what ran before it.
// The table splits our time into the JSON reader, the manifest's walk over the tree and the
// tree's release, and the anchor's into rapidjson's parse, the walk and the release.
//
// Run: build/rel/bench/manifest_bench [entries] [rounds]
// Prints the table, then "ratio manifest_read VALUE min MIN max MAX": the anchor's time over
// ours (above 1: ours is faster), the median over the rounds.
#include <malloc.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <climits>
#include <cmath>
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

// [SECTION] The anchor: the manifest from rapidjson's DOM

// The text of a member as Manifest::fromJson takes it (qo::Json::asString("null")): a missing
// member or null gives "null", a string its bytes, a boolean its word, anything else its compact
// JSON text.
std::string rjText(const rapidjson::Value& object, const char* key) {
    const auto it = object.FindMember(key);
    if (it == object.MemberEnd() || it->value.IsNull()) return "null";
    const rapidjson::Value& v = it->value;
    if (v.IsString()) return std::string(v.GetString(), v.GetStringLength());
    if (v.IsBool()) return v.GetBool() ? "true" : "false";
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> writer(out);
    v.Accept(writer);
    return std::string(out.GetString(), out.GetSize());
}

// qo::Json::asBoolean(false).
bool rjFlag(const rapidjson::Value& object, const char* key) {
    const auto it = object.FindMember(key);
    if (it == object.MemberEnd()) return false;
    const rapidjson::Value& v = it->value;
    if (v.IsBool()) return v.GetBool();
    if (v.IsNumber()) return v.GetDouble() != 0 || std::isnan(v.GetDouble());
    if (v.IsString()) return v.GetStringLength() != 0;
    if (v.IsArray()) return !v.Empty();
    if (v.IsObject()) return v.MemberCount() != 0;
    return false;
}

const rapidjson::Value& rjArray(const rapidjson::Value& object, const char* key) {
    const auto it = object.FindMember(key);
    if (it == object.MemberEnd() || !it->value.IsArray()) {
        std::fprintf(stderr, "rapidjson: \"%s\" is not an array\n", key);
        std::exit(1);
    }
    return it->value;
}

// Manifest::fromJson's walk over rapidjson's DOM. The bench's text is well formed; a shape
// error ends the program.
std::shared_ptr<update::Manifest> manifestFromDom(const rapidjson::Document& d) {
    if (d.HasParseError() || !d.IsObject()) {
        std::fprintf(stderr, "rapidjson: the text is not a JSON object\n");
        std::exit(1);
    }
    auto number = [](const rapidjson::Value& o, const char* key) { return update::parseDecimal(rjText(o, key)); };
    auto m = std::make_shared<update::Manifest>();
    m->version = rjText(d, "version");
    m->patchesFrom = rjText(d, "patchesFrom");
    const rapidjson::Value& bundles = rjArray(d, "bundles");
    m->bundles.resize(bundles.Size());
    for (rapidjson::SizeType b = 0; b < bundles.Size(); ++b) {
        const rapidjson::Value& jb = bundles[b];
        update::ManifestBundle& bundle = m->bundles[b];
        bundle.checksum = rjText(jb, "checksum");
        bundle.size = number(jb, "size");
        const rapidjson::Value& entries = rjArray(jb, "entries");
        bundle.entries.resize(entries.Size());
        for (rapidjson::SizeType e = 0; e < entries.Size(); ++e) {
            const rapidjson::Value& j = entries[e];
            update::ManifestEntry& entry = bundle.entries[e];
            entry.checksum = rjText(j, "checksum");
            entry.checksumZ = rjText(j, "checksumZ");
            entry.filename = rjText(j, "filename");
            entry.size = number(j, "size");
            entry.sizeZ = number(j, "sizeZ");
            entry.offset = number(j, "offset");
            entry.executable = rjFlag(j, "executable");
        }
    }
    return m;
}

bool sameManifest(const update::Manifest& a, const update::Manifest& b) {
    if (a.version != b.version || a.patchesFrom != b.patchesFrom || a.complete != b.complete ||
        a.bundles.size() != b.bundles.size())
        return false;
    for (size_t i = 0; i < a.bundles.size(); ++i) {
        const auto &x = a.bundles[i], &y = b.bundles[i];
        if (x.checksum != y.checksum || x.size != y.size || x.entries.size() != y.entries.size()) return false;
        for (size_t k = 0; k < x.entries.size(); ++k) {
            const auto &e = x.entries[k], &f = y.entries[k];
            if (e.filename != f.filename || e.checksum != f.checksum || e.checksumZ != f.checksumZ ||
                e.size != f.size || e.sizeZ != f.sizeZ || e.offset != f.offset || e.executable != f.executable)
                return false;
        }
    }
    return true;
}

size_t entryCount(const update::Manifest& m) {
    size_t n = 0;
    for (const auto& b : m.bundles) n += b.entries.size();
    return n;
}

// [SECTION] The two sides, each split into its three parts

struct Split {
    double read = 0, walk = 0, release = 0;
    double total() const { return read + walk + release; }
};

void requireEntries(const update::Manifest& m, size_t entries, const char* side) {
    if (!m.complete || entryCount(m) != entries) {
        std::fprintf(stderr, "%s: manifest read wrong: %zu entries\n", side, entryCount(m));
        std::exit(1);
    }
}

// Ours: the reader, the walk, then the tree and the manifest released.
Split ours(const std::string& text, size_t entries) {
    const double t0 = benchratio::threadCpuSeconds();
    qo::StringRangeStream in(text);
    qo::Json doc = qo::Json::readFrom(in);
    const double t1 = benchratio::threadCpuSeconds();
    std::shared_ptr<update::Manifest> m = update::Manifest::fromJson(doc);
    const double t2 = benchratio::threadCpuSeconds();
    requireEntries(*m, entries, "ours");
    const double t3 = benchratio::threadCpuSeconds();
    doc = qo::Json();
    m.reset();
    return {t1 - t0, t2 - t1, benchratio::threadCpuSeconds() - t3};
}

// The anchor: rapidjson's DOM, the same walk, then the DOM and the manifest released.
Split anchor(const std::string& text, size_t entries) {
    const double t0 = benchratio::threadCpuSeconds();
    auto d = std::make_unique<rapidjson::Document>();
    d->Parse(text.data(), text.size());
    const double t1 = benchratio::threadCpuSeconds();
    std::shared_ptr<update::Manifest> m = manifestFromDom(*d);
    const double t2 = benchratio::threadCpuSeconds();
    requireEntries(*m, entries, "anchor");
    const double t3 = benchratio::threadCpuSeconds();
    d.reset();
    m.reset();
    return {t1 - t0, t2 - t1, benchratio::threadCpuSeconds() - t3};
}

} // namespace

int main(int argc, char** argv) {
    const size_t entries = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 22;
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    const std::string text = manifestText(entries);
    std::printf("manifest read: %zu entries, %.1f MB of text, %d interleaved rounds, thread CPU time\n", entries,
                double(text.size()) / 1e6, rounds);
    {
        // The same result, and one unmeasured run of each: the heap grows to its working size.
        rapidjson::Document d;
        d.Parse(text.data(), text.size());
        const auto fromDom = manifestFromDom(d);
        const auto fromOurs = update::Manifest::fromJsonText(text);
        if (!sameManifest(*fromDom, *fromOurs) || entryCount(*fromOurs) != entries) {
            std::fprintf(stderr, "the two sides read different manifests\n");
            return 1;
        }
    }

    std::vector<Split> oursRounds, anchorRounds;
    const benchratio::Ratio ratio = benchratio::medianRatio(
        rounds,
        [&] {
            anchorRounds.push_back(anchor(text, entries));
            return anchorRounds.back().total();
        },
        [&] {
            oursRounds.push_back(ours(text, entries));
            return oursRounds.back().total();
        });

    std::printf("%5s  %10s %10s %10s %10s   %10s %10s %10s %10s  %7s\n", "round", "ours read", "walk", "release",
                "total", "rj parse", "walk", "release", "total", "ratio");
    auto row = [](const char* label, const Split& o, const Split& a) {
        std::printf("%5s  %8.1fms %8.1fms %8.1fms %8.1fms   %8.1fms %8.1fms %8.1fms %8.1fms  %7.3f\n", label,
                    o.read * 1e3, o.walk * 1e3, o.release * 1e3, o.total() * 1e3, a.read * 1e3, a.walk * 1e3,
                    a.release * 1e3, a.total() * 1e3, a.total() / o.total());
    };
    for (size_t r = 0; r < oursRounds.size() && r < anchorRounds.size(); ++r)
        row(std::to_string(r + 1).c_str(), oursRounds[r], anchorRounds[r]);
    auto medianOf = [](const std::vector<Split>& v, double Split::*part) {
        std::vector<double> x;
        for (const Split& s : v) x.push_back(s.*part);
        return median(x);
    };
    const Split om{medianOf(oursRounds, &Split::read), medianOf(oursRounds, &Split::walk),
                   medianOf(oursRounds, &Split::release)};
    const Split am{medianOf(anchorRounds, &Split::read), medianOf(anchorRounds, &Split::walk),
                   medianOf(anchorRounds, &Split::release)};
    row("med", om, am);
    std::printf("\n");
    benchratio::printRatio("manifest_read", ratio);
    return 0;
}
