// One mesh placed in a scene: a draw call per material group, the instance's base and batch
// matrices (batch matrices also uploaded into float textures, 4096 instances per texture), its
// level-of-detail range and membership, its bounds for culling and its sort wish.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "qo/counted.h"
#include "qo/dlist.h"
#include "qo/frustum.h"
#include "qo/obb.h"
#include "tesk/material.h"
#include "tesk/rasmesh.h"
#include "tesk/rasren_private/rasren_draw_call.h"
#include "tesk/renderer.h"

namespace tesk {

class RasRenEffect;
class RasRenSceneOwner;
class RasRenLightingEnvironment;

// Whole cache lines for the small arrays of mesh instances (draw calls, matrices), handed out
// from shared slabs so that the instances' arrays lie close together: drawing reads one call
// and one matrix of each visible instance in sorted order, which otherwise costs a miss (and
// often a page walk) apiece. Freed blocks are kept for reuse; slabs are never given back.
void* allocateLines(size_t bytes);
void freeLines(void* p, size_t bytes);
// False under the address sanitizer, where every block comes from the heap.
bool linesFromSlabs();

// Allocates on cache-line boundaries.
template <class T> struct LineAllocator {
    using value_type = T;
    LineAllocator() = default;
    template <class U> LineAllocator(const LineAllocator<U>&) {}
    T* allocate(size_t n) { return static_cast<T*>(allocateLines(n * sizeof(T))); }
    void deallocate(T* p, size_t n) { freeLines(p, n * sizeof(T)); }
    template <class U> bool operator==(const LineAllocator<U>&) const { return true; }
};

// On whole cache lines, so that what the culling reads of an instance lies on its first one.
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
    // The centre of the current bounds and the sum of their half extents (a radius that holds
    // the box); valid once the bounds are.
    const qo::Vec3<float>& cullCentre() const { return mCullCentre; }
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
    const std::vector<RasRenDrawCall, LineAllocator<RasRenDrawCall>>& drawCalls() const { return mDrawCalls; }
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
    // Tells the scene that what its culling mirrors of this instance changed.
    void cullStateChanged();

    // What the culling reads of every instance each frame fills the first cache line, next to
    // the list links: an instance it dismisses costs it that line alone. The draw calls are read
    // for instances that pass, the whole box for those across a plane.
    qo::Vec3<float> mCullCentre{0, 0, 0};
    float mCullRadius = 0;
    ren::TransformKind mKind;
    int mLodMin = 0, mLodMax = 0;
    bool mBoundsDirty = true;
    bool mRequiresDistanceSort = false;
    std::vector<RasRenDrawCall, LineAllocator<RasRenDrawCall>> mDrawCalls;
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
};

} // namespace tesk
