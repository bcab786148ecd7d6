// One mesh placed in a scene: a draw call per material group, the instance's base and batch
// matrices (batch matrices also uploaded into float textures, 4096 instances per texture), its
// level-of-detail range and membership, its bounds for culling and its sort wish.
#pragma once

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

class RasRenScene;
class RasRenLightingEnvironment;

class RasRenMeshInstance : public ren::MeshInstance, public qo::DListItem<RasRenMeshInstance> {
public:
    static constexpr int kBatchRowsPerTexture = 4096;

    // Made only by the scene's addMesh.
    RasRenMeshInstance(qo::RefNoCount<RasRenScene> scene, qo::RefNoCount<RasMesh> mesh,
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

    // [SECTION] For the scene and the culling
    // Recomputes bounds (and the batch box when it changed).
    void calcBounds();
    // Copies the matrix pointer, counts and batch textures into every draw call.
    void updateDrawCallTransforms();
    // The scene is going.
    void orphan();

    // What the culling reads of every instance each frame comes first, next to the list links,
    // so that an instance costs it few cache lines.
    ren::TransformKind kind;
    int lodMin = 0, lodMax = 0;
    bool boundsDirty = true;
    bool requiresDistanceSort = false;
    float distanceBias = 0;
    std::vector<RasRenDrawCall> drawCalls;
    qo::OBB bounds;

    RasRenScene* scene;  // null once orphaned
    qo::Ref<RasMesh> mesh;
    qo::Ref<RasRenLightingEnvironment> lightingEnvironment;
    std::vector<Material> materials;  // per group: the rasterizer form last set
    std::vector<qo::Mat4x4f> transforms;
    int transformCount = 1;
    std::vector<qo::Ref<Texture>> batchTextures;
    int batchCount = 0;
    int batchStride = 0;
    qo::AABB batchBox = qo::AABB::empty();
    bool batchBoxDirty = false;

private:
    // Effect and bound parameters of draw call group for material (defined, with a renderer).
    void bindMaterial(int group, const Material& material);
    void clearBatch();
    void uploadBatchTextures();
};

} // namespace tesk
