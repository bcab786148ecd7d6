/*
 * Tracks which lighting environment, effect and shader program had parameters bound last, so that
 * a run of alike draw calls binds them once. A viewport frame opens with beginViewport. Draw calls
 * then pull their environments into a set, endSolid has the set run its lighting, and endViewport
 * tells the set and empties it. Parameter values go through the slot table to the program of an
 * effect's current technique, so the technique has to be selected before a value is set. The
 * shadow-map feedback draws into a quarter-size buffer, halves it down to one texel and puts the
 * caller's render target back.
 */
#include "tesk/rasren_private/rasren_lighting_engine.h"

#include <cmath>
#include <cstdint>

#include "qo/log.h"
#include "tesk/procedural_meshes.h"
#include "tesk/rasren.h"
#include "tesk/rasren_private/rasren_draw_call.h"
#include "tesk/rasren_private/rasren_effect.h"
#include "tesk/rasren_private/rasren_lighting_environment.h"
#include "tesk/rasren_private/rasren_render_chain.h"
#include "tesk/rasren_private/rasren_scene_viewport.h"

namespace tesk {

namespace {

// Both 80-face spheres enclose the unit sphere: the reciprocal of the smallest centre-to-face
// distance of the once-subdivided unit icosahedron.
constexpr float kVolumeRadius = 1.0704663f;

// What the feedback buffer is cleared to: an empty region (least corner above the greatest).
const qo::Color4f kEmptyRegion(1, 1, 0, 0);
// The region of a whole shadow map, written when the reduction cannot run.
const qo::Color4f kWholeMap(0, 0, 1, 1);

} // namespace

// Indexed by Slot, so a name and its enumerator must be added, moved or removed together. A name
// left out at the end would still compile and leave a null pointer for updateBindingSlots to look
// up.
const char* const RasRenLightingEngine::kSlotNames[SLOT_Count] = {
    "light_shadow_region", "light_shadow",         "light_shadowmap_reduce", "GBufferMaterial",
    "GBufferDepth",        "GBufferNormal",        "GBufferDepth_range",     "g_LightAmbientDir",
    "g_LightAmbientCenter", "g_LightAmbientLookup", "light_diffuse",         "light_specular_color",
    "light_gobo",          "light_dir",            "light_transform",        "light_center_radius",
    "light_sweep_axis",    "light_fog_color",      "light_fog_density",      "light_fog_center_radius"};

// [SECTION] Construction

RasRenLightingEngine::RasRenLightingEngine(RasRen* renderer) : mRen(renderer) {
    mEnvironments.max_load_factor(1.0f);
    // mSlots has no initializer, so it is filled with -1 here, before anything in the constructor
    // could read it.
    forgetBindingSlots();
    mMaterialLibrary = createMaterialLibrary();
    const Material material(mMaterialLibrary, "light");
    MeshFactory* factory = mRen->getMeshFactory();
    mSphereMesh = makeIcosahedron(factory, material, kVolumeRadius, 1);
    mPointLightMesh = makeExtrudableIcosahedron(factory, material, kVolumeRadius, 1);
    mBoxMesh = makeOpenGLFrustumBox(factory, material);
    updateBindingSlots();
}

// The meshes were built with a material from mMaterialLibrary, so they are dropped by hand before
// it. Left to member destruction they would outlive the library, which is a raw pointer released
// explicitly.
RasRenLightingEngine::~RasRenLightingEngine() {
    mDefaultGobo = nullptr;
    mDefaultShadowMapRegion = nullptr;
    mDefaultShadowMap = nullptr;
    mDefaultAmbientLookup = nullptr;
    mBoxMesh = nullptr;
    mPointLightMesh = nullptr;
    mSphereMesh = nullptr;
    releaseMaterialLibrary(mMaterialLibrary);
    mMaterialLibrary = nullptr;
    mFeedbackChain.clear();
    mFeedbackTarget = nullptr;
    mEnvironments.clear();
}

// Without a binding table all slots become -1, the same state forgetBindingSlots leaves. Slots are
// resolved by name, so a call is needed after forgetting them before parameters can be set again.
void RasRenLightingEngine::updateBindingSlots() {
    MaterialBindingTable* table = mRen->rasterizer()->getBindingTable();
    for (int i = 0; i < SLOT_Count; ++i) mSlots[i] = table ? table->getSlot(kSlotNames[i]) : -1;
}

void RasRenLightingEngine::forgetBindingSlots() {
    for (int& s : mSlots) s = -1;
}

// [SECTION] Viewport hooks

void RasRenLightingEngine::beginViewport(qo::RefNoCount<RasRenSceneViewport> v) {
    // A null viewport clears the current one but leaves the view matrices of the last viewport in
    // place, so they mean something only while viewport() is not null.
    mViewport = v.get();
    if (!mViewport) return;
    mView = mViewport->view();
    mInverseView = mView.inverse();
}

// Nothing to prepare: environments are entered lazily, by the first draw call that carries them.
void RasRenLightingEngine::beginSolid() {}

const char* RasRenLightingEngine::getPrelightTechnique() const {
    switch (mViewport ? mViewport->visualization() : ren::VIS_None) {
    case ren::VIS_PrelightWireframe: return "PrelightWireframe";
    case ren::VIS_PrelightMip: return "PrelightVizMip";
    case ren::VIS_PrelightPage: return "PrelightVizPage";
    default: return "Prelight";
    }
}

// Null means either that the draw has no environment or that its parameters are already bound;
// callers skip binding in both cases. For draws with environment and effect A/x, A/x, B/x, A/x and
// an unchanged technique, the first, third and fourth bind.
RasRenLightingEnvironment* RasRenLightingEngine::enterEnvironment(const RasRenDrawCall& drawCall) {
    RasRenLightingEnvironment* env = drawCall.lightingEnvironment;
    if (!env) return nullptr;
    if (env != mCurrentEnvironment) {
        // The insertion succeeds only the first time an environment is met in the frame, so
        // returning to it after another one does not begin its viewport again.
        if (mEnvironments.insert(env).second) env->beginViewport(mViewport);
        mCurrentEnvironment = env;
        // The program still holds the previous environment's values, so the effect and program are
        // forgotten to make the comparison below fail even when the new environment draws with the
        // same effect.
        mCurrentEffect = nullptr;
        mCurrentProgram = nullptr;
    }
    // The values live in the program of the effect's current technique: a run of one effect
    // that changes technique (a batch form after the plain one) binds them again.
    RasRenTechnique* t = drawCall.effect ? drawCall.effect->currentTechnique() : nullptr;
    const ras::HalShaderProgram* program = t ? t->program().get() : nullptr;
    if (drawCall.effect == mCurrentEffect && program == mCurrentProgram) return nullptr;
    mCurrentEffect = drawCall.effect;
    mCurrentProgram = program;
    return env;
}

// The depth range is bound under the same condition as the ambient parameters, so a draw call
// without an environment receives neither. It comes from the viewport passed in, not from
// mViewport.
void RasRenLightingEngine::lightSolid(const RasRenDrawCall& drawCall, qo::RefNoCount<RasRenSceneViewport> v) {
    RasRenLightingEnvironment* env = enterEnvironment(drawCall);
    if (!env) return;
    env->applyAmbient(drawCall.effect, true);
    bindGBufferDepthRange(drawCall.effect, v);
}

void RasRenLightingEngine::lightTransparent(const RasRenDrawCall& drawCall, qo::RefNoCount<RasRenSceneViewport> v) {
    RasRenLightingEnvironment* env = enterEnvironment(drawCall);
    if (!env) return;
    env->applyTransparent(drawCall.effect);
    bindGBufferDepthRange(drawCall.effect, v);
}

// The environments stay in the set for the transparent pass. One first met there still gets its
// beginViewport and endViewport, but this lighting pass has already gone by.
void RasRenLightingEngine::endSolid() {
    if (mViewport) {
        const qo::Mat4x4f vp = mViewport->getDefaultViewProj();
        for (RasRenLightingEnvironment* env : mEnvironments) env->applyLighting(vp);
    }
    // Transparent draws bind through applyTransparent rather than applyAmbient, so the first one
    // must not match what the solid pass bound, even with the same environment and effect.
    mCurrentEnvironment = nullptr;
    mCurrentEffect = nullptr;
    mCurrentProgram = nullptr;
}

// mViewport is cleared last so that environments can still read it from their endViewport. The set
// holds raw pointers, so an environment that was met must stay alive until this call.
void RasRenLightingEngine::endViewport() {
    mCurrentEnvironment = nullptr;
    mCurrentEffect = nullptr;
    mCurrentProgram = nullptr;
    for (RasRenLightingEnvironment* env : mEnvironments) env->endViewport();
    mEnvironments.clear();
    mViewport = nullptr;
}

// [SECTION] Binding

qo::Vec4<float> RasRenLightingEngine::depthRange(float nearDistance, float farDistance) {
    // Near 1 and far 101 give a span of 100 and the result (1, 100, 0.01, 0.01). Testing the
    // reciprocal instead of comparing the span with zero also catches spans so small that 1 / span
    // overflows.
    const float span = farDistance - nearDistance;
    const float inverse = 1.0f / span;
    // A viewport whose near and far planes meet has no depth to spread: every point lies at near.
    if (!std::isfinite(inverse)) return {nearDistance, 0.0f, 0.0f, 0.0f};
    return {nearDistance, span, inverse, nearDistance / span};
}

void RasRenLightingEngine::bindGBufferDepthRange(qo::RefNoCount<RasRenEffect> effect,
                                                 qo::RefNoCount<RasRenSceneViewport> v) {
    if (!v) return;
    setVector(effect, SLOT_GBufferDepthRange, depthRange(v->nearDistance(), v->farDistance()));
}

void RasRenLightingEngine::bindGBufferForRead(qo::RefNoCount<RasRenEffect> effect,
                                              qo::RefNoCount<RasRenSceneViewport> v) {
    // Without a current viewport or its render chain nothing is bound, the depth range included.
    if (!mViewport || !mViewport->renderChain()) return;
    mViewport->renderChain()->bindGBufferForRead(effect, mSlots[SLOT_GBufferMaterial], mSlots[SLOT_GBufferDepth],
                                                 mSlots[SLOT_GBufferNormal]);
    bindGBufferDepthRange(effect, v);
}

// The value lands in one program's parameter block, so selecting another technique afterwards does
// not carry it along if that technique has its own program. An unresolved slot is passed on as -1.
void RasRenLightingEngine::setVector(qo::RefNoCount<RasRenEffect> effect, Slot slot,
                                     const qo::Vec4<float>& value) const {
    RasRenTechnique* t = effect ? effect->currentTechnique() : nullptr;
    if (t && t->program()) t->program()->parameterBlock->setVector(mSlots[slot], value);
}

void RasRenLightingEngine::setMatrix(qo::RefNoCount<RasRenEffect> effect, Slot slot, const qo::Mat4x4f& m) const {
    RasRenTechnique* t = effect ? effect->currentTechnique() : nullptr;
    if (t && t->program()) t->program()->parameterBlock->setMatrix(mSlots[slot], m);
}

// Textures go to the program's texture block, apart from the vectors and matrices in its parameter
// block.
void RasRenLightingEngine::setTexture(qo::RefNoCount<RasRenEffect> effect, Slot slot,
                                      qo::RefNoCount<const Texture> texture) const {
    RasRenTechnique* t = effect ? effect->currentTechnique() : nullptr;
    if (t && t->program()) t->program()->textureBlock->setTexture(mSlots[slot], texture);
}

// [SECTION] Textures

qo::Ref<Texture> RasRenLightingEngine::createAmbientLookup(const qo::Color4f& c0, const qo::Color4f& c1,
                                                           const qo::Color4f& c2, const qo::Color4f& c3) const {
    if (!mRen) return nullptr;
    qo::Ref<Texture> texture = mRen->getTextureFactory()->createTexture(TF_RGBA32F, 2, 2, 1, TF_AllLinear, false, 0);
    if (!texture) return nullptr;
    // The column chooses between the pairs c2, c3 and c0, c1, and the row chooses within the pair.
    // The row pitch below is two texels of four floats, 32 bytes.
    const qo::Color4f texels[4] = {c2, c0, c3, c1};
    texture->setBits(0, texels, 2 * sizeof(qo::Color4f), TCF_PositiveX);
    return texture;
}

qo::RefNoCount<Texture> RasRenLightingEngine::getDefaultAmbientLookup() {
    if (!mDefaultAmbientLookup) {
        const qo::Color4f& b = qo::Color4f::Black;
        mDefaultAmbientLookup = mRen->getRasterizerTexture(createAmbientLookup(b, b, b, b).get());
    }
    return mDefaultAmbientLookup.get();
}

// A depth-only target of one texel, cleared to 1.0, the far end of the depth range. The clear
// needs the target bound, and this may be called in the middle of a pass, so the previous target
// is put back. If creation fails the member stays null and the next call tries again.
qo::RefNoCount<Texture> RasRenLightingEngine::getDefaultShadowMap() {
    if (!mDefaultShadowMap) {
        ras::Rasterizer* device = mRen->rasterizer();
        mDefaultShadowMap = device->createRenderTarget(0, nullptr, nullptr, TF_Shadow16, 1, 1, 1, TF_AllLinear);
        if (!mDefaultShadowMap) return nullptr;
        qo::Ref<ras::RenderTarget> previous = device->setRenderTarget(mDefaultShadowMap.get());
        device->clear(ras::CLEAR_Depth, qo::Color4f::Black, 1.0f, 0);
        if (previous) device->setRenderTarget(previous.get());
    }
    return mDefaultShadowMap->getDepthTexture();
}

// Fills the member passed by reference, so a failed creation is retried on the next call. The word
// is uploaded as it lies in memory, lowest byte first on a little-endian machine.
qo::RefNoCount<Texture> RasRenLightingEngine::makeTexel(qo::Ref<Texture>& texture, uint32_t texel) {
    if (!texture) {
        texture = mRen->getRasterizerTexture(
            mRen->getTextureFactory()->createTexture(TF_A8R8G8B8, 1, 1, 1, TF_AllLinear, false, 0).get());
        if (texture) texture->setBits(0, &texel, sizeof texel, TCF_PositiveX);
    }
    return texture.get();
}

qo::RefNoCount<Texture> RasRenLightingEngine::getDefaultShadowMapRegion() {
    // Bytes 00 00 FF FF: the shaders read (0, 0, 1, 1), the whole map.
    return makeTexel(mDefaultShadowMapRegion, 0xFFFF0000u);
}

qo::RefNoCount<Texture> RasRenLightingEngine::getDefaultGobo() {
    return makeTexel(mDefaultGobo, qo::Color4b(qo::Color4f::White).word());
}

// [SECTION] Shadow-map feedback

RasRenLightingEngine::FeedbackSize RasRenLightingEngine::feedbackSize(const qo::Rect<int>& rect, float scale) {
    // The scale moves only the right and bottom edges.
    FeedbackSize s;
    // Adding 3 before dividing by 4 rounds up: an extent of 1 gives 4 / 4 = 1 texel, and 640 gives
    // 643 / 4 = 160. A width or height below 1 therefore means a scaled extent of zero or less.
    s.spanX = 3 - rect.x0 + int(float(rect.x1) * scale);
    s.spanY = 3 - rect.y0 + int(float(rect.y1) * scale);
    s.width = s.spanX / 4;
    s.height = s.spanY / 4;
    return s;
}

std::vector<std::pair<int, int>> RasRenLightingEngine::reductionLevels(const FeedbackSize& size) {
    std::vector<std::pair<int, int>> levels;
    // Spans up to 7 divide to at most one texel, which needs no reduction.
    if (size.spanX <= 7 && size.spanY <= 7) return levels;
    int w = size.width, h = size.height;
    for (bool more = true; more;) {
        // Tested before halving, so the pass that starts at 2 x 2 or less still emits its level,
        // the final 1 x 1. A 5 x 3 buffer gives 3 x 2, 2 x 1 and 1 x 1; rounding up keeps the odd
        // column or row covered.
        more = w > 2 || h > 2;
        w = (w + 1) / 2;
        h = (h + 1) / 2;
        levels.emplace_back(w, h);
    }
    return levels;
}

// Returns false so that it can end an || chain in a condition. Each message has its own flag, so
// one missing piece does not silence the report of another.
bool RasRenLightingEngine::reportMissing(bool& reported, const char* what) {
    if (!reported) {
        QO_LOG_WARN << "Lighting: " << what << "; shadow-map feedback is skipped";
        reported = true;
    }
    return false;
}

void RasRenLightingEngine::getShadowMapFeedbackRegion(const std::function<void()>& render,
                                                      qo::RefNoCount<ras::RenderTarget> region) {
    if (!mViewport || !region) return;
    ras::Rasterizer* device = mRen->rasterizer();
    const FeedbackSize size = feedbackSize(mViewport->rect(), mViewport->resolutionScale());

    auto effectIt = mRen->effects().find("light");
    RasRenEffect* effect = effectIt == mRen->effects().end() ? nullptr : effectIt->second.get();
    // The order matters: a viewport that is too small logs nothing, and the technique lookups
    // dereference effect only once it is known to exist.
    const bool ready = size.width >= 1 && size.height >= 1 &&
                       (effect || reportMissing(mReportedNoEffect, "no \"light\" effect")) &&
                       (effect->findTechnique("ShadowMapReduce") ||
                        reportMissing(mReportedNoReduce, "Failed selecting shadowmap downsample technique")) &&
                       (effect->findTechnique("ShadowMapFixup") ||
                        reportMissing(mReportedNoFixup, "Failed selecting shadowmap fixup technique"));
    if (!ready) {
        // Too small a viewport for one feedback texel, or nothing to reduce with: the map holds
        // the light's whole transform.
        if (size.width < 1 || size.height < 1) {
            // Only an empty size drops the buffers; a missing effect or technique leaves them as
            // they were.
            mFeedbackTarget = nullptr;
            mFeedbackChain.clear();
        }
        qo::Ref<ras::RenderTarget> previous = device->setRenderTarget(region);
        device->clear(ras::CLEAR_Color, kWholeMap, 1.0f, 0);
        if (previous) device->setRenderTarget(previous.get());
        return;
    }

    // Comparing the size is enough to keep the chain valid: from one texel up, a span is at most 7
    // exactly when its quarter is 1, so equal sizes give equal levels.
    if (!mFeedbackTarget || mFeedbackTarget->width() != size.width || mFeedbackTarget->height() != size.height) {
        TextureFormat format = TF_RGBA32F;
        bool srgb = false;
        mFeedbackTarget =
            device->createRenderTarget(1, &format, &srgb, TF_D0, size.width, size.height, 1, TF_AllLinear);
        mFeedbackChain.clear();
        for (const auto& [w, h] : reductionLevels(size))
            mFeedbackChain.push_back(device->createRenderTarget(1, &format, &srgb, TF_D0, w, h, 1, TF_AllLinear));
    }

    qo::Ref<ras::RenderTarget> previous = device->setRenderTarget(mFeedbackTarget.get());
    // Texels that render does not touch stay an empty region instead of holding the previous
    // light's feedback.
    device->clear(ras::CLEAR_Color, kEmptyRegion, 1.0f, 0);
    // The callback draws into whatever target is bound, so the feedback buffer must be bound and
    // cleared first.
    render();

    effect->selectTechnique("ShadowMapReduce");
    // Each level reads the one before it: for a 5 x 3 buffer, 5 x 3 into 3 x 2, then 2 x 1, then 1
    // x 1. With no levels the buffer is already one texel and the fixup reads it directly.
    ras::RenderTarget* source = mFeedbackTarget.get();
    for (const auto& level : mFeedbackChain) {
        device->setRenderTarget(level.get());
        setTexture(effect, SLOT_LightShadowmapReduce, source->getTexture(0));
        mViewport->renderPostQuad(effect, 1.0f);
        source = level.get();
    }
    // The source texture is set again after this selection because setTexture reaches only the
    // current technique's program.
    effect->selectTechnique("ShadowMapFixup");
    device->setRenderTarget(region);
    setTexture(effect, SLOT_LightShadowmapReduce, source->getTexture(0));
    mViewport->renderPostQuad(effect, 1.0f);
    if (previous) device->setRenderTarget(previous.get());
}

} // namespace tesk
