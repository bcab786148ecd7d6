// Scenes drawn through scene viewports on the real device, checked by reading the back buffer:
// mesh instances, the launcher's page quad, the pass order, transform kinds, backgrounds and
// stacked viewports, the skybox and post quad, hardware and unrolled batches.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/tesk/gl/scene_fixture.h"

namespace gltest {
namespace {

// An instance added without a LOD group lands in the scene's default group, with a level range of
// 0 to 0. It must show in the frame while it is in the scene, and be gone after its own removal
// and after the scene is cleared.
TEST_F(SceneTest, AMeshInstanceIsDrawnUntilItIsRemovedOrTheSceneCleared) {
    ASSERT_EQ(1u, own->lodGroups().size());
    qo::Ref<ren::MeshInstance> m = add(quad(solid(1, 0, 0), 16, 12, 48, 36));
    auto* instance = static_cast<RasRenMeshInstance*>(m.get());
    EXPECT_EQ(instance, own->defaultLODGroup()->members().front());
    EXPECT_EQ(0, instance->lodMin());
    EXPECT_EQ(0, instance->lodMax());
    qo::Ref<ren::SceneViewport> v = orthoViewport({0, 0, W, H}, scene.get());
    ren->addViewport(v.get());

    // at() counts rows from the top, so row 34 (H - 14) is world y 13 and row 14 is y 33, both
    // inside the quad's 12 to 36. The black probes miss it to the left (x 10) and above it (row 8
    // is y 39).
    frame();
    // World y grows upwards: the quad spans rows H - 36 to H - 12 from the top.
    EXPECT_EQ(kRed, at(20, H - 14));
    EXPECT_EQ(kRed, at(46, H - 34));
    EXPECT_EQ(kBlack, at(10, H - 14));
    EXPECT_EQ(kBlack, at(20, H - 40));

    // The second call checks that removing an instance that has already left the scene does no
    // harm.
    m->remove();
    m->remove();
    EXPECT_TRUE(own->meshes().empty());
    frame();
    EXPECT_EQ(kBlack, at(20, H - 14));

    // Both handles stay alive across clear(), so the empty mesh list comes from the call itself
    // and not from a last reference going away. The occluder and the default LOD group must
    // survive it.
    qo::Ref<ren::MeshInstance> kept = add(quad(solid(0, 1, 0), 16, 12, 48, 36));
    qo::Ref<ren::Occluder> occluder = scene->addOccluder();
    scene->clear();
    EXPECT_TRUE(own->meshes().empty());
    EXPECT_EQ(1u, own->lodGroups().size());
    EXPECT_EQ(1u, own->occluders().size());
    frame();
    EXPECT_EQ(kBlack, at(20, H - 14));
}

// The launcher's user-interface frame: a window-sized quad with the page texture, corners as the
// launcher builds them, in the launcher's page projection.
TEST_F(SceneTest, TheLaunchersPageQuadShowsEachQuadrantExactlyWithTextureRowZeroAtTheTop) {
    constexpr int PW = 960, PH = 580;
    // Also records the size that frame() uses for its read and at() for its row arithmetic, so it
    // has to come before both.
    resizeBackBuffer(PW, PH);
    // Blue, green, red, alpha bytes; top left red, top right green, bottom left blue, bottom
    // right white.
    const uint8_t colours[4][4] = {{0, 0, 255, 255}, {0, 255, 0, 255}, {255, 0, 0, 255}, {255, 255, 255, 255}};
    std::vector<uint8_t> texels;
    texels.reserve(size_t(PW) * PH * 4);
    for (int y = 0; y < PH; ++y)
        for (int x = 0; x < PW; ++x) {
            // The index is 2 for the lower half plus 1 for the right half: texel (700, 100) takes
            // entry 1, green, and texel (100, 400) takes entry 2, blue.
            const uint8_t* c = colours[(y >= PH / 2 ? 2 : 0) + (x >= PW / 2 ? 1 : 0)];
            texels.insert(texels.end(), c, c + 4);
        }
    qo::Ref<Texture> page = ren->getTextureFactory()->createTexture(TF_A8R8G8B8, PW, PH, 1, TF_AllLinear, true, 0);
    page->setDynamic(true);
    page->setBits(0, texels.data(), 0, TCF_PositiveX);
    Material material(ren->materialLibrary(), kLauncherEffect);
    material.setTexture("Texture", page);

    MeshBuilder<VertexP3C4bT2> b(ren.get(), true, BU_Static, 0);
    b.setMaterial(material);
    const qo::Color4b white(255, 255, 255, 255);
    // Texture v runs against world y: the upper corners carry v = 0, which puts the first row of
    // texels at the top of the window.
    const VertexP3C4bT2 lowerLeft{{0, 0, 0}, white, {0, 1}}, lowerRight{{float(PW), 0, 0}, white, {1, 1}},
        upperRight{{float(PW), float(PH), 0}, white, {1, 0}}, upperLeft{{0, float(PH), 0}, white, {0, 0}};
    b.addQuad(lowerLeft, lowerRight, upperRight, upperLeft);
    b.flush();
    qo::Ref<ren::MeshInstance> m = add(b.meshes.front());
    qo::Ref<ren::SceneViewport> v = orthoViewport({0, 0, PW, PH}, scene.get());
    ren->addViewport(v.get());
    frame();

    struct Probe {
        int x, y;  // from the top left
        Rgb expect;
    };
    // Three probes per quadrant: beside the window corner, beside the centre and in the middle.
    // Quad and window have the texture's size, so a pixel samples one texel centre and linear
    // filtering blends nothing. Columns 477 and 482 on either side of the seam at 480 would show a
    // flipped or shifted page.
    const Probe probes[] = {
        {2, 2, kRed},           {PW / 2 - 3, PH / 2 - 3, kRed},  {PW / 4, PH / 4, kRed},
        {PW - 3, 2, kGreen},    {PW / 2 + 2, PH / 2 - 3, kGreen}, {3 * PW / 4, PH / 4, kGreen},
        {2, PH - 3, kBlue},     {PW / 2 - 3, PH / 2 + 2, kBlue},  {PW / 4, 3 * PH / 4, kBlue},
        {PW - 3, PH - 3, kWhite}, {PW / 2 + 2, PH / 2 + 2, kWhite}, {3 * PW / 4, 3 * PH / 4, kWhite},
    };
    for (const Probe& p : probes) EXPECT_EQ(p.expect, at(p.x, p.y)) << "at " << p.x << ", " << p.y;
}

// Five effects, one per pass list; quad k covers the columns from k x W / 5 to the right edge,
// so column band j shows the last pass drawn of those covering it.
const char kPassEffects[] = R"({"effects": [
  {"name": "pass_unlit", "lit": false, "transparent": false, "hdr": false, "techniques": [
    {"name": "Default", "vertex": "solid_unlit.vs", "pixel": "solid_unlit.ps",
     "depth": {"read": false, "write": false, "compare": "always"}, "rast": {"cullmode": "none"}}]},
  {"name": "pass_lit", "lit": true, "transparent": false, "hdr": false, "techniques": [
    {"name": "Prelight", "vertex": "solid_unlit.vs", "pixel": "solid_unlit.ps",
     "depth": {"read": false, "write": false, "compare": "always"}, "rast": {"cullmode": "none"}}]},
  {"name": "pass_hdr", "lit": false, "transparent": true, "hdr": true, "techniques": [
    {"name": "Default", "vertex": "solid_unlit.vs", "pixel": "solid_unlit.ps",
     "depth": {"read": false, "write": false, "compare": "always"}, "rast": {"cullmode": "none"}}]},
  {"name": "pass_forward", "lit": false, "transparent": true, "hdr": false, "techniques": [
    {"name": "Default", "vertex": "solid_unlit.vs", "pixel": "solid_unlit.ps",
     "depth": {"read": false, "write": false, "compare": "always"}, "rast": {"cullmode": "none"}}]}
]})";

