// publish [options] <game folder> <output folder>
// Writes <output folder>/<manifest name> and <output folder>/hashed/<sha1> for each bundle.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "tools/publish/publisher.h"

namespace {

// Returns the exit code for a bad command line, so main can end with "return usage()"; a failed
// publication exits with 1 instead.
int usage() {
    std::fprintf(stderr,
                 "usage: publish [--version V] [--patches-from V] [--manifest-name NAME]\n"
                 "               [--bundle-bytes N] [--raw | --zlib] [--share-duplicates]\n"
                 "               <game folder> <output folder>\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    publish::Options options;
    std::string manifestName = "manifest.gz";
    std::string in, out;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Moves i on to the option's value, so the loop does not read that value as a folder.
        // Yields null when the option is the last argument.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        // The four options that take a value share one check for a missing value. With
        // --bundle-bytes 0, each file gets a bundle of its own.
        if (a == "--version" || a == "--patches-from" || a == "--manifest-name" || a == "--bundle-bytes") {
            const char* v = value();
            if (!v) return usage();
            if (a == "--version") options.version = v;
            else if (a == "--patches-from") options.patchesFrom = v;
            else if (a == "--manifest-name") manifestName = v;
            else options.bundleBytes = std::strtoull(v, nullptr, 10);
        } else if (a == "--raw") {
            // --raw and --zlib set the same field, so the later one on the command line wins.
            options.defaultStorage = publish::Storage::Raw;
        } else if (a == "--zlib") {
            options.defaultStorage = publish::Storage::Zlib;
        } else if (a == "--share-duplicates") {
            options.shareDuplicates = true;
        } else if (!a.empty() && a[0] == '-') {
            // Reached only after the known options, so a folder whose name starts with a dash must
            // be given as "./-name".
            return usage();
        } else if (in.empty()) {
            in = a;
        } else if (out.empty()) {
            out = a;
        } else {
            return usage();
        }
    }
    if (in.empty() || out.empty()) return usage();
    try {
        publish::Publication p = publish::publishFolder(in, options);
        // The whole publication is already in memory here, so a failure while reading or
        // compressing leaves the output folder untouched.
        p.write(out, manifestName);
        // Counts entries, so files that share stored bytes are each counted.
        size_t entries = 0;
        for (const auto& b : p.bundles) entries += b.entries.size();
        std::printf("%zu files in %zu bundles, manifest %s\n", entries, p.bundles.size(), manifestName.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "publish: %s\n", e.what());
        return 1;
    }
    return 0;
}
