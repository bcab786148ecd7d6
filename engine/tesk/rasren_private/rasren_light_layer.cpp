#include "tesk/rasren_private/rasren_light_layer.h"

#include "tesk/rasren_private/rasren_effect.h"
#include "tesk/rasren_private/rasren_lighting_environment.h"
#include "tesk/rasren_private/rasren_scene_viewport.h"

namespace tesk {

// [SECTION] Layer binders

RasRenLightLayerBinder::~RasRenLightLayerBinder() = default;

qo::Ref<RasRenEffect> RasRenLightLayerBinder::beginLayer() { return nullptr; }

void RasRenLightLayerBinder::remove() {
    if (!environment) return;
    RasRenLightingEnvironment* env = environment;
    environment = nullptr;
    env->removeLayer(int(index));
}

void RasRenLightLayerBinder::setEnabled(bool b) {
    if (environment) environment->setLayerEnabled(int(index), b);
}

void RasRenLightLayerBinder::setOrder(float f) {
    if (environment) environment->setLayerOrder(int(index), f);
}

void RasRenLightDistanceField::LayerBinder::beginViewport(qo::RefNoCount<RasRenSceneViewport> viewport) {
    owner->beginViewport(viewport);
}

qo::Ref<RasRenEffect> RasRenLightDistanceField::LayerBinder::beginLayer() { return owner->beginLayer(); }

void RasRenLightDistanceField::LayerBinder::endLayer() { owner->endLayer(); }

bool RasRenLightDistanceField::LayerBinder::beginLight(const std::string& technique) {
    return owner->beginLight(technique);
}

void RasRenLightDistanceField::Resolver::LayerBinder::orphan() {
    RasRenLightLayerBinder::orphan();
    owner->environment = nullptr;
}

float RasRenLightDistanceField::Resolver::LayerBinder::getDefaultOrder() { return -0.99999988f; }

qo::Ref<RasRenEffect> RasRenLightDistanceField::Resolver::LayerBinder::beginLayer() { return owner->effect; }

bool RasRenLightDistanceField::Resolver::LayerBinder::beginLight(const std::string& technique) {
    return owner->beginLight(technique);
}

// [SECTION] Resolver

RasRenLightDistanceField::Resolver::Resolver(qo::RefNoCount<RasRenLightingEnvironment> env,
                                             qo::RefNoCount<RasRenLightDistanceField> field)
    : environment(env.get()), binder(new LayerBinder(env.get(), this)), field(field.get()) {}

RasRenLightDistanceField::Resolver::~Resolver() = default;

void RasRenLightDistanceField::Resolver::setMaterial(Material m) { material = std::move(m); }

bool RasRenLightDistanceField::Resolver::beginLight(const std::string& technique) {
    (void)technique;
    return false;
}

// [SECTION] Distance field

RasRenLightDistanceField::RasRenLightDistanceField(qo::RefNoCount<RasRenLightingEnvironment> env,
                                                   const std::string& name)
    : environment(env.get()), binder(new LayerBinder(env.get(), this)), name(name),
      resolver(new Resolver(env, this)) {}

RasRenLightDistanceField::~RasRenLightDistanceField() { remove(); }

void RasRenLightDistanceField::remove() {
    binder->remove();
    resolver->binder->remove();
}

void RasRenLightDistanceField::setEnabled(bool on) {
    binder->setEnabled(on);
    resolver->binder->setEnabled(on);
}

void RasRenLightDistanceField::setOrder(float order) { (void)order; }

void RasRenLightDistanceField::setBitDepth(int bits) { bitDepth = bits; }

void RasRenLightDistanceField::setRange(qo::Vec2<float> r) {
    range = r;
    materialDirty = true;
}

void RasRenLightDistanceField::setMaterial(Material m) {
    material = std::move(m);
    materialDirty = true;
}

qo::RefNoCount<ren::LightLayer> RasRenLightDistanceField::getResolver() { return resolver.get(); }

qo::RefNoCount<RasRenLightLayerBinder> RasRenLightDistanceField::getResolverBinder() const {
    return resolver->binder.get();
}

void RasRenLightDistanceField::applyMaterialSettings() {}

void RasRenLightDistanceField::beginViewport(qo::RefNoCount<RasRenSceneViewport> viewport) { (void)viewport; }

qo::Ref<RasRenEffect> RasRenLightDistanceField::beginLayer() { return nullptr; }

void RasRenLightDistanceField::endLayer() {}

bool RasRenLightDistanceField::beginLight(const std::string& technique) {
    (void)technique;
    return false;
}

} // namespace tesk
