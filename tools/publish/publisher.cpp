// The publisher: OpenSSL for every digest, zlib for every stream.
#include "tools/publish/publisher.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include "qo/json.h"

namespace publish {
namespace fs = std::filesystem;

// Writes the high four bits of each byte first, so 0xa9 becomes "a9"; a SHA-1 digest gives 40
// lower-case characters.
std::string sha1Hex(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha1(), nullptr))
        throw std::runtime_error("EVP_Digest failed");
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += digits[md[i] >> 4];
        out += digits[md[i] & 15];
    }
    return out;
}

std::string compress(const std::string& bytes, Storage storage) {
    if (storage != Storage::Gzip && storage != Storage::Zlib)
        throw std::runtime_error("compress: storage must be Gzip or Zlib");
    z_stream zs{};
    // 15 selects the largest window, 32 KiB; adding 16 asks zlib for a gzip header and trailer in
    // place of the zlib ones.
    int windowBits = storage == Storage::Gzip ? 15 + 16 : 15;
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    // deflateBound gives the worst-case size, which lets one deflate call with Z_FINISH complete
    // the stream. The string is cut to the real length afterwards.
    std::string out(deflateBound(&zs, bytes.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs.avail_in = static_cast<uInt>(bytes.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    // Checked after deflateEnd, so the stream's memory is released on the failure path too.
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
    return out;
}

std::string inflate(const std::string& bytes) {
    z_stream zs{};
    // Adding 32 makes zlib detect a gzip or zlib header by itself.
    if (inflateInit2(&zs, 15 + 32) != Z_OK) throw std::runtime_error("inflateInit2 failed");
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs.avail_in = static_cast<uInt>(bytes.size());
    std::string out;
    char buf[65536];
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        // The leading :: picks zlib's function, not this one. When the input runs out before the
        // stream ends, zlib can make no progress and returns Z_BUF_ERROR, so truncated or empty
        // input throws instead of looping forever.
        rc = ::inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&zs);
            throw std::runtime_error("inflate: corrupt or truncated stream");
        }
        out.append(buf, sizeof buf - zs.avail_out);
    }
    inflateEnd(&zs);
    return out;
}

