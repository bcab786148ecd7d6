// Render chains on the real device: the G-buffer at its scaled size and when it is rebuilt, the
// ping-pong of appended post techniques, FXAA, overlays, post quads and the frame download,
// checked by reading pixels back.
#include <gtest/gtest.h>

#include "tests/tesk/gl/chain_fixture.h"

namespace gltest {
namespace {

// Each technique reads what the one before it wrote, so the order shows in the colour. Magenta
// through KeepRed and SwapRG turns red, then green; the other way round SwapRG first moves red
// into green, and KeepRed then leaves black. Chains of zero to three techniques also cover odd and
// even numbers of ping-pong steps.
TEST_F(ChainTest, AppendedTechniquesRunInOrderAndTheLastOneWritesTheResult) {
    add(quad(solid(1, 0, 1), 0, 0, W, H));
    struct Case {
        std::vector<const char*> techniques;
        Rgb expected;
    };
    const Case cases[] = {
        {{}, kMagenta},
        {{"KeepRed"}, kRed},
        {{"KeepRed", "SwapRG"}, kGreen},
        {{"SwapRG", "KeepRed"}, kBlack},
        {{"KeepRed", "SwapRG", "SwapRG"}, kRed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.techniques.size());
        // Drops the viewport of the previous case, so that its chain does not draw into this frame
        // as well.
        ren->clearViewportStack();
        RasRenRenderChain* chain = chainedViewport(1.0f, false);
        for (const char* t : c.techniques) chain->appendTechnique(t);
        frame();
        // The centre and two opposite corners, so a pass that covers just part of the result is
        // noticed.
        EXPECT_EQ(c.expected, at(W / 2, H / 2));
        EXPECT_EQ(c.expected, at(0, 0));
        EXPECT_EQ(c.expected, at(W - 1, H - 1));
    }
}

// Follows one chain through its sizes. The G-buffer has the result size times the scale, while the
// post target keeps the full result size. The rebuild counter tells a real rebuild from a call
// that changed nothing.
TEST_F(ChainTest, TheGBufferFollowsTheScaledSizeAndIsRebuiltOnlyWhenASizeChanges) {
    resizeBackBuffer(1280, 720);
    qo::Ref<ren::SceneViewport> v = orthoViewport({0, 0, 1280, 720}, scene.get());
    qo::Ref<ren::RenderChain> ref = ren->createRenderChain(v.get(), 0.5f, false, nullptr);
    auto* chain = static_cast<RasRenRenderChain*>(ref.get());
    EXPECT_FALSE(chain->gBuffer());  // nothing before a result target is bound
    EXPECT_EQ(0.5f, impl(v)->resolutionScale());

    // Setting the rectangle gives the chain its result size and triggers the first build: 1280 x
    // 720 at 0.5 makes 640 x 360.
    v->setRect({0, 0, 1280, 720});
    ASSERT_TRUE(chain->gBuffer());
    EXPECT_EQ(640, chain->gBuffer()->width());
    EXPECT_EQ(360, chain->gBuffer()->height());
    EXPECT_EQ(4, chain->gBuffer()->numTextures());
    EXPECT_EQ(TF_D24S8, chain->gBuffer()->depthFormat());
    EXPECT_EQ(1280, chain->postTarget()->width());
    EXPECT_EQ(720, chain->postTarget()->height());
    EXPECT_EQ(TF_D0, chain->postTarget()->depthFormat());
    EXPECT_EQ(640, chain->composeTarget()->width());
    // Composing still needs the scene's depth, so that texture is shared. The colour texture has
    // to be a different one, because a pass must not sample the texture it is writing.
    EXPECT_EQ(chain->gBuffer()->getDepthTexture().get(), chain->composeTarget()->getDepthTexture().get());
    EXPECT_NE(chain->gBuffer()->getTexture(0).get(), chain->composeTarget()->getTexture(0).get());
    EXPECT_EQ(1, chain->rebuilds());

    // The same target and the same scale again change nothing.
    ras::RenderTarget* built = chain->gBuffer();
    v->setRect({0, 0, 1280, 720});
    chain->setResolutionScaling(0.5f);
    EXPECT_EQ(1, chain->rebuilds());
    // The pointer is compared as well as the counter: anyone holding the old target can go on
    // using it.
    EXPECT_EQ(built, chain->gBuffer());

    chain->setResolutionScaling(0.25f);
    EXPECT_EQ(2, chain->rebuilds());
    EXPECT_EQ(320, chain->gBuffer()->width());
    EXPECT_EQ(180, chain->gBuffer()->height());
    EXPECT_EQ(0.25f, impl(v)->resolutionScale());

    // 1283 x 723 at a quarter is 320 x 180 again, but the post target must follow the new size.
    resizeBackBuffer(1283, 723);
    v->setRect({0, 0, 1283, 723});
    // 1283 * 0.25 = 320.75 and 723 * 0.25 = 180.75 are cut to 320 and 180. Comparing G-buffer
    // sizes alone would miss this change, so the result size has to take part in the decision.
    EXPECT_EQ(3, chain->rebuilds());
    EXPECT_EQ(320, chain->gBuffer()->width());
    EXPECT_EQ(1283, chain->postTarget()->width());
    EXPECT_EQ(723, chain->postTarget()->height());
}

// The chain does not keep its viewport alive. When the last reference to the viewport goes, the
// chain's pointer to it must become null, or later calls would use freed memory.
TEST_F(ChainTest, AChainOutlivingItsViewportForgetsIt) {
    qo::Ref<ren::SceneViewport> v = orthoViewport({0, 0, W, H}, scene.get());
    qo::Ref<ren::RenderChain> ref = ren->createRenderChain(v.get(), 1.0f, false, nullptr);
    auto* chain = static_cast<RasRenRenderChain*>(ref.get());
    v->setRect({0, 0, W, H});
    EXPECT_EQ(impl(v), chain->viewport());
    v = nullptr;
    EXPECT_EQ(nullptr, chain->viewport());
    chain->setResolutionScaling(0.5f);  // would write into the viewport
    // The new scale still takes effect without a viewport, applied to the result size the chain
    // already knows.
    EXPECT_EQ(W / 2, chain->gBufferWidth());
}

// The quad covers the left half of the scene. If the upscaling used the G-buffer's size for the
// result, the picture would fill just a quarter of it and the probes near the far corners would
// fail.
TEST_F(ChainTest, AHalfScaleSceneFillsTheWholeResult) {
    add(quad(solid(1, 0, 0), 0, 0, W / 2, H));
    RasRenRenderChain* chain = chainedViewport(0.5f, false);
    EXPECT_EQ(W / 2, chain->gBufferWidth());
    EXPECT_EQ(H / 2, chain->gBufferHeight());
    frame();
    EXPECT_EQ(kRed, at(2, 2));
    // The probes stay 3 pixels away from the colour edge, where scaling up from half size may
    // blend red and black.
    EXPECT_EQ(kRed, at(W / 2 - 3, H - 3));
    EXPECT_EQ(kBlack, at(W / 2 + 3, 2));
    EXPECT_EQ(kBlack, at(W - 2, H - 2));
}

TEST_F(ChainTest, OverlaysShowAtTheirRectanglesAlsoWhenAddedBeforeTheFirstBuild) {
    add(quad(solid(0, 0, 1), 0, 0, W, H));
    qo::Ref<RenderTarget> red = colourTarget({1, 0, 0, 1}), green = colourTarget({0, 1, 0, 1});
    viewport = orthoViewport({0, 0, W, H}, scene.get());
    chainRef = ren->createRenderChain(viewport.get(), 1.0f, false, nullptr);
    auto* chain = static_cast<RasRenRenderChain*>(chainRef.get());
    // No size yet to place it against: it waits for the build instead of dividing by zero.
    const int early = chain->addPip({8, 8, 24, 16}, red->getTexture(0), "Default");
    // The id is valid at once, although the position is not worked out until the result size is
    // known.
    EXPECT_FALSE(chain->pips().at(early).placed);
    viewport->setRect({0, 0, W, H});
    ren->addViewport(viewport.get());
    const int late = chain->addPip({40, 30, 56, 44}, green->getTexture(0), "Default");
    EXPECT_NE(early, late);
    // Left and bottom edge, then width and height, in clip space with y up. In the 64 x 48 result,
    // x = 2 * 8 / 64 - 1 = -0.75 and y = 1 - 2 * 16 / 48 = 1/3. The 16 x 8 pixels become 2 * 16 /
    // 64 = 0.5 and 2 * 8 / 48 = 1/3.
    const qo::Vec4<float> p = chain->pips().at(early).posAndScale;
    EXPECT_FLOAT_EQ(-0.75f, p.x);
    EXPECT_FLOAT_EQ(1.0f / 3.0f, p.y);
    EXPECT_FLOAT_EQ(0.5f, p.z);
    EXPECT_FLOAT_EQ(1.0f / 3.0f, p.w);

    frame();
    // Rectangles count from the top left and exclude their right and bottom edges: {8, 8, 24, 16}
    // covers x 8 to 23 and y 8 to 15, so row 16 is blue again.
    EXPECT_EQ(kRed, at(8, 8));
    EXPECT_EQ(kRed, at(23, 15));
    EXPECT_EQ(kBlue, at(7, 12));
    EXPECT_EQ(kBlue, at(16, 16));
    EXPECT_EQ(kGreen, at(40, 30));
    EXPECT_EQ(kGreen, at(55, 43));
    EXPECT_EQ(kBlue, at(56, 43));

    chain->removePip(early);
    // Removing an id that is already gone has to be harmless and must not take the other overlay
    // with it.
    chain->removePip(early);
    frame();
    EXPECT_EQ(kBlue, at(16, 12));
    EXPECT_EQ(kGreen, at(48, 37));
}

// A white square turned by 0.4 radians has slanted edges on all four sides. Without smoothing
// every pixel is pure white or pure black, so any other colour must come from the FXAA pass.
TEST_F(ChainTest, FxaaSoftensSlantedEdgesAndKeepsFlatAreas) {
    add(quad(solid(1, 1, 1), -14, -14, 14, 14), ren::TK_World,
        qo::Mat4x4f::rotationTranslation({0, 0, 1}, 0.4f, {W / 2.0f, H / 2.0f, 0}));
    RasRenRenderChain* chain = chainedViewport(1.0f, false);
    // Counts the pixels that are neither of the two scene colours.
    const auto mixed = [&] {
        int n = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                if (at(x, y) != kWhite && at(x, y) != kBlack) ++n;
        return n;
    };
    frame();
    EXPECT_EQ(0, mixed());
    chain->enableFXAA(true);
    frame();
    // A loose lower limit, since the exact number of softened pixels depends on the filter. The
    // two probes after it check that flat areas far from an edge keep their colour.
    EXPECT_GT(mixed(), 20);
    EXPECT_EQ(kWhite, at(W / 2, H / 2));
    EXPECT_EQ(kBlack, at(1, 1));
}

TEST_F(ChainTest, PostQuadsArePlacedByPosAndScaleAndAMissingTechniqueDrawsNothing) {
    RasRenRenderChain* chain = chainedViewport(1.0f, false);
    qo::Ref<RenderTarget> red = colourTarget({1, 0, 0, 1}), green = colourTarget({0, 1, 0, 1});
    qo::Ref<RenderTarget> out = colourTarget({0, 0, 0, 0}, 16, 16, TF_RGBA32F);
    qo::Ref<RenderTarget> other = colourTarget({0, 0, 0, 0}, 16, 16, TF_RGBA32F);
    // A target unrelated to the call is bound as a witness: if the missing technique bound out
    // before giving up, this one would no longer be current.
    device->setRenderTarget(other.get());

    chain->renderPostQuad("NoSuchTechnique", red->getTexture(0), out.get(), {-1, -1, 2, 2});
    // setRenderTarget returns the target that was bound before, so binding the same one again
    // reveals which was current.
    EXPECT_EQ(other.get(), device->setRenderTarget(other.get()).get());  // not even the target changed

    // What setup sets under the same names loses against the source and the rectangle.
    int setups = 0;
    const int posSlot = table->getSlot("PosAndScale"), sourceSlot = table->getSlot("PostSourceTexture");
    // The setup callback asks for the full target and the green texture. Red in the lower left
    // quarter alone proves that the arguments are applied after it.
    chain->renderPostQuad("", red->getTexture(0), out.get(), {-1, -1, 1, 1}, [&](qo::RefNoCount<RasRenEffect> e) {
        ++setups;
        e->currentTechnique()->program()->parameterBlock->setVector(posSlot, {-1, -1, 2, 2});
        e->currentTechnique()->program()->textureBlock->setTexture(sourceSlot, green->getTexture(0));
    });
    EXPECT_EQ(1, setups);
    const std::vector<float> px = readFloats(out.get());
    const auto rgb = [&](int x, int y) {  // y from the bottom
        const float* p = &px[size_t((y * 16 + x) * 4)];
        return std::array<float, 3>{p[0], p[1], p[2]};
    };
    // Clip space -1 to 0 is the lower half of each axis, which is pixels 0 to 7 of 16. Pixels 7
    // and 8 therefore lie on either side of the edge.
    EXPECT_EQ((std::array<float, 3>{1, 0, 0}), rgb(0, 0));
    EXPECT_EQ((std::array<float, 3>{1, 0, 0}), rgb(7, 7));
    EXPECT_EQ((std::array<float, 3>{0, 0, 0}), rgb(8, 7));
    EXPECT_EQ((std::array<float, 3>{0, 0, 0}), rgb(7, 8));
    EXPECT_EQ((std::array<float, 3>{0, 0, 0}), rgb(15, 15));
}

// Tone mapping and bloom make exact colours impractical to predict, so the test checks relations
// between channels and pixels instead. It runs at full and at half scale, since the pipeline's
// targets follow the G-buffer size and not the result size.
TEST_F(ChainTest, AnHdrChainComposesTheSceneThroughItsPipeline) {
    add(quad(solid(1, 0, 1), 0, 0, W, H));
    for (float scale : {1.0f, 0.5f}) {
        SCOPED_TRACE(scale);
        ren->clearViewportStack();
        RasRenRenderChain* chain = chainedViewport(scale, true);
        ASSERT_TRUE(chain->hdrPipeline());
        // Fatal, because front() on an empty list would be undefined behaviour.
        ASSERT_EQ(1u, chain->hdrPipeline()->downsampleTargets().size());
        EXPECT_EQ(int(W * scale), chain->hdrPipeline()->downsampleTargets().front()->width());
        EXPECT_EQ(chain->gBuffer()->getTexture(0).get(), chain->hdrPipeline()->sceneTexture());
        frame();
        frame();
        EXPECT_GT(chain->hdrPipeline()->lastTimeMs(), 0.0f);  // driven by the chain's timer
        // Exposed and bloomed, but still the scene's hue over the whole result: red and blue
        // alike, no green.
        const Rgb c = at(W / 2, H / 2);
        EXPECT_GT(c[0], 40);
        EXPECT_EQ(c[0], c[2]);
        EXPECT_EQ(0, c[1]);
        // A uniform scene has to stay uniform up to the corners; a bloom that darkened at the
        // border would show here.
        EXPECT_EQ(c, at(1, 1));
        EXPECT_EQ(c, at(W - 1, H - 1));
    }
}

TEST_F(ChainTest, DebuggingViewsShowTheGBufferTextures) {
    RasRenRenderChain* chain = chainedViewport(1.0f, false);
    // With the viewport off the stack, the test drives the chain by hand: beginFrame and
    // beginSolid make the G-buffer current, fill writes it, and endFrame shows the chosen view.
    ren->clearViewportStack();
    qo::RefNoCount<RenderTarget> window = device->getDefaultRenderTarget();
    // Each G-buffer texture its own value: red, green, 0.5 (shown as grey), blue.
    const auto fill = [&] {
        chain->beginFrame();
        chain->beginSolid();
        const qo::Color4f values[4] = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0.5f, 0, 0, 1}, {0, 0, 1, 1}};
        for (int i = 0; i < 4; ++i) {
            // The mask limits the clear to texture i, which lets each one get its own value from a
            // plain clear.
            chain->gBuffer()->setDrawMask(1 << i);
            device->clear(CLEAR_Color, values[i], 1.0f, 0);
        }
        // The mask is stored in the target, so all textures have to be enabled again before the
        // chain goes on.
        chain->gBuffer()->setDrawMask(-1);
    };
    const Rgb grey{kSrgbHalf, kSrgbHalf, kSrgbHalf};
    struct Case {
        ren::Visualization v;
        Rgb bottomLeft, bottomRight, topLeft, topRight;
    };
    // The combined view puts textures 0 and 1 in the bottom row and 2 and 3 in the top row. The
    // single views fill the window with one texture, so all four probes agree.
    const Case cases[] = {
        {ren::VIS_None, kRed, kRed, kRed, kRed},
        {ren::VIS_GBuffer, kRed, kGreen, grey, kBlue},
        {ren::VIS_GBuffer1, kGreen, kGreen, kGreen, kGreen},
        {ren::VIS_GBuffer3, kBlue, kBlue, kBlue, kBlue},
        {ren::VIS_GBufferDepth, grey, grey, grey, grey},
    };
    std::vector<uint8_t> px(size_t(W) * H * 4);
    const auto rgb = [&](int x, int y) {  // y from the top
        // Downloaded rows start at the bottom, so y = 0 from the top reads row H - 1.
        const size_t i = (size_t(H - 1 - y) * W + size_t(x)) * 4;
        return Rgb{px[i], px[i + 1], px[i + 2]};
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.v));
        chain->setVisualization(c.v);
        fill();
        chain->endFrame();
        device->setRenderTarget(window);
        ASSERT_TRUE(window->downloadTextureData(0, px.data()));
        // sRGB encodes 0.5 as 187 or 188.
        const auto near = [](const Rgb& want, const Rgb& got) {
            for (int i = 0; i < 3; ++i)
                if (std::abs(want[size_t(i)] - got[size_t(i)]) > 1) return false;
            return true;
        };
        EXPECT_PRED2(near, c.bottomLeft, rgb(4, H - 4));
        EXPECT_PRED2(near, c.bottomRight, rgb(W - 4, H - 4));
        EXPECT_PRED2(near, c.topLeft, rgb(4, 4));
        EXPECT_PRED2(near, c.topRight, rgb(W - 4, 4));
    }
}

