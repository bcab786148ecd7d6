// Light layers on the real device: the calls a layer binder receives in a frame, disabled layers,
// and light distance fields: layer orders, lifetime without reference cycles, the field target
// (size, format, place), automatic hiding of the resolver and what the resolver reads.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "tesk/gl_rasterizer_private/gl_texture.h"
#include "tesk/rasren_private/rasren_light_layer.h"
#include "tesk/rasren_private/rasren_lighting_environment.h"
#include "tests/tesk/gl/lighting_fixture.h"

namespace gltest {
namespace {

// "ldf_probe" draws directional lights (and no others) into the field as 1.0;
// "ldf_probe_resolve" shows the field texel under each pixel in red and the range parameter's
// scale in green. "ldf_lit" makes the environment take part in the frame.
const char kProbeEffects[] = R"({"effects": [
  {"name": "ldf_lit", "lit": true, "transparent": false, "hdr": false, "techniques": [
    {"name": "Prelight", "vertex": "solid_unlit.vs", "pixel": "solid_unlit.ps",
     "depth": {"read": false, "write": false, "compare": "always"}, "rast": {"cullmode": "none"}}]},
  {"name": "ldf_probe", "lit": false, "transparent": false, "hdr": false, "techniques": [
    {"name": "Directional", "vertex": "ldf_probe_screen.vs", "pixel": "ldf_probe_field.ps",
     "depth": {"read": false, "write": false, "compare": "always"}, "rast": {"cullmode": "none"}}]},
  {"name": "ldf_probe_resolve", "lit": false, "transparent": false, "hdr": false, "techniques": [
    {"name": "Directional", "vertex": "ldf_probe_screen.vs", "pixel": "ldf_probe_resolve.ps",
     "depth": {"read": false, "write": false, "compare": "always"}, "rast": {"cullmode": "none"}}]}
]})";

const char kScreenVs[] = R"(#version 120
attribute vec3 a_Position;
uniform mat4 u_WorldViewProjTransform;
void main() { gl_Position = u_WorldViewProjTransform * vec4(a_Position, 1.0); }
)";

const char kFieldPs[] = R"(#version 120
void main() { gl_FragColor = vec4(1.0); }
)";

const char kResolvePs[] = R"(#version 120
uniform sampler2D u_ldf_result;
uniform vec4 u_ldf_result_size;
uniform vec4 u_ldf_range;
void main() {
    float field = texture2D(u_ldf_result, gl_FragCoord.xy * u_ldf_result_size.zw).r;
    gl_FragColor = vec4(field, u_ldf_range.x * 0.25, 0.0, 1.0);
}
)";

float floatBits(uint32_t b) { return std::bit_cast<float>(b); }

class LightLayerTest : public EnvironmentTest {
protected:
    void loadEffectFiles() override {
        EnvironmentTest::loadEffectFiles();
        write("ldf_probe_screen.vs", kScreenVs);
        write("ldf_probe_field.ps", kFieldPs);
        write("ldf_probe_resolve.ps", kResolvePs);
        write("ldf_probes.json", kProbeEffects);
        ren->loadEffects("/shaders/ldf_probes.json");
    }

    RasRenLightDistanceField* makeField(qo::Ref<ren::LightDistanceField>& keep) {
        keep = environment->createDistanceField("probe");
        return static_cast<RasRenLightDistanceField*>(keep.get());
    }
    const RasRenLightingEnvironment::LayerInfo& layerOf(const RasRenLightLayerBinder* b) const {
        return env->layers()[size_t(b->index())];
    }
    // A lit quad of the environment over the viewport, so that its light pass runs.
    qo::Ref<ren::MeshInstance> litQuad() {
        return scene->addMesh(quad(solid(0, 0, 0, "ldf_lit"), 0, 0, float(W), float(H)).get(), environment,
                              qo::Mat4x4f::identity(), ren::TK_World);
    }
    qo::Ref<ren::LightInstance> directional(qo::RefNoCount<ren::LightLayer> layer) {
        qo::Ref<ren::LightInstance> l = environment->addLight();
        l->setDirection({0, 0, -1});
        l->setDiffuseColor({1, 1, 1, 1});
        l->setLayer(layer);
        return l;
    }
    Material probe(const char* effect = "ldf_probe") { return Material(ren->materialLibrary(), effect); }

};

// [SECTION] Orders

