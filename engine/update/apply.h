// Applying an update: the unpacked contents replace their target files in the game folder,
// executables get their execute bits, files the manifest does not list are removed, and the
// bundle files go once nothing failed.
//
// A target is replaced by writing the new content beside it and renaming it over the old one,
// so a failure leaves the old file or the new one, never a missing or half-written file. The
// stale-file sweep runs only after an apply that counted no error, was not cancelled and has a
// completely read manifest: a partial build is never "cleaned up".
#pragma once

#include <memory>
#include <vector>

#include "update/manifest.h"
#include "update/progress.h"
#include "update/update_context.h"

namespace update {

// `bundles` are the bundles that were downloaded and unpacked; the context's manifest is the
// list of files to keep and its manifestOnDisk the stored manifest (also kept).
void updateGameFiles(std::shared_ptr<UpdateContext> context, std::shared_ptr<UpdateProgress> progress,
                     const std::vector<ManifestBundle>& bundles);

} // namespace update
