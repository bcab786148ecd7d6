#include "tesk/rasren_private/rasren_lighting_engine.h"

#include "tesk/rasren.h"
#include "tesk/rasren_private/rasren_effect.h"
#include "tesk/rasren_private/rasren_scene_viewport.h"

namespace tesk {

const char* const RasRenLightingEngine::kSlotNames[SLOT_Count] = {
    "light_shadow_region", "light_shadow",         "light_shadowmap_reduce", "GBufferMaterial",
    "GBufferDepth",        "GBufferNormal",        "GBufferDepth_range",     "g_LightAmbientDir",
    "g_LightAmbientCenter", "g_LightAmbientLookup", "light_diffuse",         "light_specular_color",
    "light_gobo",          "light_dir",            "light_transform",        "light_center_radius",
    "light_sweep_axis",    "light_fog_color",      "light_fog_density",      "light_fog_center_radius"};

RasRenLightingEngine::RasRenLightingEngine(RasRen* ren) : ren(ren) {
    for (int& s : slots) s = -1;
}

RasRenLightingEngine::~RasRenLightingEngine() = default;

void RasRenLightingEngine::updateBindingSlots() {}

void RasRenLightingEngine::beginViewport(qo::RefNoCount<RasRenSceneViewport> v) { viewport = v.get(); }

void RasRenLightingEngine::beginSolid() {}

const char* RasRenLightingEngine::getPrelightTechnique() const {
    switch (viewport ? viewport->visualization : ren::VIS_None) {
    case ren::VIS_PrelightWireframe: return "PrelightWireframe";
    case ren::VIS_PrelightMip: return "PrelightVizMip";
    case ren::VIS_PrelightPage: return "PrelightVizPage";
    default: return "Prelight";
    }
}

void RasRenLightingEngine::lightSolid(const RasRenDrawCall& drawCall, qo::RefNoCount<RasRenSceneViewport> v) {
    (void)drawCall, (void)v;
}

void RasRenLightingEngine::endSolid() {}

void RasRenLightingEngine::lightTransparent(const RasRenDrawCall& drawCall, qo::RefNoCount<RasRenSceneViewport> v) {
    (void)drawCall, (void)v;
}

void RasRenLightingEngine::endViewport() { viewport = nullptr; }

void RasRenLightingEngine::bindGBufferDepthRange(qo::RefNoCount<RasRenEffect> effect,
                                                 qo::RefNoCount<RasRenSceneViewport> v) {
    (void)effect, (void)v;
}

void RasRenLightingEngine::bindGBufferForRead(qo::RefNoCount<RasRenEffect> effect,
                                              qo::RefNoCount<RasRenSceneViewport> v) {
    (void)effect, (void)v;
}

void RasRenLightingEngine::setVector(qo::RefNoCount<RasRenEffect> effect, Slot slot,
                                     const qo::Vec4<float>& value) const {
    RasRenTechnique* t = effect ? effect->currentTechnique() : nullptr;
    if (t && t->program()) t->program()->parameterBlock->setVector(slots[slot], value);
}

void RasRenLightingEngine::setMatrix(qo::RefNoCount<RasRenEffect> effect, Slot slot, const qo::Mat4x4f& m) const {
    RasRenTechnique* t = effect ? effect->currentTechnique() : nullptr;
    if (t && t->program()) t->program()->parameterBlock->setMatrix(slots[slot], m);
}

void RasRenLightingEngine::setTexture(qo::RefNoCount<RasRenEffect> effect, Slot slot,
                                      qo::RefNoCount<const Texture> texture) const {
    RasRenTechnique* t = effect ? effect->currentTechnique() : nullptr;
    if (t && t->program()) t->program()->textureBlock->setTexture(slots[slot], texture);
}

qo::Ref<Texture> RasRenLightingEngine::createAmbientLookup(const qo::Color4f& c0, const qo::Color4f& c1,
                                                           const qo::Color4f& c2, const qo::Color4f& c3) const {
    (void)c0, (void)c1, (void)c2, (void)c3;
    return nullptr;
}

qo::RefNoCount<Texture> RasRenLightingEngine::getDefaultAmbientLookup() { return defaultAmbientLookup.get(); }

qo::RefNoCount<Texture> RasRenLightingEngine::getDefaultShadowMap() {
    return defaultShadowMap ? defaultShadowMap->getDepthTexture() : nullptr;
}

qo::RefNoCount<Texture> RasRenLightingEngine::getDefaultShadowMapRegion() { return defaultShadowMapRegion.get(); }

qo::RefNoCount<Texture> RasRenLightingEngine::getDefaultGobo() { return defaultGobo.get(); }

void RasRenLightingEngine::getShadowMapFeedbackRegion(const std::function<void()>& render,
                                                      qo::RefNoCount<ras::RenderTarget> region) {
    (void)render, (void)region;
}

} // namespace tesk
