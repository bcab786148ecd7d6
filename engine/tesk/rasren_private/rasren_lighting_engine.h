// The renderer-wide half of deferred lighting: the light-volume meshes, the binding slots of the
// lighting parameters, lazily made default textures, and the targets that reduce a shadow map's
// feedback to one region texel. During a scene viewport's frame it is the viewport's single entry
// into lighting: it binds the environments' parameters for lit and forward-lit draw calls and, at
// the end of the G-buffer pass, has every environment met run its light and fog passes.
//
// A plain object owned by the renderer; the lighting environments, shadow maps and light passes
// read the current viewport, its view and the volume meshes through accessors. Render thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "qo/color.h"
#include "qo/counted.h"
#include "qo/rect.h"
#include "qo/vecmath.h"
#include "tesk/material.h"
#include "tesk/mesh.h"
#include "tesk/rasterizer.h"
#include "tesk/texture_format.h"

namespace tesk {

class RasRen;
class RasRenEffect;
class RasRenSceneViewport;
class RasRenLightingEnvironment;
struct RasRenDrawCall;

class RasRenLightingEngine {
public:
    // The lighting parameters, in the order of kSlotNames.
    enum Slot : int {
        SLOT_LightShadowRegion,
        SLOT_LightShadow,
        SLOT_LightShadowmapReduce,
        SLOT_GBufferMaterial,
        SLOT_GBufferDepth,
        SLOT_GBufferNormal,
        SLOT_GBufferDepthRange,
        SLOT_LightAmbientDir,
        SLOT_LightAmbientCenter,
        SLOT_LightAmbientLookup,
        SLOT_LightDiffuse,
        SLOT_LightSpecularColor,
        SLOT_LightGobo,
        SLOT_LightDir,
        SLOT_LightTransform,
        SLOT_LightCenterRadius,
        SLOT_LightSweepAxis,
        SLOT_LightFogColor,
        SLOT_LightFogDensity,
        SLOT_LightFogCenterRadius,
        SLOT_Count
    };
    static const char* const kSlotNames[SLOT_Count];

    explicit RasRenLightingEngine(RasRen* renderer);
    ~RasRenLightingEngine();
    RasRenLightingEngine(const RasRenLightingEngine&) = delete;
    RasRenLightingEngine& operator=(const RasRenLightingEngine&) = delete;

    RasRen* renderer() const { return mRen; }
    void updateBindingSlots();
    // Every slot unresolved (-1) until the next updateBindingSlots.
    void forgetBindingSlots();
    // The binding slots of kSlotNames, in its order.
    using Slots = int[SLOT_Count];
    const Slots& slots() const { return mSlots; }

    // [SECTION] Viewport hooks, in the order the frame calls them
    void beginViewport(qo::RefNoCount<RasRenSceneViewport> viewport);
    void beginSolid();
    // The technique of the G-buffer pass: "Prelight", or a debugging variant chosen by the
    // current viewport's visualisation.
    const char* getPrelightTechnique() const;
    void lightSolid(const RasRenDrawCall& drawCall, qo::RefNoCount<RasRenSceneViewport> viewport);
    void endSolid();
    void lightTransparent(const RasRenDrawCall& drawCall, qo::RefNoCount<RasRenSceneViewport> viewport);
    void endViewport();

    // [SECTION] Binding
    // (near, far - near, 1 / (far - near), near / (far - near)); planes that meet give
    // (near, 0, 0, 0), so every depth reads as near instead of an infinity.
    static qo::Vec4<float> depthRange(float nearDistance, float farDistance);
    void bindGBufferDepthRange(qo::RefNoCount<RasRenEffect> effect, qo::RefNoCount<RasRenSceneViewport> viewport);
    void bindGBufferForRead(qo::RefNoCount<RasRenEffect> effect, qo::RefNoCount<RasRenSceneViewport> viewport);
    // Setting a lighting parameter on an effect: on the program of its current technique (nothing
    // without one).
    void setVector(qo::RefNoCount<RasRenEffect> effect, Slot slot, const qo::Vec4<float>& v) const;
    void setMatrix(qo::RefNoCount<RasRenEffect> effect, Slot slot, const qo::Mat4x4f& m) const;
    void setTexture(qo::RefNoCount<RasRenEffect> effect, Slot slot, qo::RefNoCount<const Texture> texture) const;

