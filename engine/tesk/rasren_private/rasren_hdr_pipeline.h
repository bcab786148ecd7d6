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

    // [SECTION] For the chain, the tests and the benchmark
    // The chain's visualization: levels, bloom or bloom off show through apply and composeScene.
    void setVisualization(ren::Visualization v) { mVisualization = v; }
    // Exchanges the queued read-backs with others, oldest first (the tests stage downloads whose
    // fences they decide).
    void swapPendingReadbacks(std::deque<LuminanceOutput>& other) { mPendingReadbacks.swap(other); }

    RasRen* renderer() const { return mRen; }
    Texture* sceneTexture() const { return mSceneTexture; }
    const std::vector<qo::Ref<ras::RenderTarget>>& downsampleTargets() const { return mDownsampleTargets; }
    ras::RenderTarget* bloomTarget() const { return mBloomTarget.get(); }
    const std::vector<qo::Ref<ras::RenderTarget>>& luminanceTargets() const { return mLuminanceTargets; }
    const std::deque<LuminanceOutput>& pendingReadbacks() const { return mPendingReadbacks; }
    // Made by the first apply that shows the levels.
    ras::RenderTarget* debugTarget() const { return mDebugTarget.get(); }
    Texture* blurWeights() const { return mBlurWeights.get(); }
    float measuredLuminance() const { return mMeasuredLuminance; }
    float adaptedLuminance() const { return mAdaptedLuminance; }
    float lastTimeMs() const { return mLastTimeMs; }
    // Read-backs completed so far, and the one-texel targets ever made.
    long long readbacksCompleted() const { return mReadbacksCompleted; }
    int readbackTargetsMade() const { return mReadbackTargetsMade; }

private:
    qo::Ref<ras::RenderTarget> createTarget(int count, const TextureFormat* formats, int width, int height,
                                            TextureFilter filter);
    void readLuminance();

    RasRen* mRen;
    ras::Rasterizer* mRasterizer;
    RasRenPostQuadPasses* mChain;
    Texture* mSceneTexture = nullptr;
    std::vector<qo::Ref<ras::RenderTarget>> mDownsampleTargets;
    qo::Ref<ras::RenderTarget> mBloomTarget;
    std::vector<qo::Ref<ras::RenderTarget>> mLuminanceTargets;
    std::deque<LuminanceOutput> mPendingReadbacks;
    std::vector<qo::Ref<ras::RenderTarget>> mFreeReadbackTargets;
    qo::Ref<Texture> mExposureWeighting;
    qo::Ref<ras::RenderTarget> mDebugTarget;
    qo::Ref<Texture> mBlurWeights;
    float mMeasuredLuminance = 1.0f;
    float mAdaptedLuminance = 1.0f;
    int mBindingSlots[SLOT_Count] = {-1, -1, -1, -1, -1, -1};
    float mLastTimeMs = 0;
    ren::Visualization mVisualization = ren::VIS_None;
    long long mReadbacksCompleted = 0;
    int mReadbackTargetsMade = 0;
};

} // namespace tesk
