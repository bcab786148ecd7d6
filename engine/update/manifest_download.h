// Fetching from the download host: the manifest (made the context's manifest and stored, still
// compressed, at the context's manifestOnDisk) and the bundles the check listed (one verified
// file per bundle in the cache folder, a cached file with the right digest reused, the SHA-1
// computed while the bytes arrive). A transfer is given up after three attempts in a row that
// brought nothing (see update/attempt.h), spaced by the context's retry pauses when the host
// could not be reached; an attempt cut part way goes on from the bytes it has, and so does the
// next run after attempts given up, a cancel or a kill (the part file stays in the cache). A
// reply that is not the rest of the bundle never touches the part; a bundle file that cannot be
// written for want of room or permission ends that bundle's attempts at once, keeping what was
// written whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "qo/stringrange.h"
#include "update/manifest.h"
#include "update/progress.h"
#include "update/update_context.h"

namespace update {

// The manifest, or null when it could not be obtained (counted in `errors` with the summary
// text set) or the transfer was cancelled (nothing counted). A manifest that does not inflate,
// is not JSON or reads only in part is a failure like a failed transfer, and nothing is stored.
std::shared_ptr<Manifest> downloadManifest(std::shared_ptr<UpdateContext> context,
                                           std::shared_ptr<UpdateProgress> progress, qo::StringRange name);

// Blocks until every bundle was reused, downloaded or given up; one error per bundle given up.
void downloadManifestEntries(std::shared_ptr<UpdateContext> context, std::shared_ptr<UpdateProgress> progress,
                             std::shared_ptr<DownloadProgressAggregator> aggregator,
                             const std::vector<ManifestBundle>& bundles);

namespace detail {

// Bytes of the bundle the cache holds already in its part file (what a cut attempt, a cancel
// or a killed run left), at most the bundle's size: its download asks the host for the rest
// only. 0 when there is none. The bundle's own file, when there, is checked apart (its digest
// decides whether it is reused).
uint64_t heldBundleBytes(UpdateContext& context, const ManifestBundle& bundle);
// What the cache holds of the bundle for the next try: all of it when its file of the bundle's
// size is there (its digest unread), otherwise heldBundleBytes.
uint64_t keptBundleBytes(UpdateContext& context, const ManifestBundle& bundle);

// The bundle whose part file (or the whole body kept beside it) is named `name` in the cache
// folder; "" for any other name.
std::string bundleOfPart(const std::string& name);

// The part files of the cache folder (full paths) nothing will go on from, when this stream still
// wants the bundles in `kept`: those of bundles this stream's stored manifest names and no other
// stream's (otherStreamManifests), and, when every other stream's manifest could be read, those
// of bundles no manifest names. The cache folder is shared by the streams: a part another stream
// may go on from is never among them.
std::vector<std::string> sweepableParts(UpdateContext& context, const std::set<std::string>& kept);

// How much received data the bundle step may hold on its way to the disk, in bytes: per transfer
// and over all its transfers together. A transfer that would go past either waits, paused,
// until the writers catch up. Counted in the writer's blocks of 256 KiB, at least two per
// transfer.
struct BundleQueueLimits {
    size_t perTransfer = size_t(4) << 20;
    size_t total = size_t(16) << 20;
};

// What the step held at most, and how often a transfer had to wait.
struct BundleQueueStats {
    size_t peakPerTransfer = 0;
    size_t peakTotal = 0;
    uint64_t pauses = 0;
    // The limits in force (the ones asked for, in whole blocks).
    size_t perTransferLimit = 0;
    size_t totalLimit = 0;
};

// The step with its limits; fills `stats` (when not null) once every bundle is done.
void downloadManifestEntries(std::shared_ptr<UpdateContext> context, std::shared_ptr<UpdateProgress> progress,
                             std::shared_ptr<DownloadProgressAggregator> aggregator,
                             const std::vector<ManifestBundle>& bundles, const BundleQueueLimits& limits,
                             BundleQueueStats* stats);

} // namespace detail
} // namespace update
