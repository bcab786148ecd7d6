/*
 * Keeps a group's member list in step with each member's pointer back to the group, and picks a
 * level from the eye's distance. joinLODGroup and leaveLODGroup change both sides together and
 * then tell the group's scene, if it still has one. An instance has to leave its group before it
 * joins another.
 */
#include "tesk/rasren_private/rasren_lod_group.h"

#include "tesk/rasren_private/rasren_lod_membership.h"
#include "tesk/rasren_private/rasren_mesh_instance.h"
#include "tesk/rasren_private/rasren_scene_owner.h"

namespace tesk {

void joinLODGroup(qo::RefNoCount<ren::LODGroup> group, RasRenMeshInstance* instance) {
    auto* own = static_cast<RasRenLODGroup*>(group.get());
    if (!own) return;
    own->mMembers.append(instance);
    instance->mLODGroup = own;
    own->membersChanged();
}

void leaveLODGroup(RasRenMeshInstance* instance) {
    RasRenLODGroup* group = instance->mLODGroup;
    instance->unlink();
    instance->mLODGroup = nullptr;
    if (group) group->membersChanged();
}

RasRenLODGroup::~RasRenLODGroup() {
    // Released before the walk: if this was the last reference to a member, its destructor calls
    // leaveLODGroup, which would unlink it from the list during the loop.
    mReferenceInstance = nullptr;
    for (RasRenMeshInstance* m : mMembers) m->mLODGroup = nullptr;
    mMembers.clear();
}

void RasRenLODGroup::membersChanged() {
    // Only the scene that walks this group rebuilds; members may be instances of other scenes.
    if (mScene) mScene->lodMembershipChanged();
}

void RasRenLODGroup::setCutoffs(const std::vector<float>& v) {
    if (&v != &mCutoffs) mCutoffs = v;
}

void RasRenLODGroup::setReference(qo::RefNoCount<ren::MeshInstance> instance, const qo::Vec3<float>& point) {
    if (mReferenceInstance.get() != instance.get()) mReferenceInstance = instance.get();
    mReferencePoint = point;
}

void RasRenLODGroup::remove() {
    if (mScene) mScene->removeLODGroup(this);
}

int RasRenLODGroup::CalculateLODLevel(const qo::Vec3<float>& eye) const {
    if (mCutoffs.empty()) return 0;
    qo::Vec3<float> p = mReferencePoint;
    if (auto* instance = static_cast<const RasRenMeshInstance*>(mReferenceInstance.get());
        instance && !instance->transforms().empty())
        p = qo::transformPoint(instance->transforms().front(), mReferencePoint);
    const float d = qo::length(p - eye);
    // Cutoffs 10 and 20 give level 0 at distance 5, level 1 at 10 and level 2 at 20. They must
    // ascend: with 20 and 10, level 1 could not be picked.
    for (size_t i = 0; i < mCutoffs.size(); ++i)
        if (d < mCutoffs[i]) return int(i);
    return int(mCutoffs.size());
}

} // namespace tesk
