// The lighting engine on the real device: its slot table, the G-buffer pass's technique by
// visualisation, the parameters bound per environment and program, the default textures, the
// ambient lookup, and the shadow-map feedback buffer with its reduction to one region texel.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "tesk/gl_rasterizer_private/gl_ras_hal_parameter_block.h"
#include "tesk/gl_rasterizer_private/gl_ras_hal_texture_block.h"
#include "tesk/rasren_private/rasren_lighting_engine.h"
#include "tesk/rasren_private/rasren_lighting_environment.h"
#include "tesk/rasren_private/rasren_render_chain.h"
#include "tesk/rasren_private/rasren_shadow_map.h"
#include "tesk/texture.h"
#include "tests/tesk/gl/scene_fixture.h"

namespace gltest {
namespace {

using Engine = RasRenLightingEngine;
using Float4 = std::array<float, 4>;

class LightingEngineTest : public SceneTest {
protected:
    Engine* engine() const { return ren->lightingEngine(); }

    // The vector at a slot of a program's parameter block (zeros when never set).
    static Float4 vectorAt(RasRenTechnique* t, int slot) {
        const auto& p = static_cast<ras::GlHalParameterBlock*>(t->program()->parameterBlock.get())->parameters();
        if (slot < 0 || size_t(slot) >= p.size()) return {0, 0, 0, 0};
        return {p[size_t(slot)].vec[0], p[size_t(slot)].vec[1], p[size_t(slot)].vec[2], p[size_t(slot)].vec[3]};
    }

    // Draws source over the whole current target with the "Post" copy.
    void copyInto(qo::RefNoCount<Texture> source) {
        qo::Ref<RasRenEffect> post = ren->getRasRenEffect("Post", false);
        ASSERT_TRUE(post);
        RasRenTechnique* t = post->selectTechnique("Default");
        t->program()->parameterBlock->setVector(table->getSlot("PosAndScale"), {-1, -1, 2, 2});
        t->program()->textureBlock->setTexture(table->getSlot("PostSourceTexture"), source);
        auto* quad = static_cast<RasMesh*>(ren->getQuadMesh().get());
        device->setIndices(quad->indexBuffer->deviceBuffer.get());
        device->setStreamSource(quad->vertexBuffer.get());
        const MaterialGroup& g = quad->materialGroups.front();
        t->begin();
        device->drawIndexedPrimitive(g.primType, 0, 0, quad->vertexBuffer->vertexCount, g.first, g.count);
        t->end();
    }
    static qo::Ref<RenderTarget> floatTarget(ras::Rasterizer* device, int w, int h) {
        TextureFormat f = TF_RGBA32F;
        bool srgb = false;
        return device->createRenderTarget(1, &f, &srgb, TF_D0, w, h, 1, TF_AllLinear);
    }
    // The texels of a w x h texture as floats, bottom row first.
    std::vector<float> readTexture(qo::RefNoCount<Texture> texture, int w, int h) {
        qo::Ref<RenderTarget> target = floatTarget(device.get(), w, h);
        qo::Ref<RenderTarget> previous = device->setRenderTarget(target.get());
        copyInto(texture);
        std::vector<float> out(size_t(w) * size_t(h) * 4);
        EXPECT_TRUE(target->downloadTextureData(0, out.data()));
        if (previous) device->setRenderTarget(previous.get());
        return out;
    }
    static Float4 texel(const std::vector<float>& data, int w, int x, int y) {
        const size_t i = (size_t(y) * size_t(w) + size_t(x)) * 4;
        return {data[i], data[i + 1], data[i + 2], data[i + 3]};
    }
    // A renderer texture of RGBA32F texels (bottom row first).
    qo::Ref<Texture> floatTexture(int w, int h, const std::vector<float>& texels) {
        qo::Ref<Texture> t = ren->createTexture(TF_RGBA32F, w, h, 1, TF_AllNearest, false, 0);
        t->setBits(0, texels.data(), size_t(w) * 16, TCF_PositiveX);
        return ren->getRasterizerTexture(t.get());
    }

    // A scene viewport at rect for the engine's current viewport.
    RasRenSceneViewport* beginViewport(const qo::Rect<int>& rect) {
        mViewport = ren->createSceneViewport(rect, scene.get());
        engine()->beginViewport(impl(mViewport));
        return impl(mViewport);
    }
    Float4 regionOf(qo::RefNoCount<RenderTarget> region) {
        Float4 r{};
        qo::Ref<RenderTarget> previous = device->setRenderTarget(region);
        EXPECT_TRUE(region->downloadTextureData(0, r.data()));
        if (previous) device->setRenderTarget(previous.get());
        return r;
    }

