#include "tesk/rasren_private/rasren_lod_group.h"

#include "tesk/rasren_private/rasren_lod_membership.h"
#include "tesk/rasren_private/rasren_mesh_instance.h"
#include "tesk/rasren_private/rasren_scene_owner.h"

namespace tesk {

void joinLODGroup(qo::RefNoCount<ren::LODGroup> group, RasRenMeshInstance* instance) {
    if (auto* own = static_cast<RasRenLODGroup*>(group.get())) own->members.append(instance);
}

RasRenLODGroup::~RasRenLODGroup() {
    referenceInstance = nullptr;
    members.clear();
}

void RasRenLODGroup::setCutoffs(const std::vector<float>& v) {
    if (&v != &cutoffs) cutoffs = v;
}

void RasRenLODGroup::setReference(qo::RefNoCount<ren::MeshInstance> instance, const qo::Vec3<float>& point) {
    if (referenceInstance.get() != instance.get()) referenceInstance = instance.get();
    referencePoint = point;
}

void RasRenLODGroup::remove() {
    if (scene) scene->removeLODGroup(this);
}

int RasRenLODGroup::CalculateLODLevel(const qo::Vec3<float>& eye) const {
    if (cutoffs.empty()) return 0;
    qo::Vec3<float> p = referencePoint;
    if (auto* instance = static_cast<const RasRenMeshInstance*>(referenceInstance.get());
        instance && !instance->transforms().empty())
        p = qo::transformPoint(instance->transforms().front(), referencePoint);
    const float d = qo::length(p - eye);
    for (size_t i = 0; i < cutoffs.size(); ++i)
        if (d < cutoffs[i]) return int(i);
    return int(cutoffs.size());
}

} // namespace tesk
