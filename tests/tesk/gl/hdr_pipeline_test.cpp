// The HDR stage of a render chain on the real device: its target sizes, the blur kernel, the
// luminance measurement read back through fences without waiting, the exposure adaptation and
// the composed image.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>

#include "tests/tesk/gl/chain_fixture.h"

namespace gltest {
namespace {

// A fence the test decides, counting its polls.
class TestFence : public Fence {
public:
    bool isReady() const override {
        ++polls;
        return ready;
    }
    bool ready = false;
    mutable int polls = 0;
};

class HdrTest : public ChainTest {
protected:
    void SetUp() override {
        ChainTest::SetUp();
        if (HasFatalFailure()) return;
        chainRef = ren->createRenderChain(nullptr, 1.0f, true, nullptr);
        chain = static_cast<RasRenRenderChain*>(chainRef.get());
        hdr = chain->hdrPipeline();
        ASSERT_TRUE(hdr);
    }
    static std::pair<int, int> size(const RenderTarget* t) { return {t->width(), t->height()}; }
    // A one-texel target as the pipeline reads them back, holding value, its download started.
    qo::Ref<RenderTarget> readbackHolding(float value) {
        TextureFormat formats[2] = {TF_R32F, TF_R8};
        bool srgb[2] = {false, false};
        qo::Ref<RenderTarget> t = device->createRenderTarget(2, formats, srgb, TF_D0, 1, 1, 1, TF_AllNearest);
        fill(t.get(), {value, 0, 0, 1});
        t->prepareAsyncDownload(0);
        return t;
    }
    // Clears t's colour to c, leaving t the current target.
    void fill(RenderTarget* t, const qo::Color4f& c) {
        device->setRenderTarget(t);
        device->clear(CLEAR_Color, c, 1.0f, 0);
    }
    // Colour texture 0 of the bloom target, as floats.
    std::vector<float> bloom() {
        RenderTarget* target = hdr->bloomTarget();
        qo::Ref<RenderTarget> out = colourTarget({0, 0, 0, 0}, target->width(), target->height(), TF_RGBA32F);
        chain->renderPostQuad("Default", target->getTexture(0), out.get(), {-1, -1, 2, 2});
        return readFloats(out.get());
    }

