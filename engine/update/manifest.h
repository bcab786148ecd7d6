// The manifest model: one build of the game as bundles of stored files, its JSON format (gzip or
// zlib framed on disk and on the wire), the file digests that compare game files with it, and
// the bounded chunked reader under the digests and the bundle extraction.
//
// Reading is lenient, as the format has always been read: a member of the wrong kind gives an
// empty text or 0, and a shape error ends the reading with what was read so far. A caller that
// must not act on part of a manifest checks `complete` (false after a shape error). Names from a
// manifest are not checked here; see isValidChecksum() and isValidFilename().
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "qo/json.h"
#include "qo/stringrange.h"
#include "update/update_context.h"

namespace update {

struct ManifestEntry {
    std::string filename;   // relative POSIX path in the game folder
    std::string checksum;   // SHA-1 of the content, lower-case hex; the extracted file's name
    std::string checksumZ;  // carried, never tested
    uint64_t size = 0;
    uint64_t sizeZ = 0;     // 0: stored raw; else a gzip or zlib stream at `offset`
    uint64_t offset = 0;
    bool executable = false;
};

struct ManifestBundle {
    std::string checksum;  // SHA-1 of the bundle file: its name on the host and in the cache
    uint64_t size = 0;
    std::vector<ManifestEntry> entries;
};

struct Manifest {
    std::string version;
    std::string patchesFrom;
    std::vector<ManifestBundle> bundles;
    // False when the reading stopped at a shape error: the bundle list is then not the build's.
    bool complete = true;

    // Never null. A shape error is logged ("Error parsing json: " + the reason) and leaves the
    // manifest as read so far, with `complete` false.
    static std::shared_ptr<Manifest> fromJson(const qo::Json& value);
    // Reads one JSON value from the text (throws std::runtime_error when it holds none), then
    // fromJson.
    static std::shared_ptr<Manifest> fromJsonText(qo::StringRange text);
    // Null when the file cannot be opened; throws std::runtime_error when it cannot be read,
    // when its inflated content is not JSON (an empty file among them) or it inflates beyond
    // `limit` bytes.
    static std::shared_ptr<Manifest> fromZippedFile(qo::StringRange path, size_t limit = kDefaultManifestLimit);
    // The manifest as a JSON value: sizes and offsets as decimal strings, "executable" only
    // when set.
    static qo::Json toJson(std::shared_ptr<Manifest> manifest);
};

// The decimal value of a size text: 0 unless the text is 1 or more digits 0-9 whose value fits
// in 64 bits.
uint64_t parseDecimal(qo::StringRange text);

// 40 lower-case hexadecimal digits: the only checksum that may name a file or a URL.
bool isValidChecksum(qo::StringRange checksum);
// A relative POSIX path that stays inside the folder it is joined to; one leading "/" is
// tolerated (and means the same as none).
bool isValidFilename(qo::StringRange filename);

// SHA-1 of the file as 40 lower-case hex digits, "" when it cannot be opened or read. With
// `copy`, every byte read is appended to it as well.
std::string readAndChecksum(qo::StringRange path, std::vector<char>* copy);
// MD5 of the file as 32 lower-case hex digits, "" when it cannot be opened. The file is read
// whole into `copy` (or a local buffer), replacing what it held.
std::string readAndChecksumMD5(qo::StringRange path, std::vector<char>* copy);
std::string checksumBytes(const std::vector<char>& bytes);

// Reads a stream chunk by chunk, at most `limit` bytes in all (0 or less: no limit). The users
// read the fields directly. `path`, when given, names the file the stream reads (for the fault
// seam).
class ChunkedReader {
public:
    ChunkedReader(std::istream& in, uint64_t chunkSize) : ChunkedReader(in, chunkSize, -1) {}
    ChunkedReader(std::istream& in, uint64_t chunkSize, int64_t limit, std::string path = {});

    // True when `buffer` holds a new chunk; false at the end, the limit or a read error.
    bool readBytes();

    std::istream& in;
    std::vector<char> buffer;
    uint64_t chunkSize;
    int64_t limit;
    std::string path;
    uint64_t bytesRead = 0;
    bool eof = false;
    bool error = false;
};

inline constexpr uint64_t kChunkSize = 131072;

} // namespace update
