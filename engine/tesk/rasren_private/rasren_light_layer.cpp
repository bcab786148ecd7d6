/*
 * Runs the two light layers of a distance field: one draws lights into a field texture, the other
 * draws lights that read it. The environment calls the binders, which pass on to their owners.
 * beginViewport fixes the region, beginLayer swaps in the field target and binds the material,
 * beginLight accepts or refuses lights, and endLayer puts the previous target back, which must
 * happen before the resolver draws. Once detached, setters still store values but reach neither
 * table nor device.
 */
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
    // Checked before selecting, so a name without a usable program leaves the effect's current
    // technique as it was.
    if (!t || !t->program()) return nullptr;
    effect->selectTechnique(name);
    return t;
}

// The effect named by material, looked up once per material: a missing one is not asked again.
void lookUpEffect(RasRen* ren, const Material& material, qo::Ref<RasRenEffect>& effect, bool& missing) {
    // Without a renderer or a defined material nothing is recorded, so a later call tries again;
    // only a failed lookup sets missing.
    if (effect || missing || !ren || !material.defined()) return;
    effect = ren->getRasRenEffect(material.shader(), false);
    missing = !effect;
}

} // namespace

// [SECTION] RasRenLightLayerBinder

void RasRenLightLayerBinder::orphan() { mEnvironment = nullptr; }

void RasRenLightLayerBinder::remove() {
    if (!mEnvironment) return;
    // The layer record may hold the last reference.
    const qo::Ref<RasRenLightLayerBinder> keep(this);
    // Cleared before the call, so anything removeLayer sets off that comes back to this binder
    // finds it detached and returns.
    RasRenLightLayerOwner* env = std::exchange(mEnvironment, nullptr);
    env->removeLayer(int(mIndex));
}

void RasRenLightLayerBinder::setEnabled(bool b) {
    if (mEnvironment) mEnvironment->setLayerEnabled(int(mIndex), b);
}

void RasRenLightLayerBinder::setOrder(float f) {
    if (mEnvironment) mEnvironment->setLayerOrder(int(mIndex), f);
}

// [SECTION] The distance field's binder

RasRenLightDistanceField::LayerBinder::LayerBinder(RasRenLightLayerOwner* env, RasRenLightDistanceField* owner)
    : RasRenLightLayerBinder(env), mOwner(owner) {}

// mOwner is released only after this body, and that release may destroy the field. Its destructor
// calls remove(), which must already find the pointer to this binder cleared.
RasRenLightDistanceField::LayerBinder::~LayerBinder() {
    if (mOwner) mOwner->forgetBinder(this);
}

void RasRenLightDistanceField::LayerBinder::orphan() {
    RasRenLightLayerBinder::orphan();
    if (mOwner) mOwner->leaveEnvironment();
}

void RasRenLightDistanceField::LayerBinder::remove() {
    // Removing may drop this binder, and with it the field.
    const qo::Ref<RasRenLightDistanceField> field = mOwner;
    // The binder may be gone when this returns, so the next line uses the local reference and not
    // mOwner.
    RasRenLightLayerBinder::remove();
    if (field) field->leaveEnvironment();
}

void RasRenLightDistanceField::LayerBinder::beginViewport(qo::RefNoCount<RasRenSceneViewport> viewport) {
    if (mOwner) mOwner->beginViewport(viewport);
}

qo::Ref<RasRenEffect> RasRenLightDistanceField::LayerBinder::beginLayer() {
    return mOwner ? mOwner->beginLayer() : nullptr;
}

void RasRenLightDistanceField::LayerBinder::endLayer() {
    if (mOwner) mOwner->endLayer();
}

bool RasRenLightDistanceField::LayerBinder::beginLight(const std::string& technique) {
    return mOwner && mOwner->beginLight(technique);
}

// [SECTION] The resolver and its binder

RasRenLightDistanceField::Resolver::LayerBinder::LayerBinder(RasRenLightLayerOwner* env, Resolver* owner)
    : RasRenLightLayerBinder(env), mOwner(owner) {}

