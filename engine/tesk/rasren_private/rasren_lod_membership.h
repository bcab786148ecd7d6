// What a mesh instance may do to a level-of-detail group: join its member list and leave it.
// The group implements it; its members know it by this alone and never see its cutoffs or
// reference.
// Render thread only.
#pragma once

#include "qo/counted.h"
#include "tesk/renderer.h"

namespace tesk {

class RasRenMeshInstance;

// Links the instance at the end of the group's members (it must be in no list); nothing for a
// null group. The group's scene learns that its members changed.
void joinLODGroup(qo::RefNoCount<ren::LODGroup> group, RasRenMeshInstance* instance);
// Unlinks the instance from the group it is a member of, whose scene learns of it; nothing when
// it is in none.
void leaveLODGroup(RasRenMeshInstance* instance);

} // namespace tesk
