#include "tesk/rasren_private/rasren_scene_cull.h"

#include <cmath>
#include <cstring>
#include <span>
#include <limits>

#include "qo/obb.h"
#include "tesk/rasren_private/rasren_lod_group.h"
#include "tesk/rasren_private/rasren_mesh_instance.h"

namespace tesk {

namespace {

constexpr uint32_t kNoSlot = std::numeric_limits<uint32_t>::max();

float sumOfMagnitudes(const qo::Vec3<float>& v) { return std::fabs(v.x) + std::fabs(v.y) + std::fabs(v.z); }

// The instance's bounds must be current.
void setBox(RasRenCullEntry& e, const RasRenMeshInstance& m) {
    const qo::OBB& b = m.bounds();
    e.centre = b.center;
    b.buildOrientedExtents(e.extents);
    e.radius = m.cullRadius();
    e.magnitude = sumOfMagnitudes(e.centre) + sumOfMagnitudes(e.extents[0]) + sumOfMagnitudes(e.extents[1]) +
                  sumOfMagnitudes(e.extents[2]);
}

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

void RasRenCullList::fill(uint32_t i, RasRenMeshInstance& m) {
    RasRenCullEntry& e = mEntries[i];
    RasRenCullGate& g = mGates[i];
    ++mFills;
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
    setBox(e, m);
}

void RasRenCullList::fillBounds(uint32_t i) {
    RasRenCullEntry& e = mEntries[i];
    RasRenCullGate& g = mGates[i];
    ++mFills;
    e.instance->currentBounds();
    setBox(e, *e.instance);
    g.flags = uint8_t(g.flags & ~RasRenCullGate::kBoundsDirty);
    g.verdictFor = 0;
}

void RasRenCullList::update(const std::list<qo::Ref<RasRenLODGroup>>& groups, RasRenSceneOwner* owner) {
    if (!mStale) return;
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
            const std::span<RasRenDrawCall> calls = m->cullCalls();
            e.calls = calls.data();
            e.callCount = uint32_t(calls.size());
            g.flags = 0;
            if (m->scene() == owner)
                m->setCullSlot(i);
            else
                g.flags = RasRenCullGate::kForeign;
            fill(i, *m);
        }
        mSpans.push_back({group.get(), begin, uint32_t(mEntries.size())});
    }
    mStale = false;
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

bool RasRenCullList::holds(uint32_t slot, const RasRenMeshInstance* m) const {
    return slot != kNoSlot && !mStale && slot < mEntries.size() && mEntries[slot].instance == m;
}

void RasRenCullList::refresh(RasRenMeshInstance* m) {
    if (holds(m->cullSlot(), m)) fill(m->cullSlot(), *m);
}

void RasRenCullList::boundsChanged(RasRenMeshInstance* m) {
    // The rest of the entry holds: a moving instance costs its box alone, once, when it is read.
    if (holds(m->cullSlot(), m)) mGates[m->cullSlot()].flags |= RasRenCullGate::kBoundsDirty;
}

} // namespace tesk
