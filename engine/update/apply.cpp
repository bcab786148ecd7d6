#include "update/apply.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <thread>
#include <unordered_set>

#include "qo/log.h"
#include "qo/pathutil.h"
#include "tesk/osutil.h"
#include "update/manifest_download.h"
#include "update/placed.h"
#include "update/platform.h"
#include "update/step_plans.h"
#include "update/storage_log.h"
#include "update/support.h"

namespace update {
namespace {

std::string normalForm(qo::StringRange posixPath) {
    std::string s = posixPath.str();
    if (!s.empty() && s[0] == '/') s.erase(0, 1);
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool endsWith(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string reason() { return strerror(errno); }

using tesk::faults::FileOp;

bool changeMode(const std::string& file, mode_t mode) {
    return !tesk::faults::fail(FileOp::Chmod, file) && chmod(file.c_str(), mode) == 0;
}

// Gives `file` the execute bits; false (logged, counted) when it cannot.
bool makeExecutable(UpdateProgress& progress, const std::string& file, const std::string& target) {
    struct stat st;
    const bool known = !tesk::faults::fail(FileOp::Stat, file) && stat(file.c_str(), &st) == 0;
    mode_t mode = known ? (st.st_mode | 0111) : 0751;
    if (changeMode(file, mode)) return true;
    QO_LOG_ERROR << "Unable to set permissions for file: " << target << " to " << mode << ": " << reason();
    ++progress.errors;
    return false;
}

// Renames `from` over the target; a folder in the way is removed first when empty, and a target
// that refuses is made writeable once.
bool renameOver(const std::string& from, const std::string& target) {
    if (tesk::osutil::renameFile(from, target)) return true;
    if (errno == EXDEV || errno == ENOENT || errno == ENOTDIR) return false;
    if (errno == EISDIR || detail::isDirectory(target)) {
        if (!tesk::osutil::rmdir(target)) return false;
        return tesk::osutil::renameFile(from, target);
    }
    return makeWriteable(target) && tesk::osutil::renameFile(from, target);
}

enum class Placed { Failed, Copied, Moved };

// Replaces the target by `source`. With `move`, the source itself is renamed in when it can be
// (same file system); otherwise, and for the other targets, a copy is made beside the target
// and renamed over it. The source stays where it is unless it was renamed in (Moved).
Placed replaceTarget(UpdateContext& context, UpdateProgress& progress, detail::StorageNote& storage,
                     const std::string& source, const ManifestEntry& entry, bool move) {
    QO_LOG_INFO << "Updating: " << entry.filename;
    const std::string target = context.getSystemGamePath(entry.filename);
    if (move) {
        // The mode a copy would get (0644), with the execute bits when asked for.
        const mode_t mode = entry.executable ? 0755 : 0644;
        if (!changeMode(source, mode)) {
            QO_LOG_ERROR << "Unable to set permissions for file: " << target << " to " << (S_IFREG | mode) << ": "
                         << reason();
            ++progress.errors;
            return Placed::Failed;
        }
        // Otherwise (another file system, or a target in the way) the copy below decides.
        if (renameOver(source, target)) return Placed::Moved;
    }
    const std::string part = target + kPartSuffix;
    if (!tesk::osutil::copyFile(source, part)) {
        const int error = errno;
        if (storage.failed(progress, error, part))
            QO_LOG_ERROR << "Unable to copy file: " << source << " to " << target << ": " << strerror(error);
        tesk::osutil::deleteFile(part);
        return Placed::Failed;
    }
    if (entry.executable && !makeExecutable(progress, part, target)) {
        tesk::osutil::deleteFile(part);
        return Placed::Failed;
    }
    if (!renameOver(part, target)) {
        const int error = errno;
        if (storage.failed(progress, error, target))
            QO_LOG_ERROR << "Error deleting file: " << entry.filename << ": " << strerror(error);
        tesk::osutil::deleteFile(part);
        return Placed::Failed;
    }
    return Placed::Copied;
}

// A content with no file in the cache: its target must hold it already, and gets its execute
// bits when it lacks them. False (logged, counted) otherwise.
bool keepPlaced(UpdateContext& context, UpdateProgress& progress, const std::string& source,
                const ManifestEntry& entry) {
    const std::string target = context.getSystemGamePath(entry.filename);
    if (!detail::holdsContent(target, entry.size, entry.checksum)) {
        QO_LOG_ERROR << "Unable to copy file: " << source << " to " << target << ": " << strerror(ENOENT);
        ++progress.errors;
        return false;
    }
    QO_LOG_INFO << "In place already: " << entry.filename;
    return !entry.executable || makeExecutable(progress, target, target);
}

} // namespace

std::vector<std::string> listedNames(const Manifest& manifest) {
    std::vector<std::string> names;
    for (const ManifestBundle& b : manifest.bundles)
        for (const ManifestEntry& e : b.entries) names.push_back(e.filename);
    return names;
}

bool sweepStaleFiles(UpdateContext& context, const std::vector<std::string>& previouslyListed) {
    std::shared_ptr<Manifest> manifest = context.manifest();
    if (!manifest || !manifest->complete) return false;
    const std::string gameDir = context.gameDir().str();
    std::unordered_set<std::string> keep;
    for (const ManifestBundle& b : manifest->bundles)
        for (const ManifestEntry& e : b.entries) keep.insert(normalForm(e.filename));
    const std::string onDisk = context.manifestOnDisk();
    if (onDisk.compare(0, gameDir.size(), gameDir) == 0)
        keep.insert(normalForm(qo::path::nativeToPosix(qo::StringRange(onDisk.data() + gameDir.size(),
                                                                       onDisk.data() + onDisk.size()))));
    std::unordered_set<std::string> stale;
    for (const std::string& name : previouslyListed) {
        std::string n = normalForm(name);
        if (!keep.count(n)) stale.insert(std::move(n));
    }
    bool clean = true;
    for (const std::string& full : detail::listFilesRecursive(gameDir)) {
        std::string rel = qo::path::nativeToPosix(qo::StringRange(full.data() + gameDir.size(), full.data() + full.size()));
        if (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
        if (!endsWith(rel, kPartSuffix) && !stale.count(normalForm(rel))) continue;
        QO_LOG_INFO << "Delete: " << rel;
        if (!tesk::osutil::deleteFile(full)) {
            QO_LOG_WARN << "Error deleting file : " << rel;
            clean = false;
        }
    }
    return clean;
}

void clearCache(UpdateContext& context) {
    context.waitForRemovals();
    std::string dir = context.tempDir().str();
    std::vector<tesk::FileInfo> items;
    tesk::osutil::listDir(dir, items, tesk::NoRecurse);
    // The cache folder is shared by the streams: a bundle's part another stream may go on from
    // stays.
    const std::vector<std::string> partsSwept = detail::sweepableParts(context, {});
    const std::set<std::string> sweepable(partsSwept.begin(), partsSwept.end());
    for (const tesk::FileInfo& item : items) {
        if (item.kind != tesk::FileInfo::File) continue;
        const std::string name = qo::path::basename(item.path).str();
        if (!detail::bundleOfPart(name).empty() && !sweepable.count(item.path)) continue;
        const bool ours = isValidChecksum(name) ||
                          (endsWith(name, ".bundle") && isValidChecksum(qo::StringRange(name.data(), name.data() + 40))) ||
                          endsWith(name, kPartSuffix);
        if (ours && !tesk::osutil::deleteFile(item.path)) QO_LOG_WARN << "Unable to remove " << item.path << " from the cache";
    }
}

void updateGameFiles(std::shared_ptr<UpdateContext> context, std::shared_ptr<UpdateProgress> progress,
                     const std::vector<ManifestBundle>& bundles, const std::vector<std::string>& previouslyListed) {
    detail::StorageNote storage(*context, detail::StorageNote::Game, "files and folders");
    uint64_t neededBytes = 0;  // what the new files take in the game folder
    const detail::ApplyPlan plan = detail::planApply(bundles);
    const auto& byChecksum = plan.byChecksum;
    {
        detail::WorkerPool pool(detail::stepPoolSize(std::thread::hardware_concurrency()));
        for (const ManifestEntry* e : plan.refused) {
            QO_LOG_ERROR << "Refusing to update \"" << e->filename << "\": file name or checksum unusable";
            ++progress->errors;
        }
        for (const auto& [checksum, entries] : byChecksum)
            for (const ManifestEntry* e : entries) neededBytes += e->size;
        for (const std::string& folder : plan.folders) {
            const std::string path = context->getSystemGamePath(folder);
            if (!tesk::osutil::mkdirAndParents(path)) {
                // Not counted: the copies into it fail, and they are told about this.
                if (storage.failedUncounted(errno, path)) QO_LOG_ERROR << "Unable to create directory " << path;
            }
        }
        progress->total = static_cast<uint32_t>(byChecksum.size());
        for (const auto& item : byChecksum) {
            if (progress->cancelled) break;
            pool.enqueue([&context = *context, &progress = *progress, &storage, &item] {
                if (progress.cancelled) return;
                ++progress.index;
                const std::string source = context.getSystemTempPath(item.first);
                // Without its file in the cache, the unpacking found it in place under every name
                // an earlier apply gave it, and made no copy of it: nothing is written.
                const bool sourceThere = tesk::osutil::fileExists(source);
                const auto writes = detail::contentWrites(context, source, item.second, sourceThere);
                if (!sourceThere) {
                    for (const ManifestEntry* entry : item.second) keepPlaced(context, progress, source, *entry);
                    return;
                }
                bool moved = false, failed = false;
                for (size_t i = 0; i < writes.size(); ++i) {
                    const Placed placed = replaceTarget(context, progress, storage, source, *item.second[i],
                                                        !writes[i].movedFrom.empty());
                    failed |= placed == Placed::Failed;
                    moved |= placed == Placed::Moved;
                }
                // Its bundle went when it was unpacked, so a content that a target still lacks is
                // the only copy of what was downloaded: it stays for the next run. (One moved in
                // is in place, and the next run finds it there.)
                if (!moved && !failed && !tesk::osutil::deleteFile(source))
                    QO_LOG_ERROR << "Error cleaning up temp file";
            });
        }
        pool.shutdown();
    }
    storage.summary();
    std::shared_ptr<Manifest> manifest = context->manifest();
    if (progress->errors == 0 && !progress->cancelled && manifest && manifest->complete) {
        sweepStaleFiles(*context, previouslyListed);
    } else {
        QO_LOG_INFO << "Not removing unlisted files: the update did not complete";
    }
    if (progress->errors == 0) {
        // Nothing needs the bundles any more (the unpacking removed most already); their
        // removal need not hold up the next step, nor wait for those under way.
        for (const ManifestBundle& b : bundles)
            if (isValidChecksum(b.checksum)) context->removeSoon(context->getSystemTempPath(b.checksum) + ".bundle");
    } else {
        progress->error = "Failed to update one or more files. Check log for details.";
        progress->playerMessage = storage.message(neededBytes);
    }
    progress->done = true;
}

} // namespace update
