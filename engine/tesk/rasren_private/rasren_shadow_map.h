// A shadow map: a depth texture rendered from a light's point of view. Its lighting environment
// makes it; the lights that use it have it render the environment's shadow casters before their
// light pass, which then samples it as "light_shadow" (and, with feedback fitting, the fitted
// region as "light_shadow_region").
//
// Render thread only. The map borrows its scene only while it draws (see update), so that a scene
// whose instances' environment holds a light with this map is no reference cycle.
#pragma once

#include <vector>

#include "qo/counted.h"
#include "qo/frustum.h"
#include "qo/vecmath.h"
#include "tesk/rasterizer.h"
#include "tesk/renderer_lighting.h"
#include "tesk/texture_format.h"

namespace tesk {

class RasRenEffect;
class RasRenLightingEngine;
class RasRenLightingEnvironment;
class RasRenSceneViewport;
class RasRenShadowMapOwner;
struct RasRenDrawCall;

class RasRenShadowMap : public ren::ShadowMap {
public:
    // depthFormat: Shadow16, Shadow24 or Shadow32 (the environment checks the bit depth).
    RasRenShadowMap(RasRenShadowMapOwner* env, TextureFormat depthFormat, int width, int height);
    // Leaves its environment's set.
    ~RasRenShadowMap() override;

    // [SECTION] ren::ShadowMap
    qo::RefNoCount<Texture> getTexture() override;
    void setFeedbackFitting(bool on) override;

    // [SECTION] For the environment and the light pass
    // The device of the environment's renderer; null once the environment has none.
    ras::Rasterizer* getRasterizer() const;
    // A second light taking the map makes its transform dirty: each light's pass re-aims it.
    void bind();
    void unbind();
    // Aims the map: transform, frustum and its viewport's culling volume.
    void updateTransform(const qo::Mat4x4f& m);
    // Rebuilds the frustum from the stored transform; the argument is not used.
    void applyTransform(const qo::Mat4x4f& m);
    // Renders the environment's shadow casters into the depth target; nothing once orphaned.
    // Casters are culled with the light's frustum only: the scene's occluders are ignored and
    // levels of detail are the current camera's (the world origin's outside a frame).
    void update();
    // "light_shadow_region" and "light_shadow" of this map on the effect's current technique.
    void applyShadowParams(qo::RefNoCount<RasRenEffect> effect);
    // The engine's neutral region and shadow map on the effect's current technique.
    static void resetShadowParams(qo::RefNoCount<RasRenEffect> effect, RasRenLightingEngine* engine);
    // The environment or its scene goes: the map keeps only its region target.
    void orphan();

    // Whether a culled draw call casts a shadow into a map of environment: drawn in the world
    // (not sky, not a light or fog volume), opaque, lit and of that environment.
    static bool isCaster(const RasRenDrawCall& d, const RasRenLightingEnvironment* environment);

    // Read by the environment and the light pass.
    RasRenShadowMapOwner* environment() const { return mEnvironment; }  // null once orphaned
    ras::RenderTarget* regionTarget() const { return mRegionTarget.get(); }
    const qo::Mat4x4f& transform() const { return mTransform; }
    RasRenSceneViewport* viewport() const { return mViewport.get(); }  // null once orphaned
    int bindCount() const { return mBindCount; }
    bool transformDirty() const { return mTransformDirty; }
    bool feedbackFitting() const { return mFeedbackFitting; }

private:
    RasRenShadowMapOwner* mEnvironment;
    qo::Ref<ras::RenderTarget> mDepthTarget;
    qo::Ref<ras::RenderTarget> mRegionTarget;  // only while feedback fitting is on
    qo::Mat4x4f mTransform = qo::Mat4x4f::identity();
    qo::Frustum mFrustum;
    qo::Ref<RasRenSceneViewport> mViewport;
    int mBindCount = 0;
    bool mTransformDirty = false;
    bool mFeedbackFitting = false;
    // Kept between updates for their capacity.
    std::vector<const RasRenDrawCall*> mCulled, mCasters;
};

} // namespace tesk
