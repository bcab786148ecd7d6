// Unpacking: every distinct entry content of the downloaded bundles, raw or compressed, is
// written to the cache folder under its own checksum and verified by SHA-1 while it is written.
#pragma once

#include <memory>
#include <vector>

#include "update/manifest.h"
#include "update/progress.h"
#include "update/update_context.h"

namespace update {

void unpackManifestBundles(std::shared_ptr<UpdateContext> context, std::shared_ptr<UpdateProgress> progress,
                           const std::vector<ManifestBundle>& bundles);

} // namespace update
