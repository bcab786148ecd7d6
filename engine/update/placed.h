// Where a content already is in the game folder: the files its entries name there, those of the
// entry's size first (cheap), then their digests.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "update/update_context.h"

namespace update::detail {

// Content checksum -> the file names its entries have in the game folder (targetsByContent).
using ContentTargets = std::map<std::string, std::vector<std::string>>;

// The game-folder files named for `checksum` in `targets` that hold `size` bytes, as full paths,
// in the order of `targets`. Only their sizes are read.
std::vector<std::string> targetsOfSize(UpdateContext& context, const ContentTargets& targets,
                                       const std::string& checksum, uint64_t size);

// The file holds `size` bytes whose SHA-1 is `checksum`.
bool holdsContent(const std::string& path, uint64_t size, const std::string& checksum);

} // namespace update::detail
