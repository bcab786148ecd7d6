#include "tesk/rasren_private/rasren_shadow_map.h"

#include <algorithm>
#include <list>
#include <tuple>

#include "qo/log.h"
#include "tesk/rasren.h"
#include "tesk/rasren_private/rasren_draw_call.h"
#include "tesk/rasren_private/rasren_effect.h"
#include "tesk/rasren_private/rasren_lighting_engine.h"
#include "tesk/rasren_private/rasren_occluder.h"
#include "tesk/rasren_private/rasren_scene.h"
#include "tesk/rasren_private/rasren_scene_viewport.h"
#include "tesk/rasren_private/rasren_shadow_map_owner.h"

namespace tesk {

namespace {

// Casters that share an effect, buffers and parameters come out next to each other.
bool casterLess(const RasRenDrawCall* a, const RasRenDrawCall* b) {
    const auto key = [](const RasRenDrawCall* d) {
        return std::make_tuple(reinterpret_cast<uintptr_t>(d->effect), reinterpret_cast<uintptr_t>(d->vertexBuffer),
                               reinterpret_cast<uintptr_t>(d->indexBuffer),
                               reinterpret_cast<uintptr_t>(d->parameterBlock.get()), d->batchCount);
    };
    return key(a) < key(b);
}

// The map's viewport holds no scene between updates: scene -> instance -> environment -> light
// -> map -> viewport -> scene would otherwise keep every scene with a shadowed light alive.
class SceneBorrow {
public:
    SceneBorrow(RasRenSceneViewport& viewport, RasRenScene* scene) : mViewport(viewport) { viewport.showScene(scene); }
    ~SceneBorrow() { mViewport.showScene(nullptr); }
    SceneBorrow(const SceneBorrow&) = delete;
    SceneBorrow& operator=(const SceneBorrow&) = delete;

private:
    RasRenSceneViewport& mViewport;
};

// Takes the scene's occluders away for the lifetime of the object.
class OccludersAside {
public:
    explicit OccludersAside(RasRenScene& scene) : mScene(scene) { scene.swapOccluders(mOccluders); }
    ~OccludersAside() { mScene.swapOccluders(mOccluders); }
    OccludersAside(const OccludersAside&) = delete;
    OccludersAside& operator=(const OccludersAside&) = delete;

private:
    RasRenScene& mScene;
    std::list<qo::Ref<RasRenOccluder>> mOccluders;
};

} // namespace

RasRenShadowMap::RasRenShadowMap(RasRenShadowMapOwner* env, TextureFormat depthFormat, int width, int height)
    : mEnvironment(env) {
    mFrustum.initEmpty();
    RasRen* ren = mEnvironment ? mEnvironment->getRasRen() : nullptr;
    if (!ren) return;
    // A target without texels cannot be drawn into: the map stays inert, like an orphaned one.
    if (width < 1 || height < 1) {
        QO_LOG_ERROR << "Shadow map of " << width << " x " << height << " texels: nothing will be rendered into it";
        return;
    }
    mDepthTarget = ren->rasterizer()->createRenderTarget(0, nullptr, nullptr, depthFormat, width, height, 1,
                                                         TF_AllLinear);
    qo::Ref<ren::SceneViewport> v = ren->createSceneViewport({0, 0, width, height}, mEnvironment->casterScene());
    mViewport = static_cast<RasRenSceneViewport*>(v.get());
    // Slots are resolved; the scene is lent again by each update.
    mViewport->showScene(nullptr);
}

RasRenShadowMap::~RasRenShadowMap() {
    if (mEnvironment) mEnvironment->removeShadowMap(this);
}

// [SECTION] ren::ShadowMap

qo::RefNoCount<Texture> RasRenShadowMap::getTexture() {
    return mDepthTarget ? mDepthTarget->getDepthTexture() : nullptr;
}

void RasRenShadowMap::setFeedbackFitting(bool on) {
    if (on == mFeedbackFitting) return;
    if (!on) {
        mFeedbackFitting = false;
        mRegionTarget = nullptr;
        return;
    }
    // Without a device there is no region to fit into: the light pass must not try.
    ras::Rasterizer* device = getRasterizer();
    if (!device) return;
    TextureFormat format = TF_RGBA32F;
    bool srgb = false;
    mRegionTarget = device->createRenderTarget(1, &format, &srgb, TF_D0, 1, 1, 1, TF_AllLinear);
    mFeedbackFitting = true;
}

// [SECTION] For the environment and the light pass

ras::Rasterizer* RasRenShadowMap::getRasterizer() const {
    RasRen* ren = mEnvironment ? mEnvironment->getRasRen() : nullptr;
    return ren ? ren->rasterizer() : nullptr;
}

void RasRenShadowMap::bind() {
    if (mBindCount == 1) mTransformDirty = true;
    ++mBindCount;
}

void RasRenShadowMap::unbind() { --mBindCount; }

void RasRenShadowMap::updateTransform(const qo::Mat4x4f& m) {
    mTransform = m;
    applyTransform(m);
    if (mBindCount <= 1) mTransformDirty = false;
}

void RasRenShadowMap::applyTransform(const qo::Mat4x4f&) {
    mFrustum.initGLTransform(mTransform);
    if (mViewport) mViewport->setFrustum(mFrustum);
}

void RasRenShadowMap::update() {
    if (!mDepthTarget || !mViewport || !mEnvironment) return;
    RasRenScene* scene = mEnvironment->casterScene();
    RasRen* ren = scene ? scene->renderer() : nullptr;
    if (!ren) return;
    ras::Rasterizer* device = ren->rasterizer();
    const SceneBorrow borrow(*mViewport, scene);

    qo::Ref<ras::RenderTarget> previous = device->setRenderTarget(mDepthTarget.get());
    device->clear(ras::CLEAR_Depth, qo::Color4f::Black, 1.0f, 0);

    // The scene's occluders and levels of detail stand for the camera, whose eye the map's own
    // view would misplace: the casters are what the camera draws, at its level of detail,
    // whether it sees them or not.
    RasRenLightingEngine* engine = mEnvironment->getLightingEngine();
    mViewport->setViewMatrix(engine && engine->viewport() ? engine->view() : qo::Mat4x4f::identity());
    mCulled.clear();
    {
        const OccludersAside aside(*scene);
        mViewport->getCulledMeshes(mCulled);
    }
    mCasters.clear();
    for (const RasRenDrawCall* d : mCulled)
        if (isCaster(*d, mEnvironment->casterEnvironment())) mCasters.push_back(d);
    std::sort(mCasters.begin(), mCasters.end(), casterLess);

    // Keyed on the technique, not the effect: a batched draw of the same effect runs another
    // program, whose blocks have not been given the map yet.
    const RasRenTechnique* last = nullptr;
    const RasRenSceneViewport::PerCall perCall = [this, &last](const RasRenDrawCall& d) {
        const RasRenTechnique* t = d.effect ? d.effect->currentTechnique() : nullptr;
        if (t == last) return;
        applyShadowParams(d.effect);
        last = t;
    };
    mViewport->renderMeshes(mCasters, mTransform, "ShadowMap", perCall);
    mViewport->renderBatches(mTransform, "ShadowMap", mEnvironment->casterEnvironment(), true, perCall);
    mCulled.clear();
    mCasters.clear();
    if (previous) device->setRenderTarget(previous.get());
}

bool RasRenShadowMap::isCaster(const RasRenDrawCall& d, const RasRenLightingEnvironment* environment) {
    return d.kind != ren::TK_Sky && d.kind != ren::TK_NotDrawn && d.effect && !d.effect->transparent() &&
           d.effect->lit() && d.lightingEnvironment == environment;
}

void RasRenShadowMap::applyShadowParams(qo::RefNoCount<RasRenEffect> effect) {
    RasRenLightingEngine* engine = mEnvironment ? mEnvironment->getLightingEngine() : nullptr;
    if (!engine || !effect) return;
    qo::RefNoCount<Texture> region =
        mRegionTarget ? mRegionTarget->getTexture(0) : engine->getDefaultShadowMapRegion();
    engine->setTexture(effect, RasRenLightingEngine::SLOT_LightShadowRegion, region);
    engine->setTexture(effect, RasRenLightingEngine::SLOT_LightShadow, getTexture());
}

void RasRenShadowMap::resetShadowParams(qo::RefNoCount<RasRenEffect> effect, RasRenLightingEngine* engine) {
    if (!engine || !effect) return;
    engine->setTexture(effect, RasRenLightingEngine::SLOT_LightShadowRegion, engine->getDefaultShadowMapRegion());
    engine->setTexture(effect, RasRenLightingEngine::SLOT_LightShadow, engine->getDefaultShadowMap());
}

void RasRenShadowMap::orphan() {
    mEnvironment = nullptr;
    mDepthTarget = nullptr;
    mViewport = nullptr;
}

} // namespace tesk
