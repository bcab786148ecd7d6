// Proves before an update that folders and files can be created and removed in the cache folder
// and the game folder; stops at the first failure, counting it in `errors`.
#pragma once

#include <memory>

#include "update/progress.h"
#include "update/update_context.h"

namespace update {

void sanityTest(std::shared_ptr<UpdateContext> context, std::shared_ptr<UpdateProgress> progress);

} // namespace update
