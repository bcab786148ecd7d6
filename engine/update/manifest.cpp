/*
 * Reads update manifests from JSON, plain or compressed, writes them back, and computes the
 * checksums of files and buffers. fromZippedFile inflates a file and passes the text to
 * fromJsonText, which parses it for fromJson. Checksums and file names are taken over as they
 * come; isValidChecksum and isValidFilename are separate steps for whoever uses the values.
 * ChunkedReader hands out a stream piece by piece through its buffer.
 */
#include "update/manifest.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "qo/log.h"
#include "qo/strutil.h"
#include "qo/digest.h"
#include "tesk/osutil.h"
#include "update/support.h"

namespace update {


// Returns 0 for empty text, for any character that is not a digit and for overflow, so a caller
// cannot tell these from a real 0.
uint64_t parseDecimal(qo::StringRange text) {
    if (text.empty()) return 0;
    uint64_t v = 0;
    for (const char* p = text.begin; p != text.end; ++p) {
        if (*p < '0' || *p > '9') return 0;
        uint64_t d = static_cast<uint64_t>(*p - '0');
        // Tests before multiplying, as the product could wrap. With v = 1844674407370955161 a
        // final 5 still fits and gives UINT64_MAX, while a 6 is refused.
        if (v > (UINT64_MAX - d) / 10) return 0;
        v = v * 10 + d;
    }
    return v;
}

// The form of a SHA-1 digest in hex; uppercase digits are refused.
bool isValidChecksum(qo::StringRange checksum) {
    if (checksum.size() != 40) return false;
    for (const char* p = checksum.begin; p != checksum.end; ++p)
        if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return false;
    return true;
}

// One leading slash is allowed and dropped from this local copy of the range. What remains must be
// non-empty segments between slashes: "/a/b" passes; "//a", "a/" and "a/../b" do not.
bool isValidFilename(qo::StringRange filename) {
    if (!filename.empty() && *filename.begin == '/') filename.begin++;
    if (filename.empty()) return false;
    const char* segment = filename.begin;
    for (const char* p = filename.begin;; ++p) {
        if (p != filename.end && (*p == '\0' || *p == '\\')) return false;
        // The end of the name closes a segment just as a slash does, so the last one is checked
        // too.
        if (p == filename.end || *p == '/') {
            std::string_view s(segment, static_cast<size_t>(p - segment));
            if (s.empty() || s == "." || s == "..") return false;
            if (p == filename.end) return true;
            segment = p + 1;
        }
    }
}

std::shared_ptr<Manifest> Manifest::fromJson(const qo::Json& value) {
    auto m = std::make_shared<Manifest>();
    auto text = [](const qo::Json& obj, const char* key) { return obj.get(key).asString("null"); };
    // The fallback text "null" is not a decimal number, so parseDecimal turns it into 0.
    auto number = [&](const qo::Json& obj, const char* key) { return parseDecimal(text(obj, key)); };
    try {
        m->version = text(value, "version");
        m->patchesFrom = text(value, "patchesFrom");
        const qo::Json bundles = value.get("bundles");
        m->bundles.resize(bundles.arrayLength());
        for (size_t b = 0; b < m->bundles.size(); ++b) {
            ManifestBundle& bundle = m->bundles[b];
            const qo::Json jb = bundles.get(b);
            bundle.checksum = text(jb, "checksum");
            bundle.size = number(jb, "size");
            const qo::Json entries = jb.get("entries");
            bundle.entries.resize(entries.arrayLength());
            for (size_t e = 0; e < bundle.entries.size(); ++e) {
                ManifestEntry& entry = bundle.entries[e];
                const qo::Json j = entries.get(e);
                entry.checksum = text(j, "checksum");
                entry.checksumZ = text(j, "checksumZ");
                entry.filename = text(j, "filename");
                entry.size = number(j, "size");
                entry.sizeZ = number(j, "sizeZ");
                entry.offset = number(j, "offset");
                entry.executable = j.get("executable").asBoolean(false);
            }
        }
    } catch (const std::runtime_error& e) {
        QO_LOG_ERROR << "Error parsing json: " << e.what();
        // What was read before the error stays in the manifest, and entries already sized but not
        // reached keep their defaults. The result is not null, so callers have to look at
        // `complete`.
        m->complete = false;
    }
    return m;
}

std::shared_ptr<Manifest> Manifest::fromJsonText(qo::StringRange text) {
    qo::StringRangeStream in(text);
    // Parsing happens outside the try block of fromJson: text that is not JSON throws to the
    // caller, while JSON of the wrong shape gives an incomplete manifest.
    return fromJson(qo::Json::readFrom(in));
}

std::shared_ptr<Manifest> Manifest::fromZippedFile(qo::StringRange path, size_t limit) {
    const std::string file = path.str();
    // Opened at its end, so that tellg() gives the size.
    auto in = tesk::osutil::openFile<std::ifstream>(file, std::ios::binary | std::ios::ate);
    if (!in) return nullptr;
    std::streamoff size = in.tellg();
    std::vector<char> bytes(size > 0 ? static_cast<size_t>(size) : 0);
    in.seekg(0);
    // What could not be read is no manifest, whatever part of it did arrive.
    if (!tesk::osutil::read(in, file, bytes.data(), bytes.size()))
        throw std::runtime_error("Unable to read " + file + ": " + strerror(errno));
    in.close();
    std::string json;
    // A stream that does not inflate, or inflates beyond the limit, leaves nothing to read:
    // the reader then fails.
    detail::inflateBuffer(bytes.data(), bytes.size(), json, limit);
    return fromJsonText(json);
}

qo::Json Manifest::toJson(std::shared_ptr<Manifest> manifest) {
    auto str = [](const std::string& t) { return qo::Json::makeString(t); };
    // Numbers are written as decimal strings, which keeps all 64 bits and is the form parseDecimal
    // reads.
    auto dec = [](uint64_t v) { return qo::Json::makeString(std::to_string(v)); };
    qo::Json m = qo::Json::makeObject();
    m.set("version", str(manifest->version));
    m.set("patchesFrom", str(manifest->patchesFrom));
    qo::Json bundles = qo::Json::makeArray();
    for (const ManifestBundle& bundle : manifest->bundles) {
        qo::Json b = qo::Json::makeObject();
        b.set("checksum", str(bundle.checksum));
        b.set("size", dec(bundle.size));
        qo::Json entries = qo::Json::makeArray();
        for (const ManifestEntry& en : bundle.entries) {
            qo::Json e = qo::Json::makeObject();
            e.set("checksum", str(en.checksum));
            e.set("checksumZ", str(en.checksumZ));
            e.set("filename", str(en.filename));
            e.set("size", dec(en.size));
            e.set("sizeZ", dec(en.sizeZ));
            e.set("offset", dec(en.offset));
            // Written only when true, since fromJson takes a missing flag as false.
            if (en.executable) e.set("executable", qo::Json::makeBoolean(true));
            entries.push_back(e);
        }
        b.set("entries", entries);
        bundles.push_back(b);
    }
    m.set("bundles", bundles);
    return m;
}

// Hashes the file chunk by chunk and returns "" when it cannot be opened or read; an empty file
// still has a digest. The bytes are appended to `copy`, which is not emptied first and keeps the
// part already read when a later read fails.
std::string readAndChecksum(qo::StringRange path, std::vector<char>* copy) {
    // One read buffer per thread for its life: the check digests many small files, and a fresh
    // zero-filled buffer and stream per file cost more than hashing them.
    thread_local std::unique_ptr<char[]> buffer(new char[kChunkSize]);
    using tesk::faults::FileOp;
    const std::string file = path.str();
    if (tesk::faults::fail(FileOp::Open, file)) return "";
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    qo::SHA1Context sha;
    bool failed = false;
    for (;;) {
        const ssize_t n = tesk::faults::fail(FileOp::Read, file) ? -1 : ::read(fd, buffer.get(), kChunkSize);
        // An interrupted read has delivered nothing, so it is repeated and not counted as a
        // failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        if (n <= 0) break;
        sha.update(buffer.get(), static_cast<size_t>(n));
        if (copy) copy->insert(copy->end(), buffer.get(), buffer.get() + n);
    }
    ::close(fd);
    // A digest of only part of the file must not pass for that of the whole.
    if (failed) return "";
    return sha.digest().toString();
}

// Unlike readAndChecksum, this holds the whole file in memory and replaces the contents of `copy`.
std::string readAndChecksumMD5(qo::StringRange path, std::vector<char>* copy) {
    const std::string file = path.str();
    auto in = tesk::osutil::openFile<std::ifstream>(file, std::ios::binary | std::ios::ate);
    if (!in) return "";
    std::vector<char> local;
    std::vector<char>& buf = copy ? *copy : local;
    std::streamoff size = in.tellg();
    buf.assign(size > 0 ? static_cast<size_t>(size) : 0, 0);
    in.seekg(0);
    if (!tesk::osutil::read(in, file, buf.data(), buf.size())) return "";
    detail::Digest md5(detail::Digest::Md5);
    md5.add(buf.data(), buf.size());
    return md5.hex();
}

std::string checksumBytes(const std::vector<char>& bytes) {
    detail::Digest sha(detail::Digest::Sha1);
    sha.add(bytes.data(), bytes.size());
    return sha.hex();
}

// Keeps a reference to the stream, which must outlive the reader.
ChunkedReader::ChunkedReader(std::istream& stream, uint64_t size, int64_t max, std::string file)
    : in(stream), chunkSize(size), limit(max), path(std::move(file)) {}

// True means that `buffer` holds at least one new byte. A limit of 0 or less means none. With
// chunks of 4 and a limit of 10, the calls deliver 4, 4 and 2 bytes, and the next one sets `eof`
// and returns false.
bool ChunkedReader::readBytes() {
    if (eof || error) return false;
    // The previous call may have shrunk the buffer to what it read.
    buffer.resize(chunkSize);
    int64_t amount = static_cast<int64_t>(chunkSize);
    if (limit > 0) {
        amount = std::min<int64_t>(amount, limit - static_cast<int64_t>(bytesRead));
        if (amount <= 0) {
            eof = true;
            return false;
        }
    }
    // The last chunk may be short, so the count and the stream's state decide, not the result of
    // this call.
    tesk::osutil::read(in, path, buffer.data(), static_cast<size_t>(amount));
    std::streamsize n = in.gcount();
    if (in.bad()) {
        error = true;
        return false;
    }
    // Bytes that arrived together with the end are still delivered; the next call then returns
    // false at once.
    if (in.eof()) eof = true;
    if (n <= 0) {
        eof = true;
        return false;
    }
    bytesRead += static_cast<uint64_t>(n);
    buffer.resize(static_cast<size_t>(n));
    return true;
}

} // namespace update
