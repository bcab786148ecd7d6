#include "tesk/rasren_private/rasren_mesh_instance.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#include "qo/die.h"
#include "tesk/rasren.h"
#include "tesk/rasren_private/rasren_effect.h"
#include "tesk/rasren_private/rasren_lighting_environment.h"
#include "tesk/rasren_private/rasren_lod_membership.h"
#include "tesk/rasren_private/rasren_scene_cull.h"
#include "tesk/rasren_private/rasren_scene_owner.h"
#include "tesk/rasterizer.h"

namespace tesk {

namespace {

// Blocks of 1 to kClasses lines come from slabs; larger ones from the heap. Under the address
// sanitizer every block comes from the heap, so that it still sees each block's misuse.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kClasses = 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr size_t kClasses = 0;
#else
constexpr size_t kClasses = 8;
#endif
#else
constexpr size_t kClasses = 8;
#endif
constexpr size_t kLine = 64, kSlabLines = 1024;

struct FreeBlock {
    FreeBlock* next;
};

struct LinePool {
    std::mutex mutex;  // renderers of several threads share it
    FreeBlock* free[kClasses > 0 ? kClasses : 1] = {};
    char* slab = nullptr;
    size_t slabLeft = 0;  // lines
    std::vector<void*> slabs;  // kept reachable: blocks live as long as the process
};

LinePool& linePool() {
    static LinePool* pool = new LinePool;  // never destroyed: instances may outlive static teardown
    return *pool;
}

size_t linesOf(size_t bytes) { return (bytes + kLine - 1) / kLine; }

bool skinnedFormat(const RasMesh& mesh) { return mesh.vertexBuffer && mesh.vertexBuffer->formatInfo->bones >= 0; }

} // namespace

bool linesFromSlabs() { return kClasses > 0; }

void* allocateLines(size_t bytes) {
    const size_t lines = linesOf(bytes);
    if (lines == 0 || lines > kClasses) return ::operator new(bytes, std::align_val_t{kLine});
    LinePool& pool = linePool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (FreeBlock* b = pool.free[lines - 1]) {
        pool.free[lines - 1] = b->next;
        return b;
    }
    if (pool.slabLeft < lines) {
        // What is left of the old slab goes to the free list of its size.
        if (pool.slabLeft > 0) {
            auto* b = reinterpret_cast<FreeBlock*>(pool.slab);
            b->next = pool.free[pool.slabLeft - 1];
            pool.free[pool.slabLeft - 1] = b;
        }
        pool.slab = static_cast<char*>(::operator new(kSlabLines * kLine, std::align_val_t{kLine}));
        pool.slabs.push_back(pool.slab);
        pool.slabLeft = kSlabLines;
    }
    void* p = pool.slab;
    pool.slab += lines * kLine;
    pool.slabLeft -= lines;
    return p;
}

void freeLines(void* p, size_t bytes) {
    if (!p) return;
    const size_t lines = linesOf(bytes);
    if (lines == 0 || lines > kClasses) {
        ::operator delete(p, std::align_val_t{kLine});
        return;
    }
    LinePool& pool = linePool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    auto* b = static_cast<FreeBlock*>(p);
    b->next = pool.free[lines - 1];
    pool.free[lines - 1] = b;
}

RasRenMeshInstance::RasRenMeshInstance(RasRenSceneOwner* scene, qo::RefNoCount<RasMesh> mesh,
                                       qo::RefNoCount<RasRenLightingEnvironment> environment,
                                       const qo::Mat4x4f& transform, ren::TransformKind kind)
    : mKind(kind), mScene(scene), mMesh(mesh), mLightingEnvironment(environment), mTransforms{transform} {
    RasRen* renderer = scene ? scene->renderer() : nullptr;
    const std::vector<MaterialGroup>& groups = mMesh->materialGroups;
    mMaterials.resize(groups.size());
    mDrawCalls.resize(groups.size());
    for (size_t g = 0; g < groups.size(); ++g) {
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
        if (renderer && groups[g].material.defined()) bindMaterial(int(g), groups[g].material);
    }
}

RasRenMeshInstance::~RasRenMeshInstance() {
    if (linked()) RasRenCullList::noteMembershipChange();
    unlink();
}

void RasRenMeshInstance::cullStateChanged() {
    if (mScene) mScene->meshCullStateChanged(this);
}

void RasRenMeshInstance::bindMaterial(int group, const Material& material) {
    RasRen* renderer = mScene->renderer();
    Material drawn = renderer->getRasterizerMaterial(material);
    RasRenDrawCall& d = mDrawCalls[size_t(group)];
    qo::Ref<RasRenEffect> effect = renderer->getRasRenEffect(drawn.shader(), skinnedFormat(*mMesh));
    // The renderer's registry keeps its effects for its whole life: a plain pointer is safe.
    d.effect = effect.get();
    d.parameterBlock = drawn.getBoundParameterBlock(renderer->rasterizer()->getBindingTable());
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
    // The order of members changes even when the group stays.
    RasRenCullList::noteMembershipChange();
    unlink();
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
    mScene = nullptr;
}

RasRenDrawCall* RasRenMeshInstance::firstCallDrawnWith(RasRenEffect* effect) {
    if (mDrawCalls.empty()) return nullptr;
    RasRenDrawCall& d = mDrawCalls.front();
    if (d.effect != effect) {
        d.effect = effect;
        cullStateChanged();
    }
    return &d;
}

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
        std::copy(m, m + count, mTransforms.begin());
    } else {
        mTransforms.erase(mTransforms.begin(), mTransforms.begin() + mTransformCount);
        mTransforms.insert(mTransforms.begin(), m, m + count);
        mTransformCount = count;
        updateDrawCallTransforms();
    }
    mBoundsDirty = true;
    cullStateChanged();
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
    cullStateChanged();
}

