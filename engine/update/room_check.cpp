#include "update/room_check.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qo/log.h"
#include "qo/pathutil.h"
#include "tesk/osutil.h"
#include "update/step_plans.h"
#include "update/storage_log.h"
#include "update/support.h"

namespace update::detail {
namespace {

constexpr uint64_t kMost = std::numeric_limits<uint64_t>::max();

// Sizes from a manifest may be anything: a sum that would wrap stays at the largest value.
uint64_t plus(uint64_t a, uint64_t b) { return a > kMost - b ? kMost : a + b; }

// A file system the update writes to, as seen from the first existing folder met on it.
struct Disk {
    std::string folder;
    uint64_t block = 4096;    // the unit files take room in
    uint64_t free = 0;        // what an unprivileged writer may still use
    uint64_t forCache = 0;    // needed there by the cache folder's files
    uint64_t forGame = 0;     // by the game folder's
    uint64_t forFolders = 0;  // by the folders the steps create
    // Per game file copied over an old one: what both take at once beyond the grown file.
    std::vector<uint64_t> replaced;
    bool known = false;  // statvfs answered

    // A file takes whole blocks; that and a block for each new folder is all the margin kept.
    uint64_t rounded(uint64_t bytes) const {
        const uint64_t blocks = bytes / block + (bytes % block != 0);
        return blocks > kMost / block ? kMost : blocks * block;
    }
};

// Where a file or folder the update writes will go: the nearest folder on its way that exists
// already (the steps create the others), on which disk and mount, and whether it may be written.
struct Place {
    std::string folder;  // exists
    std::string first;   // what the steps write first in it: a file, or the first folder they create
    Disk* disk = nullptr;
    uint64_t mount = 0;  // 0: not known
    int refusal = 0;     // errno of a write there, 0 when it may be written
};

class Survey {
public:
    // The place of a file written as `path`, in the folder `folder`.
    Place& place(const std::string& folder, const std::string& path) {
        auto [it, added] = mPlaces.try_emplace(folder);
        if (!added) return it->second;
        Place& p = it->second;
        std::string dir = folder, below = path;
        std::vector<std::string> missing;
        struct stat st;
        bool found;
        while (!(found = ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
            const std::string up = qo::path::parent(dir).str();
            if (up.empty() || up == dir) break;
            missing.push_back(dir);
            below = dir;
            dir = up;
        }
        p.folder = dir;
        p.first = below;
        if (::access(dir.c_str(), W_OK | X_OK) != 0) p.refusal = errno;
        p.disk = &disk(dir, found ? st.st_dev : 0);
        struct statx sx;
        if (::statx(AT_FDCWD, dir.c_str(), 0, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID))
            p.mount = sx.stx_mnt_id;
        for (const std::string& m : missing)
            if (mMissing.insert(m).second) p.disk->forFolders = plus(p.disk->forFolders, p.disk->block);
        return p;
    }

    std::map<dev_t, Disk>& disks() { return mDisks; }

private:
    Disk& disk(const std::string& folder, dev_t dev) {
        auto [it, added] = mDisks.try_emplace(dev);
        Disk& d = it->second;
        if (!added) return d;
        d.folder = folder;
        struct statvfs fs;
        if (dev && ::statvfs(folder.c_str(), &fs) == 0) {
            d.known = true;
            d.block = fs.f_frsize ? fs.f_frsize : fs.f_bsize ? fs.f_bsize : 4096;
            d.free = uint64_t(fs.f_bavail) * d.block;
        }
        return d;
    }

    std::map<std::string, Place> mPlaces;
    std::map<dev_t, Disk> mDisks;
    std::set<std::string> mMissing;  // folders the steps create, each counted once
};

// A write of the plans, on its disk: what it takes beyond what is there already, and an old file
// it replaces, which stays until the new one is whole.
void take(Disk& d, uint64_t& bucket, const PlannedWrite& w) {
    const uint64_t grown = d.rounded(w.bytes), had = d.rounded(w.kept), old = d.rounded(w.replaced);
    const uint64_t there = plus(had, old);
    bucket = plus(bucket, grown > there ? grown - there : 0);
    if (old) d.replaced.push_back(std::min(old, grown));
}

bool fail(UpdateContext& context, UpdateProgress& progress, StorageNote::Folder folder, int error,
          const std::string& path, uint64_t neededBytes) {
    StorageNote note(context, folder, "folders");
    note.failed(progress, error, path);
    progress.error = "Failed to download one or more files. Check log for details.";
    progress.playerMessage = note.message(neededBytes);
    return false;
}

bool holdsNothing(const std::string&, uint64_t, const std::string&) { return false; }

enum class Verdict { Fits, NoRoom, Refused };

// The steps' plans added up per file system, with `holds` telling which files hold a content
// already. The failure is told only when `tell` (a refusal always).
Verdict measure(UpdateContext& context, UpdateProgress& progress, const std::vector<ManifestBundle>& bundles,
                HoldsContent holds, bool tell) {
    const std::string cacheDir = context.tempDir().str();
    const std::string gameDir = context.gameDir().str();
    Survey survey;

    // The cache folder: what the download step writes for each bundle and what the unpacking
    // writes for each content.
    std::string firstCacheFile = qo::path::join(cacheDir, "x");
    for (const ManifestBundle& b : bundles)
        if (isValidChecksum(b.checksum)) {
            firstCacheFile = context.getSystemTempPath(b.checksum) + ".bundle";
            break;
        }
    Place& cache = survey.place(cacheDir, firstCacheFile);
    Disk& cacheDisk = *cache.disk;
    const std::shared_ptr<Manifest> manifest = context.manifest();
    const auto targets = targetsByContent(manifest.get(), bundles);
    std::map<std::string, bool> inCacheAfter;  // content -> the apply takes it from the cache
    for (const ManifestBundle& b : bundles) {
        const BundlePlan plan = planBundle(context, b, targets, holds);
        if (plan.action == BundlePlan::Refuse) continue;  // refused by the steps
        for (const PlannedWrite& w : plan.writes) take(cacheDisk, cacheDisk.forCache, w);
        for (const ManifestEntry& e : b.entries) {
            if (!isValidChecksum(e.checksum) || inCacheAfter.count(e.checksum)) continue;
            const ContentPlan content = planContent(context, e, targets, plan.fileAfter(), holds);
            if (content.writes()) take(cacheDisk, cacheDisk.forCache, content.write);
            inCacheAfter[e.checksum] = content.inCacheAfter();
        }
    }

    // The game folder. The apply moves a content's last file in from the cache where it can
    // (the same mount): that takes no new room. Every other file is copied beside the one it
    // replaces, whose bytes come free only when the copy is moved over it; so the folder needs
    // what each file grows by, and on top, at the peak, the old files of those being replaced at
    // that moment: one per thread of the apply, counted as the largest ones. A content in place
    // under every name is written nowhere.
    const Place* refused = cache.refusal ? &cache : nullptr;
    const ApplyPlan apply = planApply(bundles);
    for (const auto& [checksum, entries] : apply.byChecksum) {
        for (const ManifestEntry* e : entries) {
            const std::string target = context.getSystemGamePath(e->filename);
            Place& place = survey.place(qo::path::parent(target).str(), target);
            if (place.refusal && !refused) refused = &place;
        }
        const auto there = inCacheAfter.find(checksum);
        const bool sourceThere = there != inCacheAfter.end() && there->second;
        for (const PlannedWrite& w : contentWrites(context, context.getSystemTempPath(checksum), entries, sourceThere)) {
            Place& place = survey.place(qo::path::parent(w.path).str(), w.path);
            if (!w.movedFrom.empty() && cache.mount && place.mount == cache.mount) continue;
            take(*place.disk, place.disk->forGame, w);
        }
    }
    if (refused) {
        const bool inCache = refused == &cache;
        const std::string& root = inCache ? cacheDir : gameDir;
        QO_LOG_ERROR << "Not downloading the update: the " << (inCache ? "cache" : "game") << " folder " << root
                     << " cannot be written: " << (refused->folder == root ? "" : refused->folder + ": ")
                     << strerror(refused->refusal);
        fail(context, progress, inCache ? StorageNote::Cache : StorageNote::Game, refused->refusal, refused->first,
             0);
        return Verdict::Refused;
    }
    const size_t threads = stepPoolSize(std::thread::hardware_concurrency());
    for (auto& [dev, d] : survey.disks()) {
        std::sort(d.replaced.begin(), d.replaced.end(), std::greater<>());
        for (size_t i = 0; i < std::min(threads, d.replaced.size()); ++i) d.forGame = plus(d.forGame, d.replaced[i]);
        const uint64_t needed = plus(plus(d.forCache, d.forGame), d.forFolders);
        if (!d.known || needed <= d.free) continue;
        if (!tell) return Verdict::NoRoom;
        const std::string& root = d.forGame ? gameDir : cacheDir;
        QO_LOG_ERROR << "Not downloading the update: it needs up to " << needed << " bytes on the file system of "
                     << d.folder << " (" << d.forCache << " for the cache folder " << cacheDir << ", " << d.forGame
                     << " for the game folder " << gameDir << ", " << d.forFolders << " for new folders), and "
                     << d.free << " bytes are free there";
        fail(context, progress, d.forGame ? StorageNote::Game : StorageNote::Cache, ENOSPC, root, needed);
        return Verdict::NoRoom;
    }
    return Verdict::Fits;
}

} // namespace

bool roomForUpdate(UpdateContext& context, UpdateProgress& progress, const std::vector<ManifestBundle>& bundles) {
    if (bundles.empty()) return true;
    // First as though nothing were in place already, which reads no file. Only where that does
    // not fit are the files that pass for a content by their size read for their digests.
    switch (measure(context, progress, bundles, holdsNothing, false)) {
    case Verdict::Fits: return true;
    case Verdict::Refused: return false;
    case Verdict::NoRoom: break;
    }
    return measure(context, progress, bundles, holdsContent, true) == Verdict::Fits;
}

} // namespace update::detail
