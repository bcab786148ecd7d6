// What a scene viewport asks of a batched mesh group each frame: refresh its per-viewport
// render lists and culling, name its technique, draw its full instances and its impostors.
// The implementations (hardware-batched and fallback) live with the batched groups.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "qo/counted.h"
#include "qo/stringrange.h"
#include "qo/vecmath.h"
#include "tesk/material.h"
#include "tesk/rasren_private/rasren_draw_call.h"
#include "tesk/renderer.h"

namespace tesk {

class RasMesh;
class RasRen;
class RasRenEffect;
class RasRenSceneOwner;
class RasRenSceneViewport;
class RasRenTechnique;
class RasRenLightingEnvironment;
class MeshFactory;
class TextureBufferFactory;
namespace ras {
class Rasterizer;
class RenderTarget;
} // namespace ras

class RasRenBatchedMeshGroup : public ren::BatchedMeshGroup {
public:
    using PerCall = std::function<void(const RasRenDrawCall&)>;

    // A batched group stays in its scene until the scene goes.
    void remove() override {}

    virtual void calculateRenderLists(RasRenSceneViewport* viewport) = 0;
    virtual void doRenderCulling(RasRenSceneViewport* viewport) = 0;
    // The technique for a pass name ("" for the forward pass), for the full mesh or the
    // impostors; null when the effect has none.
    virtual RasRenTechnique* getTechique(qo::StringRange technique, bool impostor) = 0;
    virtual void drawFull(qo::StringRange technique, RasRenSceneViewport* viewport, const qo::Mat4x4f& viewProj,
                          const PerCall& perCall) = 0;
    virtual void drawImpostors(qo::StringRange technique, RasRenSceneViewport* viewport, const qo::Mat4x4f& viewProj,
                               const PerCall& perCall) = 0;
    // The group's first part draw call (its effect orders the scene's groups) and its impostor
    // draw call.
    virtual const RasRenDrawCall& firstDrawCall() const = 0;
    virtual const RasRenDrawCall& impostorDrawCall() const = 0;
    virtual RasRenLightingEnvironment* lightingEnvironment() const = 0;
    // The scene is going: forget it.
    virtual void orphan() {}
};

// The common part of both kinds: instances sorted into 400 latitude and longitude cells seen
// from the origin, culled per cell, drawn in full near the eye and as impostors (three crossed
// quads textured from a small atlas of three views of the mesh) from impostorDistance on.
class RasRenCellBatchedGroup : public RasRenBatchedMeshGroup {
public:
    static constexpr int kCellCount = 400;
    // A handle is slot | cell << 16, so a cell holds at most this many slots.
    static constexpr int kSlotsPerCell = 65536;
    static constexpr int kAtlasTile = 64;

    struct InstanceItem {
        qo::Vec3<float> centre;
        float radius;  // negative: a free slot
        qo::Mat4x4f transform;
    };
    struct LatLonGroup {
        qo::Vec3<float> boundsMin{std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(),
                                  std::numeric_limits<float>::infinity()};
        qo::Vec3<float> boundsMax{-std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                                  -std::numeric_limits<float>::infinity()};
        std::vector<InstanceItem> items;
        int32_t freeSlots = 0;
        int32_t firstIndex = 0;
        int32_t liveCount = 0;
        bool impostor = false;
    };
    // What a frame needs of a cell with live instances (the items stay in the cell).
    struct VisibleCell {
        qo::Vec3<float> boundsMin, boundsMax;
        int32_t firstIndex, liveCount;
        bool impostor;
    };
    enum Binding : int {
        BIND_CameraPos,
        BIND_ViewTransform,
        BIND_ViewProjTransform,
        BIND_ProjTransform,
        BIND_Time,
        BIND_WorldViewProjTransform,
        BIND_WorldTransform,
        BIND_WorldViewTransform,
        BIND_BatchIndices,
        BIND_Count
    };

