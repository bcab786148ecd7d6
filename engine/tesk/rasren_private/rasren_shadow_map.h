// A shadow map: a depth-only target rendered from a light's point of view with the environment's
// shadow casters, through a scene viewport of its own that culls with the light's frustum. With
// feedback fitting a one-texel region target receives, each frame, the part of the map that the
// camera sees.
//
// Render thread only. Made by its lighting environment, which keeps a plain pointer to it.
#pragma once

#include "qo/counted.h"
#include "qo/frustum.h"
#include "qo/vecmath.h"
#include "tesk/rasterizer.h"
#include "tesk/renderer.h"
#include "tesk/texture_format.h"

namespace tesk {

class RasRenEffect;
class RasRenLightingEngine;
class RasRenLightingEnvironment;
class RasRenSceneViewport;

class RasRenShadowMap : public ren::ShadowMap {
public:
    RasRenShadowMap(qo::RefNoCount<RasRenLightingEnvironment> env, TextureFormat depthFormat, int width, int height);
    // Leaves its environment's set.
    ~RasRenShadowMap() override;

    // [SECTION] ren::ShadowMap
    qo::RefNoCount<Texture> getTexture() override;
    void setFeedbackFitting(bool on) override;

    // [SECTION] For the environment, the light pass and the lighting engine
    ras::Rasterizer* getRasterizer();
    // Count the lights that use the map; a second light makes the transform dirty.
    void bind();
    void unbind();
    void updateTransform(const qo::Mat4x4f& m);
    void applyTransform(const qo::Mat4x4f& m);
    // Renders the casters.
    void update();
    void applyShadowParams(qo::RefNoCount<RasRenEffect> effect);
    static void resetShadowParams(qo::RefNoCount<RasRenEffect> effect, RasRenLightingEngine* engine);
    // The environment or its scene is going.
    void orphan();

    RasRenLightingEnvironment* environment;  // null after orphan
    qo::Ref<ras::RenderTarget> depthTarget;  // null after orphan
    qo::Ref<ras::RenderTarget> regionTarget; // only while feedback fitting is on
    qo::Mat4x4f transform = qo::Mat4x4f::identity();
    qo::Frustum frustum;
    qo::Ref<RasRenSceneViewport> viewport;  // null after orphan
    int bindCount = 0;
    bool transformDirty = false;
    bool feedbackFitting = false;
};

} // namespace tesk