RasRenLightDistanceField::Resolver::LayerBinder::~LayerBinder() {
    if (mOwner) mOwner->forgetBinder(this);
}

void RasRenLightDistanceField::Resolver::LayerBinder::orphan() {
    RasRenLightLayerBinder::orphan();
    if (mOwner) mOwner->leaveEnvironment();
}

void RasRenLightDistanceField::Resolver::LayerBinder::remove() {
    const qo::Ref<Resolver> resolver = mOwner;
    RasRenLightLayerBinder::remove();
    if (resolver) resolver->leaveEnvironment();
}

// -1.0f is 0xBF800000, and among negative floats a smaller bit pattern is a larger number, so this
// lies two steps up, about -0.9999999. Calling setOrder(-1.0f) on the field gives the resolver
// 0xBF7FFFFF instead, one step up.
float RasRenLightDistanceField::Resolver::LayerBinder::getDefaultOrder() {
    return std::bit_cast<float>(uint32_t(0xBF7FFFFEu));
}

qo::Ref<RasRenEffect> RasRenLightDistanceField::Resolver::LayerBinder::beginLayer() {
    return mOwner ? mOwner->beginLayer() : nullptr;
}

bool RasRenLightDistanceField::Resolver::LayerBinder::beginLight(const std::string& technique) {
    return mOwner && mOwner->beginLight(technique);
}

RasRenLightDistanceField::Resolver::Resolver(RasRenLightLayerOwner* env,
                                             qo::RefNoCount<RasRenLightDistanceField> field)
    : mEnvironment(env), mBinder(new LayerBinder(env, this)), mField(field.get()) {
    if (RasRen* ren = rendererOf(mEnvironment))
        mResultSlot = ren->rasterizer()->getBindingTable()->getSlot("ldf_result");
}

RasRenLightDistanceField::Resolver::~Resolver() = default;

void RasRenLightDistanceField::Resolver::setMaterial(const Material& m) {
    if (m == mSource) return;
    mSource = m;
    mMaterial = m;
    mEffectMissing = false;
    if (!mMaterial.defined()) {
        mBoundBlock = nullptr;
        return;
    }
    mMaterial.setShader(mMaterial.shader() + "_resolve");
    if (RasRen* ren = rendererOf(mEnvironment)) mBoundBlock = bindMaterial(ren, mMaterial);
}

qo::Ref<RasRenEffect> RasRenLightDistanceField::Resolver::beginLayer() {
    lookUpEffect(rendererOf(mEnvironment), mMaterial, mEffect, mEffectMissing);
    return mEffect;
}

bool RasRenLightDistanceField::Resolver::beginLight(const std::string& technique) {
    if (!mEffect || !mBoundBlock) return false;
    RasRenTechnique* t = selectUsable(mEffect.get(), technique);
    if (!t) return false;
    // Set again for each light that gets this far, because a change of bit depth or buffer size
    // replaces the target and with it the texture.
    if (mField && mField->fieldTarget())
        t->program()->textureBlock->setTexture(mResultSlot, mField->fieldTarget()->getTexture(0));
    t->setParameters(mBoundBlock.get(), true, true);
    return true;
}

// [SECTION] The distance field

RasRenLightDistanceField::RasRenLightDistanceField(RasRenLightLayerOwner* env,
                                                   const std::string& name)
    : mEnvironment(env), mBinder(new LayerBinder(env, this)), mName(name) {
    mResolver = new Resolver(env, this);
}

RasRenLightDistanceField::~RasRenLightDistanceField() {
    // The field's own layer is gone already (its binder held the field); the resolver's may not be.
    remove();
    // The application or the environment may still hold the resolver, whose pointer to this field
    // is not counted.
    if (mResolver) mResolver->forgetField();
}

