// What a scene viewport asks of a batched mesh group each frame: refresh its per-viewport
// render lists and culling, name its technique, draw its full instances and its impostors.
// The implementations (hardware-batched and fallback) live with the batched groups.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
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
    void setTransform(const qo::Mat4x4f& m) override { mTransform = m; }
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
    const RasRenDrawCall& firstDrawCall() const override { return mDrawCalls.front(); }
    const RasRenDrawCall& impostorDrawCall() const override { return mDrawCalls[size_t(mGroupCount)]; }
    RasRenLightingEnvironment* lightingEnvironment() const override;
    void orphan() override { mScene = nullptr; }

    // [SECTION] Cells and impostors
    // The cell of a position: 0 south cap, 1 north cap, 2 to 362 the bands between. The origin
    // and positions that are not finite go to cell 0.
    static int getGroupIndex(const qo::Vec3<float>& position);
    // Draws the atlas; the first frame that shows impostors asks for it.
    void renderImpostorTextures();

    // The cells with live instances, in cell order, as the last rebuild left them.
    const std::vector<VisibleCell>& visibleCells() const { return mVisibleCells; }
    const std::vector<LatLonGroup>& cells() const { return mCells; }
    // Entry 0 the full draw call, entry groupCount the impostor's; those between stay empty.
    const std::vector<RasRenDrawCall>& drawCalls() const { return mDrawCalls; }
    int32_t groupCount() const { return mGroupCount; }
    int32_t instanceCount() const { return mInstanceCount; }
    // Which of the double-buffered index lists this frame writes (the fallback kind's).
    int32_t indexParity() const { return mIndexParity; }
    Mesh* impostorMesh() const { return mImpostorMesh.get(); }
    ras::RenderTarget* impostorTarget() const { return mImpostorTarget.get(); }
    bool impostorsRendered() const { return mImpostorsRendered; }
    // Times the atlas was drawn.
    int impostorRenders() const { return mImpostorRenders; }

protected:
    // [SECTION] The kinds' part
    virtual void rebuildBatchInfo() = 0;
    virtual const char* getTechniqueNameTail() const = 0;
    // Draws the impostor lists when drawCallIndex is groupCount, else the full lists.
    virtual void doBatchDraws(RasRenSceneViewport* viewport, RasRenEffect* effect, ras::Rasterizer* device,
                              int drawCallIndex, int transformsSlot) = 0;
    virtual bool hasImpostorInstances() const = 0;
    // The largest global index a kind can address.
    virtual int32_t instanceLimit() const { return std::numeric_limits<int32_t>::max(); }

    RasRen* renderer() const;
    const int32_t (&bindingSlots() const)[BIND_Count] { return mBindingSlots; }
    // A frame's culling writes the other parity's lists than the frame before.
    void flipIndexParity() { mIndexParity = (mIndexParity + 1) % 2; }
    // The cell test of a frame: partly inside the frustum draws the whole cell.
    bool cellVisible(const VisibleCell& cell, const RasRenSceneViewport* viewport) const;
    // Calls store(matrix, globalIndex) for every live instance, cell after cell in slot order,
    // and refreshes the cells' boxes, first indices, live counts and visibleCells.
    template <class Store> void walkCells(Store&& store);

private:
    void getBindingSlots();
    void createImpostors();
    // The technique named technique + tail, else technique ("Default" when empty); null when
    // neither has a program.
    RasRenTechnique* pickTechnique(RasRenEffect* effect, qo::StringRange technique) const;
    void drawWith(int drawCallIndex, qo::StringRange technique, RasRenSceneViewport* viewport,
                  const qo::Mat4x4f& viewProj, const PerCall& perCall, bool constants);

    std::vector<VisibleCell> mVisibleCells;
    RasRenSceneOwner* mScene;  // null once the scene went or the group left it
    qo::Ref<RasMesh> mMesh;
    qo::Ref<RasRenLightingEnvironment> mLightingEnvironment;
    Material mMaterial;
    ren::TransformKind mKind;
    qo::Mat4x4f mTransform;
    std::vector<RasRenDrawCall> mDrawCalls;
    bool mDirty = false;
    int32_t mInstanceCount = 0;
    float mImpostorDistance = 1000.0f;
    std::vector<LatLonGroup> mCells;
    int32_t mIndexParity = 0;
    qo::Ref<Mesh> mImpostorMesh;
    qo::Ref<ras::RenderTarget> mImpostorTarget;
    std::string mTechniqueName;
    int32_t mGroupCount = 0;
    bool mImpostorsRendered = false;
    int32_t mBindingSlots[BIND_Count];
    MeshFactory* mMeshFactory;
    int mImpostorRenders = 0;
};

