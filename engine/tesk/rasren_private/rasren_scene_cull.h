// What the culling reads of a scene's mesh instances, packed in walk order (the scene's
// level-of-detail groups in list order, each group's members in member order), so that a
// frame's culling walks one array instead of chasing every instance. Kept in step with the
// instances: a change of membership in one of the scene's groups makes the next walk rebuild
// the array; an instance of the scene whose range, kind, sort wish or bounds change refreshes its
// own entry.
// Members of a group of the scene that belong to another scene (or to none) are read afresh
// each frame. Render thread only.
#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include "qo/counted.h"
#include "qo/frustum.h"
#include "qo/vecmath.h"
#include "tesk/renderer.h"

namespace tesk {

class RasRenLODGroup;
class RasRenMeshInstance;
class RasRenSceneOwner;
struct RasRenDrawCall;
struct RasRenCullPlane;

// What the walk reads of every member, apart from the rest: over a still scene a frame's walk
// reads little more than these.
struct RasRenCullGate {
    enum Flags : uint8_t {
        kBoundsDirty = 1,       // the entry's box is stale: fillBounds brings it in
        kDistanceSort = 2,      // the instance asked for distance sorting
        kForeign = 4,           // not kept in step: refreshed from the instance every walk
        kWorld = 8,             // of kind 0: tested against the occluders and the frustum
        kEffectMask = 16,       // the entry's effectMask tells which calls have an effect
        kCallsAtInfinity = 32,  // every call's sort distance is +infinity already
    };
    int32_t lodMin, lodMax;
    // The frustum test's answer for the planes of that number (RasRenCullList::planesSeen); 0:
    // none since the entry last changed.
    uint32_t verdictFor;
    bool verdict;
    uint8_t flags;
};

struct RasRenCullEntry {
    qo::Vec3<float> centre;
    // halfExtents[k] times axis k, as the box builds its corners: centre ± e0 ± e1 ± e2.
    qo::Vec3<float> extents[3];
    float radius;     // the sum of the half extents: a sphere around the box
    float magnitude;  // the sum of every component's magnitude, the scale of rounding errors
    float distanceBias;
    uint32_t effectMask;  // bit k: call k has an effect (for the first 32 calls)
    RasRenMeshInstance* instance;
    RasRenDrawCall* calls;  // the instance's cullCalls(), which never move
    uint32_t callCount;

    // The eight corners in the box's own order (qo::OBB::buildCorners), bit for bit.
    void buildCorners(qo::Vec3<float>* out) const;
    // Whether the box meets the frustum, as qo::Frustum::intersectsConvexPointSet finds for its
    // corners: each plane is settled from the centre and extents unless the box comes within
    // rounding error of it, and only then are the corners tested. planes: the frustum's, made by
    // RasRenCullPlane::make.
    bool meetsFrustum(const qo::Frustum& frustum, const std::vector<RasRenCullPlane>& planes) const;
};

// A frustum plane with the sizes of its normal, taken once per walk.
struct RasRenCullPlane {
    qo::Plane4f plane;
    float normLength;  // scales a sphere's radius into the plane's distances
    float normSum;     // the sum of the normal's magnitudes: scales rounding errors
    static void make(const qo::Frustum& frustum, std::vector<RasRenCullPlane>& out);
};

class RasRenCullList {
public:
    // A range of entries: the members of one group.
    struct Span {
        RasRenLODGroup* group;
        uint32_t begin, end;
    };

    RasRenCullList() = default;
    RasRenCullList(const RasRenCullList&) = delete;
    RasRenCullList& operator=(const RasRenCullList&) = delete;

    // Rebuilds the entries from the groups' member lists when a membership changed since the
    // last build; owner's own instances are then kept in step by refresh.
    void update(const std::list<qo::Ref<RasRenLODGroup>>& groups, RasRenSceneOwner* owner);
    // The instance's entry takes its current state, when the list is current and holds it.
    void refresh(RasRenMeshInstance* instance);
    // The same for a change of the instance's bounds alone: the entry is marked for fillBounds.
    void boundsChanged(RasRenMeshInstance* instance);
    // Copies what the culling reads of the instance into entry i (the box only when it is
    // current).
    void fill(uint32_t i, RasRenMeshInstance& instance);
    // Entry i's box, from its instance's current bounds (recomputed first when stale).
    void fillBounds(uint32_t i);
    // The member list of one of the scene's groups, or the list of groups, changed.
    void noteMembershipChange() { mStale = true; }

    std::vector<RasRenCullEntry>& entries() { return mEntries; }
    std::vector<RasRenCullGate>& gates() { return mGates; }
    const std::vector<Span>& spans() const { return mSpans; }
    // Rebuilds so far, and entries written so far (by fill and fillBounds).
    int builds() const { return mBuilds; }
    long long fills() const { return mFills; }
    // A number for the frustum's planes: the same as last time for the same planes, so that an
    // entry unchanged since then keeps its answer (a still camera over a still scene).
    uint32_t planesSeen(const qo::Frustum& frustum);

private:
    // Whether entry slot is the instance's in a current list.
    bool holds(uint32_t slot, const RasRenMeshInstance* instance) const;

    std::vector<RasRenCullEntry> mEntries;
    std::vector<RasRenCullGate> mGates;  // one per entry
    std::vector<Span> mSpans;
    std::vector<qo::Plane4f> mPlanes;
    uint32_t mPlanesNumber = 0;
    bool mStale = true;
    int mBuilds = 0;
    long long mFills = 0;
};

} // namespace tesk
