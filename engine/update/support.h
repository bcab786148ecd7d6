// Services private to the update engine: incremental digests, zlib inflation of whole buffers
// and of streams, the native file operations the steps use, and the worker pool the steps run
// their tasks on.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qo/digest.h"
#include "qo/stringrange.h"
#include "tesk/threadpool.h"
#include "update/manifest.h"
#include "update/update_context.h"

namespace update::detail {

// SHA-1 or MD5, fed piece by piece; hex() gives lower-case digits and ends the digest.
class Digest {
public:
    enum Kind { Sha1, Md5 };
    explicit Digest(Kind kind = Sha1) : mKind(kind) {}
    void reset();
    void add(const void* data, size_t size);
    std::string hex();

private:
    Kind mKind;
    qo::SHA1Context mSha1;
    qo::MD5Context mMd5;
};

// Inflates a whole gzip or zlib buffer (header detected); false when it is not one complete
// stream or inflates beyond `limit` bytes.
bool inflateBuffer(const char* data, size_t size, std::string& out, size_t limit);
// Inflates the stream that starts at the file's position, handing each block to `out`, and
// stops at the end of that stream. False on a corrupt stream, an input that ends early, or when
// `out` answers false.
bool inflateStream(std::ifstream& in, const std::function<bool(const char*, size_t)>& out);

bool isDirectory(const std::string& path);
// Regular files below `folder`, recursively, as full paths; links and other kinds are skipped.
std::vector<std::string> listFilesRecursive(const std::string& folder);

// A full disk or quota (ENOSPC, EDQUOT), or a folder that may not be written (EACCES, EPERM,
// EROFS): another attempt at the same write cannot help.
bool isStorageRefusal(int error);

// Where each content goes in the game folder: entry checksum -> the file names of the entries
// that carry it, over `bundles` and the whole of `manifest` (when not null), each name once and
// only names that pass isValidFilename(). A content placed by an earlier, interrupted apply is
// found there under any of them.
std::map<std::string, std::vector<std::string>> targetsByContent(const Manifest* manifest,
                                                                 const std::vector<ManifestBundle>& bundles);

// The steps' pools: tesk::ThreadPool (queued tasks in order; tasks must not throw; shutdown()
// runs everything still queued, then joins).
using WorkerPool = tesk::ThreadPool;

// h - 1 threads, at least one (h = 0 when the count is unknown).
unsigned stepPoolSize(unsigned hardwareConcurrency);
// The manifest check's rule: n = h - 1 as unsigned; 1 when n is 0, n up to 4, else 4.
unsigned checkPoolSize(unsigned hardwareConcurrency);

} // namespace update::detail
