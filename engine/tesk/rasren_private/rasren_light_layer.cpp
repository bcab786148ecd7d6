#include "tesk/rasren_private/rasren_light_layer.h"

#include <bit>
#include <cmath>
#include <utility>

#include "qo/log.h"
#include "tesk/rasren.h"
#include "tesk/rasren_private/rasren_effect.h"
#include "tesk/rasren_private/rasren_light_layer_owner.h"
#include "tesk/rasren_private/rasren_scene_viewport.h"

namespace tesk {

namespace {

RasRen* rendererOf(const RasRenLightLayerOwner* env) { return env ? env->getRasRen() : nullptr; }

// The material bound for the device: renderer textures replaced by their device textures.
qo::Ref<BoundParameterBlock> bindMaterial(RasRen* ren, const Material& m) {
    return ren->getRasterizerMaterial(m).getBoundParameterBlock(ren->rasterizer()->getBindingTable());
}

// The named technique made current on effect, or null when it has none that can draw.
RasRenTechnique* selectUsable(RasRenEffect* effect, const std::string& technique) {
    static const std::string kDefault = "Default";
    const std::string& name = technique.empty() ? kDefault : technique;
    RasRenTechnique* t = effect->findTechnique(name);
    if (!t || !t->program()) return nullptr;
    effect->selectTechnique(name);
    return t;
}

// The effect named by material, looked up once per material: a missing one is not asked again.
void lookUpEffect(RasRen* ren, const Material& material, qo::Ref<RasRenEffect>& effect, bool& missing) {
    if (effect || missing || !ren || !material.defined()) return;
    effect = ren->getRasRenEffect(material.shader(), false);
    missing = !effect;
}

} // namespace

// [SECTION] RasRenLightLayerBinder

void RasRenLightLayerBinder::orphan() { environment = nullptr; }

void RasRenLightLayerBinder::remove() {
    if (!environment) return;
    // The layer record may hold the last reference.
    const qo::Ref<RasRenLightLayerBinder> keep(this);
    RasRenLightLayerOwner* env = std::exchange(environment, nullptr);
    env->removeLayer(int(index));
}

void RasRenLightLayerBinder::setEnabled(bool b) {
    if (environment) environment->setLayerEnabled(int(index), b);
}

void RasRenLightLayerBinder::setOrder(float f) {
    if (environment) environment->setLayerOrder(int(index), f);
}

// [SECTION] The distance field's binder

RasRenLightDistanceField::LayerBinder::LayerBinder(RasRenLightLayerOwner* env, RasRenLightDistanceField* owner)
    : RasRenLightLayerBinder(env), owner(owner) {}

RasRenLightDistanceField::LayerBinder::~LayerBinder() {
    if (owner && owner->binder == this) owner->binder = nullptr;
}

void RasRenLightDistanceField::LayerBinder::orphan() {
    RasRenLightLayerBinder::orphan();
    if (owner) owner->environment = nullptr;
}

void RasRenLightDistanceField::LayerBinder::remove() {
    // Removing may drop this binder, and with it the field.
    const qo::Ref<RasRenLightDistanceField> field = owner;
    RasRenLightLayerBinder::remove();
    if (field) field->environment = nullptr;
}

void RasRenLightDistanceField::LayerBinder::beginViewport(qo::RefNoCount<RasRenSceneViewport> viewport) {
    if (owner) owner->beginViewport(viewport);
}

qo::Ref<RasRenEffect> RasRenLightDistanceField::LayerBinder::beginLayer() {
    return owner ? owner->beginLayer() : nullptr;
}

void RasRenLightDistanceField::LayerBinder::endLayer() {
    if (owner) owner->endLayer();
}

bool RasRenLightDistanceField::LayerBinder::beginLight(const std::string& technique) {
    return owner && owner->beginLight(technique);
}

// [SECTION] The resolver and its binder

RasRenLightDistanceField::Resolver::LayerBinder::LayerBinder(RasRenLightLayerOwner* env, Resolver* owner)
    : RasRenLightLayerBinder(env), owner(owner) {}

RasRenLightDistanceField::Resolver::LayerBinder::~LayerBinder() {
    if (owner && owner->binder == this) owner->binder = nullptr;
}

void RasRenLightDistanceField::Resolver::LayerBinder::orphan() {
    RasRenLightLayerBinder::orphan();
    if (owner) owner->environment = nullptr;
}

void RasRenLightDistanceField::Resolver::LayerBinder::remove() {
    const qo::Ref<Resolver> resolver = owner;
    RasRenLightLayerBinder::remove();
    if (resolver) resolver->environment = nullptr;
}

float RasRenLightDistanceField::Resolver::LayerBinder::getDefaultOrder() {
    return std::bit_cast<float>(uint32_t(0xBF7FFFFEu));
}

qo::Ref<RasRenEffect> RasRenLightDistanceField::Resolver::LayerBinder::beginLayer() {
    if (!owner) return nullptr;
    lookUpEffect(rendererOf(owner->environment), owner->material, owner->effect, owner->effectMissing);
    return owner->effect;
}

bool RasRenLightDistanceField::Resolver::LayerBinder::beginLight(const std::string& technique) {
    return owner && owner->beginLight(technique);
}

RasRenLightDistanceField::Resolver::Resolver(RasRenLightLayerOwner* env,
                                             qo::RefNoCount<RasRenLightDistanceField> field)
    : environment(env), binder(new LayerBinder(env, this)), field(field.get()) {
    if (RasRen* ren = rendererOf(environment)) resultSlot = ren->rasterizer()->getBindingTable()->getSlot("ldf_result");
}

RasRenLightDistanceField::Resolver::~Resolver() = default;

void RasRenLightDistanceField::Resolver::setMaterial(const Material& m) {
    if (m == mSource) return;
    mSource = m;
    material = m;
    effectMissing = false;
    if (!material.defined()) {
        boundBlock = nullptr;
        return;
    }
    material.setShader(material.shader() + "_resolve");
    if (RasRen* ren = rendererOf(environment)) boundBlock = bindMaterial(ren, material);
}

bool RasRenLightDistanceField::Resolver::beginLight(const std::string& technique) {
    if (!effect || !boundBlock) return false;
    RasRenTechnique* t = selectUsable(effect.get(), technique);
    if (!t) return false;
    if (field && field->fieldTarget)
        t->program()->textureBlock->setTexture(resultSlot, field->fieldTarget->getTexture(0));
    t->setParameters(boundBlock.get(), true, true);
    return true;
}

// [SECTION] The distance field

RasRenLightDistanceField::RasRenLightDistanceField(RasRenLightLayerOwner* env,
                                                   const std::string& name)
    : environment(env), binder(new LayerBinder(env, this)), name(name) {
    resolver = new Resolver(env, this);
}

RasRenLightDistanceField::~RasRenLightDistanceField() {
    // The field's own layer is gone already (its binder held the field); the resolver's may not be.
    remove();
    if (resolver) resolver->field = nullptr;
}

void RasRenLightDistanceField::remove() {
    const qo::Ref<RasRenLightDistanceField> keep(refCount() > 0 ? this : nullptr);
    if (binder) binder->remove();
    if (resolver && resolver->binder) resolver->binder->remove();
}

void RasRenLightDistanceField::setEnabled(bool b) {
    if (binder) binder->setEnabled(b);
    if (resolver && resolver->binder) resolver->binder->setEnabled(b);
}

void RasRenLightDistanceField::setOrder(float f) {
    if (binder) binder->setOrder(f);
    if (resolver && resolver->binder) resolver->binder->setOrder(orderAfter(f));
}

void RasRenLightDistanceField::setBitDepth(int bits) {
    if (bits == bitDepth) return;
    bitDepth = bits;
    fieldTarget = nullptr;  // made again at the next layer
}

void RasRenLightDistanceField::setRange(qo::Vec2<float> r) {
    if (r.x == range.x && r.y == range.y) return;
    const float width = r.y - r.x;
    if (width == 0.0f || !std::isfinite(1.0f / width) || !std::isfinite(r.x / width)) {
        QO_LOG_ERROR << "Distance field " << name << ": range " << r.x << " to " << r.y
                     << " has no usable width; the range stays " << range.x << " to " << range.y;
        return;
    }
    range = r;
    materialDirty = true;
}

void RasRenLightDistanceField::setMaterial(Material m) {
    material = std::move(m);
    materialDirty = true;
    if (resolver) resolver->setMaterial(material);
}

qo::Vec4<float> RasRenLightDistanceField::rangeParameter() const {
    const float width = range.y - range.x;
    return {1.0f / width, -range.x / width, range.x, range.y};
}

float RasRenLightDistanceField::orderAfter(float f) {
    if (f == 0.0f || std::isnan(f)) return std::bit_cast<float>(uint32_t(0x34000000u));
    if (std::isinf(f) && f > 0) return f;  // nothing sorts above it
    const uint32_t bits = std::bit_cast<uint32_t>(f);
    return std::bit_cast<float>(f < 0 ? bits - 1 : bits + 1);
}

void RasRenLightDistanceField::applyMaterialSettings() {
    if (!materialDirty) return;
    RasRen* ren = rendererOf(environment);
    if (!ren) return;
    if (!material.defined()) {
        boundBlock = nullptr;
    } else {
        material.setVec("ldf_range", rangeParameter());
        boundBlock = bindMaterial(ren, material);
        // The resolver reads the range too.
        if (resolver) resolver->setMaterial(material);
    }
    materialDirty = false;
}

void RasRenLightDistanceField::beginViewport(qo::RefNoCount<RasRenSceneViewport> viewport) {
    mRegion = {0, 0, 0, 0};
    if (!viewport) return;
    // The region the light pass draws in the lighting buffer: the render chain moves only the
    // right and bottom edges by the resolution scale.
    const qo::Rect<int>& r = viewport->rect();
    const float s = viewport->resolutionScale();
    const qo::Rect<int> region{r.x0, r.y0, int(float(r.x1) * s), int(float(r.y1) * s)};
    if (region.x1 > region.x0 && region.y1 > region.y0) mRegion = region;
}

qo::Ref<ras::RenderTarget> RasRenLightDistanceField::makeFieldTarget(ras::Rasterizer* device, int w, int h) const {
    TextureFormat format = bitDepth == 32 ? TF_R32F : TF_R8;
    bool srgb = false;
    return device->createRenderTarget(1, &format, &srgb, TF_D0, w, h, 1, TF_AllLinear);
}

qo::Ref<RasRenEffect> RasRenLightDistanceField::beginLayer() {
    lightCount = 0;
    RasRen* ren = rendererOf(environment);
    if (!ren) return nullptr;
    if (mRegion.x1 > mRegion.x0) {
        // The field has the lighting buffer's size and draws the same region of it, so that the
        // shaders address both by the same pixel, wherever the viewport lies.
        ras::Rasterizer* device = ren->rasterizer();
        if (!fieldTarget) fieldTarget = makeFieldTarget(device, mRegion.x1, mRegion.y1);
        previousTarget = device->setRenderTarget(fieldTarget.get());
        if (previousTarget &&
            (previousTarget->width() != fieldTarget->width() || previousTarget->height() != fieldTarget->height())) {
            fieldTarget = makeFieldTarget(device, previousTarget->width(), previousTarget->height());
            device->setRenderTarget(fieldTarget.get());
        }
        mTargetBound = true;
        fieldTarget->setViewport(mRegion);
        device->clear(ras::CLEAR_Color, qo::Color4f::Black, 1.0f, 0);
    }
    applyMaterialSettings();
    lookUpEffect(ren, material, effect, effectMissing);
    return effect;
}

bool RasRenLightDistanceField::beginLight(const std::string& technique) {
    // Without a field target this frame (a viewport too small) nothing may draw: the lights
    // would land in the lighting buffer.
    if (!effect || !boundBlock || !mTargetBound) return false;
    RasRenTechnique* t = selectUsable(effect.get(), technique);
    if (!t) return false;
    t->setParameters(boundBlock.get(), true, true);
    // Counted only when accepted: autoHide shows the resolver for lights that drew.
    ++lightCount;
    return true;
}

void RasRenLightDistanceField::endLayer() {
    if (mTargetBound) {
        RasRen* ren = rendererOf(environment);
        if (ren && previousTarget) ren->rasterizer()->setRenderTarget(previousTarget.get());
        previousTarget = nullptr;
        mTargetBound = false;
    }
    if (autoHide && resolver && resolver->binder) resolver->binder->setEnabled(lightCount != 0);
}

} // namespace tesk