    // [SECTION] Textures
    // A renderer texture of 2 x 2 RGBA32F texels: c2, c0 on the first row, c3, c1 on the second.
    qo::Ref<Texture> createAmbientLookup(const qo::Color4f& c0, const qo::Color4f& c1, const qo::Color4f& c2,
                                         const qo::Color4f& c3) const;
    // Each made on the first call and kept (borrowed).
    qo::RefNoCount<Texture> getDefaultAmbientLookup();
    qo::RefNoCount<Texture> getDefaultShadowMap();
    qo::RefNoCount<Texture> getDefaultShadowMapRegion();
    qo::RefNoCount<Texture> getDefaultGobo();

    // [SECTION] Shadow-map feedback
    // The feedback buffer of a viewport rectangle at a resolution scale: the spans (3 - left +
    // trunc(right x s), likewise down) and a quarter of them.
    struct FeedbackSize {
        int spanX = 0, spanY = 0, width = 0, height = 0;
    };
    static FeedbackSize feedbackSize(const qo::Rect<int>& rect, float scale);
    // The reduction levels below such a buffer, largest first, ending at 1 x 1; none for a
    // buffer of one texel.
    static std::vector<std::pair<int, int>> reductionLevels(const FeedbackSize& size);
    // render draws a light's feedback into the feedback buffer, which is reduced to one texel
    // written into region. Under 4 pixels (no feedback texel) or without the reduction
    // techniques nothing is drawn and region says the whole map (0, 0, 1, 1); a missing
    // technique or effect is logged once.
    void getShadowMapFeedbackRegion(const std::function<void()>& render, qo::RefNoCount<ras::RenderTarget> region);

    // [SECTION] Read by the environments, shadow maps and light passes
    // Between beginViewport and endViewport, else null.
    RasRenSceneViewport* viewport() const { return mViewport; }
    const qo::Mat4x4f& view() const { return mView; }
    const qo::Mat4x4f& inverseView() const { return mInverseView; }
    Mesh* sphereMesh() const { return mSphereMesh.get(); }          // fog volume
    Mesh* pointLightMesh() const { return mPointLightMesh.get(); }  // point and capsule light volume
    Mesh* boxMesh() const { return mBoxMesh.get(); }                // box light volume
    // The engine's own library, for the light-volume material only.
    MaterialLibrary* materialLibrary() const { return mMaterialLibrary; }
    // The environments met since the viewport began, and the one (and effect) bound last.
    const std::unordered_set<RasRenLightingEnvironment*>& environments() const { return mEnvironments; }
    RasRenLightingEnvironment* currentEnvironment() const { return mCurrentEnvironment; }
    RasRenEffect* currentEffect() const { return mCurrentEffect; }
    // Null until getDefaultShadowMap makes it.
    ras::RenderTarget* defaultShadowMap() const { return mDefaultShadowMap.get(); }
    // The last feedback buffer and its reduction levels, largest first, ending at 1 x 1.
    ras::RenderTarget* feedbackTarget() const { return mFeedbackTarget.get(); }
    const std::vector<qo::Ref<ras::RenderTarget>>& feedbackChain() const { return mFeedbackChain; }

private:
    // The environment of a draw call whose parameters must be bound now, else null.
    RasRenLightingEnvironment* enterEnvironment(const RasRenDrawCall& drawCall);
    qo::RefNoCount<Texture> makeTexel(qo::Ref<Texture>& texture, uint32_t texel);
    static bool reportMissing(bool& reported, const char* what);

    RasRen* mRen;
    std::unordered_set<RasRenLightingEnvironment*> mEnvironments;  // met since the viewport began
    RasRenLightingEnvironment* mCurrentEnvironment = nullptr;
    RasRenEffect* mCurrentEffect = nullptr;
    // The program those parameters went to: the effect's current technique may change within a
    // run of one effect (a batch form after the plain one).
    const ras::HalShaderProgram* mCurrentProgram = nullptr;
    RasRenSceneViewport* mViewport = nullptr;
    qo::Mat4x4f mView = qo::Mat4x4f::identity();
    qo::Mat4x4f mInverseView = qo::Mat4x4f::identity();
    qo::Ref<ras::RenderTarget> mFeedbackTarget;
    std::vector<qo::Ref<ras::RenderTarget>> mFeedbackChain;
    MaterialLibrary* mMaterialLibrary = nullptr;
    qo::Ref<Mesh> mSphereMesh;
    qo::Ref<Mesh> mPointLightMesh;
    qo::Ref<Mesh> mBoxMesh;
    qo::Ref<Texture> mDefaultAmbientLookup;
    qo::Ref<ras::RenderTarget> mDefaultShadowMap;
    qo::Ref<Texture> mDefaultShadowMapRegion;
    qo::Ref<Texture> mDefaultGobo;
    Slots mSlots;
    bool mReportedNoEffect = false, mReportedNoReduce = false, mReportedNoFixup = false;
};

} // namespace tesk