    RasRenCellBatchedGroup(RasRenSceneOwner* scene, qo::RefNoCount<RasMesh> mesh,
                           qo::RefNoCount<RasRenLightingEnvironment> environment, const qo::Mat4x4f& transform,
                           ren::TransformKind kind, MeshFactory* meshFactory);
    ~RasRenCellBatchedGroup() override;

    // [SECTION] ren::SceneInstance and ren::BatchedMeshGroup
    void setTransform(const qo::Mat4x4f& m) override { transform = m; }
    // TK_NotDrawn hides the group; other kinds than TK_World draw without culling.
    void setTransformKind(ren::TransformKind k) override;
    // Groups are drawn by ascending draw order, then by effect.
    void setDrawOrder(int order) override;
    // Leaves the scene: no longer drawn.
    void remove() override;
    // The group draws its mesh's first material group: group 0 takes the material (an undefined
    // one hides the full draws), other groups are ignored.
    void setMaterial(int group, const Material& material) override;
    void setMaterial(qo::StringRange groupName, const Material& material) override;
    // -1 (with a log line) when the position's cell is full.
    int addInstance(const qo::Mat4x4f& m) override;
    void removeInstance(int handle) override;
    void removeAllInstances() override;

    // [SECTION] For the scene viewport
    void calculateRenderLists(RasRenSceneViewport* viewport) override;
    RasRenTechnique* getTechique(qo::StringRange technique, bool impostor) override;
    void drawFull(qo::StringRange technique, RasRenSceneViewport* viewport, const qo::Mat4x4f& viewProj,
                  const PerCall& perCall) override;
    void drawImpostors(qo::StringRange technique, RasRenSceneViewport* viewport, const qo::Mat4x4f& viewProj,
                       const PerCall& perCall) override;
    const RasRenDrawCall& firstDrawCall() const override { return drawCalls.front(); }
    const RasRenDrawCall& impostorDrawCall() const override { return drawCalls[size_t(groupCount)]; }
    RasRenLightingEnvironment* lightingEnvironment() const override;
    void orphan() override { scene = nullptr; }

    // [SECTION] The kinds' part
    virtual void rebuildBatchInfo() = 0;
    virtual const char* getTechniqueNameTail() const = 0;
    // Draws the impostor lists when drawCallIndex is groupCount, else the full lists.
    virtual void doBatchDraws(RasRenSceneViewport* viewport, RasRenEffect* effect, ras::Rasterizer* device,
                              int drawCallIndex, int transformsSlot) = 0;

    // [SECTION] Cells and impostors
    // The cell of a position: 0 south cap, 1 north cap, 2 to 362 the bands between. The origin
    // and positions that are not finite go to cell 0.
    static int getGroupIndex(const qo::Vec3<float>& position);
    void getBindingSlots();
    void createImpostors();
    void renderImpostorTextures();

    RasRen* renderer() const;
    // The cell test of a frame: partly inside the frustum draws the whole cell.
    bool cellVisible(const VisibleCell& cell, const RasRenSceneViewport* viewport) const;
    // Calls store(matrix, globalIndex) for every live instance, cell after cell in slot order,
    // and refreshes the cells' boxes, first indices, live counts and visibleCells.
    template <class Store> void walkCells(Store&& store);

