// Builds a game build's manifest and hashed bundles from a folder or from files in memory, in
// the download host's layout: <out>/<manifest name> and <out>/hashed/<sha1 of each bundle>.
//
// Digests come from OpenSSL and compression from zlib, never from the engine's own code, so a
// bug shared by the publisher and the update engine cannot hide. Fault switches in Options make
// manifests that a sound reader must refuse or treat as different.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace publish {

// How one file is stored in its bundle.
enum class Storage {
    Auto,  // gzip when that is smaller than the file, else raw
    Raw,
    Gzip,
    Zlib,
};

// How the manifest file itself is framed.
enum class ManifestFraming { Gzip, Zlib, Plain };

struct SourceFile {
    std::string filename;  // relative POSIX path as written into the manifest
    std::string content;
    bool executable = false;
    Storage storage = Storage::Auto;
};

struct Options {
    std::string version = "1";
    std::string patchesFrom;
    // A new bundle starts when the stored bytes of the current one reach this many bytes or it
    // holds maxEntriesPerBundle entries (0: no entry limit).
    uint64_t bundleBytes = 4u << 20;
    size_t maxEntriesPerBundle = 0;
    Storage defaultStorage = Storage::Auto;  // for files whose storage is Auto
    // Store a content already stored in the same bundle once, the later entries pointing at it.
    bool shareDuplicates = false;
    ManifestFraming framing = ManifestFraming::Gzip;

    // Fault switches.
    bool upperCaseChecksums = false;  // entry and bundle checksums in upper-case hex
    bool numericSizes = false;        // sizes and offsets as JSON numbers, not decimal strings
};

struct Entry {
    std::string filename;
    std::string checksum;   // SHA-1 of the content
    std::string checksumZ;  // SHA-1 of the stored form
    uint64_t size = 0;
    uint64_t sizeZ = 0;  // 0: stored raw
    uint64_t offset = 0;
    bool executable = false;
};

struct Bundle {
    std::string checksum;  // SHA-1 of data: the bundle's name on the host
    std::string data;
    std::vector<Entry> entries;
};

struct Publication {
    std::string version;
    std::string patchesFrom;
    std::vector<Bundle> bundles;
    std::string manifestJson;   // the JSON text
    std::string manifestBytes;  // the JSON text framed as Options::framing asks

    // Content of every file by its path below the output folder: "<manifestName>" and
    // "hashed/<checksum>".
    std::map<std::string, std::string> files(const std::string& manifestName) const;
    // Writes files() below `folder` (created as needed); throws std::runtime_error on failure.
    void write(const std::string& folder, const std::string& manifestName) const;
};

// Files are placed in the order given; bundles fill up in that order. A name or version that is
// not UTF-8 throws std::runtime_error ("malformed UTF-8 sequence"): no JSON text can hold it.
Publication publishFiles(const std::vector<SourceFile>& files, const Options& options);
// Every regular file below `folder`, recursively, in byte order of its relative path; a file is
// executable when its owner execute bit is set. Throws std::runtime_error on a read failure.
Publication publishFolder(const std::string& folder, const Options& options);
// The regular files below `folder` as SourceFiles (see publishFolder).
std::vector<SourceFile> readFolder(const std::string& folder);

// The primitives, exposed for tests that build their own faulty bundles.
std::string sha1Hex(const std::string& bytes);
std::string compress(const std::string& bytes, Storage storage);  // Gzip or Zlib
std::string inflate(const std::string& bytes);  // gzip or zlib, detected; throws when corrupt

} // namespace publish
