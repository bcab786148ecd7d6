/*
 * Measures the brightness of a rendered scene, adapts an exposure value to it over time, and
 * produces the bloom that is composed with the scene. The order is bind for a scene target, then
 * apply and composeScene for each frame. In apply, the scene is halved repeatedly, the smallest
 * level is reduced to a single luminance texel, and that texel is read back asynchronously behind
 * a fence, so the exposure follows a measurement that may be some frames old. The first downsample
 * level doubles as scratch space for the blur, which fixes the order of the passes.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "tesk/rasren.h"
#include "tesk/rasren_private/rasren_effect.h"
#include "tesk/rasren_private/rasren_hdr_pipeline.h"
#include "tesk/rasren_private/rasren_post_quad_passes.h"

namespace tesk {

namespace {

// Indexed by the SLOT_ constants, so the order must match that enumeration.
const char* const kSlotNames[RasRenHdrPipeline::SLOT_Count] = {
    "HdrAvgLuminance", "PostAlphaTexture", "PostBrightParams", "Bloom", "BlurWeightsTexture", "ExposureWeighting"};
// Rectangles here are x, y, width and height in coordinates that run from -1 to 1, so this one
// covers the whole target.
const qo::Vec4<float> kWhole{-1, -1, 2, 2};
const TextureFormat kColour[] = {TF_RGBA16F};
const TextureFormat kLuminance[] = {TF_R16F, TF_R8};
// The first format must stay a 32-bit float: readLuminance copies the texel's bytes straight into
// a float.
const TextureFormat kReadback[] = {TF_R32F, TF_R8};

// The parameter and texture blocks of the technique renderPostQuad has just selected.
ras::HalShaderProgram* current(qo::RefNoCount<RasRenEffect> effect) {
    RasRenTechnique* t = effect ? effect->currentTechnique() : nullptr;
    return t ? t->program().get() : nullptr;
}

} // namespace

RasRenHdrPipeline::RasRenHdrPipeline(RasRen* ren, RasRenPostQuadPasses* chain,
                                     qo::RefNoCount<Texture> exposureWeighting)
    : mRen(ren), mRasterizer(ren->rasterizer()), mChain(chain), mExposureWeighting(exposureWeighting.get()) {
    mDownsampleTargets.reserve(16);
    mLuminanceTargets.reserve(8);
    MaterialBindingTable* table = mRasterizer->getBindingTable();
    for (int i = 0; i < SLOT_Count; ++i) mBindingSlots[i] = table ? table->getSlot(kSlotNames[i]) : -1;
    // Makes five targets, of sides 243, 81, 27, 9 and 3; one more reduction by three ends in the
    // 1x1 read-back target. composeScene indexes levels 1 to 4, so a shorter chain would break its
    // tiles.
    for (int size = 243;; size /= 3) {
        mLuminanceTargets.push_back(createTarget(2, kLuminance, size, size, TF_AllNearest));
        if (size <= 5) break;
    }
    TextureFactory* factory = mRasterizer->getTextureFactory();
    mBlurWeights = factory->createTexture(TF_RG32F, 1, 4, 1, TF_AllNearest, false, 0);
    float texels[8];
    blurWeightTexels(texels);
    mBlurWeights->setBits(0, texels, 0, TCF_PositiveX);
    if (!mExposureWeighting) {
        // One white texel: every part of the scene weighs the same.
        const uint8_t white = 255;
        mExposureWeighting = factory->createTexture(TF_R8, 1, 1, 1, TF_AllNearest, false, 0);
        mExposureWeighting->setBits(0, &white, 0, TCF_PositiveX);
    }
}

RasRenHdrPipeline::~RasRenHdrPipeline() = default;

qo::Ref<ras::RenderTarget> RasRenHdrPipeline::createTarget(int count, const TextureFormat* formats, int width,
                                                           int height, TextureFilter filter) {
    TextureFormat f[2] = {formats[0], count > 1 ? formats[1] : TF_Invalid};
    bool srgb[2] = {false, false};
    return mRasterizer->createRenderTarget(count, f, srgb, TF_D0, width, height, 1, filter);
}

// Computes one half of a symmetric 13-tap Gaussian with a standard deviation of 2, scaled by 1.25.
// The centre weight stands alone; the other six are merged in pairs, each stored as a combined
// weight and an offset. The offset is the weighted mean of the two positions, so one linearly
// filtered fetch there blends both texels in the right proportion. For the pair 1 and 2, the
// weights are in the ratio 0.8825 to 0.6065, which puts the offset at about 1.407.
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

// Moves a fraction of the gap that grows with the elapsed time, and never past the measurement.
// From 1 towards 3, a fraction of 0.1 gives 1.2; a long frame with a fraction of 1.5 would step by
// 3, but is held to the gap of 2 and lands on 3.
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
    // Dropping the old targets first is also what makes a null scene work as an unbind: apply
    // stops on the empty list and composeScene on the null bloom target, even though the previous
    // scene texture is still held.
    mDownsampleTargets.clear();
    mBloomTarget = nullptr;
    mDebugTarget = nullptr;
    if (!scene) return;
    int w = scene->width(), h = scene->height();
    mSceneTexture = scene->getTexture(0).get();
    // If either side is below 257 the scene is not halved, and a single level of full size serves
    // for everything.
    if (w < 257 || h < 257) {
        mBloomTarget = createTarget(1, kColour, w, h, TF_AllLinear);
        mDownsampleTargets.push_back(createTarget(1, kColour, w, h, TF_AllLinear));
        return;
    }
    // A 1920x1080 scene gives 960x540, 480x270 and 240x135, stopping once the shorter side is at
    // most 255. That side is above 255 before each halving, so it cannot fall below 128. The bloom
    // target matches the first level because the blur passes alternate between the two.
    do {
        w >>= 1;
        h >>= 1;
        mDownsampleTargets.push_back(createTarget(1, kColour, w, h, TF_AllLinear));
        if (!mBloomTarget) mBloomTarget = createTarget(1, kColour, w, h, TF_AllLinear);
    } while (std::min(w, h) > 255);
}

// [SECTION] The frame

void RasRenHdrPipeline::apply(float timeMs) {
    if (mDownsampleTargets.empty() || !mSceneTexture) return;
    const float dt = timeMs - mLastTimeMs;
    mLastTimeMs = timeMs;

    qo::RefNoCount<Texture> source = mSceneTexture;
    // Each level is drawn from the one before it, and source ends up as the smallest level, which
    // the luminance pass then reads.
    for (const auto& level : mDownsampleTargets) {
        mChain->renderPostQuad("Downsample", source, level.get(), kWhole);
        source = level->getTexture(0);
    }
    ras::RenderTarget* first = mDownsampleTargets.front().get();
    if (mVisualization == ren::VIS_HdrLevels) {
        // The copy is needed because the bloom passes below overwrite the first level before
        // composeScene can show it. It is created on demand and kept until the next bind.
        if (!mDebugTarget) mDebugTarget = createTarget(1, kColour, first->width(), first->height(), TF_AllNearest);
        mChain->renderPostQuad("Default", first->getTexture(0), mDebugTarget.get(), kWhole);
    }

    // The luminance is measured before the bloom passes, which reuse the first level as their
    // ping-pong buffer: with a single level it would otherwise measure the blurred glow source.
    mChain->renderPostQuad("Luminance", source, mLuminanceTargets.front().get(), kWhole,
                           [this](qo::RefNoCount<RasRenEffect> e) {
                               if (ras::HalShaderProgram* p = current(e))
                                   p->textureBlock->setTexture(mBindingSlots[SLOT_ExposureWeighting],
                                                               mExposureWeighting.get());
                           });
    // Takes both textures of a level to the next one: the first as the quad's source, the second
    // through the PostAlphaTexture slot. That slot is set in the callback, since the technique
    // whose blocks it writes to is selected by renderPostQuad.
    const auto reduce = [this](ras::RenderTarget* from, ras::RenderTarget* to) {
        mChain->renderPostQuad("LuminanceDownsample", from->getTexture(0), to, kWhole,
                               [this, from](qo::RefNoCount<RasRenEffect> e) {
                                   if (ras::HalShaderProgram* p = current(e))
                                       p->textureBlock->setTexture(mBindingSlots[SLOT_PostAlphaTexture],
                                                                   from->getTexture(1));
                               });
    };
    for (size_t i = 1; i < mLuminanceTargets.size(); ++i)
        reduce(mLuminanceTargets[i - 1].get(), mLuminanceTargets[i].get());

    qo::Ref<ras::RenderTarget> readback;
    // A target whose read-back is still pending cannot be drawn to again, so targets are recycled
    // from a free list and a new one is made only when none is free. The pool grows to the largest
    // number in flight at once.
    if (!mFreeReadbackTargets.empty()) {
        readback = std::move(mFreeReadbackTargets.back());
        mFreeReadbackTargets.pop_back();
    } else {
        readback = createTarget(2, kReadback, 1, 1, TF_AllNearest);
        ++mReadbackTargetsMade;
    }
    mPendingReadbacks.push_back({nullptr, readback});
    reduce(mLuminanceTargets.back().get(), readback.get());
    // Added after the reducing draw, so that a ready fence means the texel has been written. Until
    // this line the entry's fence is null, which readLuminance treats as not ready.
    mPendingReadbacks.back().fence = mRasterizer->addFence();
    readback->prepareAsyncDownload(0);
    readLuminance();

    if (mVisualization == ren::VIS_BloomOff) {
        // Clearing the first level to black and skipping the horizontal pass makes the vertical
        // pass write black into the bloom target, so composeScene needs no special case. The
        // previous render target is put back afterwards.
        qo::Ref<ras::RenderTarget> previous = mRasterizer->setRenderTarget(first);
        mRasterizer->clear(ras::CLEAR_Color, qo::Color4f(0, 0, 0, 1), 1.0f, 0);
        if (previous) mRasterizer->setRenderTarget(previous.get());
    } else {
        // Still the value from the end of the previous apply, because adaptation is the last step.
        // It travels in the fourth component, beside the three luma weights for red, green and
        // blue.
        const float adapted = mAdaptedLuminance;
        mChain->renderPostQuad("BloomGlowSourceCopy", first->getTexture(0), mBloomTarget.get(), kWhole,
                               [this, adapted](qo::RefNoCount<RasRenEffect> e) {
                                   if (ras::HalShaderProgram* p = current(e))
                                       p->parameterBlock->setVector(mBindingSlots[SLOT_PostBrightParams],
                                                                    {0.299f, 0.587f, 0.114f, adapted});
                               });
    }
    const auto weights = [this](qo::RefNoCount<RasRenEffect> e) {
        if (ras::HalShaderProgram* p = current(e))
            p->textureBlock->setTexture(mBindingSlots[SLOT_BlurWeightsTexture], mBlurWeights.get());
    };
    // Horizontal goes from the bloom target into the first level, vertical back again, so the
    // finished glow is in mBloomTarget, where composeScene looks for it.
    if (mVisualization != ren::VIS_BloomOff)
        mChain->renderPostQuad("BloomHorizontal13", mBloomTarget->getTexture(0), first, kWhole, weights);
    mChain->renderPostQuad("BloomVertical13", first->getTexture(0), mBloomTarget.get(), kWhole, weights);

    mAdaptedLuminance = adapt(mAdaptedLuminance, mMeasuredLuminance, dt);
}

void RasRenHdrPipeline::readLuminance() {
    // Every ready read-back leaves the queue, so a slow frame does not leave the latency
    // higher for good; one that is not ready keeps the last measurement.
    while (!mPendingReadbacks.empty()) {
        LuminanceOutput& oldest = mPendingReadbacks.front();
        // Entries are queued in frame order, so the loop stops at the first unfinished one and a
        // newer measurement cannot be overwritten by an older one.
        if (!oldest.fence || !oldest.fence->isReady()) break;
        mRasterizer->setRenderTarget(oldest.target.get());
        oldest.target->processAsyncDownload(0, [this](const void* pixels) {
            float value;
            std::memcpy(&value, pixels, sizeof value);
            // A NaN is discarded because adapt would carry it into the adapted luminance, and no
            // later measurement could bring that back to a number.
            if (!std::isnan(value)) mMeasuredLuminance = value;
        });
        mFreeReadbackTargets.push_back(std::move(oldest.target));
        mPendingReadbacks.pop_front();
        ++mReadbacksCompleted;
    }
}

void RasRenHdrPipeline::composeScene(qo::RefNoCount<ras::RenderTarget> output) {
    if (!output || !mSceneTexture || !mBloomTarget) return;
    // The lower bound keeps a nearly black scene from passing a luminance close to zero to the
    // compose shader.
    const float exposureLuminance = std::max(kMinExposureLuminance, mAdaptedLuminance);
    qo::RefNoCount<Texture> bloom = mBloomTarget->getTexture(0);
    mChain->renderPostQuad("HdrCompose", mSceneTexture, output, kWhole,
                           [this, exposureLuminance, bloom](qo::RefNoCount<RasRenEffect> e) {
                               if (ras::HalShaderProgram* p = current(e)) {
                                   p->parameterBlock->setVector(mBindingSlots[SLOT_HdrAvgLuminance],
                                                                {exposureLuminance, 0, 0, 0});
                                   p->textureBlock->setTexture(mBindingSlots[SLOT_Bloom], bloom);
                               }
                           });
    if (mVisualization == ren::VIS_Bloom) mChain->renderPostQuad("Default", bloom, output, {-1, -1, 1, 1});
    if (mVisualization != ren::VIS_HdrLevels) return;
    // The debug copy exists only if apply has run with this visualization since the last bind, so
    // it can be null right after switching.
    if (mDebugTarget) mChain->renderPostQuad("Default", mDebugTarget->getTexture(0), output, {0, 0, 1, 1});
    // A single level has no second one to show; that tile stays as composed.
    if (mDownsampleTargets.size() > 1)
        mChain->renderPostQuad("Default", mDownsampleTargets[1]->getTexture(0), output, {0, -1, 1, 1});
    struct Tile {
        int level, texture;
        qo::Vec4<float> rect;
    };
    // Shows both textures of luminance levels 1 to 4, of sides 81, 27, 9 and 3; the 243 level is
    // left out.
    const Tile tiles[] = {{1, 0, {-1, 0.5f, 0.5f, 0.5f}},   {1, 1, {-1, 0, 0.5f, 0.5f}},
                          {2, 0, {-1, -0.5f, 0.5f, 0.5f}},  {2, 1, {-1, -1, 0.5f, 0.5f}},
                          {3, 0, {-0.5f, -0.2f, 0.2f, 0.2f}}, {3, 1, {-0.5f, 0, 0.2f, 0.2f}},
                          {4, 0, {-0.5f, 0.2f, 0.2f, 0.2f}},  {4, 1, {-0.5f, 0.4f, 0.2f, 0.2f}}};
    for (const Tile& t : tiles)
        mChain->renderPostQuad("Default", mLuminanceTargets[size_t(t.level)]->getTexture(t.texture), output, t.rect);
}

} // namespace tesk