// The effects neither read nor write depth, so where quads overlap the one drawn last wins. The
// quads are nested, each starting further right, so the five bands show the whole pass order in
// one frame.
TEST_F(SceneTest, PassesRunInTheirFixedOrderWhateverTheDrawOrder) {
    // The file has to be written before loadEffects reads it; its effects are loaded on top of
    // those from SetUp.
    write("pass_effects.json", kPassEffects);
    ren->loadEffects("/shaders/pass_effects.json");
    struct Pass {
        const char* effect;
        ren::TransformKind kind;
        Rgb colour;
    };
    // Rows are in the expected pass order. The first and third share an effect and differ in
    // transform kind alone, which is what puts the sky quad in an earlier pass than the world
    // quad.
    const Pass passes[] = {{"pass_unlit", ren::TK_Sky, kRed},      {"pass_lit", ren::TK_World, kGreen},
                           {"pass_unlit", ren::TK_World, kBlue},   {"pass_hdr", ren::TK_World, kYellow},
                           {"pass_forward", ren::TK_World, kMagenta}};
    std::vector<qo::Ref<ren::MeshInstance>> instances;
    for (int k = 0; k < 5; ++k) {
        const Pass& p = passes[k];
        // The division is between integers and gives exactly 0 or 1 because the colours used hold
        // just 0 and 255; a component of 128 would turn into 0. The left edges are integer too: 0,
        // 12, 25, 38 and 51.
        instances.push_back(add(quad(solid(float(p.colour[0] / 255), float(p.colour[1] / 255), float(p.colour[2] / 255),
                                           p.effect),
                                     float(k * W / 5), 0, float(W), float(H)),
                                p.kind));
        instances.back()->setDrawOrder(10 - k);  // the reverse of the pass order
    }
    qo::Ref<ren::SceneViewport> v = orthoViewport({0, 0, W, H}, scene.get());
    ren->addViewport(v.get());
    frame();
    // The probes sit three pixels into their bands, at columns 3, 15, 28, 41 and 54. If draw order
    // outranked the passes, the bands would not come out in the table's colours.
    for (int j = 0; j < 5; ++j) EXPECT_EQ(passes[j].colour, at(j * W / 5 + 3, H / 2)) << "band " << j;
}