// Matrices in RGBA32F textures of 4096 rows, visible instances as R32F lists of rows.
class RasRenBatchedMeshGroupFallback : public RasRenCellBatchedGroup {
public:
    static constexpr int kRows = 4096;

    RasRenBatchedMeshGroupFallback(RasRenSceneOwner* scene, qo::RefNoCount<RasMesh> mesh,
                                   qo::RefNoCount<RasRenLightingEnvironment> environment,
                                   const qo::Mat4x4f& transform, ren::TransformKind kind, MeshFactory* meshFactory);

    void doRenderCulling(RasRenSceneViewport* viewport) override;

    // One transform texture per 4096 global indices, and per parity one full and one impostor
    // index texture beside each.
    const std::vector<qo::Ref<Texture>>& transformTextures() const { return mTransformTextures; }
    const std::array<std::vector<qo::Ref<Texture>>, 2>& fullIndexTextures() const { return mFullIndexTextures; }
    const std::array<std::vector<qo::Ref<Texture>>, 2>& impostorIndexTextures() const {
        return mImpostorIndexTextures;
    }
    // Per transform texture, the rows listed this frame.
    const std::vector<int32_t>& fullCounts() const { return mFullCounts; }
    const std::vector<int32_t>& impostorCounts() const { return mImpostorCounts; }

protected:
    void rebuildBatchInfo() override;
    const char* getTechniqueNameTail() const override { return "BatchIndex"; }
    void doBatchDraws(RasRenSceneViewport* viewport, RasRenEffect* effect, ras::Rasterizer* device, int drawCallIndex,
                      int transformsSlot) override;
    bool hasImpostorInstances() const override;

private:
    void flush(int texture, int& fullRows, int& impostorRows, bool final);

    std::vector<qo::Ref<Texture>> mTransformTextures;
    std::array<std::vector<qo::Ref<Texture>>, 2> mFullIndexTextures;
    std::array<std::vector<qo::Ref<Texture>>, 2> mImpostorIndexTextures;
    std::vector<int32_t> mFullCounts, mImpostorCounts;
    std::vector<float> mFullScratch, mImpostorScratch;
    // Staging of one transform texture, shared by all fallback groups.
    static qo::Mat4x4f* sScratch;
};

// Matrices and visible lists in texture buffers: one draw for all instances. Chosen only where
// the device has CAP_AdvancedBatching; the OpenGL device makes no texture buffers.
class RasRenBatchedMeshGroupAdvanced : public RasRenCellBatchedGroup {
public:
    RasRenBatchedMeshGroupAdvanced(RasRenSceneOwner* scene, qo::RefNoCount<RasMesh> mesh,
                                   qo::RefNoCount<RasRenLightingEnvironment> environment,
                                   const qo::Mat4x4f& transform, ren::TransformKind kind, MeshFactory* meshFactory,
                                   TextureBufferFactory* textureBufferFactory);

    void doRenderCulling(RasRenSceneViewport* viewport) override;

protected:
    void rebuildBatchInfo() override;
    const char* getTechniqueNameTail() const override { return "BatchAdv"; }
    void doBatchDraws(RasRenSceneViewport* viewport, RasRenEffect* effect, ras::Rasterizer* device, int drawCallIndex,
                      int transformsSlot) override;
    bool hasImpostorInstances() const override { return mImpostorCount > 0; }
    // The index lists hold 16-bit global indices.
    int32_t instanceLimit() const override { return 65536; }

private:
    qo::Ref<TextureBuffer> mTransformBuffer;
    std::array<qo::Ref<TextureBuffer>, 2> mFullIndexBuffers, mImpostorIndexBuffers;
    TextureBufferFactory* mTextureBufferFactory;
    int32_t mFullCount = 0, mImpostorCount = 0;
    int32_t mParity = 0;
    std::vector<uint16_t> mFullScratch, mImpostorScratch;
};

} // namespace tesk
