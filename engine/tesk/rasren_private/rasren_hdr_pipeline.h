// The high-dynamic-range stage of a render chain: the scene colour is reduced to a downsample
// chain, its bright part blurred into a bloom texture, its average luminance measured on the
// device and read back through fenced one-texel targets (never waiting), an adapted luminance
// follows the measured one, and composeScene writes the exposed scene with its bloom.
#pragma once

#include <deque>
#include <vector>

#include "qo/counted.h"
#include "tesk/rasterizer.h"
#include "tesk/renderer.h"
#include "tesk/texture_format.h"

namespace tesk {

class RasRen;
class RasRenPostQuadPasses;

class RasRenHdrPipeline : public qo::Counted {
public:
    struct LuminanceOutput {
        qo::Ref<ras::Fence> fence;
        qo::Ref<ras::RenderTarget> target;
    };
    enum Slot {
        SLOT_HdrAvgLuminance,
        SLOT_PostAlphaTexture,
        SLOT_PostBrightParams,
        SLOT_Bloom,
        SLOT_BlurWeightsTexture,
        SLOT_ExposureWeighting,
        SLOT_Count
    };
    static constexpr int kLuminanceLevels = 5;
    static constexpr float kAdaptationPerMs = 0.007f;
    static constexpr float kMinExposureLuminance = 0.25f;

    // Without an exposure weighting every texel weighs the same.
    RasRenHdrPipeline(RasRen* ren, RasRenPostQuadPasses* chain, qo::RefNoCount<Texture> exposureWeighting);
    ~RasRenHdrPipeline() override;

    // scene's texture 0 is the input; the sizes of the downsample chain follow it.
    void bind(qo::RefNoCount<ras::RenderTarget> scene, qo::RefNoCount<ras::RenderTarget> compose);
    // Every pass up to the adaptation; timeMs counts from the chain's start.
    void apply(float timeMs);
    void composeScene(qo::RefNoCount<ras::RenderTarget> output);

    // The adapted value after dt milliseconds toward measured, never passing it.
    static float adapt(float adapted, float measured, float dtMs);
    // The four texels (weight, offset) of the paired 13-tap kernel.
    static void blurWeightTexels(float out[8]);

    RasRen* ren;
    ras::Rasterizer* rasterizer;
    RasRenPostQuadPasses* chain;
    Texture* sceneTexture = nullptr;
    std::vector<qo::Ref<ras::RenderTarget>> downsampleTargets;
    qo::Ref<ras::RenderTarget> bloomTarget;
    std::vector<qo::Ref<ras::RenderTarget>> luminanceTargets;
    std::deque<LuminanceOutput> pendingReadbacks;
    std::vector<qo::Ref<ras::RenderTarget>> freeReadbackTargets;
    qo::Ref<Texture> exposureWeighting;
    qo::Ref<ras::RenderTarget> debugTarget;
    qo::Ref<Texture> blurWeights;
    float measuredLuminance = 1.0f;
    float adaptedLuminance = 1.0f;
    int bindingSlots[SLOT_Count] = {-1, -1, -1, -1, -1, -1};
    float lastTimeMs = 0;
    ren::Visualization visualization = ren::VIS_None;
    // Read-backs completed so far, and the one-texel targets ever made.
    long long readbacksCompleted = 0;
    int readbackTargetsMade = 0;

private:
    qo::Ref<ras::RenderTarget> createTarget(int count, const TextureFormat* formats, int width, int height,
                                            TextureFilter filter);
    void readLuminance();
};

} // namespace tesk
