#include "update/room_check.h"

namespace update::detail {

bool roomForUpdate(UpdateContext&, UpdateProgress&, const std::vector<ManifestBundle>&) { return true; }

} // namespace update::detail
