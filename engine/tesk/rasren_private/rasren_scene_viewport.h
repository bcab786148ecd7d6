// A viewport that shows a scene through a camera. Each frame it culls the scene's mesh
// instances (frustum, occluders, levels of detail), sorts their draw calls, splits them into
// pass lists by kind and effect flags and draws the passes in a fixed order, with the lighting
// engine's hooks, the render chain's steps and the virtual-texture feedback pass at fixed points.
//
// Render thread only. Does not own its scene's contents; it holds a reference to the scene.
#pragma once

#include <functional>
#include <unordered_set>
#include <vector>

#include "qo/color.h"
#include "qo/counted.h"
#include "qo/frustum.h"
#include "qo/quat.h"
#include "qo/vecmath.h"
#include "tesk/material.h"
#include "tesk/rasren_private/rasren_chained_viewport.h"
#include "tesk/rasren_private/rasren_draw_call.h"
#include "tesk/rasren_private/rasren_quad_builder.h"
#include "tesk/rasren_private/rasren_scene_cull.h"
#include "tesk/rasren_private/rasren_viewport.h"

namespace tesk {

class RasRenEffect;
class RasRenLightingEnvironment;
class RasRenRenderChain;
class RasRenMeshInstance;
class RasRenScene;
class RasRenTextInstance;
class RasRenVirtualTextureEngine;

class RasRenSceneViewport : public RasRenViewport, public ren::SceneViewport, public RasRenChainedViewport {
public:
    using PerCall = std::function<void(const RasRenDrawCall&)>;
    using DrawList = std::vector<const RasRenDrawCall*>;

    // The names of bindingSlots, in slot order.
    enum Slot : int {
        SLOT_WorldTransform,
        SLOT_WorldViewTransform,
        SLOT_WorldViewProjTransform,
        SLOT_ViewTransform,
        SLOT_ViewProjTransform,
        SLOT_ProjTransform,
        SLOT_SkyboxTransform,
        SLOT_SkyboxTexture,
        SLOT_WorldTransformArray,
        SLOT_BatchTransforms,
        SLOT_BatchIndices,
        SLOT_CameraPos,
        SLOT_Time,
        SLOT_PostSourceTexture,
        SLOT_LightPositionOnScreen,
        SLOT_Count
    };
    static const char* const kSlotNames[SLOT_Count];

    // Made only by the renderer's createSceneViewport.
    RasRenSceneViewport(const qo::Rect<int>& rect, qo::RefNoCount<RasRenScene> scene);
    ~RasRenSceneViewport() override;

    // [SECTION] Settings (ren::Viewport, ren::SceneViewport)
    bool getOpaque() const override { return mBackground.a >= 1.0f; }
    void setRect(const qo::Rect<int>& r) override;
    void setBackground(const qo::Color4f& color) override { mBackground = color; }
    void setSkyboxBackground(qo::RefNoCount<Texture> texture, const qo::Quatf& orientation) override;
    // A scene of another renderer kind becomes null.
    void setScene(qo::RefNoCount<ren::Scene> s) override;
    void setViewMatrix(const qo::Mat4x4f& m) override;
    void setFrustum(const qo::Frustum& f) override { mFrustum = f; }
    void setProjectionMatrix(const qo::Mat4x4f& m) override;
    void setVisualization(ren::Visualization v) override;
    void toggleFeedbackBufferPip() override;
    // Called by the chain made for this viewport.
    void setRenderChain(qo::RefNoCount<RasRenRenderChain> chain) override;
    void updateBindingSlots();
    // The view-projection with the device's half-pixel offset; needs a scene with a renderer.
    qo::Mat4x4f getDefaultViewProj() const;
    // Recomputes eyePosition and eyeAxis after a view change.
    void refreshEye();

    // [SECTION] The frame
    void render() override;
    void renderBackgroundSkybox();
    void renderVirtualPageMapping(DrawList& calls, RasRenVirtualTextureEngine* engine);
    // The renderer's unit quad over the viewport (scaled from its top-left corner) with the
    // effect's current technique.
    void renderPostQuad(qo::RefNoCount<RasRenEffect> effect, float scale);
    void renderPostQuad(const std::string& effectName, const std::string& techniqueName,
                        qo::RefNoCount<Texture> source, const qo::Vec3<float>& lightPosition, float scale);

    // [SECTION] Culling and draw calls
    // Appends the draw calls of the mesh instances that pass the level-of-detail ranges, the
    // occluders and the frustum, and writes their sort distances.
    void getCulledMeshes(DrawList& out);
    // Draws calls in order with the technique (empty: "Default"; batched: the name + "Batch",
    // else unrolled). Returns the number of instances submitted.
    int renderMeshes(DrawList& calls, const qo::Mat4x4f& viewProj, qo::StringRange technique,
                     const PerCall& perCall = [](const RasRenDrawCall&) {});
    // The scene's batched groups of the environment (all for null), full then impostors.
    // Returns the number of groups drawn in full.
    int renderBatches(const qo::Mat4x4f& viewProj, qo::StringRange technique,
                      qo::RefNoCount<RasRenLightingEnvironment> environment, bool flag, const PerCall& perCall);
    // Texts (glyphs from the renderer's glyph cache) and UI quads to draw calls, through one quad
    // builder; materials keeps what the calls use alive.
    void genQuadDrawCalls(std::vector<RasRenDrawCall>& out, std::unordered_set<Material, MaterialHashFunctor>& materials);
    // What the frames keep for the next: the quad builder's atlases and draw materials, and the
    // last sorted order.
    const RasRenQuadBuilder::Cache& quadCache() const { return mQuadCache; }
    const DrawCallSorter& sorter() const { return mSorter; }

