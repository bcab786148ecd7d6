// What a mesh instance may do to a level-of-detail group: join its member list. The group
// implements it; its members know it by this alone and never see its cutoffs or reference.
// Render thread only.
#pragma once

#include "qo/counted.h"
#include "tesk/renderer.h"

namespace tesk {

class RasRenMeshInstance;

// Links the instance at the end of the group's members (it must be in no list); nothing for a
// null group.
void joinLODGroup(qo::RefNoCount<ren::LODGroup> group, RasRenMeshInstance* instance);

} // namespace tesk
