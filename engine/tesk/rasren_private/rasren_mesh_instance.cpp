/*
 * Holds one placed mesh: a draw call per material group, the matrices they draw with, and the box
 * used to cull it. All matrices sit in one array, the base ones first and the batch ones behind
 * them, and every draw call points at its start, so a change of size has to be followed by
 * updateDrawCallTransforms. Batch matrices are also copied into textures. Setters only mark the
 * bounds dirty and notify the scene; calcBounds does the work later. Once the scene has gone, the
 * notices do nothing.
 */
#include "tesk/rasren_private/rasren_mesh_instance.h"

#include <algorithm>
#include <vector>

#include "qo/die.h"
#include "tesk/rasren.h"
#include "tesk/rasren_private/rasren_effect.h"
#include "tesk/rasren_private/rasren_lighting_environment.h"
#include "tesk/rasren_private/rasren_lod_membership.h"
#include "tesk/rasren_private/rasren_scene_owner.h"
#include "tesk/rasterizer.h"

namespace tesk {

namespace {

// Picks the effect variant in bindMaterial; a mesh without a vertex buffer counts as unskinned.
bool skinnedFormat(const RasMesh& mesh) { return mesh.vertexBuffer && mesh.vertexBuffer->formatInfo->bones >= 0; }

// The scene's slabs; an instance made without a scene keeps slabs of its own.
RasRenLineSlabs* slabsOf(RasRenSceneOwner* scene) { return scene ? scene->lineSlabs() : new RasRenLineSlabs; }

} // namespace

RasRenMeshInstance::RasRenMeshInstance(RasRenSceneOwner* scene, qo::RefNoCount<RasMesh> mesh,
                                       qo::RefNoCount<RasRenLightingEnvironment> environment,
                                       const qo::Mat4x4f& transform, ren::TransformKind kind)
    : mSlabs(slabsOf(scene)),
      mKind(kind),
      mDrawCalls(mSlabs.get(), mesh->materialGroups.size()),
      mScene(scene),
      mMesh(mesh),
      mLightingEnvironment(environment),
      mTransforms({transform}, LineAllocator<qo::Mat4x4f>(mSlabs.get())) {
    RasRen* renderer = scene ? scene->renderer() : nullptr;
    const std::vector<MaterialGroup>& groups = mMesh->materialGroups;
    mMaterials.resize(groups.size());
    for (size_t g = 0; g < groups.size(); ++g) {
        // The calls keep plain pointers to the buffers and matrices. The buffers belong to the
        // mesh, which mMesh holds for the instance's life.
        RasRenDrawCall& d = mDrawCalls[g];
        d.transforms = mTransforms.data();
        d.transformCount = 1;
        d.kind = kind;
        d.vertexBuffer = mMesh->vertexBuffer.get();
        d.indexBuffer = mMesh->indexBuffer.get();
        d.start = groups[g].first;
        d.count = groups[g].count;
        d.primitive = groups[g].primType;
        d.lightingEnvironment = environment.get();
        // bindMaterial uses the scene and its renderer unchecked, so without them, or without a
        // material, the group is left with no effect bound.
        if (renderer && groups[g].material.defined()) bindMaterial(int(g), groups[g].material);
    }
}

// The group's list links the instance without owning it, so it has to be unlinked before its
// memory goes.
RasRenMeshInstance::~RasRenMeshInstance() { leaveLODGroup(this); }

void RasRenMeshInstance::cullStateChanged() {
    if (mScene) mScene->meshCullStateChanged(this);
}

void RasRenMeshInstance::boundsChanged() {
    if (mScene) mScene->meshBoundsChanged(this);
}

void RasRenMeshInstance::bindMaterial(int group, const Material& material) {
    RasRen* renderer = mScene->renderer();
    Material drawn = renderer->getRasterizerMaterial(material);
    RasRenDrawCall& d = mDrawCalls[size_t(group)];
    qo::Ref<RasRenEffect> effect = renderer->getRasRenEffect(drawn.shader(), skinnedFormat(*mMesh));
    // The renderer's registry keeps its effects for its whole life: a plain pointer is safe.
    d.effect = effect.get();
    d.parameterBlock = drawn.getBoundParameterBlock(renderer->rasterizer()->getBindingTable());
    // What is kept is the rasterizer's material, and setMaterial compares the next one with it.
    mMaterials[size_t(group)] = std::move(drawn);
    cullStateChanged();  // which calls have an effect
}

// [SECTION] Placement and state

void RasRenMeshInstance::setTransform(const qo::Mat4x4f& m) { setTransforms(&m, 1); }

void RasRenMeshInstance::setTransformKind(ren::TransformKind k) {
    mKind = k;
    for (RasRenDrawCall& d : mDrawCalls) d.kind = k;
    cullStateChanged();
}

void RasRenMeshInstance::setDrawOrder(int order) {
    for (RasRenDrawCall& d : mDrawCalls) d.drawOrder = order;
}

void RasRenMeshInstance::setRequiresDistanceSort(bool on, float bias) {
    mRequiresDistanceSort = on;
    mDistanceBias = bias;
    cullStateChanged();
}

void RasRenMeshInstance::setLODGroup(qo::RefNoCount<ren::LODGroup> group, int min, int max) {
    // Leaves and joins even when the group stays: the order of its members changes.
    leaveLODGroup(this);
    // Joining appends to the member list, so the instance must already be out of any other; a null
    // group leaves it in none.
    joinLODGroup(group, this);
    mLodMin = min;
    mLodMax = max;
    cullStateChanged();
}

void RasRenMeshInstance::remove() {
    mLightingEnvironment = nullptr;
    if (mScene) mScene->removeMesh(this);
}

void RasRenMeshInstance::orphan() {
    mLightingEnvironment = nullptr;
    // From here on a defined material hides its group instead of binding, and setBatchTransforms
    // can only clear the batch.
    mScene = nullptr;
}

RasRenDrawCall* RasRenMeshInstance::firstCallDrawnWith(RasRenEffect* effect) {
    if (mDrawCalls.size() == 0) return nullptr;
    RasRenDrawCall& d = mDrawCalls[0];
    // The scene is told only when the effect differs, so repeated calls with the same effect cause
    // no further culling work. The group's stored material stays as it was.
    if (d.effect != effect) {
        d.effect = effect;
        cullStateChanged();
    }
    return &d;
}

// Has to run after anything that may reallocate mTransforms or change a count; otherwise the calls
// would draw from freed memory or with the old number of matrices.
void RasRenMeshInstance::updateDrawCallTransforms() {
    for (RasRenDrawCall& d : mDrawCalls) {
        d.transforms = mTransforms.data();
        d.transformCount = mTransformCount;
        d.batchCount = mBatchCount;
        d.batchStride = mBatchStride;
        d.batchTextures.assign(mBatchTextures.begin(), mBatchTextures.end());
    }
}

// [SECTION] Materials

void RasRenMeshInstance::setMaterial(int group, const Material& material) {
    // The range check also drops whatever index outside the groups a name lookup may yield.
    if (group < 0 || size_t(group) >= mMaterials.size() || mMaterials[size_t(group)] == material) return;
    if (material.defined() && mScene && mScene->renderer()) {
        bindMaterial(group, material);
        return;
    }
    // Hidden; the stored material is forgotten too, so that setting it again shows the group.
    RasRenDrawCall& d = mDrawCalls[size_t(group)];
    d.effect = nullptr;
    d.parameterBlock = nullptr;
    mMaterials[size_t(group)] = Material();
    cullStateChanged();
}

void RasRenMeshInstance::setMaterial(qo::StringRange groupName, const Material& material) {
    static_cast<ren::MeshInstance*>(this)->setMaterial(mMesh->getMaterialGroupIndex(groupName), material);
}

// [SECTION] Transforms and batches

void RasRenMeshInstance::setTransforms(const qo::Mat4x4f* m, int count) {
    if (count < 0) qo::dief("MeshInstance::setTransforms: negative count %d", count);
    if (count == mTransformCount) {
        // The array neither moves nor changes size, so the draw calls' pointers and counts still
        // hold.
        std::copy(m, m + count, mTransforms.begin());
    } else {
        // Only the base matrices are replaced, and the batch ones shift to stay right behind them.
        // With 1 base and 6 batch matrices, a count of 3 makes 9 entries, the batch starting at
        // index 3. The batch textures hold no base matrices and need no new upload.
        mTransforms.erase(mTransforms.begin(), mTransforms.begin() + mTransformCount);
        mTransforms.insert(mTransforms.begin(), m, m + count);
        mTransformCount = count;
        updateDrawCallTransforms();
    }
    mBoundsDirty = true;
    boundsChanged();
}

void RasRenMeshInstance::clearBatch() {
    mBatchCount = 0;
    mBatchStride = 0;
    mBatchTextures.clear();
    mTransforms.resize(size_t(mTransformCount));
    updateDrawCallTransforms();
    mBatchBoxDirty = false;
    mBatchBox = qo::AABB::empty();
    mBoundsDirty = true;
    boundsChanged();
}

void RasRenMeshInstance::setBatchTransforms(const qo::Mat4x4f* m, int stride, int count) {
    if (count < 0) qo::dief("MeshInstance::setBatchTransforms: negative count %d", count);
    if (count > 0 && stride < 1) qo::dief("MeshInstance::setBatchTransforms: batch stride %d (must be 1 or more)", stride);
    // Without a renderer there is no factory to make the batch textures, so an earlier batch is
    // dropped rather than left with old matrices.
    if (count == 0 || !mScene || !mScene->renderer()) {
        if (mBatchCount != 0) clearBatch();
        return;
    }
    // With the same count and stride, the textures and the array are reused and only their
    // contents change.
    if (count != mBatchCount || stride != mBatchStride) {
        mBatchTextures.clear();
        TextureFactory* factory = mScene->renderer()->rasterizer()->getTextureFactory();
        for (int first = 0; first < count; first += kBatchRowsPerTexture) {
            const int rows = std::min(kBatchRowsPerTexture, count - first);
            // One row per batch instance, four RGBA32F texels per matrix: a stride of 3 makes rows
            // 12 texels wide. A count one above kBatchRowsPerTexture adds a second texture with a
            // single row.
            mBatchTextures.push_back(factory->createTexture(TF_RGBA32F, stride * 4, rows, 1, TF_AllNearest, false,
                                                            ras::MEM_InstanceTransform));
        }
        mBatchCount = count;
        mBatchStride = stride;
        mTransforms.resize(size_t(mTransformCount) + size_t(count) * size_t(stride), qo::Mat4x4f::identity());
        updateDrawCallTransforms();
    }
    // Comes before the upload, which reads the matrices from mTransforms and not from m.
    std::copy(m, m + size_t(count) * size_t(stride), mTransforms.begin() + mTransformCount);
    uploadBatchTextures();
    mBoundsDirty = true;
    mBatchBoxDirty = true;
    boundsChanged();
}

void RasRenMeshInstance::uploadBatchTextures() {
    for (size_t k = 0; k < mBatchTextures.size(); ++k) {
        // Texture k starts at batch instance k * kBatchRowsPerTexture, counted from behind the
        // base matrices. The row pitch is stride matrices of 64 bytes, so 192 bytes for a stride
        // of 3.
        const qo::Mat4x4f* first = mTransforms.data() + mTransformCount + k * kBatchRowsPerTexture * size_t(mBatchStride);
        mBatchTextures[k]->setBits(0, first, size_t(mBatchStride) * sizeof(qo::Mat4x4f), TCF_PositiveX);
    }
}

// [SECTION] Bounds

void RasRenMeshInstance::calcBounds() {
    if (!mMesh || mTransforms.empty()) {
        mBounds = qo::OBB({0, 0, 0}, qo::Mat3x3f::identity(), {0, 0, 0});
    } else {
        const qo::AABB box{mMesh->vertexBuffer->boundsMin, mMesh->vertexBuffer->boundsMax};
        if (mBatchCount == 0) {
            // Only the first base matrix places the box; any others have no effect on the bounds.
            mBounds = qo::OBB(box, mTransforms.front(), true);
        } else {
            // The batch box leaves out the base matrix, so moving the instance with setTransforms
            // reuses it and skips the walk over the batch.
            if (mBatchBoxDirty) {
                mBatchBox = qo::AABB::empty();
                for (int i = 0; i < mBatchCount; ++i) {
                    // Each instance is boxed by the first matrix of its row: with 2 base matrices
                    // and a stride of 3, instance 2 reads index 8.
                    const qo::AABB b = box.transform(mTransforms[size_t(mTransformCount) + size_t(i) * size_t(mBatchStride)]);
                    mBatchBox.addPoint(b.min);
                    mBatchBox.addPoint(b.max);
                }
                mBatchBoxDirty = false;
            }
            // Without base matrices each batch instance is drawn with its own matrix alone.
            mBounds = qo::OBB(mBatchBox, mTransformCount > 0 ? mTransforms.front() : qo::Mat4x4f::identity(), true);
        }
    }
    // The sum is never less than the distance from centre to corner and needs no square root: half
    // extents 3, 4 and 0 give 7, where the corner is 5 away.
    mCullRadius = mBounds.halfExtents.x + mBounds.halfExtents.y + mBounds.halfExtents.z;
    // The scene is not told: the culling's entry stays marked until the culling reads the box.
    mBoundsDirty = false;
}

} // namespace tesk