TEST_F(SceneTest, TransformKindsDecideHowTheCameraMovesTheInstance) {
    struct Case {
        const char* name;
        ren::TransformKind kind;
        bool drawnAtRest;
        bool drawnAfterMove;  // the camera moved 20 pixels to the right
        bool drawnAtMovedPlace;
    };
    // The quad covers columns 24 to 40. A camera 20 to the right shifts a world quad to 4 to 20,
    // so column 32 goes black and column 12 white, while a sky quad stays at column 32.
    const Case cases[] = {
        {"world: moves against the camera", ren::TK_World, true, false, true},
        {"sky: camera translation ignored", ren::TK_Sky, true, true, false},
        {"never drawn", ren::TK_NotDrawn, false, false, false},
        {"another kind: drawn like world", ren::TransformKind(2), true, false, true},
    };
    qo::Ref<ren::SceneViewport> v = orthoViewport({0, 0, W, H}, scene.get());
    ren->addViewport(v.get());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qo::Ref<ren::MeshInstance> m = add(quad(solid(1, 1, 1), 24, 16, 40, 32), c.kind);
        // The viewport is shared by the cases and still holds the moved camera of the one before.
        v->setViewMatrix(qo::Mat4x4f::identity());
        frame();
        EXPECT_EQ(c.drawnAtRest ? kWhite : kBlack, at(32, H - 24));
        v->setViewMatrix(qo::Mat4x4f::scaleTranslation({1, 1, 1}, {-20, 0, 0}));
        frame();
        EXPECT_EQ(c.drawnAfterMove ? kWhite : kBlack, at(32, H - 24));
        EXPECT_EQ(c.drawnAtMovedPlace ? kWhite : kBlack, at(12, H - 24));
        // Without this the quad would still be drawn in the next case's frames and could hide a
        // wrong result there.
        m->remove();
    }
    // Turning the camera turns the sky: half a turn about the view axis around the origin.
    qo::Ref<ren::MeshInstance> sky = add(quad(solid(1, 1, 1), 4, 4, 20, 20), ren::TK_Sky);
    // The half turn takes the quad from 4..20 to -20..-4 on both axes. The projection is centred
    // on the origin to keep that in view: the white probe lies near (-12, -12), the black one
    // where the unturned quad would be.
    v->setViewMatrix(qo::Mat4x4f::rotation({0, 0, 1}, float(M_PI)));
    v->setProjectionMatrix(qo::Mat4x4f::orthographic(ren->getClipSpaceConvention(), -W / 2.0f, W / 2.0f, -H / 2.0f,
                                                     H / 2.0f, -1, 1));
    frame();
    EXPECT_EQ(kWhite, at(W / 2 - 12, H / 2 + 12));
    EXPECT_EQ(kBlack, at(W / 2 + 12, H / 2 - 12));
}