void RasRenLightDistanceField::remove() {
    // The destructor calls this too, with the count at zero; a reference taken then would fall
    // back to zero and destroy the field twice. Otherwise it keeps the field alive when the first
    // remove drops the binder, so that the resolver's layer can follow.
    const qo::Ref<RasRenLightDistanceField> keep(refCount() > 0 ? this : nullptr);
    if (mBinder) mBinder->remove();
    if (RasRenLightLayerBinder* b = getResolverBinder()) b->remove();
}

void RasRenLightDistanceField::setEnabled(bool b) {
    if (mBinder) mBinder->setEnabled(b);
    // With autoHide on, endLayer sets this flag again from the light count.
    if (RasRenLightLayerBinder* r = getResolverBinder()) r->setEnabled(b);
}

void RasRenLightDistanceField::setOrder(float f) {
    if (mBinder) mBinder->setOrder(f);
    if (RasRenLightLayerBinder* r = getResolverBinder()) r->setOrder(orderAfter(f));
}

void RasRenLightDistanceField::setBitDepth(int bits) {
    if (bits == mBitDepth) return;
    mBitDepth = bits;
    mFieldTarget = nullptr;  // made again at the next layer
}

void RasRenLightDistanceField::setRange(qo::Vec2<float> r) {
    if (r.x == mRange.x && r.y == mRange.y) return;
    const float width = r.y - r.x;
    // Tests the same quotients that rangeParameter computes. A NaN bound, or a width so small that
    // its reciprocal overflows, fails here; a reversed range such as 1 to 0 passes, with scale -1
    // and offset 1.
    if (width == 0.0f || !std::isfinite(1.0f / width) || !std::isfinite(r.x / width)) {
        QO_LOG_ERROR << "Distance field " << mName << ": range " << r.x << " to " << r.y
                     << " has no usable width; the range stays " << mRange.x << " to " << mRange.y;
        return;
    }
    mRange = r;
    mMaterialDirty = true;
}

void RasRenLightDistanceField::setMaterial(Material m) {
    mMaterial = std::move(m);
    mMaterialDirty = true;
    if (mResolver) mResolver->setMaterial(mMaterial);
}

qo::Vec4<float> RasRenLightDistanceField::rangeParameter() const {
    // For a range of 2 to 6 the width is 4 and the result (0.25, -0.5, 2, 6): 2 * 0.25 - 0.5 is 0
    // and 6 * 0.25 - 0.5 is 1.
    const float width = mRange.y - mRange.x;
    return {1.0f / width, -mRange.x / width, mRange.x, mRange.y};
}

float RasRenLightDistanceField::orderAfter(float f) {
    // Zero and NaN get 2^-23 directly: adding one to the bits of -0.0f would give a tiny negative
    // number, which sorts below zero, and a NaN has no neighbour.
    if (f == 0.0f || std::isnan(f)) return std::bit_cast<float>(uint32_t(0x34000000u));
    if (std::isinf(f) && f > 0) return f;  // nothing sorts above it
    const uint32_t bits = std::bit_cast<uint32_t>(f);
    // 1.0f goes from 0x3F800000 up to 0x3F800001, while -1.0f goes from 0xBF800000 down to
    // 0xBF7FFFFF, because the bits of a negative float grow with its magnitude.
    return std::bit_cast<float>(f < 0 ? bits - 1 : bits + 1);
}

void RasRenLightDistanceField::applyMaterialSettings() {
    if (!mMaterialDirty) return;
    RasRen* ren = rendererOf(mEnvironment);
    if (!ren) return;
    if (!mMaterial.defined()) {
        mBoundBlock = nullptr;
    } else {
        mMaterial.setVec("ldf_range", rangeParameter());
        mBoundBlock = bindMaterial(ren, mMaterial);
        // The resolver reads the range too.
        if (mResolver) mResolver->setMaterial(mMaterial);
    }
    mMaterialDirty = false;
}

