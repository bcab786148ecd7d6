// Fetching from the download host: the manifest (made the context's manifest and stored, still
// compressed, at the context's manifestOnDisk) and the bundles the check listed (one verified
// file per bundle in the cache folder, a cached file with the right digest reused, up to three
// attempts each, the SHA-1 computed while the bytes arrive).
#pragma once

#include <memory>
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

} // namespace update