namespace {

std::string upper(std::string s) {
    // toupper is undefined for negative values, which a plain char can hold, hence the cast.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// 1024 is written as "1024" in quotes by default and as a bare 1024 with numericSizes.
std::string number(uint64_t v, const Options& o) {
    return o.numericSizes ? std::to_string(v) : "\"" + std::to_string(v) + "\"";
}

std::string manifestJson(const Publication& p, const Options& o) {
    // Changes only the text in the manifest: the checksums in the Publication, and so the bundle
    // file names, stay lower-case. checksumZ below does not pass through it.
    auto sum = [&](const std::string& s) { return o.upperCaseChecksums ? upper(s) : s; };
    std::ostringstream j;
    j << "{\"version\":" << qo::JsonQuote(p.version) << ",\"patchesFrom\":" << qo::JsonQuote(p.patchesFrom)
      << ",\"bundles\":[";
    for (size_t b = 0; b < p.bundles.size(); ++b) {
        const Bundle& bundle = p.bundles[b];
        j << (b ? "," : "") << "{\"checksum\":" << qo::JsonQuote(sum(bundle.checksum))
          << ",\"size\":" << number(bundle.data.size(), o) << ",\"entries\":[";
        for (size_t e = 0; e < bundle.entries.size(); ++e) {
            const Entry& en = bundle.entries[e];
            j << (e ? "," : "") << "{\"checksum\":" << qo::JsonQuote(sum(en.checksum)) << ",\"checksumZ\":"
              << qo::JsonQuote(en.checksumZ) << ",\"filename\":" << qo::JsonQuote(en.filename)
              << ",\"size\":" << number(en.size, o) << ",\"sizeZ\":" << number(en.sizeZ, o)
              << ",\"offset\":" << number(en.offset, o);
            if (en.executable) j << ",\"executable\":true";
            j << "}";
        }
        j << "]}";
    }
    j << "]}";
    return j.str();
}

} // namespace

// Fills one bundle at a time and closes it when the next file arrives after a limit was reached.
// The manifest is made last, from the finished bundles.
Publication publishFiles(const std::vector<SourceFile>& files, const Options& options) {
    Publication p;
    p.version = options.version;
    p.patchesFrom = options.patchesFrom;
    Bundle current;
    std::unordered_map<std::string, Entry> storedHere;  // content checksum -> first entry in bundle
    // Offsets count from the start of their own bundle, so storedHere must be emptied with it;
    // otherwise a later entry could point into the wrong bundle.
    auto close = [&] {
        if (current.entries.empty()) return;
        current.checksum = sha1Hex(current.data);
        p.bundles.push_back(std::move(current));
        current = Bundle{};
        storedHere.clear();
    };
    for (const SourceFile& f : files) {
        // Tested before a file is added, so a bundle can exceed bundleBytes by its last file. With
        // a limit of 100 and stored sizes 60, 60 and 10, the first bundle holds 120 bytes and the
        // third file opens a new one.
        if (!current.entries.empty() &&
            (current.data.size() >= options.bundleBytes ||
             (options.maxEntriesPerBundle && current.entries.size() >= options.maxEntriesPerBundle)))
            close();
        Entry e;
        e.filename = f.filename;
        e.checksum = sha1Hex(f.content);
        e.size = f.content.size();
        e.executable = f.executable;
        // Looked up by content checksum after any close, so a match is in the current bundle. The
        // duplicate takes over the first copy's stored form, whatever storage it asked for itself.
        auto shared = options.shareDuplicates ? storedHere.find(e.checksum) : storedHere.end();
        if (shared != storedHere.end()) {
            e.checksumZ = shared->second.checksumZ;
            e.sizeZ = shared->second.sizeZ;
            e.offset = shared->second.offset;
        } else {
            // Can still be Auto when the default is Auto too; the choice is then made by size
            // below.
            Storage s = f.storage == Storage::Auto ? options.defaultStorage : f.storage;
            std::string stored;
            if (s == Storage::Auto) {
                // An empty file is always raw: a stream for it would be larger than nothing.
                std::string z = f.content.empty() ? std::string() : compress(f.content, Storage::Gzip);
                // Gzip must be strictly smaller to be chosen. Its header and trailer alone take 18
                // bytes, so a 10-byte file stays raw.
                s = !f.content.empty() && z.size() < f.content.size() ? Storage::Gzip : Storage::Raw;
                if (s == Storage::Gzip) stored = std::move(z);
            } else if (s != Storage::Raw) {
                stored = compress(f.content, s);
            }
            if (s == Storage::Raw) stored = f.content;
            // Zero marks raw storage, so a reader takes size bytes at the offset. checksumZ then
            // equals checksum, since both cover the same bytes.
            e.sizeZ = s == Storage::Raw ? 0 : stored.size();
            e.checksumZ = sha1Hex(stored);
            // Taken before the append: after a first entry of 60 stored bytes, the second gets
            // offset 60.
            e.offset = current.data.size();
            current.data += stored;
            storedHere.emplace(e.checksum, e);
        }
        current.entries.push_back(std::move(e));
    }
    // Closes the last, partly filled bundle, which must happen before the manifest is built. With
    // no files there is no bundle, and the manifest lists an empty array.
    close();
    p.manifestJson = manifestJson(p, options);
    switch (options.framing) {
    case ManifestFraming::Gzip: p.manifestBytes = compress(p.manifestJson, Storage::Gzip); break;
    case ManifestFraming::Zlib: p.manifestBytes = compress(p.manifestJson, Storage::Zlib); break;
    case ManifestFraming::Plain: p.manifestBytes = p.manifestJson; break;
    }
    return p;
}

std::vector<SourceFile> readFolder(const std::string& folder) {
    std::vector<SourceFile> files;
    fs::path root(folder);
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        // is_regular_file follows links, so symbolic links to files need the second test to be
        // left out.
        if (!item.is_regular_file() || item.is_symlink()) continue;
        SourceFile f;
        f.filename = fs::relative(item.path(), root).generic_string();
        std::ifstream in(item.path(), std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        // Copying through rdbuf does not touch the flags of in, so this catches a file that could
        // not be opened. An empty file sets a flag on content only and passes as an empty string.
        if (!in && !in.eof()) throw std::runtime_error("cannot read " + item.path().string());
        f.content = content.str();
        struct stat st {};
        if (::stat(item.path().c_str(), &st) != 0) throw std::runtime_error("cannot stat " + item.path().string());
        f.executable = (st.st_mode & S_IXUSR) != 0;
        files.push_back(std::move(f));
    }
    // Directory iteration has no fixed order; sorting makes the same folder give the same bundles
    // and offsets.
    std::sort(files.begin(), files.end(),
              [](const SourceFile& a, const SourceFile& b) { return a.filename < b.filename; });
    return files;
}

Publication publishFolder(const std::string& folder, const Options& options) {
    return publishFiles(readFolder(folder), options);
}

std::map<std::string, std::string> Publication::files(const std::string& manifestName) const {
    std::map<std::string, std::string> out;
    out[manifestName] = manifestBytes;
    // Bundles with identical bytes have the same checksum and collapse into one file.
    for (const Bundle& b : bundles) out["hashed/" + b.checksum] = b.data;
    return out;
}

void Publication::write(const std::string& folder, const std::string& manifestName) const {
    // The map iterates in name order, so with a name such as "manifest.gz" the files under
    // "hashed/" are written before the manifest.
    for (const auto& [name, bytes] : files(manifestName)) {
        fs::path path = fs::path(folder) / name;
        std::error_code ec;
        // A failure here is not reported directly; opening the file below then fails and the final
        // check throws.
        fs::create_directories(path.parent_path(), ec);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Closing flushes buffered bytes, so a late write error shows up in the check that
        // follows.
        out.close();
        if (!out) throw std::runtime_error("cannot write " + path.string());
    }
}

} // namespace publish