TEST_F(SceneTest, OpaqueViewportsClearToTheirBackgroundAndNoViewportKeepsAnotherFramesDepth) {
    qo::Ref<ren::SceneViewport> bottom = orthoViewport({0, 0, W, H}, scene.get());
    bottom->setBackground({0, 0, 1, 1});
    ren->addViewport(bottom.get());
    // A near quad in the first frame, then only a far one: depth from the first frame would hide it.
    qo::Ref<ren::MeshInstance> nearQuad = add(quad(solid(1, 0, 0), 0, 0, 32, 48, 0.5f));
    frame();
    EXPECT_EQ(kRed, at(8, 8));
    EXPECT_EQ(kBlue, at(48, 8));
    nearQuad->remove();
    // Its z of -0.5 is behind the removed quad's 0.5, so green at column 8 proves that depth was
    // cleared. It is also narrower, so blue at column 24 proves that colour was.
    qo::Ref<ren::MeshInstance> farQuad = add(quad(solid(0, 1, 0), 0, 0, 16, 48, -0.5f));
    frame();
    EXPECT_EQ(kGreen, at(8, 8));
    EXPECT_EQ(kBlue, at(24, 8)) << "the last frame's quad is still there";

    // A see-through viewport on top over the right half: the one below shows through where it
    // draws nothing, and its own draws are not hidden by the lower viewport's depth.
    qo::Ref<ren::Scene> upperScene = ren->createScene();
    // The rectangle is given by its edges, so this one is 32 pixels wide and its projection starts
    // at 0 again: x 0 to 16 in the upper scene lands on window columns 32 to 48.
    qo::Ref<ren::SceneViewport> upper = orthoViewport({W / 2, 0, W, H}, upperScene.get());
    // An alpha below 1 makes the viewport non-opaque, so its red must not be painted: column 56
    // keeps the blue from below.
    upper->setBackground({1, 0, 0, 0.5f});
    EXPECT_FALSE(impl(upper)->getOpaque());
    ren->addViewport(upper.get());
    // The lower scene's quad is nearly at the front (0.9) and the upper scene's nearly at the back
    // (-0.9). With shared depth the yellow one would lose where they overlap, at column 40 near
    // the bottom.
    qo::Ref<ren::MeshInstance> a = add(quad(solid(1, 1, 1), 32, 0, 64, 24, 0.9f));
    qo::Ref<ren::MeshInstance> b = upperScene->addMesh(quad(solid(1, 1, 0), 0, 0, 16, 48, -0.9f).get(), nullptr,
                                                       qo::Mat4x4f::identity(), ren::TK_World);
    frame();
    EXPECT_EQ(kGreen, at(8, 8));
    EXPECT_EQ(kYellow, at(W / 2 + 8, H - 8));  // under the lower viewport's near white quad
    EXPECT_EQ(kYellow, at(W / 2 + 8, 8));
    EXPECT_EQ(kWhite, at(W / 2 + 24, H - 8));
    EXPECT_EQ(kBlue, at(W / 2 + 24, 8));
}