    // [SECTION] What the chain, the lighting and the shadow maps read and set
    // Called by the chain made for this viewport when its scale changes.
    void setResolutionScale(float scale) override { mResolutionScale = scale; }
    const qo::Rect<int>& viewportRect() const override { return rect(); }
    // The camera distances of the near and far planes, as setProjectionMatrix derives them.
    void setDepthRange(float nearDistance, float farDistance) {
        mNearDistance = nearDistance;
        mFarDistance = farDistance;
    }
    // Shows scene without rereading the binding slots: a shadow map lends its viewport the
    // environment's scene for one pass.
    void showScene(RasRenScene* scene);

    const qo::Color4f& background() const { return mBackground; }
    RasRenScene* scene() const { return mScene.get(); }
    const qo::Mat4x4f& view() const { return mView; }
    const qo::Mat4x4f& projection() const { return mProjection; }
    const qo::Frustum& frustum() const { return mFrustum; }
    const qo::Vec3<float>& eyePosition() const { return mEyePosition; }
    const qo::Vec3<float>& eyeAxis() const { return mEyeAxis; }
    bool eyeDirty() const { return mEyeDirty; }
    float nearDistance() const { return mNearDistance; }
    float farDistance() const { return mFarDistance; }
    bool orthographic() const { return mOrthographic; }
    Texture* skyboxTexture() const { return mSkyboxTexture.get(); }
    const qo::Quatf& skyboxOrientation() const { return mSkyboxOrientation; }
    RasRenRenderChain* renderChain() const { return mRenderChain.get(); }
    const int (&bindingSlots() const)[SLOT_Count] { return mBindingSlots; }
    ren::Visualization visualization() const { return mVisualization; }
    float resolutionScale() const { return mResolutionScale; }
    int feedbackPip() const { return mFeedbackPip; }
    int feedbackAlphaPip() const { return mFeedbackAlphaPip; }
    // Eye refreshes so far (each one inverts the view).
    int eyeRefreshes() const { return mEyeRefreshes; }

private:
    qo::Color4f mBackground{0, 0, 0, 0};
    qo::Ref<RasRenScene> mScene;
    qo::Mat4x4f mView = qo::Mat4x4f::identity();
    qo::Mat4x4f mProjection = qo::Mat4x4f::identity();
    qo::Frustum mFrustum;
    qo::Vec3<float> mEyePosition;
    qo::Vec3<float> mEyeAxis;  // the view direction, away from the eye
    bool mEyeDirty = true;
    float mNearDistance = 0;
    float mFarDistance = 1.0f;
    bool mOrthographic = true;
    qo::Ref<Texture> mSkyboxTexture;
    qo::Quatf mSkyboxOrientation;
    qo::Ref<RasRenRenderChain> mRenderChain;
    int mBindingSlots[SLOT_Count];
    ren::Visualization mVisualization = ren::VIS_None;
    float mResolutionScale = 1.0f;
    int mFeedbackPip = -1;
    int mFeedbackAlphaPip = -1;
    int mEyeRefreshes = 0;

    // Per-frame lists, kept between frames for their capacity.
    DrawList mCulled, mSkyCalls, mDeferredCalls, mOpaqueCalls, mHdrTransparentCalls, mTransparentCalls;
    std::vector<qo::Mat4x4f> mScratch;
    std::vector<uint32_t> mPassed;  // the culling's survivors, entries of the scene's cull list in order
    std::vector<RasRenCullPlane> mCullPlanes;
    DrawCallSorter mSorter;
    // The quad builder's atlases, draw materials and batch buffers, reused by the next frame's.
    RasRenQuadBuilder::Cache mQuadCache;

    // A quad pass of texts alone, as last built: while every text, glyph and effect it was built
    // from is the same, the next frame draws its calls again without building them.
    struct QuadPass {
        struct Text {
            qo::Ref<RasRenTextInstance> instance;
            qo::Mat4x4f transform;
            ren::TransformKind kind;
            int32_t drawOrder;
            qo::Vec3<float> origin, baseline, up;
            std::string text;
            const Font* font;
            qo::Color4b color;
        };
        struct Glyph {
            const Font* font;
            unsigned codePoint;
            const CharBitmap* bitmap;
            qo::Ref<Texture> texture;  // held, so no other glyph's texture takes its address
        };
        bool valid = false;
        std::vector<Text> texts;
        std::vector<Glyph> glyphs;  // each glyph once
        std::vector<RasRenDrawCall> calls;
        std::vector<Material> materials;
        std::vector<std::pair<std::string, qo::Ref<RasRenEffect>>> effects;
        long long quads = 0;
    };
    bool reuseQuadPass(std::vector<RasRenDrawCall>& out, std::unordered_set<Material, MaterialHashFunctor>& materials);
    QuadPass mQuadPass;
};

} // namespace tesk