TEST_F(LightLayerTest, ANewFieldsLayersComeFirstWithTheResolverRightAfterItsField) {
    qo::Ref<ren::LightDistanceField> keep;
    RasRenLightDistanceField* field = makeField(keep);
    ASSERT_EQ(3u, env->layers().size());
    EXPECT_EQ(-1.0f, layerOf(field->getBinder()).order);
    EXPECT_EQ(floatBits(0xBF7FFFFE), layerOf(field->getResolverBinder()).order);
    EXPECT_FLOAT_EQ(-0.99999988f, layerOf(field->getResolverBinder()).order);

    struct Case {
        float order;
        float resolver;
    };
    const Case cases[] = {
        {0.0f, floatBits(0x34000000)},
        {-0.0f, floatBits(0x34000000)},
        {2.0f, std::nextafter(2.0f, 3.0f)},
        {-1.0f, std::nextafter(-1.0f, 0.0f)},
        {1e30f, std::nextafter(1e30f, INFINITY)},
        {std::nanf(""), floatBits(0x34000000)},
        {INFINITY, INFINITY},
        {-INFINITY, -3.40282347e38f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.order);
        keep->setOrder(c.order);
        EXPECT_EQ(c.resolver, layerOf(field->getResolverBinder()).order);
        EXPECT_TRUE(env->layersDirty());
    }
    EXPECT_FLOAT_EQ(-0.99999994f, [&] {
        keep->setOrder(-1.0f);
        return layerOf(field->getResolverBinder()).order;
    }());

    // Both layers follow the field; the resolver's own setters do nothing.
    keep->setEnabled(false);
    EXPECT_FALSE(layerOf(field->getBinder()).enabled);
    EXPECT_FALSE(layerOf(field->getResolverBinder()).enabled);
    keep->getResolver()->setEnabled(true);
    keep->getResolver()->setOrder(5.0f);
    EXPECT_FALSE(layerOf(field->getResolverBinder()).enabled);
    EXPECT_FLOAT_EQ(-0.99999994f, layerOf(field->getResolverBinder()).order);
}

// [SECTION] Binders in the frame

// A binder that records what the environment asks of it; it draws its layer with its own effect
// and accepts only the first light of each frame.
class RecordingBinder : public RasRenLightLayerBinder {
public:
    class Layer : public ren::LightLayer {
    public:
        void remove() override {}
        void setEnabled(bool) override {}
        void setOrder(float) override {}
    };

    RecordingBinder(RasRenLightingEnvironment* env, qo::Ref<RasRenEffect> effect)
        : RasRenLightLayerBinder(env), layer(new Layer), effect(std::move(effect)) {}
    qo::RefNoCount<ren::LightLayer> getLayer() const override { return layer.get(); }
    float getDefaultOrder() override { return -0.5f; }
    void beginViewport(qo::RefNoCount<RasRenSceneViewport>) override { calls.push_back("beginViewport"); }
    void endViewport() override { calls.push_back("endViewport"); }
    qo::Ref<RasRenEffect> beginLayer() override {
        calls.push_back("beginLayer");
        accepted = 0;
        return effect;
    }
    void endLayer() override { calls.push_back("endLayer"); }
    bool beginLight(const std::string& technique) override {
        calls.push_back("beginLight " + technique);
        return accepted++ == 0;
    }
    void endLight() override { calls.push_back("endLight"); }

    qo::Ref<Layer> layer;
    qo::Ref<RasRenEffect> effect;
    std::vector<std::string> calls;
    int accepted = 0;
};

TEST_F(LightLayerTest, ABinderIsCalledAroundItsLayerAndADisabledLayerOnlyAtTheViewport) {
    qo::Ref<RecordingBinder> binder(new RecordingBinder(env, ren->getRasRenEffect("ldf_probe", false)));
    env->addLayer(binder.get());
    qo::Ref<ren::MeshInstance> lit = litQuad();
    qo::Ref<ren::LightInstance> a = directional(binder->layer.get()), b = directional(binder->layer.get());
    ASSERT_EQ(2u, layerOf(binder.get()).lights.size());
    ren->addViewport(orthoViewport({0, 0, W, H}, scene.get()).get());
    frame();
    const std::vector<std::string> enabled = {"beginViewport", "beginLayer",           "beginLight Directional",
                                              "endLight",      "beginLight Directional", "endLayer",
                                              "endViewport"};
    EXPECT_EQ(enabled, binder->calls);
    // The accepted light was drawn with the binder's effect, into the lighting.
    EXPECT_EQ(kWhite, at(W / 2, H / 2));

    binder->calls.clear();
    binder->setEnabled(false);
    EXPECT_FALSE(layerOf(binder.get()).enabled);
    frame();
    EXPECT_EQ((std::vector<std::string>{"beginViewport", "endViewport"}), binder->calls);
    EXPECT_EQ(kBlack, at(W / 2, H / 2)) << "a disabled layer adds nothing";

    binder->remove();
    EXPECT_EQ(nullptr, binder->environment());
    EXPECT_EQ(1u, env->layers().size());
}

// [SECTION] Lifetime