    qo::Ref<ren::SceneViewport> mViewport;
};

// [SECTION] Slots and techniques

TEST_F(LightingEngineTest, TwentySlotsInTheirOrder) {
    const char* const expected[] = {
        "light_shadow_region",  "light_shadow",        "light_shadowmap_reduce", "GBufferMaterial",   "GBufferDepth",
        "GBufferNormal",        "GBufferDepth_range",  "g_LightAmbientDir",      "g_LightAmbientCenter",
        "g_LightAmbientLookup", "light_diffuse",       "light_specular_color",   "light_gobo",        "light_dir",
        "light_transform",      "light_center_radius", "light_sweep_axis",       "light_fog_color",   "light_fog_density",
        "light_fog_center_radius"};
    static_assert(std::size(expected) == Engine::SLOT_Count);
    for (int i = 0; i < Engine::SLOT_Count; ++i) {
        EXPECT_STREQ(expected[i], Engine::kSlotNames[i]);
        EXPECT_EQ(table->getSlot(expected[i]), engine()->slots()[i]) << expected[i];
    }
    engine()->forgetBindingSlots();
    engine()->updateBindingSlots();
    EXPECT_EQ(table->getSlot("light_fog_center_radius"), engine()->slots()[Engine::SLOT_LightFogCenterRadius]);
}

TEST_F(LightingEngineTest, VolumeMeshesAreMade) {
    EXPECT_TRUE(engine()->sphereMesh());
    EXPECT_TRUE(engine()->pointLightMesh());
    EXPECT_TRUE(engine()->boxMesh());
    EXPECT_TRUE(engine()->materialLibrary());
}

TEST_F(LightingEngineTest, PrelightTechniqueByVisualization) {
    const struct {
        ren::Visualization vis;
        const char* name;
    } rows[] = {{ren::VIS_None, "Prelight"},
                {ren::VIS_PrelightWireframe, "PrelightWireframe"},
                {ren::VIS_PrelightMip, "PrelightVizMip"},
                {ren::VIS_PrelightPage, "PrelightVizPage"},
                {ren::VIS_Occluders, "Prelight"}};
    EXPECT_STREQ("Prelight", engine()->getPrelightTechnique());  // no viewport
    RasRenSceneViewport* v = beginViewport({0, 0, W, H});
    for (const auto& r : rows) {
        v->setVisualization(r.vis);
        EXPECT_STREQ(r.name, engine()->getPrelightTechnique()) << int(r.vis);
    }
    engine()->endViewport();
    EXPECT_EQ(nullptr, engine()->viewport());
}

// A lit square over the middle of an orthographic viewport, drawn without a render chain, so the
// G-buffer pass's first texture lands in the back buffer: white ambient light on a white square,
// and the visualisations' own colours.
TEST_F(LightingEngineTest, VisualizationsDrawTheirOwnPrelightTechnique) {
    MeshBuilder<VertexP3N3> b(ren.get(), true, BU_Static, 0);
    b.setMaterial(solid(1, 1, 1, "solid_lit"));
    b.addQuad({{16, 12, 0}, {0, 0, 1}}, {{48, 12, 0}, {0, 0, 1}}, {{48, 36, 0}, {0, 0, 1}}, {{16, 36, 0}, {0, 0, 1}});
    b.flush();
    qo::Ref<Mesh> mesh = b.meshes.front();
    qo::Ref<ren::LightingEnvironment> env = scene->createLightingEnvironment();
    const qo::Color4f& w = qo::Color4f::White;
    env->setAmbient({0, 0, 1}, {0, 0, 0}, env->createAmbientLookup(w, w, w, w).get());
    scene->addMesh(mesh.get(), env.get(), qo::Mat4x4f::identity(), ren::TK_World);
    qo::Ref<ren::SceneViewport> v = orthoViewport({0, 0, W, H}, scene.get());
    v->setBackground({0, 1, 0, 1});
    ren->addViewport(v.get());
    const struct {
        ren::Visualization vis;
        Rgb centre;
    } rows[] = {{ren::VIS_PrelightMip, kRed}, {ren::VIS_None, kWhite}, {ren::VIS_PrelightPage, kBlue}};
    for (const auto& r : rows) {
        SCOPED_TRACE(int(r.vis));
        impl(v)->setVisualization(r.vis);
        frame();
        EXPECT_EQ(r.centre, at(30, 25));
        EXPECT_EQ(kGreen, at(2, 2));
    }
}

// [SECTION] Parameter binding

TEST_F(LightingEngineTest, ParametersBoundOncePerEnvironmentAndProgram) {
    qo::Ref<RasRenEffect> lit = ren->getRasRenEffect("solid_lit", false);
    ASSERT_TRUE(lit);
    qo::Ref<ren::LightingEnvironment> a = scene->createLightingEnvironment();
    qo::Ref<ren::LightingEnvironment> b = scene->createLightingEnvironment();
    RasRenDrawCall first, second, other, unlit;
    first.effect = second.effect = other.effect = unlit.effect = lit.get();
    first.lightingEnvironment = second.lightingEnvironment = static_cast<RasRenLightingEnvironment*>(a.get());
    other.lightingEnvironment = static_cast<RasRenLightingEnvironment*>(b.get());
    const int range = engine()->slots()[Engine::SLOT_GBufferDepthRange];
    RasRenTechnique* prelight = lit->findTechnique("Prelight");
    RasRenTechnique* batch = lit->findTechnique("PrelightBatch");

    RasRenSceneViewport* v = beginViewport({0, 0, W, H});
    v->setDepthRange(1, 11);
    lit->selectTechnique("Prelight");
    engine()->lightSolid(first, v);
    EXPECT_EQ((Float4{1, 10, 0.1f, 0.1f}), vectorAt(prelight, range));
    EXPECT_EQ(1u, engine()->environments().size());

    // The same environment, effect and program: nothing is bound again.
    v->setDepthRange(1, 21);
    engine()->lightSolid(second, v);
    EXPECT_EQ((Float4{1, 10, 0.1f, 0.1f}), vectorAt(prelight, range));

    // The same effect under its batch technique: that program gets its own values.
    lit->selectTechnique("PrelightBatch");
    engine()->lightSolid(second, v);
    EXPECT_EQ((Float4{1, 20, 0.05f, 0.05f}), vectorAt(batch, range));

    // Another environment binds again, even with the same effect and program.
    v->setDepthRange(1, 1);  // near equal to far: a finite range
    engine()->lightSolid(other, v);
    const Float4 meet = vectorAt(batch, range);
    for (float f : meet) EXPECT_TRUE(std::isfinite(f));
    EXPECT_EQ(1.0f, meet[0]);
    EXPECT_EQ(2u, engine()->environments().size());

    // No environment: nothing at all.
    v->setDepthRange(1, 5);
    engine()->lightSolid(unlit, v);
    EXPECT_EQ(meet, vectorAt(batch, range));
    EXPECT_EQ(engine()->currentEnvironment(), other.lightingEnvironment);

    engine()->endSolid();
    EXPECT_EQ(nullptr, engine()->currentEnvironment());
    EXPECT_EQ(nullptr, engine()->currentEffect());
    EXPECT_EQ(2u, engine()->environments().size());  // kept for the forward passes
    engine()->endViewport();
    EXPECT_TRUE(engine()->environments().empty());
}

TEST_F(LightingEngineTest, DepthRangeTable) {
    const struct {
        float nearDistance, farDistance;
        Float4 range;
    } rows[] = {{1, 11, {1, 10, 0.1f, 0.1f}}, {0, 4, {0, 4, 0.25f, 0}}, {2, 2, {2, 0, 0, 0}}, {0, 0, {0, 0, 0, 0}}};
    for (const auto& r : rows) {
        const qo::Vec4<float> got = Engine::depthRange(r.nearDistance, r.farDistance);
        EXPECT_EQ(r.range, (Float4{got.x, got.y, got.z, got.w})) << r.nearDistance << " " << r.farDistance;
    }
}

TEST_F(LightingEngineTest, GBufferIsBoundOnlyThroughARenderChain) {
    qo::Ref<RasRenEffect> light = ren->getRasRenEffect("light", false);
    ASSERT_TRUE(light);
    RasRenTechnique* t = light->selectTechnique("Point");
    RasRenSceneViewport* v = beginViewport({0, 0, W, H});
    v->setDepthRange(1, 3);
    const int range = engine()->slots()[Engine::SLOT_GBufferDepthRange];
    engine()->bindGBufferForRead(light.get(), v);
    EXPECT_EQ((Float4{0, 0, 0, 0}), vectorAt(t, range));  // no chain: not even the range

    qo::Ref<ren::RenderChain> chain = ren->createRenderChain(mViewport.get(), 1.0f, false, nullptr);
    impl(mViewport)->renderChain()->bindToResultTarget(device->getDefaultRenderTarget());
    engine()->bindGBufferForRead(light.get(), v);
    EXPECT_EQ((Float4{1, 2, 0.5f, 0.5f}), vectorAt(t, range));
    const auto& textures = static_cast<ras::GlHalTextureBlock*>(t->program()->textureBlock.get())->textures();
    ras::RenderTarget* g = impl(mViewport)->renderChain()->gBuffer();
    const int slots[3] = {engine()->slots()[Engine::SLOT_GBufferMaterial], engine()->slots()[Engine::SLOT_GBufferDepth],
                          engine()->slots()[Engine::SLOT_GBufferNormal]};
    for (int i = 0; i < 3; ++i) {
        ASSERT_LT(size_t(slots[i]), textures.size());
        EXPECT_EQ(g->getTexture(i + 1).get(), textures[size_t(slots[i])].texture.get()) << i;
    }
    engine()->endViewport();
}

// Shadow casters draw into the map they would otherwise read: none of them declares it.
TEST_F(LightingEngineTest, ShadowCastersNeverReadTheShadowMap) {
    int casters = 0;
    for (const auto& [name, effect] : ren->effects())
        for (const auto& [tname, t] : effect->techniques())
            if (tname.rfind("ShadowMap", 0) == 0 && effect->lit()) {
                ++casters;
                const auto& u = static_cast<GlHalShaderProgram*>(t->program().get())->uniforms();
                EXPECT_FALSE(u.count("light_shadow")) << name << " / " << tname;
            }
    EXPECT_GE(casters, 4);
}

// [SECTION] Textures

TEST_F(LightingEngineTest, DefaultTexturesHoldTheirTexels) {
    const struct {
        qo::RefNoCount<Texture> (Engine::*get)();
        Float4 texel;
    } rows[] = {{&Engine::getDefaultShadowMapRegion, {0, 0, 1, 1}},
                {&Engine::getDefaultGobo, {1, 1, 1, 1}},
                {&Engine::getDefaultAmbientLookup, {0, 0, 0, 1}}};  // Black
    for (const auto& r : rows) {
        qo::RefNoCount<Texture> t = (engine()->*r.get)();
        ASSERT_TRUE(t);
        EXPECT_EQ(t.get(), (engine()->*r.get)().get()) << "made once";
        const std::vector<float> data = readTexture(t, t->width(), t->height());
        for (int i = 0; i < t->width() * t->height(); ++i) EXPECT_EQ(r.texel, texel(data, t->width(), i, 0));
    }
    EXPECT_EQ(2, engine()->getDefaultAmbientLookup()->width());
    EXPECT_EQ(2, engine()->getDefaultAmbientLookup()->height());
}

// The default shadow map reads as the far plane: every comparison at a depth below 1 passes.
TEST_F(LightingEngineTest, DefaultShadowMapIsClearedToTheFarPlane) {
    write("probe_shadow.ps",
          "#version 120\nuniform sampler2DShadow u_Probe;\n"
          "void main() { gl_FragColor = vec4(shadow2D(u_Probe, vec3(0.5, 0.5, 0.999)).r,"
          " shadow2D(u_Probe, vec3(0.5, 0.5, 0.25)).r, 0.0, 1.0); }\n");
    write("probe.json", R"({"effects": [{"name": "probe", "techniques": [{"name": "Default",
          "vertex": "post_quad.vs", "pixel": "probe_shadow.ps"}]}]})");
    ren->loadEffects("/shaders/probe.json");
    qo::Ref<RasRenEffect> probe = ren->getRasRenEffect("probe", false);
    ASSERT_TRUE(probe);
    qo::RefNoCount<Texture> map = engine()->getDefaultShadowMap();
    ASSERT_TRUE(map);
    EXPECT_EQ(map.get(), engine()->getDefaultShadowMap().get());
    EXPECT_EQ(TF_Shadow16, engine()->defaultShadowMap()->depthFormat());
    RasRenTechnique* t = probe->selectTechnique("Default");
    t->program()->parameterBlock->setVector(table->getSlot("PosAndScale"), {-1, -1, 2, 2});
    t->program()->textureBlock->setTexture(table->getSlot("Probe"), map);
    qo::Ref<RenderTarget> target = floatTarget(device.get(), 1, 1);
    device->setRenderTarget(target.get());
    auto* quad = static_cast<RasMesh*>(ren->getQuadMesh().get());
    device->setIndices(quad->indexBuffer->deviceBuffer.get());
    device->setStreamSource(quad->vertexBuffer.get());
    t->begin();
    device->drawIndexedPrimitive(quad->materialGroups.front().primType, 0, 0, quad->vertexBuffer->vertexCount, 0, 2);
    t->end();
    Float4 out{};
    ASSERT_TRUE(target->downloadTextureData(0, out.data()));
    EXPECT_EQ((Float4{1, 1, 0, 1}), out);
}