void RasRenLightDistanceField::beginViewport(qo::RefNoCount<RasRenSceneViewport> viewport) {
    // Reset first: an empty region tells beginLayer to make no field target current, and
    // beginLight then refuses the lights.
    mRegion = {0, 0, 0, 0};
    if (!viewport) return;
    // The region the light pass draws in the lighting buffer: the render chain moves only the
    // right and bottom edges by the resolution scale.
    const qo::Rect<int>& r = viewport->rect();
    const float s = viewport->resolutionScale();
    // With a scale of 0.5 a rect from (100, 50) to (900, 650) becomes (100, 50) to (450, 325). One
    // from x 100 to 180 would end at 90, left of its start, so the region stays empty.
    const qo::Rect<int> region{r.x0, r.y0, int(float(r.x1) * s), int(float(r.y1) * s)};
    if (region.x1 > region.x0 && region.y1 > region.y0) mRegion = region;
}

qo::Ref<ras::RenderTarget> RasRenLightDistanceField::makeFieldTarget(ras::Rasterizer* device, int w, int h) const {
    TextureFormat format = mBitDepth == 32 ? TF_R32F : TF_R8;
    bool srgb = false;
    return device->createRenderTarget(1, &format, &srgb, TF_D0, w, h, 1, TF_AllLinear);
}

qo::Ref<RasRenEffect> RasRenLightDistanceField::beginLayer() {
    mLightCount = 0;
    RasRen* ren = rendererOf(mEnvironment);
    if (!ren) return nullptr;
    if (mRegion.x1 > mRegion.x0) {
        // The field has the lighting buffer's size and draws the same region of it, so that the
        // shaders address both by the same pixel, wherever the viewport lies.
        ras::Rasterizer* device = ren->rasterizer();
        // The lighting buffer's size is known only once setRenderTarget returns it, so a first
        // target is sized by the region's right and bottom edges and made again below if that
        // differs. Later frames reuse it while the sizes match.
        if (!mFieldTarget) mFieldTarget = makeFieldTarget(device, mRegion.x1, mRegion.y1);
        mPreviousTarget = device->setRenderTarget(mFieldTarget.get());
        if (mPreviousTarget && (mPreviousTarget->width() != mFieldTarget->width() ||
                                mPreviousTarget->height() != mFieldTarget->height())) {
            mFieldTarget = makeFieldTarget(device, mPreviousTarget->width(), mPreviousTarget->height());
            // The returned target is ignored here: it is the field target just replaced, and
            // mPreviousTarget must go on holding the lighting buffer.
            device->setRenderTarget(mFieldTarget.get());
        }
        mTargetBound = true;
        mFieldTarget->setViewport(mRegion);
        device->clear(ras::CLEAR_Color, qo::Color4f::Black, 1.0f, 0);
    }
    applyMaterialSettings();
    lookUpEffect(ren, mMaterial, mEffect, mEffectMissing);
    return mEffect;
}

bool RasRenLightDistanceField::beginLight(const std::string& technique) {
    // Without a field target this frame (a viewport too small) nothing may draw: the lights
    // would land in the lighting buffer.
    if (!mEffect || !mBoundBlock || !mTargetBound) return false;
    RasRenTechnique* t = selectUsable(mEffect.get(), technique);
    if (!t) return false;
    t->setParameters(mBoundBlock.get(), true, true);
    // Counted only when accepted: autoHide shows the resolver for lights that drew.
    ++mLightCount;
    return true;
}

void RasRenLightDistanceField::endLayer() {
    if (mTargetBound) {
        RasRen* ren = rendererOf(mEnvironment);
        if (ren && mPreviousTarget) ren->rasterizer()->setRenderTarget(mPreviousTarget.get());
        mPreviousTarget = nullptr;
        mTargetBound = false;
    }
    if (mAutoHide) {
        // A layer without accepted lights hides the resolver, which includes a viewport that got
        // no field target; one accepted light shows it again.
        if (RasRenLightLayerBinder* r = getResolverBinder()) r->setEnabled(mLightCount != 0);
    }
}

} // namespace tesk