    RasRenRenderChain* chain = nullptr;
    RasRenHdrPipeline* hdr = nullptr;
};

TEST_F(HdrTest, TheDownsampleChainAndTheBloomTargetFollowTheSceneSize) {
    struct Case {
        int w, h;
        std::vector<std::pair<int, int>> levels;
    };
    const Case cases[] = {
        {1920, 1080, {{960, 540}, {480, 270}, {240, 135}}},
        {256, 4096, {{256, 4096}}},
        {257, 257, {{128, 128}}},
        {64, 48, {{64, 48}}},
        {600, 300, {{300, 150}}},
    };
    std::vector<RenderTarget*> luminance;
    for (const auto& t : hdr->luminanceTargets()) luminance.push_back(t.get());
    ASSERT_EQ(5u, luminance.size());
    for (size_t i = 0; i < luminance.size(); ++i) {
        EXPECT_EQ(243 / int(std::pow(3, i)), luminance[i]->width());
        EXPECT_EQ(2, luminance[i]->numTextures());
    }
    Texture* weights = hdr->blurWeights();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
        qo::Ref<RenderTarget> scene = colourTarget({0, 0, 0, 1}, c.w, c.h, TF_RGBA16F);
        chain->setVisualization(ren::VIS_HdrLevels);
        hdr->bind(scene.get(), nullptr);
        EXPECT_EQ(scene->getTexture(0).get(), hdr->sceneTexture());
        std::vector<std::pair<int, int>> levels;
        for (const auto& t : hdr->downsampleTargets()) levels.push_back(size(t.get()));
        EXPECT_EQ(c.levels, levels);
        EXPECT_EQ(c.levels.front(), size(hdr->bloomTarget()));
        EXPECT_FALSE(hdr->debugTarget());
        hdr->apply(16);
        ASSERT_TRUE(hdr->debugTarget());
        EXPECT_EQ(c.levels.front(), size(hdr->debugTarget()));
    }
    // What lives as long as the pipeline stays across binds.
    for (size_t i = 0; i < luminance.size(); ++i) EXPECT_EQ(luminance[i], hdr->luminanceTargets()[i].get());
    EXPECT_EQ(weights, hdr->blurWeights());
    EXPECT_LE(hdr->readbackTargetsMade(), 3);
}

TEST(HdrKernel, BlurWeightsPairTheThirteenTaps) {
    float t[8];
    RasRenHdrPipeline::blurWeightTexels(t);
    const float want[8] = {0.2493389f, 0, 0.3712725f, 1.4073334f, 0.1146929f, 3.2942150f, 0.0137251f, 5.2018132f};
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(want[i], t[i], 1e-6f) << i;
    EXPECT_NEAR(1.2487, t[0] + 2 * (t[2] + t[4] + t[6]), 1e-4);
}

TEST(HdrKernel, AdaptationMovesTowardTheMeasurementWithoutPassingIt) {
    struct Case {
        float adapted, measured, dt, want;
    };
    const Case cases[] = {
        {1, 3, 100, 2.4f}, {1, 3, 200, 3}, {1, 3, 0, 1}, {3, 1, 100, 1.6f}, {3, 1, 1000, 1}, {2, 2, 50, 2},
    };
    for (const Case& c : cases)
        EXPECT_FLOAT_EQ(c.want, RasRenHdrPipeline::adapt(c.adapted, c.measured, c.dt))
            << c.adapted << " -> " << c.measured << " over " << c.dt;
}

TEST_F(HdrTest, AConstantSceneConvergesAtTheAdaptationRateAndComposesAtHalfBrightness) {
    // Small enough for a single level, whose glow pass must not be what is measured.
    qo::Ref<RenderTarget> scene = colourTarget({2, 2, 2, 1}, 64, 64, TF_RGBA16F);
    hdr->bind(scene.get(), nullptr);
    float t = 0;
    size_t longestQueue = 0;
    for (int frame = 0; frame < 30; ++frame) {
        SCOPED_TRACE(frame);
        const float before = hdr->adaptedLuminance();
        t += 50;
        hdr->apply(t);
        longestQueue = std::max(longestQueue, hdr->pendingReadbacks().size());
        if (hdr->readbacksCompleted() > 0) {
            EXPECT_NEAR(2.0f, hdr->measuredLuminance(), 2e-3f);
        }
        EXPECT_EQ(RasRenHdrPipeline::adapt(before, hdr->measuredLuminance(), 50), hdr->adaptedLuminance());
    }
    EXPECT_NEAR(2.0f, hdr->adaptedLuminance(), 1e-3f);
    EXPECT_GE(hdr->readbacksCompleted(), 25);
    EXPECT_LE(longestQueue, 2u);
    EXPECT_LE(hdr->readbackTargetsMade(), 3);

    qo::Ref<RenderTarget> out = colourTarget({0, 0, 0, 0}, 64, 64, TF_RGBA32F);
    hdr->composeScene(out.get());
    std::vector<float> px = readFloats(out.get());
    EXPECT_NEAR(0.5f, px[0], 0.01f);
    EXPECT_NEAR(0.5f, px[(32 * 64 + 32) * 4 + 1], 0.01f);
    // A dark adaptation still exposes as if it were 0.25. Frames of a second land the adaptation
    // on each measurement; the dark scene leaves nothing above it to bloom.
    fill(scene.get(), {0.1f, 0.1f, 0.1f, 1});
    for (int frame = 0; frame < 600 && hdr->adaptedLuminance() > 0.2f; ++frame) hdr->apply(t += 1000);
    ASSERT_NEAR(0.1f, hdr->adaptedLuminance(), 1e-3f);
    fill(scene.get(), {2, 2, 2, 1});
    hdr->composeScene(out.get());
    px = readFloats(out.get());
    EXPECT_NEAR(4.0f, px[0], 0.02f);
}

TEST_F(HdrTest, TheExposureWeightingDecidesWhichPartOfTheSceneIsMeasured) {
    // Luminance 1 on the left half, 3 on the right.
    qo::Ref<RenderTarget> scene = colourTarget({1, 1, 1, 1}, 64, 64, TF_RGBA16F);
    qo::Ref<RenderTarget> right = colourTarget({3, 3, 3, 1}, 32, 64, TF_RGBA16F);
    right->copy(0, scene->getTexture(0), 0, 0, 0, 32, 0, 32, 64);
    // Weight 1 on the left, 0 on the right (red bytes of r, g, b, a texels).
    const uint8_t texels[8] = {255, 0, 0, 255, 0, 0, 0, 255};
    qo::Ref<Texture> weighting = ren->createTexture(TF_A8R8G8B8, 2, 1, 1, TF_AllNearest, false, 0);
    weighting->setBits(0, texels, 0, TCF_PositiveX);
    qo::Ref<ren::RenderChain> weighted = ren->createRenderChain(nullptr, 1.0f, true, weighting);
    struct Case {
        RasRenHdrPipeline* pipeline;
        float want;
    };
    RasRenHdrPipeline* weightedHdr = static_cast<RasRenRenderChain*>(weighted.get())->hdrPipeline();
    for (const Case& c : {Case{hdr, 2.0f}, Case{weightedHdr, 1.0f}}) {
        SCOPED_TRACE(c.want);
        c.pipeline->bind(scene.get(), nullptr);
        float t = 0;
        while (c.pipeline->readbacksCompleted() == 0 && t < 10000) c.pipeline->apply(t += 16);
        ASSERT_GT(c.pipeline->readbacksCompleted(), 0);  // not the initial 1.0
        EXPECT_NEAR(c.want, c.pipeline->measuredLuminance(), 0.03f);
    }
}

TEST_F(HdrTest, AReadbackNotReadyKeepsTheLastValueAndEveryReadyOneLeavesTheQueue) {
    qo::Ref<RenderTarget> scene = colourTarget({2, 2, 2, 1}, 64, 64, TF_RGBA16F);
    hdr->bind(scene.get(), nullptr);
    float t = 0;
    while (hdr->readbacksCompleted() == 0 && t < 10000) hdr->apply(t += 16);
    ASSERT_NEAR(2.0f, hdr->measuredLuminance(), 2e-3f);

    // Three downloads the device has not finished, oldest first, in place of the queued ones.
    std::vector<qo::Ref<TestFence>> fences;
    std::deque<RasRenHdrPipeline::LuminanceOutput> staged;
    for (float v : {5.0f, 6.0f, 7.0f}) {
        fences.push_back(qo::Ref<TestFence>(new TestFence));
        staged.push_back({fences.back().get(), readbackHolding(v)});
    }
    hdr->swapPendingReadbacks(staged);
    const long long completed = hdr->readbacksCompleted();
    hdr->apply(t += 16);
    hdr->apply(t += 16);
    EXPECT_GT(fences[0]->polls, 0);
    EXPECT_EQ(0, fences[1]->polls);  // the oldest blocks the queue; nobody waited on it
    EXPECT_NEAR(2.0f, hdr->measuredLuminance(), 2e-3f);  // not 1.0
    EXPECT_EQ(completed, hdr->readbacksCompleted());
    EXPECT_EQ(5u, hdr->pendingReadbacks().size());

    for (auto& f : fences) f->ready = true;
    hdr->apply(t += 16);
    // All three left in one frame, not one per frame.
    for (const auto& entry : hdr->pendingReadbacks())
        for (auto& f : fences) EXPECT_NE(static_cast<Fence*>(f.get()), entry.fence.get());
    EXPECT_GE(hdr->readbacksCompleted(), completed + 3);
    EXPECT_LE(hdr->pendingReadbacks().size(), 3u);
    const float m = hdr->measuredLuminance();
    EXPECT_TRUE(std::fabs(m - 7.0f) < 1e-6f || std::fabs(m - 2.0f) < 2e-3f) << m;
}

TEST_F(HdrTest, VisualizationsShowTheBloomAndTheLevelsOverTheComposedScene) {
    qo::Ref<RenderTarget> scene = colourTarget({2, 2, 2, 1}, 64, 64, TF_RGBA16F);
    qo::Ref<RenderTarget> out = colourTarget({0, 0, 0, 0}, 64, 64, TF_RGBA32F);
    hdr->bind(scene.get(), nullptr);
    chain->setVisualization(ren::VIS_HdrLevels);
    ASSERT_EQ(1.0f, hdr->adaptedLuminance());  // as a new pipeline starts
    hdr->apply(0);  // dt 0: the adaptation stays at 1
    ASSERT_EQ(1.0f, hdr->adaptedLuminance());
    // Glow (2 - 1) / 2 of 2 is 1 per channel, brightened 1.2487 by each blur pass.
    const float bloomValue = 1.2487f * 1.2487f, composed = 2 * 0.5f + bloomValue;
    const auto red = [&](int x, int y) { return readFloats(out.get())[size_t((y * 64 + x) * 4)]; };  // y from the bottom

    chain->setVisualization(ren::VIS_None);
    hdr->composeScene(out.get());
    EXPECT_NEAR(composed, red(10, 10), 0.02f);
    EXPECT_NEAR(composed, red(50, 50), 0.02f);

    chain->setVisualization(ren::VIS_Bloom);
    hdr->composeScene(out.get());
    EXPECT_NEAR(bloomValue, red(10, 10), 0.02f);  // the lower left quarter
    EXPECT_NEAR(composed, red(50, 10), 0.02f);
    EXPECT_NEAR(composed, red(50, 50), 0.02f);

    chain->setVisualization(ren::VIS_HdrLevels);
    hdr->composeScene(out.get());
    EXPECT_NEAR(2.0f, red(50, 50), 0.01f);        // the first level before the bloom passes
    EXPECT_NEAR(composed, red(50, 10), 0.02f);    // a single level: no second one to show
    EXPECT_NEAR(2.0f, red(4, 60), 0.01f);         // luminance level 1
    EXPECT_NEAR(1.0f, red(4, 36), 0.01f);         // its weights
}

TEST_F(HdrTest, ABrightTexelBloomsAsTheThirteenTapKernelSays) {
    qo::Ref<RenderTarget> scene = colourTarget({0, 0, 0, 1}, 64, 64, TF_RGBA16F);
    qo::Ref<RenderTarget> bright = colourTarget({10, 10, 10, 1}, 1, 1, TF_RGBA16F);
    bright->copy(0, scene->getTexture(0), 0, 0, 0, 32, 32, 1, 1);
    hdr->bind(scene.get(), nullptr);
    ASSERT_EQ(1.0f, hdr->adaptedLuminance());
    hdr->apply(16);
    const std::vector<float> px = bloom();
    // The glow source keeps what is above the adapted luminance: 10 - 1 of 10.
    const float glow = 9.0f;
    const auto k = [](int d) {
        d = std::abs(d);
        return d > 6 ? 0.0f : std::exp(-float(d * d) / 8.0f) * 0.19947115f * 1.25f;
    };
    for (int y = 20; y < 45; ++y)
        for (int x = 20; x < 45; ++x) {
            const float want = glow * k(x - 32) * k(y - 32);
            const float got = px[size_t((y * 64 + x) * 4)];
            if (want == 0) {
                ASSERT_NEAR(0.0f, got, 1e-6f) << x << ", " << y;
            } else {
                ASSERT_NEAR(want, got, 0.003f + 0.03f * want) << x << ", " << y;
            }
        }

    chain->setVisualization(ren::VIS_BloomOff);
    hdr->apply(32);
    const std::vector<float> off = bloom();
    for (size_t i = 0; i < off.size(); i += 4) ASSERT_EQ((std::array<float, 3>{0, 0, 0}), (std::array<float, 3>{off[i], off[i + 1], off[i + 2]}));
}

} // namespace
} // namespace gltest