TEST_F(SceneTest, TheSkyboxFillsAViewportAwayFromTheOrigin) {
    qo::Ref<Texture> cube = ren->createCubeTexture(TF_A8R8G8B8, 1, 1, 1, TF_AllNearest, false, 0);
    // Green is the second byte whether red or blue comes first, and the six faces are alike, so
    // neither byte order nor view direction affects the result.
    const uint8_t green[4] = {0, 255, 0, 255};
    for (int face = 0; face < 6; ++face) cube->setBits(0, green, 0, TextureCubeFace(face));
    qo::Ref<ren::SceneViewport> v = ren->createSceneViewport({W / 2, H / 2, W, H}, scene.get());
    v->setProjectionMatrix(qo::Mat4x4f::perspective(ren->getClipSpaceConvention(), 1, 1, 1, 100));
    v->setSkyboxBackground(cube.get(), qo::Quatf{0, 0, 0, 1});
    ren->addViewport(v.get());
    frame();
    // Probes just inside the viewport's top left corner, near its far corner and in its middle,
    // then outside it above and to the left, where the sky must not spill.
    EXPECT_EQ(kGreen, at(W / 2 + 1, H / 2 + 1));
    EXPECT_EQ(kGreen, at(W - 2, H - 2));
    EXPECT_EQ(kGreen, at(3 * W / 4, 3 * H / 4));
    EXPECT_EQ(kBlack, at(W / 2 - 2, H / 2 - 2));
    EXPECT_EQ(kBlack, at(W / 4, 3 * H / 4));
}

// The frame must go to one of the chain's two targets, chosen by the parity of its technique
// count: even draws into result, odd into post. From there, that many swaps between the two would
// end in result: 2 from result, 3 from post.
TEST_F(SceneTest, AViewportWithARenderChainDrawsIntoTheChainsTargetByItsTechniqueCount) {
    qo::Ref<ren::SceneViewport> v = orthoViewport({0, 0, W, H}, scene.get());
    qo::Ref<ren::RenderChain> chain = ren->createRenderChain(v.get(), 0.5f, false, nullptr);
    auto* ownChain = static_cast<RasRenRenderChain*>(chain.get());
    EXPECT_EQ(ownChain, impl(v)->renderChain());
    EXPECT_EQ(0.5f, impl(v)->resolutionScale());
    qo::Ref<ren::MeshInstance> m = add(quad(solid(1, 0, 0), 0, 0, float(W), float(H)));
    ren->addViewport(v.get());
    TextureFormat format = TF_A8B8G8R8;
    bool srgb = true;
    qo::Ref<RenderTarget> post = device->createRenderTarget(1, &format, &srgb, TF_D24S8, W, H, 1, TF_AllNearest);
    qo::Ref<RenderTarget> result = device->createRenderTarget(1, &format, &srgb, TF_D24S8, W, H, 1, TF_AllNearest);
    ownChain->useTargets(result.get(), post.get());
    struct Case {
        int techniques;
        RenderTarget* drawn;
    };
    // Techniques can only be appended: the even count comes first.
    for (const Case c : {Case{2, result.get()}, Case{3, post.get()}}) {
        SCOPED_TRACE(c.techniques);
        while (int(ownChain->techniques().size()) < c.techniques) ownChain->appendTechnique("Default");
        // Both targets start each round black. The first round leaves red in result, which the
        // second expects to be untouched.
        for (RenderTarget* t : {post.get(), result.get()}) {
            device->setRenderTarget(t);
            device->clear(CLEAR_Color, {0, 0, 0, 1}, 1.0f, 0);
        }
        frame();
        for (RenderTarget* t : {post.get(), result.get()}) {
            device->setRenderTarget(t);
            std::vector<uint8_t> px(size_t(W * H * 4));
            ASSERT_TRUE(t->downloadTextureData(0, px.data()));
            // A8B8G8R8 holds blue, green, red, alpha bytes.
            EXPECT_EQ(t == c.drawn ? 255 : 0, px[size_t((H / 2 * W + W / 2) * 4 + 2)]);
        }
    }
    // The chain is declared before the targets and so outlives them when the test ends; they are
    // taken off it while they still exist.
    ownChain->useTargets(nullptr, nullptr);
}

// One small quad per instance on a grid of 2 x 2 pixel cells.
std::vector<qo::Mat4x4f> gridTransforms(int count, int columns) {
    // Instance i goes to column i % columns and row i / columns: with 80 columns, number 81 lands
    // at (2, 2). A 1 x 1 quad then leaves a gap of one pixel to its neighbours.
    std::vector<qo::Mat4x4f> m;
    for (int i = 0; i < count; ++i)
        m.push_back(qo::Mat4x4f::scaleTranslation({1, 1, 1}, {float(2 * (i % columns)), float(2 * (i / columns)), 0}));
    return m;
}

