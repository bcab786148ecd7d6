// Before the bundle step requests its first byte: can the cache folder and the game folder be
// written, and do they have room for what this update will put there?
#pragma once

#include <vector>

#include "update/manifest.h"
#include "update/progress.h"
#include "update/update_context.h"

namespace update::detail {

// True when the update may go on. Otherwise the step's failure is set in `progress` (counted in
// `errors` and `storageErrors`, `error`, `playerMessage` naming the folder, what is needed and
// what is free) and the cause is logged; nothing has been downloaded or written. What is
// needed is the steps' own plans (step_plans.h) added up per file system.
bool roomForUpdate(UpdateContext& context, UpdateProgress& progress, const std::vector<ManifestBundle>& bundles);

} // namespace update::detail
