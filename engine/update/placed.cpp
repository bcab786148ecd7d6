/*
 * Finds candidate files for a content by name and size, and separately confirms one file by size
 * and digest.
 */
#include "update/placed.h"

#include "tesk/osutil.h"
#include "update/manifest.h"

namespace update::detail {

std::vector<std::string> targetsOfSize(UpdateContext& context, const ContentTargets& targets,
                                       const std::string& checksum, uint64_t size) {
    std::vector<std::string> out;
    const auto it = targets.find(checksum);
    // An unlisted checksum yields an empty list, not an error.
    if (it == targets.end()) return out;
    for (const std::string& name : it->second) {
        std::string placed = context.getSystemGamePath(name);
        if (tesk::osutil::fileSize(placed) == size) out.push_back(std::move(placed));
    }
    return out;
}

bool holdsContent(const std::string& path, uint64_t size, const std::string& checksum) {
    // The size test comes first, so a file of another length is never hashed.
    return tesk::osutil::fileSize(path) == size && readAndChecksum(path, nullptr) == checksum;
}

} // namespace update::detail