// The field and its binder, and the resolver and its binder, do not hold each other: once the
// environment is gone the application's reference is the only one left.
TEST_F(LightLayerTest, AFieldAndItsResolverAreHeldOnlyByTheirLayersAndTheApplication) {
    qo::Ref<ren::LightDistanceField> keep;
    RasRenLightDistanceField* field = makeField(keep);
    qo::Ref<RasRenLightDistanceField::Resolver> resolver = field->resolver();
    // The application, the field binder; the field, its binder, this test.
    EXPECT_EQ(2, field->refCount());
    EXPECT_EQ(3, resolver->refCount());

    env = nullptr;
    environment = nullptr;
    EXPECT_EQ(1, field->refCount());
    EXPECT_EQ(2, resolver->refCount());
    EXPECT_EQ(nullptr, field->getBinder());
    EXPECT_EQ(nullptr, field->getResolverBinder());
    EXPECT_EQ(nullptr, field->environment());
    EXPECT_EQ(nullptr, resolver->environment());
    // Detached, the field still takes settings without touching the environment that went.
    keep->setMaterial(probe());
    keep->setOrder(3.0f);
    keep->setEnabled(false);
    keep->remove();
    resolver = nullptr;
}

TEST_F(LightLayerTest, AFieldKeptOnlyByItsLayerGoesWithTheLayerAndItsLightsMoveToTheDefaultLayer) {
    qo::Ref<ren::LightDistanceField> keep;
    makeField(keep);
    qo::Ref<ren::LightInstance> light = directional(keep.get());
    keep->setOrder(-2.0f);
    qo::RefNoCount<ren::LightLayer> layer = keep.get();
    keep = nullptr;  // the layer still holds the field
    light->setLayer(layer);
    ASSERT_EQ(3u, env->layers().size());
    // Through the records' own references: removing drops the last one of each binder.
    while (env->layers().size() > 1)
        for (const auto& l : env->layers())
            if (l.binder) {
                l.binder->remove();
                break;
            }
    ASSERT_EQ(1u, env->layers().size());
    EXPECT_EQ(1u, env->layers()[0].lights.size());
}

// [SECTION] The field in the frame

TEST_F(LightLayerTest, ARangeWithoutWidthIsRefusedAndTheBoundRangeStaysFinite) {
    qo::Ref<ren::LightDistanceField> keep;
    RasRenLightDistanceField* field = makeField(keep);
    EXPECT_EQ((qo::Vec4<float>{1, 0, 0, 1}), field->rangeParameter());
    keep->setRange({2, 6});
    EXPECT_EQ((qo::Vec4<float>{0.25f, -0.5f, 2, 6}), field->rangeParameter());
    EXPECT_TRUE(field->materialDirty());
    field->applyMaterialSettings();
    ASSERT_FALSE(field->materialDirty());
    for (qo::Vec2<float> bad : {qo::Vec2<float>{3, 3}, qo::Vec2<float>{0, 1e-39f}, qo::Vec2<float>{0, NAN}}) {
        keep->setRange(bad);
        EXPECT_EQ((qo::Vec4<float>{0.25f, -0.5f, 2, 6}), field->rangeParameter());
        EXPECT_FALSE(field->materialDirty());
    }
    EXPECT_TRUE(logged("has no usable width"));
    keep->setRange({6, 2});  // falling ranges are fine
    EXPECT_EQ((qo::Vec4<float>{-0.25f, 1.5f, 6, 2}), field->rangeParameter());
}

// The field has the lighting buffer's size and draws the viewport's region of it, so that the
// field and resolve shaders read it at their own pixel wherever the viewport lies.
TEST_F(LightLayerTest, AViewportAwayFromTheOriginDoesNotShiftTheField) {
    qo::Ref<ren::LightDistanceField> keep;
    RasRenLightDistanceField* field = makeField(keep);
    keep->setMaterial(probe());
    keep->setRange({0, 0.25f});  // scale 4, shown as 1.0
    EXPECT_EQ("ldf_probe_resolve", field->resolver()->material().shader());
    qo::Ref<ren::MeshInstance> lit = litQuad();
    qo::Ref<ren::LightInstance> toField = directional(keep.get()), resolved = directional(keep->getResolver());
    qo::Ref<ren::SceneViewport> v = orthoViewport({16, 8, 48, 40}, scene.get());
    ren->addViewport(v.get());
    frame();
    ras::RenderTarget* target = field->fieldTarget();
    ASSERT_NE(nullptr, target);
    EXPECT_EQ(W, target->width());
    EXPECT_EQ(H, target->height());
    EXPECT_EQ(TF_R8, static_cast<ras::GLTexture*>(target->getTexture(0).get())->format());
    // The resolver read the field at every corner of the viewport.
    for (int y : {8, 39})
        for (int x : {16, 47}) EXPECT_EQ(kYellow, at(x, y)) << "at " << x << ", " << y;
    EXPECT_EQ(kBlack, at(8, 4)) << "outside the viewport";

    // Without field lights the field is still cleared each frame: the resolver reads zero.
    toField->remove();
    frame();
    EXPECT_EQ(kGreen, at(32, 24));
}