    std::vector<VisibleCell> visibleCells;
    RasRenSceneOwner* scene;  // null once the scene went or the group left it
    qo::Ref<RasMesh> mesh;
    qo::Ref<RasRenLightingEnvironment> environment;
    Material material;
    ren::TransformKind kind;
    qo::Mat4x4f transform;
    std::vector<RasRenDrawCall> drawCalls;
    bool dirty = false;
    int32_t instanceCount = 0;
    float impostorDistance = 1000.0f;
    std::vector<LatLonGroup> cells;
    int32_t indexParity = 0;
    qo::Ref<Mesh> impostorMesh;
    qo::Ref<ras::RenderTarget> impostorTarget;
    std::string techniqueName;
    int32_t groupCount = 0;
    bool impostorsRendered = false;
    int32_t bindingSlots[BIND_Count];
    MeshFactory* meshFactory;
    // Times the atlas was drawn.
    int impostorRenders = 0;

protected:
    // The technique named technique + tail, else technique ("Default" when empty); null when
    // neither has a program.
    RasRenTechnique* pickTechnique(RasRenEffect* effect, qo::StringRange technique) const;
    void drawWith(int drawCallIndex, qo::StringRange technique, RasRenSceneViewport* viewport,
                  const qo::Mat4x4f& viewProj, const PerCall& perCall, bool constants);
    virtual bool hasImpostorInstances() const = 0;
    // The largest global index a kind can address.
    virtual int32_t instanceLimit() const { return std::numeric_limits<int32_t>::max(); }
};

// Matrices in RGBA32F textures of 4096 rows, visible instances as R32F lists of rows.
class RasRenBatchedMeshGroupFallback : public RasRenCellBatchedGroup {
public:
    static constexpr int kRows = 4096;

    RasRenBatchedMeshGroupFallback(RasRenSceneOwner* scene, qo::RefNoCount<RasMesh> mesh,
                                   qo::RefNoCount<RasRenLightingEnvironment> environment,
                                   const qo::Mat4x4f& transform, ren::TransformKind kind, MeshFactory* meshFactory);

    void rebuildBatchInfo() override;
    const char* getTechniqueNameTail() const override { return "BatchIndex"; }
    void doRenderCulling(RasRenSceneViewport* viewport) override;
    void doBatchDraws(RasRenSceneViewport* viewport, RasRenEffect* effect, ras::Rasterizer* device, int drawCallIndex,
                      int transformsSlot) override;

    std::vector<qo::Ref<Texture>> transformTextures;
    std::array<std::vector<qo::Ref<Texture>>, 2> fullIndexTextures;
    std::array<std::vector<qo::Ref<Texture>>, 2> impostorIndexTextures;
    std::vector<int32_t> fullCounts, impostorCounts;
    std::vector<float> fullScratch, impostorScratch;
    // Staging of one transform texture, shared by all fallback groups.
    static qo::Mat4x4f* sScratch;

protected:
    bool hasImpostorInstances() const override;

private:
    void flush(int texture, int& fullRows, int& impostorRows, bool final);
};

// Matrices and visible lists in texture buffers: one draw for all instances. Chosen only where
// the device has CAP_AdvancedBatching; the OpenGL device makes no texture buffers.
class RasRenBatchedMeshGroupAdvanced : public RasRenCellBatchedGroup {
public:
    RasRenBatchedMeshGroupAdvanced(RasRenSceneOwner* scene, qo::RefNoCount<RasMesh> mesh,
                                   qo::RefNoCount<RasRenLightingEnvironment> environment,
                                   const qo::Mat4x4f& transform, ren::TransformKind kind, MeshFactory* meshFactory,
                                   TextureBufferFactory* textureBufferFactory);

    void rebuildBatchInfo() override;
    const char* getTechniqueNameTail() const override { return "BatchAdv"; }
    void doRenderCulling(RasRenSceneViewport* viewport) override;
    void doBatchDraws(RasRenSceneViewport* viewport, RasRenEffect* effect, ras::Rasterizer* device, int drawCallIndex,
                      int transformsSlot) override;

    qo::Ref<TextureBuffer> transformBuffer;
    std::array<qo::Ref<TextureBuffer>, 2> fullIndexBuffers, impostorIndexBuffers;
    TextureBufferFactory* textureBufferFactory;
    int32_t fullCount = 0, impostorCount = 0;
    int32_t parity = 0;
    std::vector<uint16_t> fullScratch, impostorScratch;

protected:
    bool hasImpostorInstances() const override { return impostorCount > 0; }
    // The index lists hold 16-bit global indices.
    int32_t instanceLimit() const override { return 65536; }
};

} // namespace tesk
