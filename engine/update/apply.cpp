#include "update/apply.h"

#include <stdio.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <thread>
#include <unordered_set>

#include "qo/log.h"
#include "tesk/osutil.h"
#include "qo/pathutil.h"
#include "update/platform.h"
#include "update/support.h"

namespace update {
namespace {

// The suffix of a new file while it is written beside its target.
constexpr const char* kPartSuffix = ".vorn-part";

std::string normalForm(qo::StringRange posixPath) {
    std::string s = posixPath.str();
    if (!s.empty() && s[0] == '/') s.erase(0, 1);
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Replaces the target by `source` through a file beside it.
void replaceTarget(UpdateContext& context, UpdateProgress& progress, const std::string& source,
                   const ManifestEntry& entry) {
    QO_LOG_INFO << "Updating: " << entry.filename;
    const std::string target = context.getSystemGamePath(entry.filename);
    const std::string part = target + kPartSuffix;
    if (!tesk::osutil::copyFile(source, part)) {
        QO_LOG_ERROR << "Unable to copy file: " << source << " to " << target;
        ::remove(part.c_str());
        ++progress.errors;
        return;
    }
    if (entry.executable) {
        struct stat st;
        mode_t mode = stat(part.c_str(), &st) == 0 ? (st.st_mode | 0111) : 0751;
        if (chmod(part.c_str(), mode) != 0) {
            QO_LOG_ERROR << "Unable to set permissions for file: " << target << " to " << mode;
            ::remove(part.c_str());
            ++progress.errors;
            return;
        }
    }
    // A folder in the way cannot be replaced by a rename; an empty one is removed first.
    if (detail::isDirectory(target)) tesk::osutil::rmdir(target);
    if (::rename(part.c_str(), target.c_str()) != 0 &&
        !(makeWriteable(target) && ::rename(part.c_str(), target.c_str()) == 0)) {
        QO_LOG_ERROR << "Error deleting file: " << entry.filename;
        ::remove(part.c_str());
        ++progress.errors;
    }
}

void sweep(UpdateContext& context, const Manifest& manifest) {
    const std::string gameDir = context.gameDir().str();
    std::unordered_set<std::string> keep;
    for (const ManifestBundle& b : manifest.bundles)
        for (const ManifestEntry& e : b.entries) keep.insert(normalForm(e.filename));
    const std::string onDisk = context.manifestOnDisk();
    if (onDisk.compare(0, gameDir.size(), gameDir) == 0)
        keep.insert(normalForm(qo::path::nativeToPosix(qo::StringRange(onDisk.data() + gameDir.size(),
                                                                       onDisk.data() + onDisk.size()))));
    for (const std::string& full : detail::listFilesRecursive(gameDir)) {
        std::string rel = qo::path::nativeToPosix(qo::StringRange(full.data() + gameDir.size(), full.data() + full.size()));
        if (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
        if (keep.count(normalForm(rel))) continue;
        QO_LOG_INFO << "Delete: " << rel;
        if (!tesk::osutil::deleteFile(full)) QO_LOG_WARN << "Error deleting file : " << rel;
    }
}

} // namespace

void updateGameFiles(std::shared_ptr<UpdateContext> context, std::shared_ptr<UpdateProgress> progress,
                     const std::vector<ManifestBundle>& bundles) {
    std::map<std::string, std::vector<const ManifestEntry*>> byChecksum;
    std::set<std::string> folders;
    {
        detail::WorkerPool pool(detail::stepPoolSize(std::thread::hardware_concurrency()));
        for (const ManifestBundle& b : bundles) {
            for (const ManifestEntry& e : b.entries) {
                if (!isValidFilename(e.filename) || !isValidChecksum(e.checksum)) {
                    QO_LOG_ERROR << "Refusing to update \"" << e.filename << "\": file name or checksum unusable";
                    ++progress->errors;
                    continue;
                }
                byChecksum[e.checksum].push_back(&e);
                folders.insert(qo::path::parent(e.filename).str());
            }
        }
        for (const std::string& folder : folders) {
            const std::string path = context->getSystemGamePath(folder);
            if (!tesk::osutil::mkdirAndParents(path)) QO_LOG_ERROR << "Unable to create directory " << path;
        }
        progress->total = static_cast<uint32_t>(byChecksum.size());
        for (const auto& item : byChecksum) {
            if (progress->cancelled) break;
            pool.enqueue([&context = *context, &progress = *progress, &item] {
                if (progress.cancelled) return;
                ++progress.index;
                const std::string source = context.getSystemTempPath(item.first);
                for (const ManifestEntry* e : item.second) replaceTarget(context, progress, source, *e);
                if (!tesk::osutil::deleteFile(source)) QO_LOG_ERROR << "Error cleaning up temp file";
            });
        }
        pool.shutdown();
    }
    std::shared_ptr<Manifest> manifest = context->manifest();
    if (progress->errors == 0 && !progress->cancelled && manifest && manifest->complete) {
        sweep(*context, *manifest);
    } else {
        QO_LOG_INFO << "Not removing unlisted files: the update did not complete";
    }
    if (progress->errors == 0) {
        for (const ManifestBundle& b : bundles)
            if (isValidChecksum(b.checksum)) tesk::osutil::deleteFile(context->getSystemTempPath(b.checksum) + ".bundle");
    } else {
        progress->error = "Failed to update one or more files. Check log for details.";
    }
    progress->done = true;
}

} // namespace update
