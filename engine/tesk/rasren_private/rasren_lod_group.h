// A level-of-detail group: a distance from the eye to a reference point picks a level, and the
// members whose level range holds it are drawn. Members link themselves into the group's list.
#pragma once

#include <vector>

#include "qo/counted.h"
#include "qo/dlist.h"
#include "qo/vecmath.h"
#include "tesk/renderer.h"

namespace tesk {

class RasRenSceneOwner;
class RasRenMeshInstance;

class RasRenLODGroup : public ren::LODGroup {
public:
    explicit RasRenLODGroup(RasRenSceneOwner* scene) : mScene(scene) {}
    // Its members are then members of no group.
    ~RasRenLODGroup() override;

    void setCutoffs(const std::vector<float>& cutoffs) override;
    void setReference(qo::RefNoCount<ren::MeshInstance> instance, const qo::Vec3<float>& point) override;
    void remove() override;

    // The first level whose cutoff lies beyond the distance; at or beyond the last cutoff the
    // coarsest level (the number of cutoffs). Without a reference instance the point is taken
    // in world space.
    int CalculateLODLevel(const qo::Vec3<float>& eye) const;

    // The scene is going, or has let it go.
    void orphan() { mScene = nullptr; }

    // In the order they joined; a member joins through joinLODGroup and leaves through
    // leaveLODGroup.
    const qo::DList<RasRenMeshInstance>& members() const { return mMembers; }

private:
    friend void joinLODGroup(qo::RefNoCount<ren::LODGroup> group, RasRenMeshInstance* instance);
    friend void leaveLODGroup(RasRenMeshInstance* instance);
    void membersChanged();

    RasRenSceneOwner* mScene;  // null once the scene is gone
    std::vector<float> mCutoffs;
    qo::DList<RasRenMeshInstance> mMembers;
    qo::Ref<ren::MeshInstance> mReferenceInstance;
    qo::Vec3<float> mReferencePoint;
};

} // namespace tesk
