// What the download, the unpacking and the apply will do, decided before they do it: each step
// executes from its plan, and the room check adds the plans' writes up, so the two never
// disagree on which files are written, where and how large.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "update/manifest.h"
#include "update/placed.h"
#include "update/update_context.h"

namespace update::detail {

// A file a step writes, as it stands once written.
struct PlannedWrite {
    std::string path;
    uint64_t bytes = 0;
    // Of those, already under `path`: a part gone on from, or a file written over from its start.
    uint64_t kept = 0;
    // An old file under the name that the new one, written beside it, is renamed over: both
    // take room until then.
    uint64_t replaced = 0;
    // Renamed in from there when that is on the same mount (taking no new room); copied otherwise.
    std::string movedFrom;
};

// Tells whether the file at `path` holds the content of `size` bytes and digest `checksum`: the
// steps read the digest (holdsContent); the room check first takes nothing for held.
using HoldsContent = bool (*)(const std::string& path, uint64_t size, const std::string& checksum);

// -- The bundle download --

// Where a content of a bundle may be found without the bundle: the file the unpacking made of it
// in the cache (a run stopped after the unpacking, which removed the bundle's file), or a
// game-folder file of one of its entries that the apply put in place already (a run stopped or
// failed during the apply). Only files with the entry's size are named; their digests decide.
struct CachedContent {
    std::string checksum;
    uint64_t size = 0;
    std::vector<std::string> candidates;  // the cache's file first
    bool inCache = false;                 // the first candidate is the cache's file
    std::string found;                    // the candidate that holds it (planBundle)
};

// The first candidate that holds the content by `holds`; "" when none does.
std::string verifiedCandidate(const CachedContent& content, HoldsContent holds = holdsContent);

struct BundlePlan {
    enum Action {
        Refuse,  // its checksum is not a lower-case SHA-1
        Verify,  // its file is in the cache: kept when its digest matches, fetched otherwise
        Reuse,   // no file, but every content it holds is in the cache or in place
        Fetch,   // fetched, from the bytes its part holds on
    };
    Action action = Fetch;
    std::string path;                     // the bundle's file in the cache
    std::vector<CachedContent> contents;  // Reuse: one per distinct content, each found
    uint64_t held = 0;                    // what its part file holds already (heldBundleBytes)
    // What the step writes for it: its part, grown to the bundle's size, unless its file has
    // that size already or its contents are reused.
    std::vector<PlannedWrite> writes;
    // The unpacking finds the bundle's file (unless every content verified in its place).
    bool fileAfter() const { return action == Verify || action == Fetch; }
};

// Decides the bundle step's course for `bundle`; `holds` decides which candidates hold their
// content (with holdsContent it reads them: call it from a task). `targets`: targetsByContent
// over the step's bundles and the manifest.
BundlePlan planBundle(UpdateContext& context, const ManifestBundle& bundle, const ContentTargets& targets,
                      HoldsContent holds);

// -- The unpacking --

struct ContentPlan {
    enum Source {
        Extract,   // from the bundle's file
        InCache,   // no bundle file; the content is in the cache already
        InPlace,   // no bundle file; every game-folder name holds it: nothing is written
        CopyBack,  // no bundle file; some names hold it: copied back to the cache from `from`
        Lost,      // no bundle file, and the content is nowhere whole
    };
    Source source = Extract;
    std::string to;        // the content's file in the cache
    std::string from;      // CopyBack
    PlannedWrite write;    // Extract and CopyBack: `to`
    bool writes() const { return source == Extract || source == CopyBack; }
    // Once unpacked, the apply takes it from the cache (otherwise it is in place, or lost).
    bool inCacheAfter() const { return source != InPlace && source != Lost; }
};

// How the entry's content reaches the cache. `bundleThere`: whether the bundle's file is in
// the cache when the unpacking runs.
ContentPlan planContent(UpdateContext& context, const ManifestEntry& entry, const ContentTargets& targets,
                        bool bundleThere, HoldsContent holds);

// -- The apply --

struct ApplyPlan {
    std::vector<const ManifestEntry*> refused;  // a file name or checksum that cannot be used
    std::map<std::string, std::vector<const ManifestEntry*>> byChecksum;
    std::set<std::string> folders;  // game-folder folders the files go to, relative
};
ApplyPlan planApply(const std::vector<ManifestBundle>& bundles);

// What the apply writes for a content whose file in the cache is `source`: nothing when that
// is not there (`sourceThere` false: the content is in place under every name); otherwise each
// target written beside its old file and renamed over it, the last one moved in.
std::vector<PlannedWrite> contentWrites(UpdateContext& context, const std::string& source,
                                        const std::vector<const ManifestEntry*>& entries, bool sourceThere);

} // namespace update::detail
