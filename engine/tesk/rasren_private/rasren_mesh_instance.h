// One mesh placed in a scene: a draw call per material group, the instance's base and batch
// matrices (batch matrices also uploaded into float textures, 4096 instances per texture), its
// level-of-detail range and membership, its bounds for culling and its sort wish.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "qo/counted.h"
#include "qo/dlist.h"
#include "qo/frustum.h"
#include "qo/obb.h"
#include "tesk/material.h"
#include "tesk/rasmesh.h"
#include "tesk/rasren_private/rasren_draw_call.h"
#include "tesk/rasren_private/rasren_line_slabs.h"
#include "tesk/renderer.h"

namespace tesk {

class RasRenEffect;
class RasRenLODGroup;
class RasRenSceneOwner;
class RasRenLightingEnvironment;

// On whole cache lines; its calls and matrices on lines of its scene's slabs.
class alignas(64) RasRenMeshInstance : public ren::MeshInstance, public qo::DListItem<RasRenMeshInstance> {
public:
    static constexpr int kBatchRowsPerTexture = 4096;

    // Made only by the scene's addMesh.
    RasRenMeshInstance(RasRenSceneOwner* scene, qo::RefNoCount<RasMesh> mesh,
                       qo::RefNoCount<RasRenLightingEnvironment> environment, const qo::Mat4x4f& transform,
                       ren::TransformKind kind);
    ~RasRenMeshInstance() override;

    // [SECTION] ren::SceneInstance and ren::MeshInstance
    void setTransform(const qo::Mat4x4f& m) override;
    void setTransformKind(ren::TransformKind kind) override;
    void setDrawOrder(int order) override;
    void remove() override;
    void setTransforms(const qo::Mat4x4f* m, int count) override;
    void setBatchTransforms(const qo::Mat4x4f* m, int stride, int count) override;
    void setMaterial(int group, const Material& material) override;
    void setMaterial(qo::StringRange groupName, const Material& material) override;
    void setLODGroup(qo::RefNoCount<ren::LODGroup> group, int lodMin, int lodMax) override;
    void setRequiresDistanceSort(bool on, float bias) override;

    // [SECTION] For the scene, the culling and the lighting environment
    // Recomputes bounds (and the batch box when it changed).
    void calcBounds();
    // The bounds for culling, recomputed first when a transform changed since.
    const qo::OBB& currentBounds() {
        if (mBoundsDirty) calcBounds();
        return mBounds;
    }
    // The sum of the current bounds' half extents (a radius that holds the box); valid once the
    // bounds are.
    float cullRadius() const { return mCullRadius; }
    // The first draw call, set to draw with effect (a light volume drawn with its layer's
    // effect); null when the mesh has no material group. Its effect is changed through this
    // alone, so that the culling learns of it.
    RasRenDrawCall* firstCallDrawnWith(RasRenEffect* effect);
    // Copies the matrix pointer, counts and batch textures into every draw call.
    void updateDrawCallTransforms();
    // The scene is going.
    void orphan();
    // The entry of the scene's cull list that mirrors this instance (the list checks it is).
    uint32_t cullSlot() const { return mCullSlot; }
    void setCullSlot(uint32_t slot) { mCullSlot = slot; }

    ren::TransformKind kind() const { return mKind; }
    int lodMin() const { return mLodMin; }
    int lodMax() const { return mLodMax; }
    bool boundsDirty() const { return mBoundsDirty; }
    bool requiresDistanceSort() const { return mRequiresDistanceSort; }
    float distanceBias() const { return mDistanceBias; }
    std::span<const RasRenDrawCall> drawCalls() const { return mDrawCalls.span(); }
    // The same calls for the culling, which writes their sort distances. They never move while
    // the instance lives, so the culling may keep the pointer.
    std::span<RasRenDrawCall> cullCalls() { return mDrawCalls.span(); }
    const qo::OBB& bounds() const { return mBounds; }
    RasRenSceneOwner* scene() const { return mScene; }
    RasMesh* mesh() const { return mMesh.get(); }
    RasRenLightingEnvironment* lightingEnvironment() const { return mLightingEnvironment.get(); }
    const std::vector<Material>& materials() const { return mMaterials; }
    const std::vector<qo::Mat4x4f, LineAllocator<qo::Mat4x4f>>& transforms() const { return mTransforms; }
    int transformCount() const { return mTransformCount; }
    const std::vector<qo::Ref<Texture>>& batchTextures() const { return mBatchTextures; }
    int batchCount() const { return mBatchCount; }
    int batchStride() const { return mBatchStride; }
    const qo::AABB& batchBox() const { return mBatchBox; }
    bool batchBoxDirty() const { return mBatchBoxDirty; }

private:
    // Effect and bound parameters of draw call group for material (defined, with a renderer).
    void bindMaterial(int group, const Material& material);
    void clearBatch();
    void uploadBatchTextures();
    // Tell the scene that what its culling mirrors of this instance changed: anything, or only
    // the bounds.
    void cullStateChanged();
    void boundsChanged();

    friend void joinLODGroup(qo::RefNoCount<ren::LODGroup> group, RasRenMeshInstance* instance);
    friend void leaveLODGroup(RasRenMeshInstance* instance);
    friend class RasRenLODGroup;

    qo::Ref<RasRenLineSlabs> mSlabs;  // first: the calls and matrices go before it
    float mCullRadius = 0;
    ren::TransformKind mKind;
    int mLodMin = 0, mLodMax = 0;
    bool mBoundsDirty = true;
    bool mRequiresDistanceSort = false;
    LineArray<RasRenDrawCall> mDrawCalls;  // one per material group, for the instance's life
    float mDistanceBias = 0;
    qo::OBB mBounds;

    RasRenSceneOwner* mScene;  // null once orphaned
    qo::Ref<RasMesh> mMesh;
    qo::Ref<RasRenLightingEnvironment> mLightingEnvironment;
    std::vector<Material> mMaterials;  // per group: the rasterizer form last set
    // On whole cache lines: drawing reads a single matrix as one line, not two.
    std::vector<qo::Mat4x4f, LineAllocator<qo::Mat4x4f>> mTransforms;
    int mTransformCount = 1;
    std::vector<qo::Ref<Texture>> mBatchTextures;
    int mBatchCount = 0;
    int mBatchStride = 0;
    qo::AABB mBatchBox = qo::AABB::empty();
    bool mBatchBoxDirty = false;
    uint32_t mCullSlot = UINT32_MAX;
    RasRenLODGroup* mLODGroup = nullptr;  // the group it is a member of; a group that goes clears it
};

} // namespace tesk
