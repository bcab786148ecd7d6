#include "tesk/rasren_private/rasren_mesh_instance.h"

#include <algorithm>

#include "qo/die.h"
#include "tesk/rasren.h"
#include "tesk/rasren_private/rasren_effect.h"
#include "tesk/rasren_private/rasren_lighting_environment.h"
#include "tesk/rasren_private/rasren_lod_group.h"
#include "tesk/rasren_private/rasren_scene.h"
#include "tesk/rasterizer.h"

namespace tesk {

namespace {

bool skinnedFormat(const RasMesh& mesh) { return mesh.vertexBuffer && mesh.vertexBuffer->formatInfo->bones >= 0; }

} // namespace

RasRenMeshInstance::RasRenMeshInstance(qo::RefNoCount<RasRenScene> scene, qo::RefNoCount<RasMesh> mesh,
                                       qo::RefNoCount<RasRenLightingEnvironment> environment,
                                       const qo::Mat4x4f& transform, ren::TransformKind kind)
    : kind(kind), scene(scene.get()), mesh(mesh), lightingEnvironment(environment), transforms{transform} {
    RasRen* renderer = scene ? scene->renderer() : nullptr;
    const std::vector<MaterialGroup>& groups = this->mesh->materialGroups;
    materials.resize(groups.size());
    drawCalls.resize(groups.size());
    for (size_t g = 0; g < groups.size(); ++g) {
        RasRenDrawCall& d = drawCalls[g];
        d.transforms = transforms.data();
        d.transformCount = 1;
        d.kind = kind;
        d.vertexBuffer = this->mesh->vertexBuffer.get();
        d.indexBuffer = this->mesh->indexBuffer.get();
        d.start = groups[g].first;
        d.count = groups[g].count;
        d.primitive = groups[g].primType;
        d.lightingEnvironment = environment.get();
        if (renderer && groups[g].material.defined()) bindMaterial(int(g), groups[g].material);
    }
}

RasRenMeshInstance::~RasRenMeshInstance() { unlink(); }

void RasRenMeshInstance::bindMaterial(int group, const Material& material) {
    RasRen* renderer = scene->renderer();
    Material drawn = renderer->getRasterizerMaterial(material);
    RasRenDrawCall& d = drawCalls[size_t(group)];
    qo::Ref<RasRenEffect> effect = renderer->getRasRenEffect(drawn.shader(), skinnedFormat(*mesh));
    // The renderer's registry keeps its effects for its whole life: a plain pointer is safe.
    d.effect = effect.get();
    d.parameterBlock = drawn.getBoundParameterBlock(renderer->rasterizer()->getBindingTable());
    materials[size_t(group)] = std::move(drawn);
}

// [SECTION] Placement and state

void RasRenMeshInstance::setTransform(const qo::Mat4x4f& m) { setTransforms(&m, 1); }

void RasRenMeshInstance::setTransformKind(ren::TransformKind k) {
    kind = k;
    for (RasRenDrawCall& d : drawCalls) d.kind = k;
}

void RasRenMeshInstance::setDrawOrder(int order) {
    for (RasRenDrawCall& d : drawCalls) d.drawOrder = order;
}

void RasRenMeshInstance::setRequiresDistanceSort(bool on, float bias) {
    requiresDistanceSort = on;
    distanceBias = bias;
}

void RasRenMeshInstance::setLODGroup(qo::RefNoCount<ren::LODGroup> group, int min, int max) {
    unlink();
    if (auto* own = static_cast<RasRenLODGroup*>(group.get())) own->members.append(this);
    lodMin = min;
    lodMax = max;
}

void RasRenMeshInstance::remove() {
    lightingEnvironment = nullptr;
    if (scene) scene->removeMesh(this);
}

void RasRenMeshInstance::orphan() {
    lightingEnvironment = nullptr;
    scene = nullptr;
}

void RasRenMeshInstance::updateDrawCallTransforms() {
    for (RasRenDrawCall& d : drawCalls) {
        d.transforms = transforms.data();
        d.transformCount = transformCount;
        d.batchCount = batchCount;
        d.batchStride = batchStride;
        d.batchTextures.assign(batchTextures.begin(), batchTextures.end());
    }
}

// [SECTION] Materials

void RasRenMeshInstance::setMaterial(int group, const Material& material) {
    if (group < 0 || size_t(group) >= materials.size() || materials[size_t(group)] == material) return;
    if (material.defined() && scene && scene->renderer()) {
        bindMaterial(group, material);
        return;
    }
    // Hidden; the stored material is forgotten too, so that setting it again shows the group.
    RasRenDrawCall& d = drawCalls[size_t(group)];
    d.effect = nullptr;
    d.parameterBlock = nullptr;
    materials[size_t(group)] = Material();
}

void RasRenMeshInstance::setMaterial(qo::StringRange groupName, const Material& material) {
    static_cast<ren::MeshInstance*>(this)->setMaterial(mesh->getMaterialGroupIndex(groupName), material);
}

// [SECTION] Transforms and batches

void RasRenMeshInstance::setTransforms(const qo::Mat4x4f* m, int count) {
    if (count < 0) qo::dief("MeshInstance::setTransforms: negative count %d", count);
    if (count == transformCount) {
        std::copy(m, m + count, transforms.begin());
    } else {
        transforms.erase(transforms.begin(), transforms.begin() + transformCount);
        transforms.insert(transforms.begin(), m, m + count);
        transformCount = count;
        updateDrawCallTransforms();
    }
    boundsDirty = true;
}

void RasRenMeshInstance::clearBatch() {
    batchCount = 0;
    batchStride = 0;
    batchTextures.clear();
    transforms.resize(size_t(transformCount));
    updateDrawCallTransforms();
    batchBoxDirty = false;
    batchBox = qo::AABB::empty();
    boundsDirty = true;
}

void RasRenMeshInstance::setBatchTransforms(const qo::Mat4x4f* m, int stride, int count) {
    if (count < 0) qo::dief("MeshInstance::setBatchTransforms: negative count %d", count);
    if (count > 0 && stride < 1) qo::dief("MeshInstance::setBatchTransforms: batch stride %d (must be 1 or more)", stride);
    if (count == 0 || !scene || !scene->renderer()) {
        if (batchCount != 0) clearBatch();
        return;
    }
    if (count != batchCount || stride != batchStride) {
        batchTextures.clear();
        TextureFactory* factory = scene->renderer()->rasterizer()->getTextureFactory();
        for (int first = 0; first < count; first += kBatchRowsPerTexture) {
            const int rows = std::min(kBatchRowsPerTexture, count - first);
            batchTextures.push_back(factory->createTexture(TF_RGBA32F, stride * 4, rows, 1, TF_AllNearest, false,
                                                           ras::MEM_InstanceTransform));
        }
        batchCount = count;
        batchStride = stride;
        transforms.resize(size_t(transformCount) + size_t(count) * size_t(stride), qo::Mat4x4f::identity());
        updateDrawCallTransforms();
    }
    std::copy(m, m + size_t(count) * size_t(stride), transforms.begin() + transformCount);
    uploadBatchTextures();
    boundsDirty = true;
    batchBoxDirty = true;
}

void RasRenMeshInstance::uploadBatchTextures() {
    for (size_t k = 0; k < batchTextures.size(); ++k) {
        const qo::Mat4x4f* first = transforms.data() + transformCount + k * kBatchRowsPerTexture * size_t(batchStride);
        batchTextures[k]->setBits(0, first, size_t(batchStride) * sizeof(qo::Mat4x4f), TCF_PositiveX);
    }
}

// [SECTION] Bounds

void RasRenMeshInstance::calcBounds() {
    if (!mesh || transforms.empty()) {
        bounds = qo::OBB({0, 0, 0}, qo::Mat3x3f::identity(), {0, 0, 0});
    } else {
        const qo::AABB box{mesh->vertexBuffer->boundsMin, mesh->vertexBuffer->boundsMax};
        if (batchCount == 0) {
            bounds = qo::OBB(box, transforms.front(), true);
        } else {
            if (batchBoxDirty) {
                batchBox = qo::AABB::empty();
                for (int i = 0; i < batchCount; ++i) {
                    const qo::AABB b = box.transform(transforms[size_t(transformCount) + size_t(i) * size_t(batchStride)]);
                    batchBox.addPoint(b.min);
                    batchBox.addPoint(b.max);
                }
                batchBoxDirty = false;
            }
            // Without base matrices each batch instance is drawn with its own matrix alone.
            bounds = qo::OBB(batchBox, transformCount > 0 ? transforms.front() : qo::Mat4x4f::identity(), true);
        }
    }
    boundsDirty = false;
}

} // namespace tesk