void RasRenMeshInstance::setBatchTransforms(const qo::Mat4x4f* m, int stride, int count) {
    if (count < 0) qo::dief("MeshInstance::setBatchTransforms: negative count %d", count);
    if (count > 0 && stride < 1) qo::dief("MeshInstance::setBatchTransforms: batch stride %d (must be 1 or more)", stride);
    if (count == 0 || !mScene || !mScene->renderer()) {
        if (mBatchCount != 0) clearBatch();
        return;
    }
    if (count != mBatchCount || stride != mBatchStride) {
        mBatchTextures.clear();
        TextureFactory* factory = mScene->renderer()->rasterizer()->getTextureFactory();
        for (int first = 0; first < count; first += kBatchRowsPerTexture) {
            const int rows = std::min(kBatchRowsPerTexture, count - first);
            mBatchTextures.push_back(factory->createTexture(TF_RGBA32F, stride * 4, rows, 1, TF_AllNearest, false,
                                                            ras::MEM_InstanceTransform));
        }
        mBatchCount = count;
        mBatchStride = stride;
        mTransforms.resize(size_t(mTransformCount) + size_t(count) * size_t(stride), qo::Mat4x4f::identity());
        updateDrawCallTransforms();
    }
    std::copy(m, m + size_t(count) * size_t(stride), mTransforms.begin() + mTransformCount);
    uploadBatchTextures();
    mBoundsDirty = true;
    mBatchBoxDirty = true;
    cullStateChanged();
}

void RasRenMeshInstance::uploadBatchTextures() {
    for (size_t k = 0; k < mBatchTextures.size(); ++k) {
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
            mBounds = qo::OBB(box, mTransforms.front(), true);
        } else {
            if (mBatchBoxDirty) {
                mBatchBox = qo::AABB::empty();
                for (int i = 0; i < mBatchCount; ++i) {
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
    mCullCentre = mBounds.center;
    mCullRadius = mBounds.halfExtents.x + mBounds.halfExtents.y + mBounds.halfExtents.z;
    mBoundsDirty = false;
    cullStateChanged();
}

} // namespace tesk
