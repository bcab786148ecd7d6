// The record of one draw: what a scene viewport collects from mesh instances, batched groups
// and quads, sorts with DrawCallOrderer and executes with renderMeshes. Owners keep the records
// in their own vectors; pass lists hold pointers into them.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "qo/counted.h"
#include "qo/vecmath.h"
#include "tesk/mesh.h"
#include "tesk/parameterblock.h"
#include "tesk/renderer.h"
#include "tesk/texture_format.h"

namespace tesk {

class RasRenEffect;
class RasMeshVertexBuffer;
class RasMeshIndexBuffer;
class RasRenLightingEnvironment;

// What drawing reads of a call fills its first cache line; the sort keys and the rest follow in
// the second. Aligned so that a call never straddles a third line.
struct alignas(64) RasRenDrawCall {
    RasRenEffect* effect = nullptr;  // null: never drawn
    // transformCount base matrices, then batchCount x batchStride batch matrices.
    const qo::Mat4x4f* transforms = nullptr;
    qo::Ref<BoundParameterBlock> parameterBlock;
    const RasMeshVertexBuffer* vertexBuffer = nullptr;
    const RasMeshIndexBuffer* indexBuffer = nullptr;  // null: non-indexed
    int32_t transformCount = 0;
    ren::TransformKind kind = ren::TK_World;
    int32_t start = 0;  // first index (first vertex when non-indexed)
    int32_t count = 0;  // primitives
    PrimitiveType primitive = PRIM_Triangles;
    int32_t batchCount = 0;  // 0: not batched
    int32_t drawOrder = 0;
    float sortDistance = std::numeric_limits<float>::infinity();
    RasRenLightingEnvironment* lightingEnvironment = nullptr;
    // Matrix textures of a hardware batch, 4096 instances each.
    std::vector<qo::RefNoCount<Texture>> batchTextures;
    int32_t batchStride = 0;
};
static_assert(sizeof(RasRenDrawCall) == 128);

// Draw order first, then far before near, then grouped by environment, effect, buffers and
// parameters so that runs of like draws change little state. A NaN distance counts as +infinity,
// which keeps the order strict and weak.
struct DrawCallOrderer {
    bool operator()(const RasRenDrawCall* a, const RasRenDrawCall* b) const;
};

// The keys of the order, read from a draw call once.
class DrawCallKey {
public:
    explicit DrawCallKey(const RasRenDrawCall& d);
    bool operator<(const DrawCallKey& o) const;
    // The same call with the same keys.
    bool sameAs(const DrawCallKey& o) const;

    int32_t drawOrder() const { return mDrawOrder; }
    float distance() const { return mDistance; }  // NaN already replaced by +infinity
    uintptr_t environment() const { return mEnvironment; }
    uintptr_t effect() const { return mEffect; }
    uintptr_t vertexBuffer() const { return mVertexBuffer; }
    uintptr_t indexBuffer() const { return mIndexBuffer; }
    uintptr_t parameterBlock() const { return mParameterBlock; }
    int32_t batchCount() const { return mBatchCount; }
    const RasRenDrawCall* call() const { return mCall; }

private:
    int32_t mDrawOrder;
    float mDistance;
    uintptr_t mEnvironment, mEffect, mVertexBuffer, mIndexBuffer, mParameterBlock;
    int32_t mBatchCount;
    const RasRenDrawCall* mCall;
};

// Sorts calls into DrawCallOrderer's order, reading each call's keys once; scratch keeps its
// capacity for the next frame.
void sortDrawCalls(std::vector<const RasRenDrawCall*>& calls, std::vector<DrawCallKey>& scratch);

// Sorts as sortDrawCalls does and remembers the outcome: calls that are, one by one, the same
// calls with the same keys as last time get last time's order without a sort (a still scene
// culls to the same list frame after frame).
class DrawCallSorter {
public:
    void sort(std::vector<const RasRenDrawCall*>& calls);
    // Sorts done, and lists given the remembered order, since the sorter was made.
    int sorts() const { return mSorts; }
    int reuses() const { return mReuses; }

private:
    std::vector<DrawCallKey> mKeys, mLastKeys;  // in the order given
    std::vector<const RasRenDrawCall*> mLastOrder;
    int mSorts = 0, mReuses = 0;
};

} // namespace tesk
