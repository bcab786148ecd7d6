#include <algorithm>
#include <cmath>
#include <cstring>

#include "tesk/rasren.h"
#include "tesk/rasren_private/rasren_effect.h"
#include "tesk/rasren_private/rasren_hdr_pipeline.h"
#include "tesk/rasren_private/rasren_post_quad_passes.h"

namespace tesk {

namespace {

const char* const kSlotNames[RasRenHdrPipeline::SLOT_Count] = {
    "HdrAvgLuminance", "PostAlphaTexture", "PostBrightParams", "Bloom", "BlurWeightsTexture", "ExposureWeighting"};
const qo::Vec4<float> kWhole{-1, -1, 2, 2};
const TextureFormat kColour[] = {TF_RGBA16F};
const TextureFormat kLuminance[] = {TF_R16F, TF_R8};
const TextureFormat kReadback[] = {TF_R32F, TF_R8};

// The parameter and texture blocks of the technique renderPostQuad has just selected.
ras::HalShaderProgram* current(qo::RefNoCount<RasRenEffect> effect) {
    RasRenTechnique* t = effect ? effect->currentTechnique() : nullptr;
    return t ? t->program().get() : nullptr;
}

} // namespace

RasRenHdrPipeline::RasRenHdrPipeline(RasRen* ren, RasRenPostQuadPasses* chain,
                                     qo::RefNoCount<Texture> exposureWeighting)
    : ren(ren), rasterizer(ren->rasterizer()), chain(chain), exposureWeighting(exposureWeighting.get()) {
    downsampleTargets.reserve(16);
    luminanceTargets.reserve(8);
    MaterialBindingTable* table = rasterizer->getBindingTable();
    for (int i = 0; i < SLOT_Count; ++i) bindingSlots[i] = table ? table->getSlot(kSlotNames[i]) : -1;
    for (int size = 243;; size /= 3) {
        luminanceTargets.push_back(createTarget(2, kLuminance, size, size, TF_AllNearest));
        if (size <= 5) break;
    }
    TextureFactory* factory = rasterizer->getTextureFactory();
    blurWeights = factory->createTexture(TF_RG32F, 1, 4, 1, TF_AllNearest, false, 0);
    float texels[8];
    blurWeightTexels(texels);
    blurWeights->setBits(0, texels, 0, TCF_PositiveX);
    if (!this->exposureWeighting) {
        // One white texel: every part of the scene weighs the same.
        const uint8_t white = 255;
        this->exposureWeighting = factory->createTexture(TF_R8, 1, 1, 1, TF_AllNearest, false, 0);
        this->exposureWeighting->setBits(0, &white, 0, TCF_PositiveX);
    }
}

RasRenHdrPipeline::~RasRenHdrPipeline() = default;

qo::Ref<ras::RenderTarget> RasRenHdrPipeline::createTarget(int count, const TextureFormat* formats, int width,
                                                           int height, TextureFilter filter) {
    TextureFormat f[2] = {formats[0], count > 1 ? formats[1] : TF_Invalid};
    bool srgb[2] = {false, false};
    return rasterizer->createRenderTarget(count, f, srgb, TF_D0, width, height, 1, filter);
}

void RasRenHdrPipeline::blurWeightTexels(float out[8]) {
    float w[7];
    for (int x = 0; x <= 6; ++x) w[x] = std::exp(-float(x * x) / 8.0f) * 0.19947115f * 1.25f;
    out[0] = w[0];
    out[1] = 0;
    for (int i = 1; i <= 3; ++i) {
        const float a = w[2 * i - 1], b = w[2 * i];
        out[2 * i] = a + b;
        out[2 * i + 1] = (float(2 * i - 1) * a + float(2 * i) * b) / (a + b);
    }
}

float RasRenHdrPipeline::adapt(float adapted, float measured, float dtMs) {
    const float gap = measured - adapted;
    const float step = dtMs * kAdaptationPerMs * gap;
    if (gap >= 0)
        return adapted + std::min(step, gap);
    if (gap < 0) return adapted + std::max(step, gap);
    return adapted + step;
}

// [SECTION] Binding

void RasRenHdrPipeline::bind(qo::RefNoCount<ras::RenderTarget> scene, qo::RefNoCount<ras::RenderTarget> compose) {
    (void)compose;
    downsampleTargets.clear();
    bloomTarget = nullptr;
    debugTarget = nullptr;
    if (!scene) return;
    int w = scene->width(), h = scene->height();
    sceneTexture = scene->getTexture(0).get();
    if (w < 257 || h < 257) {
        bloomTarget = createTarget(1, kColour, w, h, TF_AllLinear);
        downsampleTargets.push_back(createTarget(1, kColour, w, h, TF_AllLinear));
        return;
    }
    do {
        w >>= 1;
        h >>= 1;
        downsampleTargets.push_back(createTarget(1, kColour, w, h, TF_AllLinear));
        if (!bloomTarget) bloomTarget = createTarget(1, kColour, w, h, TF_AllLinear);
    } while (std::min(w, h) > 255);
}

// [SECTION] The frame

void RasRenHdrPipeline::apply(float timeMs) {
    if (downsampleTargets.empty() || !sceneTexture) return;
    const float dt = timeMs - lastTimeMs;
    lastTimeMs = timeMs;

    qo::RefNoCount<Texture> source = sceneTexture;
    for (const auto& level : downsampleTargets) {
        chain->renderPostQuad("Downsample", source, level.get(), kWhole);
        source = level->getTexture(0);
    }
    ras::RenderTarget* first = downsampleTargets.front().get();
    if (visualization == ren::VIS_HdrLevels) {
        if (!debugTarget) debugTarget = createTarget(1, kColour, first->width(), first->height(), TF_AllNearest);
        chain->renderPostQuad("Default", first->getTexture(0), debugTarget.get(), kWhole);
    }

    // The luminance is measured before the bloom passes, which reuse the first level as their
    // ping-pong buffer: with a single level it would otherwise measure the blurred glow source.
    chain->renderPostQuad("Luminance", source, luminanceTargets.front().get(), kWhole,
                          [this](qo::RefNoCount<RasRenEffect> e) {
                              if (ras::HalShaderProgram* p = current(e))
                                  p->textureBlock->setTexture(bindingSlots[SLOT_ExposureWeighting],
                                                              exposureWeighting.get());
                          });
    const auto reduce = [this](ras::RenderTarget* from, ras::RenderTarget* to) {
        chain->renderPostQuad("LuminanceDownsample", from->getTexture(0), to, kWhole,
                              [this, from](qo::RefNoCount<RasRenEffect> e) {
                                  if (ras::HalShaderProgram* p = current(e))
                                      p->textureBlock->setTexture(bindingSlots[SLOT_PostAlphaTexture],
                                                                  from->getTexture(1));
                              });
    };
    for (size_t i = 1; i < luminanceTargets.size(); ++i) reduce(luminanceTargets[i - 1].get(), luminanceTargets[i].get());

    qo::Ref<ras::RenderTarget> readback;
    if (!freeReadbackTargets.empty()) {
        readback = std::move(freeReadbackTargets.back());
        freeReadbackTargets.pop_back();
    } else {
        readback = createTarget(2, kReadback, 1, 1, TF_AllNearest);
        ++readbackTargetsMade;
    }
    pendingReadbacks.push_back({nullptr, readback});
    reduce(luminanceTargets.back().get(), readback.get());
    pendingReadbacks.back().fence = rasterizer->addFence();
    readback->prepareAsyncDownload(0);
    readLuminance();

    if (visualization == ren::VIS_BloomOff) {
        qo::Ref<ras::RenderTarget> previous = rasterizer->setRenderTarget(first);
        rasterizer->clear(ras::CLEAR_Color, qo::Color4f(0, 0, 0, 1), 1.0f, 0);
        if (previous) rasterizer->setRenderTarget(previous.get());
    } else {
        const float adapted = adaptedLuminance;
        chain->renderPostQuad("BloomGlowSourceCopy", first->getTexture(0), bloomTarget.get(), kWhole,
                              [this, adapted](qo::RefNoCount<RasRenEffect> e) {
                                  if (ras::HalShaderProgram* p = current(e))
                                      p->parameterBlock->setVector(bindingSlots[SLOT_PostBrightParams],
                                                                   {0.299f, 0.587f, 0.114f, adapted});
                              });
    }
    const auto weights = [this](qo::RefNoCount<RasRenEffect> e) {
        if (ras::HalShaderProgram* p = current(e))
            p->textureBlock->setTexture(bindingSlots[SLOT_BlurWeightsTexture], blurWeights.get());
    };
    if (visualization != ren::VIS_BloomOff)
        chain->renderPostQuad("BloomHorizontal13", bloomTarget->getTexture(0), first, kWhole, weights);
    chain->renderPostQuad("BloomVertical13", first->getTexture(0), bloomTarget.get(), kWhole, weights);

    adaptedLuminance = adapt(adaptedLuminance, measuredLuminance, dt);
}

void RasRenHdrPipeline::readLuminance() {
    // Every ready read-back leaves the queue, so a slow frame does not leave the latency
    // higher for good; one that is not ready keeps the last measurement.
    while (!pendingReadbacks.empty()) {
        LuminanceOutput& oldest = pendingReadbacks.front();
        if (!oldest.fence || !oldest.fence->isReady()) break;
        rasterizer->setRenderTarget(oldest.target.get());
        oldest.target->processAsyncDownload(0, [this](const void* pixels) {
            float value;
            std::memcpy(&value, pixels, sizeof value);
            if (!std::isnan(value)) measuredLuminance = value;
        });
        freeReadbackTargets.push_back(std::move(oldest.target));
        pendingReadbacks.pop_front();
        ++readbacksCompleted;
    }
}

void RasRenHdrPipeline::composeScene(qo::RefNoCount<ras::RenderTarget> output) {
    if (!output || !sceneTexture || !bloomTarget) return;
    const float exposureLuminance = std::max(kMinExposureLuminance, adaptedLuminance);
    qo::RefNoCount<Texture> bloom = bloomTarget->getTexture(0);
    chain->renderPostQuad("HdrCompose", sceneTexture, output, kWhole,
                          [this, exposureLuminance, bloom](qo::RefNoCount<RasRenEffect> e) {
                              if (ras::HalShaderProgram* p = current(e)) {
                                  p->parameterBlock->setVector(bindingSlots[SLOT_HdrAvgLuminance],
                                                               {exposureLuminance, 0, 0, 0});
                                  p->textureBlock->setTexture(bindingSlots[SLOT_Bloom], bloom);
                              }
                          });
    if (visualization == ren::VIS_Bloom) chain->renderPostQuad("Default", bloom, output, {-1, -1, 1, 1});
    if (visualization != ren::VIS_HdrLevels) return;
    if (debugTarget) chain->renderPostQuad("Default", debugTarget->getTexture(0), output, {0, 0, 1, 1});
    // A single level has no second one to show; that tile stays as composed.
    if (downsampleTargets.size() > 1)
        chain->renderPostQuad("Default", downsampleTargets[1]->getTexture(0), output, {0, -1, 1, 1});
    struct Tile {
        int level, texture;
        qo::Vec4<float> rect;
    };
    const Tile tiles[] = {{1, 0, {-1, 0.5f, 0.5f, 0.5f}},   {1, 1, {-1, 0, 0.5f, 0.5f}},
                          {2, 0, {-1, -0.5f, 0.5f, 0.5f}},  {2, 1, {-1, -1, 0.5f, 0.5f}},
                          {3, 0, {-0.5f, -0.2f, 0.2f, 0.2f}}, {3, 1, {-0.5f, 0, 0.2f, 0.2f}},
                          {4, 0, {-0.5f, 0.2f, 0.2f, 0.2f}},  {4, 1, {-0.5f, 0.4f, 0.2f, 0.2f}}};
    for (const Tile& t : tiles)
        chain->renderPostQuad("Default", luminanceTargets[size_t(t.level)]->getTexture(t.texture), output, t.rect);
}

} // namespace tesk
