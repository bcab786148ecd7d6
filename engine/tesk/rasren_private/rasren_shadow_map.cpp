#include "tesk/rasren_private/rasren_shadow_map.h"

#include "tesk/rasren_private/rasren_lighting_environment.h"
#include "tesk/rasren_private/rasren_scene_viewport.h"

namespace tesk {

RasRenShadowMap::RasRenShadowMap(qo::RefNoCount<RasRenLightingEnvironment> env, TextureFormat depthFormat,
                                 int width, int height)
    : environment(env.get()) {
    (void)depthFormat, (void)width, (void)height;
}

RasRenShadowMap::~RasRenShadowMap() {
    if (environment) environment->removeShadowMap(this);
}

qo::RefNoCount<Texture> RasRenShadowMap::getTexture() { return depthTarget ? depthTarget->getDepthTexture() : nullptr; }

void RasRenShadowMap::setFeedbackFitting(bool on) { feedbackFitting = on; }

ras::Rasterizer* RasRenShadowMap::getRasterizer() { return nullptr; }

void RasRenShadowMap::bind() {
    if (bindCount == 1) transformDirty = true;
    ++bindCount;
}

void RasRenShadowMap::unbind() { --bindCount; }

void RasRenShadowMap::updateTransform(const qo::Mat4x4f& m) {
    transform = m;
    if (bindCount <= 1) transformDirty = false;
}

void RasRenShadowMap::applyTransform(const qo::Mat4x4f& m) { (void)m; }

void RasRenShadowMap::update() {}

void RasRenShadowMap::applyShadowParams(qo::RefNoCount<RasRenEffect> effect) { (void)effect; }

void RasRenShadowMap::resetShadowParams(qo::RefNoCount<RasRenEffect> effect, RasRenLightingEngine* engine) {
    (void)effect, (void)engine;
}

void RasRenShadowMap::orphan() {
    environment = nullptr;
    depthTarget = nullptr;
    viewport = nullptr;
}

} // namespace tesk
