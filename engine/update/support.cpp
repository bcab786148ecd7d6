/*
 * Supplies the update steps with hashing, inflation, file listing, errno classification, an index
 * from content checksum to file names, and thread counts. A Digest carries state from one add() to
 * the next until hex() ends it; the other functions keep nothing between calls. The unpack step
 * uses most of these together: the index and pool size first, then inflation feeding a Digest.
 */
#include "update/support.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <sstream>

#include "qo/pathutil.h"
#include "qo/printutil.h"

#include "tesk/gzip.h"
#include "tesk/osutil.h"

namespace update::detail {

void Digest::reset() {
    mSha1.reset();
    mMd5.reset();
}

void Digest::add(const void* data, size_t size) {
    if (!size) return;
    if (mKind == Sha1) mSha1.update(data, size);
    else mMd5.update(data, size);
}

std::string Digest::hex() { return mKind == Sha1 ? mSha1.digest().toString() : mMd5.digest().toString(); }

bool inflateBuffer(const char* data, size_t size, std::string& out, size_t limit) {
    std::vector<char> in(data, data + size), inflated;
    // Cleared only after the input was copied, so `data` may point into `out`; after a failure
    // `out` is empty, never partly filled.
    out.clear();
    if (!tesk::gunzip(in, inflated, limit)) return false;
    out.assign(inflated.begin(), inflated.end());
    return true;
}

namespace {
// Thrown by the block callback to leave tesk::gunzip early, as the callback returns no value; a
// type of its own keeps other exceptions out of the catch.
struct SinkRefused {};
} // namespace

bool inflateStream(std::ifstream& in, const std::function<bool(const char*, size_t)>& out) {
    try {
        return tesk::gunzip(in, [&](const std::vector<char>& block, size_t count) {
            if (count && !out(block.data(), count)) throw SinkRefused{};
        });
    } catch (const SinkRefused&) {
        return false;
    }
}

bool isDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> listFilesRecursive(const std::string& folder) {
    std::string dir = folder;
    // A lone "/" is kept, since stripping it would leave an empty path.
    if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    std::vector<tesk::FileInfo> entries;
    tesk::osutil::listDir(dir, entries, tesk::Recurse);
    std::vector<std::string> files;
    for (const tesk::FileInfo& e : entries)
        if (e.kind == tesk::FileInfo::File) files.push_back(e.path);
    return files;
}

bool isStorageRefusal(int error) {
    return error == ENOSPC || error == EDQUOT || error == EACCES || error == EPERM || error == EROFS;
}

std::map<std::string, std::vector<std::string>> targetsByContent(const Manifest* manifest,
                                                                 const std::vector<ManifestBundle>& bundles) {
    std::map<std::string, std::vector<std::string>> out;
    auto add = [&](const std::vector<ManifestBundle>& from) {
        for (const ManifestBundle& b : from)
            for (const ManifestEntry& e : b.entries) {
                if (!isValidFilename(e.filename)) continue;
                std::vector<std::string>& names = out[e.checksum];
                // The names keep first-seen order: those from `bundles` precede those only the
                // manifest has.
                if (std::find(names.begin(), names.end(), e.filename) == names.end()) names.push_back(e.filename);
            }
    };
    add(bundles);
    if (manifest) add(manifest->bundles);
    return out;
}

unsigned stepPoolSize(unsigned h) { return h < 2 ? 1 : h - 1; }

unsigned checkPoolSize(unsigned h) {
    // Unsigned wrap matters here: h = 0 gives 4294967295 and so 4 threads, while h = 1 gives 0 and
    // so 1; h = 4 gives 3.
    uint32_t n = static_cast<uint32_t>(h - 1);
    if (n == 0) return 1;
    return n <= 4 ? n : 4;
}

} // namespace update::detail