// [SECTION] Frame download

TEST_F(ChainTest, TheDownloadAfterTwoCopiesIsTheFirstFrameTopRowFirst) {
    // World y points up, so the quad from H / 2 to H is the upper half of the picture.
    qo::Ref<ren::MeshInstance> top = add(quad(solid(1, 0, 0), 0, H / 2, W, H));
    qo::Ref<ren::MeshInstance> bottom = add(quad(solid(0, 0, 1), 0, 0, W, H / 2));
    chainedViewport(1.0f, false);
    ren->enableDownloadTarget(true, W, H);
    // The first present copies the red and blue frame. The download lags behind, so this frame is
    // handed out after the second present.
    ren->present();
    top->remove();
    bottom->remove();
    // Green fills the whole second frame: any green byte in the download would mean the newer
    // frame was returned.
    add(quad(solid(0, 1, 0), 0, 0, W, H));
    ren->present();
    std::vector<uint8_t> out(size_t(W) * H * 4);
    ren->downloadTarget(out.data());
    // Pixels come as blue, green, red, alpha, so red reads {0, 0, 255, 255}. Row 0 is the top row,
    // unlike in an OpenGL read-back.
    auto bgra = [&](int x, int row) {
        const uint8_t* p = &out[size_t((row * W + x) * 4)];
        return std::vector<uint8_t>(p, p + 4);
    };
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 255, 255}), bgra(0, 0));
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 255, 255}), bgra(W - 1, H / 2 - 1));
    EXPECT_EQ((std::vector<uint8_t>{255, 0, 0, 255}), bgra(0, H / 2));
    EXPECT_EQ((std::vector<uint8_t>{255, 0, 0, 255}), bgra(W - 1, H - 1));
}

