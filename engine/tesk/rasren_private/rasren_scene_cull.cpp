#include "tesk/rasren_private/rasren_scene_cull.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#include "qo/obb.h"
#include "tesk/rasren_private/rasren_lod_group.h"
#include "tesk/rasren_private/rasren_mesh_instance.h"

namespace tesk {

namespace {

// Counts membership changes of all groups: one counter for every scene, since an instance may
// join a group of a scene other than its own. Atomic only so that renderers of several threads
// may each keep scenes.
std::atomic<uint64_t> gMembershipChanges{1};

constexpr uint32_t kNoSlot = std::numeric_limits<uint32_t>::max();

float sumOfMagnitudes(const qo::Vec3<float>& v) { return std::fabs(v.x) + std::fabs(v.y) + std::fabs(v.z); }

} // namespace

// [SECTION] Entries

void RasRenCullEntry::buildCorners(qo::Vec3<float>* out) const {
    qo::OBB::buildCorners(centre, extents, out);  // the same sums in the same order as the box's own
}

void RasRenCullPlane::make(const qo::Frustum& frustum, std::vector<RasRenCullPlane>& out) {
    out.clear();
    for (const qo::Plane4f& p : frustum.planes)
        out.push_back({p, std::sqrt(p.a * p.a + p.b * p.b + p.c * p.c), std::fabs(p.a) + std::fabs(p.b) + std::fabs(p.c)});
}

bool RasRenCullEntry::meetsFrustum(const qo::Frustum& frustum, const std::vector<RasRenCullPlane>& planes) const {
    // Far more than the few roundings of a corner's sums and of its distance to a plane.
    constexpr float kTolerance = 1e-5f;
    bool unsure = false;
    for (const RasRenCullPlane& q : planes) {
        const qo::Plane4f& p = q.plane;
        const float d = p.distance(centre);
        const float tolerance = kTolerance * (q.normSum * magnitude + std::fabs(p.d));
        // The sphere first: it holds the box, so what it settles holds for the box.
        const float r = radius * q.normLength;
        if (d - r >= tolerance) continue;
        if (d + r < -tolerance) return false;
        // The box's reach towards the plane's front: its farthest corner lies at d + reach.
        const float reach = std::fabs(p.a * extents[0].x + p.b * extents[0].y + p.c * extents[0].z) +
                            std::fabs(p.a * extents[1].x + p.b * extents[1].y + p.c * extents[1].z) +
                            std::fabs(p.a * extents[2].x + p.b * extents[2].y + p.c * extents[2].z);
        if (d + reach >= tolerance) continue;
        if (d + reach < -tolerance) return false;
        unsure = true;  // within rounding of the plane (or not a number): the corners decide
    }
    if (!unsure) return true;
    qo::Vec3<float> corners[8];
    buildCorners(corners);
    return frustum.intersectsConvexPointSet(corners, 8);
}

// [SECTION] The list

void RasRenCullList::noteMembershipChange() { gMembershipChanges.fetch_add(1, std::memory_order_relaxed); }

bool RasRenCullList::current() const {
    return mBuilt && mBuiltAt == gMembershipChanges.load(std::memory_order_relaxed);
}

void RasRenCullList::fill(uint32_t i, RasRenMeshInstance& m) {
    RasRenCullEntry& e = mEntries[i];
    RasRenCullGate& g = mGates[i];
    g.lodMin = m.lodMin();
    g.lodMax = m.lodMax();
    g.verdictFor = 0;
    g.flags = uint8_t(g.flags & RasRenCullGate::kForeign);
    if (m.kind() == ren::TK_World) g.flags |= RasRenCullGate::kWorld;
    if (m.requiresDistanceSort()) g.flags |= RasRenCullGate::kDistanceSort;
    e.distanceBias = m.distanceBias();
    if (e.callCount <= 32) {
        e.effectMask = 0;
        for (uint32_t k = 0; k < e.callCount; ++k)
            if (e.calls[k].effect) e.effectMask |= 1u << k;
        g.flags |= RasRenCullGate::kEffectMask;
    }
    if (m.boundsDirty()) {
        g.flags |= RasRenCullGate::kBoundsDirty;
        return;
    }
    const qo::OBB& b = m.bounds();
    e.centre = b.center;
    b.buildOrientedExtents(e.extents);
    e.radius = m.cullRadius();
    e.magnitude = sumOfMagnitudes(e.centre) + sumOfMagnitudes(e.extents[0]) + sumOfMagnitudes(e.extents[1]) +
                  sumOfMagnitudes(e.extents[2]);
}

void RasRenCullList::update(const std::list<qo::Ref<RasRenLODGroup>>& groups, RasRenSceneOwner* owner) {
    if (current()) return;
    const uint64_t at = gMembershipChanges.load(std::memory_order_relaxed);
    mEntries.clear();
    mGates.clear();
    mSpans.clear();
    for (const auto& group : groups) {
        const uint32_t begin = uint32_t(mEntries.size());
        for (RasRenMeshInstance* m : group->members()) {
            const uint32_t i = uint32_t(mEntries.size());
            RasRenCullEntry& e = mEntries.emplace_back();
            RasRenCullGate& g = mGates.emplace_back();
            e.instance = m;
            // The calls never move: an instance's list of them keeps its length for its life.
            e.calls = const_cast<RasRenDrawCall*>(m->drawCalls().data());
            e.callCount = uint32_t(m->drawCalls().size());
            g.flags = 0;
            if (m->scene() == owner)
                m->setCullSlot(i);
            else
                g.flags = RasRenCullGate::kForeign;
            fill(i, *m);
        }
        mSpans.push_back({group.get(), begin, uint32_t(mEntries.size())});
    }
    mBuiltAt = at;
    mBuilt = true;
    ++mBuilds;
}

uint32_t RasRenCullList::planesSeen(const qo::Frustum& frustum) {
    // Bit for bit: the same planes give the same answers.
    const bool same = mPlanesNumber != 0 && frustum.planes.size() == mPlanes.size() &&
                      (mPlanes.empty() || std::memcmp(frustum.planes.data(), mPlanes.data(),
                                                      mPlanes.size() * sizeof(qo::Plane4f)) == 0);
    if (!same) {
        mPlanes = frustum.planes;
        if (++mPlanesNumber == 0) {
            // Wrapped: no entry may keep an answer for an older number.
            for (RasRenCullGate& g : mGates) g.verdictFor = 0;
            mPlanesNumber = 1;
        }
    }
    return mPlanesNumber;
}

void RasRenCullList::refresh(RasRenMeshInstance* m) {
    const uint32_t slot = m->cullSlot();
    if (slot == kNoSlot || !current() || slot >= mEntries.size() || mEntries[slot].instance != m) return;
    fill(slot, *m);
}

} // namespace tesk