TEST_F(SceneTest, HardwareBatchesDrawAtMost4096InstancesPerTexture) {
    constexpr int BW = 160, BH = 128;  // room for 80 x 64 cells
    resizeBackBuffer(BW, BH);
    qo::Ref<ren::SceneViewport> v = orthoViewport({0, 0, BW, BH}, scene.get());
    ren->addViewport(v.get());
    struct Case {
        int instances;
        long long batches;
    };
    // 5000 instances split into 4096 and 904, hence two batches; 4096 is the largest count that
    // still fits in one.
    for (const Case c : {Case{5000, 2}, Case{4096, 1}}) {
        SCOPED_TRACE(c.instances);
        qo::Ref<ren::MeshInstance> m = add(quad(solid(1, 1, 1), 0, 0, 1, 1));
        const std::vector<qo::Mat4x4f> grid = gridTransforms(c.instances, 80);
        m->setBatchTransforms(grid.data(), 1, c.instances);
        // Throws away what was counted so far, so that the next call reports this frame alone.
        counters();
        frame();
        const auto seen = counters();
        EXPECT_EQ(c.batches, seen.at("draw indexed batches"));
        EXPECT_EQ(c.instances, seen.at("draw indexed batch total"));
        EXPECT_FALSE(seen.count("unrolled batches"));
        // The first instance and the last, which the last texture holds.
        const int last = c.instances - 1;
        EXPECT_EQ(kWhite, at(0, BH - 1));
        // Number 4999 is in column 39 of row 62, read at pixel (78, 3); number 4095 is in column
        // 15 of row 51, read at (30, 25). The cell to its right must be empty, which shows that no
        // extra instance was drawn.
        EXPECT_EQ(kWhite, at(2 * (last % 80), BH - 1 - 2 * (last / 80)));
        EXPECT_EQ(kBlack, at(1, BH - 1));
        EXPECT_EQ(kBlack, at(2 * (last % 80) + 2, BH - 1 - 2 * (last / 80)));
        m->remove();
    }
}

// pass_unlit has just a "Default" technique, so the batch falls back to one indexed draw per copy:
// one unrolled batch, three copies, three draws.
TEST_F(SceneTest, AnEffectWithoutABatchTechniqueDrawsTheInstancesOneByOne) {
    write("pass_effects.json", kPassEffects);
    ren->loadEffects("/shaders/pass_effects.json");
    qo::Ref<ren::SceneViewport> v = orthoViewport({0, 0, W, H}, scene.get());
    ren->addViewport(v.get());
    qo::Ref<ren::MeshInstance> m = add(quad(solid(1, 1, 1, "pass_unlit"), 0, 0, 4, 4),
                                       ren::TK_World, qo::Mat4x4f::scaleTranslation({1, 1, 1}, {0, 8, 0}));
    const qo::Mat4x4f copies[3] = {qo::Mat4x4f::scaleTranslation({1, 1, 1}, {8, 0, 0}),
                                   qo::Mat4x4f::scaleTranslation({1, 1, 1}, {16, 0, 0}),
                                   qo::Mat4x4f::scaleTranslation({1, 1, 1}, {24, 0, 0})};
    m->setBatchTransforms(copies, 1, 3);
    counters();
    frame();
    const auto seen = counters();
    EXPECT_EQ(1, seen.at("unrolled batches"));
    EXPECT_EQ(3, seen.at("unrolled batch count"));
    EXPECT_EQ(3, seen.at("draw indexed prim"));
    // Each copy is the base matrix times its own: 8 up, then 8, 16, 24 across.
    for (int x : {10, 18, 26}) EXPECT_EQ(kWhite, at(x, H - 10)) << x;
    // Black at (2, H - 10) shows that the base placement is not drawn by itself, and black at (10,
    // H - 2) that no copy is drawn without the base matrix's 8 up.
    EXPECT_EQ(kBlack, at(2, H - 10));
    EXPECT_EQ(kBlack, at(10, H - 2));
}

} // namespace
} // namespace gltest
