// The manifest check: compares the game folder with the context's manifest and lists the
// bundles that must be fetched again (an entry missing, different, or lacking the execute bits
// the manifest asks for). Runs one task per bundle on up to four threads and blocks until done.
#pragma once

#include <memory>
#include <vector>

#include "update/manifest.h"
#include "update/progress.h"
#include "update/update_context.h"

namespace update {

// Appends the bundles to fetch to `out` (not cleared), in the order their differences were
// found. Sorts the manifest's bundles (largest first) and each entry list (smallest first) in
// place. An entry whose filename or checksum is unusable counts one error (its bundle is not
// listed: it can never be applied); a difference is no error and is logged at Info (an entry
// not on disk as missing, a different one as a checksum failure).
void check(std::shared_ptr<UpdateContext> context, std::shared_ptr<UpdateProgress> progress,
           std::vector<ManifestBundle>& out);

} // namespace update