TEST_F(ChainTest, DownloadedFramesKeepTheWindowsEncodedBytes) {
    // Three different channel values, so a swapped pair of channels or a second sRGB encoding
    // cannot go unnoticed.
    add(quad(solid(0.5f, 0.25f, 0.75f), 0, 0, W, H));
    chainedViewport(1.0f, false);
    ren->enableDownloadTarget(true, W, H);
    frame();
    const Rgb window = at(W / 2, H / 2);
    EXPECT_NEAR(kSrgbHalf, window[0], 1);
    ren->present();
    std::vector<uint8_t> out(size_t(W) * H * 4);
    ren->downloadTarget(out.data());
    const uint8_t* p = &out[size_t((H / 2 * W + W / 2) * 4)];
    // Swaps blue and red back before comparing with the window's pixel. The match is exact, as the
    // copy must move the encoded bytes without converting them.
    EXPECT_EQ(window, (Rgb{p[2], p[1], p[0]}));
}

TEST_F(ChainTest, ADownloadTargetEnabledWithAnotherSizeTakesThatSize) {
    add(quad(solid(1, 0, 0), 0, 0, W, H));
    chainedViewport(1.0f, false);
    ren->enableDownloadTarget(true, W, H);
    ren->present();
    // The target is already enabled, so the call must replace the buffers and not return early
    // because nothing was switched on.
    ren->enableDownloadTarget(true, 8, 6);
    // Two presents again, because the download returns the older copy and that one must already
    // have the new size.
    ren->present();
    ren->present();
    // Exactly the new size: a larger write would be caught by the address sanitizer.
    std::vector<uint8_t> out(8 * 6 * 4, 7);
    ren->downloadTarget(out.data());
    // The whole scene is red, so every pixel of the small copy must be red; the fill value 7 would
    // show a pixel that was never written.
    for (size_t i = 0; i < out.size(); i += 4)
        ASSERT_EQ((std::vector<uint8_t>{0, 0, 255, 255}), std::vector<uint8_t>(out.begin() + long(i), out.begin() + long(i) + 4));
}

// Uses the plain renderer fixture, which has not loaded any effects, to cover the other order of
// calls: the request is made first, and the copy must start working once its effects exist.
TEST_F(RendererTest, ADownloadEnabledBeforeTheEffectsAreLoadedWorksOnceTheyAre) {
    ren->enableDownloadTarget(true, kWidth, kHeight);
    loadAllEffects();
    Material m(ren->materialLibrary(), "solid_unlit");
    m.setVec("Color", {1, 0, 0, 1});
    qo::Ref<QuadViewport> v(new QuadViewport(ren.get(), {0, 0, kWidth, kHeight}, m));
    ren->addViewport(v.get());
    // The first present fills a copy and the second makes it the one that downloadTarget returns.
    ren->present();
    ren->present();
    std::vector<uint8_t> out(size_t(kWidth * kHeight * 4));
    ren->downloadTarget(out.data());
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 255, 255}), std::vector<uint8_t>(out.begin(), out.begin() + 4));
}

} // namespace
} // namespace gltest