TEST_F(LightingEngineTest, AmbientLookupLayout) {
    const qo::Color4f a(1, 0, 0, 1), b(0, 1, 0, 1), c(0, 0, 1, 1), d(1, 1, 1, 0);
    qo::Ref<Texture> lookup = engine()->createAmbientLookup(a, b, c, d);
    ASSERT_TRUE(lookup);
    EXPECT_TRUE(dynamic_cast<RasRenTexture*>(lookup.get())) << "the renderer's texture, not the device's";
    const std::vector<float> data = readTexture(ren->getRasterizerTexture(lookup.get()).get(), 2, 2);
    // First row c, a; second row d, b.
    EXPECT_EQ((Float4{0, 0, 1, 1}), texel(data, 2, 0, 0));
    EXPECT_EQ((Float4{1, 0, 0, 1}), texel(data, 2, 1, 0));
    EXPECT_EQ((Float4{1, 1, 1, 0}), texel(data, 2, 0, 1));
    EXPECT_EQ((Float4{0, 1, 0, 1}), texel(data, 2, 1, 1));
}

// [SECTION] Shadow-map feedback

TEST(LightingEngineSizes, FeedbackChainSizes) {
    using Levels = std::vector<std::pair<int, int>>;
    const struct {
        qo::Rect<int> rect;
        float scale;
        int w, h;
        Levels levels;
    } rows[] = {
        {{0, 0, 800, 600},
         1.0f,
         200,
         150,
         {{100, 75}, {50, 38}, {25, 19}, {13, 10}, {7, 5}, {4, 3}, {2, 2}, {1, 1}}},
        {{0, 0, 20, 12}, 1.0f, 5, 3, {{3, 2}, {2, 1}, {1, 1}}},
        {{0, 0, 8, 4}, 1.0f, 2, 1, {{1, 1}}},
        {{0, 0, 4, 4}, 1.0f, 1, 1, {}},
        {{0, 0, 3, 3}, 1.0f, 1, 1, {}},
        {{0, 0, 0, 2}, 1.0f, 0, 1, {}},
        // The scale moves only the right and bottom edges.
        {{0, 0, 800, 600}, 0.5f, 100, 75, {{50, 38}, {25, 19}, {13, 10}, {7, 5}, {4, 3}, {2, 2}, {1, 1}}},
        {{100, 40, 500, 440}, 1.0f, 100, 100, {{50, 50}, {25, 25}, {13, 13}, {7, 7}, {4, 4}, {2, 2}, {1, 1}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.rect.x0 << "," << r.rect.y0 << "," << r.rect.x1 << "," << r.rect.y1
                                        << " x " << r.scale);
        const Engine::FeedbackSize s = Engine::feedbackSize(r.rect, r.scale);
        EXPECT_EQ(r.w, s.width);
        EXPECT_EQ(r.h, s.height);
        EXPECT_EQ(r.levels, Engine::reductionLevels(s));
    }
}

class FeedbackTest : public LightingEngineTest {
protected:
    void SetUp() override {
        LightingEngineTest::SetUp();
        if (HasFatalFailure()) return;
        TextureFormat f = TF_RGBA32F;
        bool srgb = false;
        region = device->createRenderTarget(1, &f, &srgb, TF_D0, 1, 1, 1, TF_AllLinear);
        // Something the region must not keep.
        device->setRenderTarget(region.get());
        device->clear(ras::CLEAR_Color, {0.5f, 0.5f, 0.5f, 0.5f}, 1.0f, 0);
        device->setRenderTarget(device->getDefaultRenderTarget());
    }
    // A feedback buffer of w x h texels, empty but for the listed (x, y, value).
    qo::Ref<Texture> feedback(int w, int h, const std::vector<std::pair<std::pair<int, int>, Float4>>& texels) {
        std::vector<float> data(size_t(w) * size_t(h) * 4);
        for (size_t i = 0; i < data.size(); i += 4) std::memcpy(&data[i], Float4{1, 1, 0, 0}.data(), 16);
        for (const auto& [xy, v] : texels)
            std::memcpy(&data[(size_t(xy.second) * size_t(w) + size_t(xy.first)) * 4], v.data(), 16);
        return floatTexture(w, h, data);
    }

    qo::Ref<RenderTarget> region;
};

// 64 x 48 gives a 16 x 12 buffer and levels 8 x 6, 4 x 3, 2 x 2, 1 x 1; the texels sit in corners
// and on the odd edge, which the halving rounds up.
TEST_F(FeedbackTest, KnownBoundsReduceToTheRegion) {
    beginViewport({0, 0, 64, 48});
    qo::Ref<Texture> probe = feedback(16, 12,
                                      {{{15, 11}, {0.9f, 0.8f, 0.9f, 0.8f}},
                                       {{3, 5}, {0.2f, 0.3f, 0.25f, 0.35f}},
                                       {{0, 0}, {0.5f, 0.1f, 0.6f, 0.15f}},
                                       {{8, 10}, {0.4f, 0.4f, 0.7f, 0.85f}}});
    ren->rasterizer()->setRenderTarget(device->getDefaultRenderTarget());
    int renders = 0;
    engine()->getShadowMapFeedbackRegion(
        [&] {
            ++renders;
            copyInto(probe.get());
        },
        region.get());
    EXPECT_EQ(1, renders);
    EXPECT_EQ(device->getDefaultRenderTarget().get(), device->setRenderTarget(device->getDefaultRenderTarget()).get())
        << "the previous target is current again";
    ASSERT_TRUE(engine()->feedbackTarget());
    EXPECT_EQ(16, engine()->feedbackTarget()->width());
    EXPECT_EQ(12, engine()->feedbackTarget()->height());
    std::vector<std::pair<int, int>> sizes;
    for (const auto& l : engine()->feedbackChain()) sizes.emplace_back(l->width(), l->height());
    EXPECT_EQ((std::vector<std::pair<int, int>>{{8, 6}, {4, 3}, {2, 2}, {1, 1}}), sizes);
    EXPECT_EQ((Float4{0.2f, 0.1f, 0.9f, 0.85f}), regionOf(region.get()));  // exact texels, never filtered

    // Nothing drawn: the whole map. The same size keeps the same targets.
    RenderTarget* kept = engine()->feedbackTarget();
    engine()->getShadowMapFeedbackRegion([] {}, region.get());
    EXPECT_EQ(kept, engine()->feedbackTarget());
    EXPECT_EQ((Float4{0, 0, 1, 1}), regionOf(region.get()));
    engine()->endViewport();
}

// A quarter size of 1 x 1 has no levels: the fix-up reads the buffer itself.
TEST_F(FeedbackTest, SingleTexelBufferIsReadDirectly) {
    beginViewport({0, 0, 4, 4});
    qo::Ref<Texture> probe = feedback(1, 1, {{{0, 0}, {0.25f, 0.5f, 0.75f, 1.0f}}});
    engine()->getShadowMapFeedbackRegion([&] { copyInto(probe.get()); }, region.get());
    ASSERT_TRUE(engine()->feedbackTarget());
    EXPECT_TRUE(engine()->feedbackChain().empty());
    EXPECT_EQ((Float4{0.25f, 0.5f, 0.75f, 1.0f}), regionOf(region.get()));
    engine()->endViewport();
}

// Under 4 pixels there is no feedback texel: no target, no feedback pass, the whole map.
TEST_F(FeedbackTest, TinyViewportSkipsFeedback) {
    beginViewport({0, 0, 64, 48});
    engine()->getShadowMapFeedbackRegion([] {}, region.get());
    ASSERT_TRUE(engine()->feedbackTarget());
    engine()->endViewport();

    beginViewport({0, 0, 64, 0});
    int renders = 0;
    engine()->getShadowMapFeedbackRegion([&] { ++renders; }, region.get());
    EXPECT_EQ(0, renders);
    EXPECT_FALSE(engine()->feedbackTarget());
    EXPECT_TRUE(engine()->feedbackChain().empty());
    EXPECT_EQ((Float4{0, 0, 1, 1}), regionOf(region.get()));
    engine()->endViewport();
}

// A bundle without the light effect: logged once, the step skipped, never a process exit.
class NoLightEffectTest : public FeedbackTest {
protected:
    void loadEffectFiles() override { ren->loadEffects("/shaders/post.json"); }
};

TEST_F(NoLightEffectTest, FeedbackIsSkippedAndLoggedOnce) {
    beginViewport({0, 0, 64, 48});
    int renders = 0;
    for (int i = 0; i < 3; ++i) engine()->getShadowMapFeedbackRegion([&] { ++renders; }, region.get());
    EXPECT_EQ(0, renders);
    EXPECT_EQ((Float4{0, 0, 1, 1}), regionOf(region.get()));
    int lines = 0;
    for (const std::string& l : log.messages()) lines += l.find("\"light\" effect") != std::string::npos;
    EXPECT_EQ(1, lines);
    engine()->endViewport();
}

// [SECTION] The light effect on a lit plane

// A camera at the origin looking down -z through a render chain at a white lit plane at z = -5
// (x and y from -2.5 to 2.5 fill the view).
class LitPlaneTest : public LightingEngineTest {
protected:
    void SetUp() override {
        LightingEngineTest::SetUp();
        if (HasFatalFailure()) return;
        MeshBuilder<VertexP3N3> b(ren.get(), true, BU_Static, 0);
        b.setMaterial(solid(1, 1, 1, "solid_lit"));
        b.addQuad({{-10, -10, -5}, {0, 0, 1}}, {{10, -10, -5}, {0, 0, 1}}, {{10, 10, -5}, {0, 0, 1}},
                  {{-10, 10, -5}, {0, 0, 1}});
        b.flush();
        plane = b.meshes.front();
        env = scene->createLightingEnvironment();
        scene->addMesh(plane.get(), env.get(), qo::Mat4x4f::identity(), ren::TK_World);
        camera = chainCamera(qo::Mat4x4f::perspective(ren->getClipSpaceConvention(), 1.0f, 0.75f, 1.0f, 20.0f), chain);
        camera->setBackground({0, 0, 0, 1});
    }
    void TearDown() override {
        chain = nullptr;
        camera = nullptr;
        env = nullptr;
        LightingEngineTest::TearDown();
    }
    // The light's brightness at a pixel: its red.
    int red(int x, int y) const { return at(x, y)[0]; }

    qo::Ref<Mesh> plane;
    qo::Ref<ren::LightingEnvironment> env;
    qo::Ref<ren::SceneViewport> camera;
    qo::Ref<ren::RenderChain> chain;
};

TEST_F(LitPlaneTest, PointLightLightsInsideItsRadiusOnly) {
    const struct {
        const char* what;
        qo::Vec3<float> centre;
        float radius;
        int litX;  // a pixel on the plane within the radius (x = -2.4 at pixel 1 is beyond it)
    } rows[] = {{"in front of the plane", {0, 0, -4.5f}, 2.0f, 32}, {"around the camera", {1.5f, 0, -2.5f}, 3.0f, 51}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        qo::Ref<ren::LightInstance> light = env->addLight();
        light->setDiffuseColor(qo::Color4f::White);
        light->setPosition(r.centre);
        light->setRadius(r.radius);
        frame();
        EXPECT_GT(red(r.litX, 24), 20);
        EXPECT_EQ(0, red(1, 24)) << "beyond the radius";
        light->remove();
    }
    frame();
    EXPECT_EQ(0, red(32, 24)) << "no light";
}

TEST_F(LitPlaneTest, DirectionalLightLightsWhatFacesIt) {
    qo::Ref<ren::LightInstance> light = env->addLight();
    light->setDiffuseColor(qo::Color4f::White);
    light->setDirection({0, 0, -1});  // the way the light travels: onto the plane's face
    frame();
    EXPECT_GT(red(32, 24), 200);
    EXPECT_GT(red(1, 1), 200);
    light->setDirection({0, 0, 1});
    frame();
    EXPECT_EQ(0, red(32, 24));
}

// Each shape lights the part of the plane it reaches: a pixel there and one beyond it.
TEST_F(LitPlaneTest, ShapesLightTheirOwnArea) {
    // A box over x, y in [-1, 1] and z in [-6, -3]; its third row sends the light down -z.
    qo::Mat4x4f box = qo::Mat4x4f::identity();
    box[10] = -1.0f / 1.5f;
    box[14] = -4.5f / 1.5f;
    const struct {
        const char* what;
        std::function<void(ren::LightInstance&)> setup;
        int litX, darkX;
    } rows[] = {
        {"box", [&](ren::LightInstance& l) { l.setTransform(box); }, 32, 1},
        {"box with specular", [&](ren::LightInstance& l) {
             l.setTransform(box);
             l.setSpecularColor({1, 1, 1, 1});
         }, 32, 1},
        {"box with a gobo", [&](ren::LightInstance& l) {
             l.setTransform(box);
             l.setGobo(engine()->getDefaultGobo());
         }, 32, 1},
        // The capsule's core runs from x = -1.5 to 1.5: the middle is lit, which a point light
        // at its start would not reach.
        {"capsule", [](ren::LightInstance& l) {
             l.setPosition({-1.5f, 0, -4.5f});
             l.setRadius(1.0f);
             l.setSweepAxis({3, 0, 0});
         }, 32, 1},
        {"point at the capsule's start", [](ren::LightInstance& l) {
             l.setPosition({-1.5f, 0, -4.5f});
             l.setRadius(1.0f);
         }, 13, 32},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        qo::Ref<ren::LightInstance> light = env->addLight();
        light->setDiffuseColor(qo::Color4f::White);
        r.setup(*light);
        frame();
        EXPECT_GT(red(r.litX, 24), 20);
        EXPECT_EQ(0, red(r.darkX, 24));
        light->remove();
    }
}

TEST_F(LitPlaneTest, FogThickensInsideItsSphere) {
    qo::Ref<ren::FogInstance> fog = env->addFog();
    fog->setColor({1, 1, 1, 1});
    fog->setDensity(1.0f);
    fog->setPosition({0, 0, -5});
    fog->setRadius(2.0f);
    frame();
    EXPECT_GT(red(32, 24), 100);
    EXPECT_EQ(0, red(1, 24)) << "the ray misses the sphere";
    fog->setEnabled(false);
    frame();
    EXPECT_EQ(0, red(32, 24));
}

// Feedback fitting through the real passes: a box light wider than the view reaches the plane
// only where the camera sees it, x from -2.5 to 2.5 and y from -1.875 to 1.875 of its -5 to 5, so the
// fitted region is that middle part of the map (to within the quarter-size feedback buffer's texels).
TEST_F(LitPlaneTest, FeedbackFitsTheRegionToWhatTheCameraSees) {
    qo::Mat4x4f box = qo::Mat4x4f::identity();
    box[0] = box[5] = 0.2f;
    box[10] = -1.0f / 1.5f;
    box[14] = -4.5f / 1.5f;
    qo::Ref<ren::ShadowMap> map = env->createShadowMap(16, 32, 32);
    map->setFeedbackFitting(true);
    qo::Ref<ren::LightInstance> light = env->addLight();
    light->setDiffuseColor(qo::Color4f::White);
    light->setTransform(box);
    light->setShadowMap(map.get());
    frame();
    EXPECT_GT(red(32, 24), 20);
    auto* shadow = static_cast<RasRenShadowMap*>(map.get());
    ASSERT_TRUE(shadow->regionTarget());
    const Float4 r = regionOf(shadow->regionTarget());
    const Float4 expected{0.25f, 0.3125f, 0.75f, 0.6875f};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(expected[size_t(i)], r[size_t(i)], 0.04f) << i;
    ASSERT_TRUE(engine()->feedbackTarget());
    EXPECT_EQ(16, engine()->feedbackTarget()->width());
    EXPECT_EQ(12, engine()->feedbackTarget()->height());
}

// A square at z = -4 facing away from the camera (so the G-buffer pass culls it) casts a shadow
// onto the middle of the plane, with the whole map and with the map fitted to the visible region.
TEST_F(LitPlaneTest, AnOccluderShadowsThePlane) {
    MeshBuilder<VertexP3N3> b(ren.get(), true, BU_Static, 0);
    b.setMaterial(solid(1, 1, 1, "solid_lit"));
    b.addQuad({{-0.5f, -0.5f, -4}, {0, 0, -1}}, {{-0.5f, 0.5f, -4}, {0, 0, -1}}, {{0.5f, 0.5f, -4}, {0, 0, -1}},
              {{0.5f, -0.5f, -4}, {0, 0, -1}});
    b.flush();
    qo::Ref<Mesh> occluder = b.meshes.front();
    scene->addMesh(occluder.get(), env.get(), qo::Mat4x4f::identity(), ren::TK_World);
    qo::Mat4x4f box = qo::Mat4x4f::identity();
    box[0] = box[5] = 0.2f;
    box[10] = -1.0f / 1.5f;
    box[14] = -4.5f / 1.5f;
    for (bool fitted : {false, true}) {
        SCOPED_TRACE(fitted ? "fitted" : "whole map");
        qo::Ref<ren::ShadowMap> map = env->createShadowMap(16, 64, 64);
        map->setFeedbackFitting(fitted);
        qo::Ref<ren::LightInstance> light = env->addLight();
        light->setDiffuseColor(qo::Color4f::White);
        light->setTransform(box);
        light->setShadowMap(map.get());
        frame();
        EXPECT_EQ(0, red(32, 24)) << "in the shadow";
        EXPECT_GT(red(51, 24), 200) << "beside it";
        light->remove();
    }
}

// A transparent lit square in front of the plane is lit as it is drawn, by the primary light only.
TEST_F(LitPlaneTest, ForwardLitSquareTakesThePrimaryLight) {
    MeshBuilder<VertexP3N3> b(ren.get(), true, BU_Static, 0);
    b.setMaterial(solid(0, 0, 1, "solid_lit_transparent"));
    b.addQuad({{-0.5f, -0.5f, -4}, {0, 0, 1}}, {{0.5f, -0.5f, -4}, {0, 0, 1}}, {{0.5f, 0.5f, -4}, {0, 0, 1}},
              {{-0.5f, 0.5f, -4}, {0, 0, 1}});
    b.flush();
    qo::Ref<Mesh> square = b.meshes.front();
    scene->addMesh(square.get(), env.get(), qo::Mat4x4f::identity(), ren::TK_World);
    qo::Ref<ren::LightInstance> light = env->addLight();
    light->setDiffuseColor(qo::Color4f::White);
    light->setDirection({0, 0, -1});
    frame();
    EXPECT_EQ(kBlack, at(32, 24)) << "not the primary light: only the (black) ambient light";
    EXPECT_EQ(kWhite, at(51, 24)) << "the plane beside it, lit in the deferred pass";
    env->setPrimaryLight(light.get());
    frame();
    EXPECT_EQ(kBlue, at(32, 24));
    // A point light far from the square, then the directional one again: the point light's
    // centre and radius must not stay bound and make the shader take it for a point light.
    qo::Ref<ren::LightInstance> point = env->addLight();
    point->setDiffuseColor(qo::Color4f::White);
    point->setPosition({0, 0, 40});
    point->setRadius(1);
    env->setPrimaryLight(point.get());
    frame();
    EXPECT_EQ(kBlack, at(32, 24)) << "out of the point light's reach";
    env->setPrimaryLight(light.get());
    frame();
    EXPECT_EQ(kBlue, at(32, 24)) << "the directional light again";
}

// A "light" effect without one of the two reduction techniques: logged once, skipped.
class MissingReductionTest : public FeedbackTest, public testing::WithParamInterface<const char*> {
protected:
    void loadEffectFiles() override {
        ren->loadEffects("/shaders/post.json");
        const std::string kept = GetParam() == std::string("ShadowMapReduce") ? "ShadowMapFixup" : "ShadowMapReduce";
        write("partial_light.json", R"({"effects": [{"name": "light", "techniques": [{"name": ")" + kept +
                                        R"(", "vertex": "light_volume.vs", "pixel": "light_reduce.ps"}]}]})");
        ren->loadEffects("/shaders/partial_light.json");
    }
};

TEST_P(MissingReductionTest, LoggedOnceAndSkipped) {
    ASSERT_TRUE(ren->getRasRenEffect("light", false));
    beginViewport({0, 0, 64, 48});
    int renders = 0;
    for (int i = 0; i < 3; ++i) engine()->getShadowMapFeedbackRegion([&] { ++renders; }, region.get());
    EXPECT_EQ(0, renders);
    EXPECT_EQ((Float4{0, 0, 1, 1}), regionOf(region.get()));
    const std::string expected = GetParam() == std::string("ShadowMapReduce")
                                     ? "Failed selecting shadowmap downsample technique"
                                     : "Failed selecting shadowmap fixup technique";
    int lines = 0;
    for (const std::string& l : log.messages()) lines += l.find(expected) != std::string::npos;
    EXPECT_EQ(1, lines);
    engine()->endViewport();
}

INSTANTIATE_TEST_SUITE_P(Techniques, MissingReductionTest, testing::Values("ShadowMapReduce", "ShadowMapFixup"));

} // namespace
} // namespace gltest
