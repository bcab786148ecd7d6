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
#include "tests/tesk/gl/scene_fixture.h"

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
varying vec2 v_Uv;
void main() {
    gl_Position = u_WorldViewProjTransform * vec4(a_Position, 1.0);
    v_Uv = gl_Position.xy / gl_Position.w * 0.5 + 0.5;
}
)";

const char kFieldPs[] = R"(#version 120
void main() { gl_FragColor = vec4(1.0); }
)";

const char kResolvePs[] = R"(#version 120
uniform sampler2D u_ldf_result;
uniform vec4 u_ldf_range;
varying vec2 v_Uv;
void main() {
    gl_FragColor = vec4(texture2D(u_ldf_result, v_Uv).r, u_ldf_range.x * 0.25, 0.0, 1.0);
}
)";

float floatBits(uint32_t b) { return std::bit_cast<float>(b); }

class LightLayerTest : public SceneTest {
protected:
    void SetUp() override {
        SceneTest::SetUp();
        if (HasFatalFailure()) return;
        write("ldf_probe_screen.vs", kScreenVs);
        write("ldf_probe_field.ps", kFieldPs);
        write("ldf_probe_resolve.ps", kResolvePs);
        write("ldf_probes.json", kProbeEffects);
        ren->loadEffects("/shaders/ldf_probes.json");
        environment = scene->createLightingEnvironment();
        env = static_cast<RasRenLightingEnvironment*>(environment.get());
    }
    void TearDown() override {
        env = nullptr;
        environment = nullptr;
        SceneTest::TearDown();
    }

    RasRenLightDistanceField* makeField(qo::Ref<ren::LightDistanceField>& keep) {
        keep = environment->createDistanceField("probe");
        return static_cast<RasRenLightDistanceField*>(keep.get());
    }
    const RasRenLightingEnvironment::LayerInfo& layerOf(const RasRenLightLayerBinder* b) const {
        return env->layers[size_t(b->index)];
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

    qo::Ref<ren::LightingEnvironment> environment;
    RasRenLightingEnvironment* env = nullptr;
};

// [SECTION] Orders

TEST_F(LightLayerTest, ANewFieldsLayersComeFirstWithTheResolverRightAfterItsField) {
    qo::Ref<ren::LightDistanceField> keep;
    RasRenLightDistanceField* field = makeField(keep);
    ASSERT_EQ(3u, env->layers.size());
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
        EXPECT_TRUE(env->layersDirty);
    }
    EXPECT_FLOAT_EQ(-0.99999994f, [&] {
        keep->setOrder(-1.0f);
        return layerOf(field->getResolverBinder()).order;
    }());
}

// [SECTION] Lifetime

// The field and its binder, and the resolver and its binder, do not hold each other: once the
// environment is gone the application's reference is the only one left.
TEST_F(LightLayerTest, AFieldAndItsResolverAreHeldOnlyByTheirLayersAndTheApplication) {
    qo::Ref<ren::LightDistanceField> keep;
    RasRenLightDistanceField* field = makeField(keep);
    qo::Ref<RasRenLightDistanceField::Resolver> resolver = field->resolver;
    // The application, the field binder; the field, its binder, this test.
    EXPECT_EQ(2, field->refCount());
    EXPECT_EQ(3, resolver->refCount());

    env = nullptr;
    environment = nullptr;
    EXPECT_EQ(1, field->refCount());
    EXPECT_EQ(2, resolver->refCount());
    EXPECT_EQ(nullptr, field->getBinder());
    EXPECT_EQ(nullptr, field->getResolverBinder());
    EXPECT_EQ(nullptr, field->environment);
    EXPECT_EQ(nullptr, resolver->environment);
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
    ASSERT_EQ(3u, env->layers.size());
    // Through the records' own references: removing drops the last one of each binder.
    while (env->layers.size() > 1)
        for (const auto& l : env->layers)
            if (l.binder) {
                l.binder->remove();
                break;
            }
    ASSERT_EQ(1u, env->layers.size());
    EXPECT_EQ(1u, env->layers[0].lights.size());
}

// [SECTION] The field in the frame

TEST_F(LightLayerTest, ARangeWithoutWidthIsRefusedAndTheBoundRangeStaysFinite) {
    qo::Ref<ren::LightDistanceField> keep;
    RasRenLightDistanceField* field = makeField(keep);
    EXPECT_EQ((qo::Vec4<float>{1, 0, 0, 1}), field->rangeParameter());
    keep->setRange({2, 6});
    EXPECT_EQ((qo::Vec4<float>{0.25f, -0.5f, 2, 6}), field->rangeParameter());
    EXPECT_TRUE(field->materialDirty);
    field->materialDirty = false;
    for (qo::Vec2<float> bad : {qo::Vec2<float>{3, 3}, qo::Vec2<float>{0, 1e-39f}, qo::Vec2<float>{0, NAN}}) {
        keep->setRange(bad);
        EXPECT_EQ((qo::Vec4<float>{0.25f, -0.5f, 2, 6}), field->rangeParameter());
        EXPECT_FALSE(field->materialDirty);
    }
    EXPECT_TRUE(logged("has no usable width"));
    keep->setRange({6, 2});  // falling ranges are fine
    EXPECT_EQ((qo::Vec4<float>{-0.25f, 1.5f, 6, 2}), field->rangeParameter());
}

} // namespace
} // namespace gltest
