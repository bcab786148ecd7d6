#include "update/step_plans.h"

#include <sys/stat.h>

#include <algorithm>

#include "qo/pathutil.h"
#include "tesk/osutil.h"
#include "update/apply.h"
#include "update/manifest_download.h"

namespace update::detail {
namespace {

constexpr uint64_t kNone = ~uint64_t(0);

// The size of the regular file at `path`; 0 when there is none (or something else is there).
uint64_t regularSize(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
}

// Every content of the bundle with at least one candidate, or empty when any has none; an empty
// bundle has nothing to reuse.
std::vector<CachedContent> unpackedContents(UpdateContext& context, const ManifestBundle& bundle,
                                            const ContentTargets& targets) {
    std::vector<CachedContent> contents;
    std::set<std::string> seen;
    for (const ManifestEntry& entry : bundle.entries) {
        if (!isValidChecksum(entry.checksum)) return {};
        if (!seen.insert(entry.checksum).second) continue;
        CachedContent c;
        c.checksum = entry.checksum;
        c.size = entry.size;
        std::string cached = context.getSystemTempPath(entry.checksum);
        if (tesk::osutil::fileSize(cached) == entry.size) {
            c.candidates.push_back(std::move(cached));
            c.inCache = true;
        }
        for (std::string& placed : targetsOfSize(context, targets, entry.checksum, entry.size))
            c.candidates.push_back(std::move(placed));
        if (c.candidates.empty()) return {};
        contents.push_back(std::move(c));
    }
    return contents;
}

} // namespace

std::string verifiedCandidate(const CachedContent& content, HoldsContent holds) {
    for (const std::string& file : content.candidates)
        if (holds(file, content.size, content.checksum)) return file;
    return {};
}

BundlePlan planBundle(UpdateContext& context, const ManifestBundle& bundle, const ContentTargets& targets,
                      HoldsContent holds) {
    BundlePlan plan;
    if (!isValidChecksum(bundle.checksum)) {
        plan.action = BundlePlan::Refuse;
        return plan;
    }
    plan.path = context.getSystemTempPath(bundle.checksum) + ".bundle";
    plan.held = heldBundleBytes(context, bundle);
    const PlannedWrite part{plan.path + kPartSuffix, bundle.size, plan.held, 0, {}};
    const uint64_t size = tesk::osutil::fileSize(plan.path);
    if (size != kNone) {
        plan.action = BundlePlan::Verify;
        // One of another size cannot match its digest.
        if (size != bundle.size) plan.writes.push_back(part);
        return plan;
    }
    std::vector<CachedContent> contents = unpackedContents(context, bundle, targets);
    for (CachedContent& c : contents)
        if ((c.found = verifiedCandidate(c, holds)).empty()) {
            contents.clear();
            break;
        }
    if (!contents.empty()) {
        plan.action = BundlePlan::Reuse;
        plan.contents = std::move(contents);
    } else {
        plan.action = BundlePlan::Fetch;
        plan.writes.push_back(part);
    }
    return plan;
}

ContentPlan planContent(UpdateContext& context, const ManifestEntry& entry, const ContentTargets& targets,
                        bool bundleThere, HoldsContent holds) {
    ContentPlan plan;
    plan.to = context.getSystemTempPath(entry.checksum);
    if (bundleThere) {
        // Written over from its start.
        plan.write = {plan.to, entry.size, std::min(regularSize(plan.to), entry.size), 0, {}};
        return plan;
    }
    // An earlier unpacking removed the bundle once its entries were out, and its run stopped
    // before the apply: the content is here already, and the download step fetched nothing.
    if (holds(plan.to, entry.size, entry.checksum)) {
        plan.source = ContentPlan::InCache;
        return plan;
    }
    // Or its apply had placed this content before it stopped or failed. Where every target
    // holds it, it is in place and nothing is copied; otherwise the apply takes it from the
    // cache for the others, as it takes every content, so it is copied back there.
    const auto it = targets.find(entry.checksum);
    const size_t names = it != targets.end() ? it->second.size() : 0;
    size_t placed = 0;
    for (const std::string& path : targetsOfSize(context, targets, entry.checksum, entry.size)) {
        if (!holds(path, entry.size, entry.checksum)) continue;
        ++placed;
        if (plan.from.empty()) plan.from = path;
    }
    if (placed && placed == names) {
        plan.source = ContentPlan::InPlace;
    } else if (placed) {
        plan.source = ContentPlan::CopyBack;
        plan.write = {plan.to, entry.size, 0, regularSize(plan.to), {}};
    } else {
        plan.source = ContentPlan::Lost;
    }
    return plan;
}

ApplyPlan planApply(const std::vector<ManifestBundle>& bundles) {
    ApplyPlan plan;
    for (const ManifestBundle& b : bundles)
        for (const ManifestEntry& e : b.entries) {
            if (!isValidFilename(e.filename) || !isValidChecksum(e.checksum)) {
                plan.refused.push_back(&e);
                continue;
            }
            plan.byChecksum[e.checksum].push_back(&e);
            plan.folders.insert(qo::path::parent(e.filename).str());
        }
    return plan;
}

std::vector<PlannedWrite> contentWrites(UpdateContext& context, const std::string& source,
                                        const std::vector<const ManifestEntry*>& entries, bool sourceThere) {
    std::vector<PlannedWrite> writes;
    if (!sourceThere) return writes;
    for (size_t i = 0; i < entries.size(); ++i) {
        const std::string target = context.getSystemGamePath(entries[i]->filename);
        const uint64_t old = regularSize(target);
        writes.push_back({target, entries[i]->size, 0, old, i + 1 == entries.size() ? source : std::string()});
    }
    return writes;
}

} // namespace update::detail