TEST_F(LightLayerTest, BitDepth32GivesAFloatFieldAndAnyOtherDepthAnEightBitOne) {
    qo::Ref<ren::LightDistanceField> keep;
    RasRenLightDistanceField* field = makeField(keep);
    qo::Ref<ren::MeshInstance> lit = litQuad();
    ren->addViewport(orthoViewport({0, 0, W, H}, scene.get()).get());
    struct Case {
        int bits;
        TextureFormat format;
    };
    for (const Case& c : {Case{32, TF_R32F}, Case{16, TF_R8}, Case{8, TF_R8}}) {
        keep->setBitDepth(c.bits);
        frame();
        ASSERT_NE(nullptr, field->fieldTarget());
        EXPECT_EQ(c.format, static_cast<ras::GLTexture*>(field->fieldTarget()->getTexture(0).get())->format())
            << c.bits;
        EXPECT_EQ(W, field->fieldTarget()->width());
        EXPECT_EQ(H, field->fieldTarget()->height());
    }
}

// With autoHide the resolver shows only in frames in which the field drew a light: refused
// lights (no material, a missing technique) do not count.
TEST_F(LightLayerTest, AutoHideShowsTheResolverOnlyWhenTheFieldDrewALight) {
    qo::Ref<ren::LightDistanceField> keep;
    RasRenLightDistanceField* field = makeField(keep);
    keep->setAutoHide(true);
    qo::Ref<ren::MeshInstance> lit = litQuad();
    qo::Ref<ren::LightInstance> light = directional(keep.get());
    ren->addViewport(orthoViewport({0, 0, W, H}, scene.get()).get());
    const auto resolverShown = [&] { return layerOf(field->getResolverBinder()).enabled; };

    frame();  // no material: every light refused
    EXPECT_FALSE(resolverShown());
    EXPECT_EQ(0, field->lightCount());

    light->setPosition({10, 10, 0});  // a point light now: "ldf_probe" has no "Point" technique
    light->setRadius(5);
    keep->setMaterial(probe());
    frame();
    EXPECT_FALSE(resolverShown());

    light->setDirection({0, 0, -1});
    frame();
    EXPECT_TRUE(resolverShown());
    EXPECT_EQ(1, field->lightCount());

    light->setEnabled(false);
    frame();
    EXPECT_FALSE(resolverShown());
}

// The bundle's distance-field pair behind a render chain: a point light writes its fall-off into
// the field, and a directional light of the resolver lights the plane only where the field does.
TEST_F(LightLayerTest, TheBundlesFieldPairLightsThePlaneOnlyWhereTheFieldLightReaches) {
    Material white(ren->materialLibrary(), "solid_lit");
    white.setVec("Color", {1, 1, 1, 1});
    MeshBuilder<VertexP3N3> b(ren.get(), true, BU_Static, 0);
    b.setMaterial(white);
    const qo::Vec3<float> up{0, 0, 1};
    b.addQuad({{0, 0, 0}, up}, {{64, 0, 0}, up}, {{64, 48, 0}, up}, {{0, 48, 0}, up});
    b.flush();
    qo::Ref<ren::MeshInstance> plane =
        scene->addMesh(b.meshes.front().get(), environment, qo::Mat4x4f::identity(), ren::TK_World);

    qo::Ref<ren::LightDistanceField> keep;
    makeField(keep);
    keep->setMaterial(Material(ren->materialLibrary(), "light_field"));
    qo::Ref<ren::LightInstance> reach = environment->addLight();
    reach->setDiffuseColor({1, 1, 1, 1});
    reach->setPosition({16, 24, 0});
    reach->setRadius(10);
    reach->setLayer(keep.get());
    qo::Ref<ren::LightInstance> sun = directional(keep->getResolver());

    qo::Ref<ren::SceneViewport> v = ren->createSceneViewport({0, 0, W, H}, scene.get());
    v->setProjectionMatrix(qo::Mat4x4f::perspective(ren->getClipSpaceConvention(), 2.0f, 1.5f, 1.0f, 100.0f));
    v->setViewMatrix(qo::Mat4x4f::lookAt({32, 24, 0}, {32, 24, 30}, {0, 1, 0}));
    qo::Ref<ren::RenderChain> chain = ren->createRenderChain(v.get(), 1.0f, false, nullptr);
    v->setRect({0, 0, W, H});
    ren->addViewport(v.get());
    frame();
    const Rgb reached = at(W / 4, H / 2), beyond = at(3 * W / 4, H / 2);
    EXPECT_GT(reached[0], 200) << "under the field light";
    EXPECT_LT(beyond[0], 20) << "beyond its radius";
    ren->clearViewportStack();
}

} // namespace
} // namespace gltest
