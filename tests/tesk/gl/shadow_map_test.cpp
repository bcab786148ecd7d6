// Shadow maps on the real device: which draw calls cast into a map (kinds, effects, environments,
// occluders, levels of detail, batched groups), a map shared by two lights re-aimed and rendered
// before each of them, the map's lifetime against its scene, and the bundle's lit and light
// effects drawing a shadow with the whole map and with a fitted one. Probe effects of this file
// draw the casters and read the maps back.
#include <gtest/gtest.h>

#include "tesk/rasren_private/rasren_lighting_engine.h"
#include "tesk/rasren_private/rasren_lighting_environment.h"
#include "tesk/rasren_private/rasren_shadow_map.h"
#include "tests/tesk/gl/lighting_fixture.h"

namespace gltest {
namespace {

// Casters of each kind and a reader that shows a map's depth against 0.5 (red: farther, that is
// lit; black: nearer, in shadow).
const char kProbeEffects[] = R"({"effects": [
  {"name": "shadow_caster", "lit": true, "transparent": false, "hdr": false, "techniques": [
    {"name": "Prelight", "vertex": "solid_unlit.vs", "pixel": "solid_unlit.ps",
     "depth": {"read": false, "write": false, "compare": "always"}, "rast": {"cullmode": "none"}},
    {"name": "ShadowMap", "vertex": "solid_unlit.vs", "pixel": "solid_unlit.ps",
     "depth": {"read": true, "write": true, "compare": "lessequals"}, "rast": {"cullmode": "none"}}]},
  {"name": "shadow_caster_unlit", "lit": false, "transparent": false, "hdr": false, "techniques": [
    {"name": "Default", "vertex": "solid_unlit.vs", "pixel": "solid_unlit.ps",
     "depth": {"read": false, "write": false, "compare": "always"}, "rast": {"cullmode": "none"}},
    {"name": "ShadowMap", "vertex": "solid_unlit.vs", "pixel": "solid_unlit.ps",
     "depth": {"read": true, "write": true, "compare": "lessequals"}, "rast": {"cullmode": "none"}}]},
  {"name": "shadow_caster_transparent", "lit": true, "transparent": true, "hdr": false, "techniques": [
    {"name": "Default", "vertex": "solid_unlit.vs", "pixel": "solid_unlit.ps",
     "depth": {"read": false, "write": false, "compare": "always"}, "rast": {"cullmode": "none"}},
    {"name": "ShadowMap", "vertex": "solid_unlit.vs", "pixel": "solid_unlit.ps",
     "depth": {"read": true, "write": true, "compare": "lessequals"}, "rast": {"cullmode": "none"}}]},
  {"name": "shadow_read", "lit": false, "transparent": false, "hdr": false, "techniques": [
    {"name": "Default", "vertex": "shadow_probe_quad.vs", "pixel": "shadow_probe_read.ps",
     "depth": {"read": false, "write": false, "compare": "always"}, "rast": {"cullmode": "none"}}]}
]})";

// A "light" effect whose box lights show their map's centre (green lit, red shadowed).
const char kProbeLight[] = R"({"effects": [
  {"name": "light", "lit": false, "transparent": false, "hdr": false, "techniques": [
    {"name": "Box", "vertex": "solid_unlit.vs", "pixel": "shadow_probe_centre.ps",
     "depth": {"read": false, "write": false, "compare": "always"}, "rast": {"cullmode": "none"}}]}
]})";

const char kQuadVs[] = R"(#version 120
attribute vec3 a_Position;
uniform mat4 u_WorldViewProjTransform;
varying vec2 v_Uv;
void main() {
    v_Uv = a_Position.xy;
    gl_Position = u_WorldViewProjTransform * vec4(a_Position, 1.0);
}
)";

const char kReadPs[] = R"(#version 120
uniform sampler2DShadow u_light_shadow;
varying vec2 v_Uv;
void main() {
    gl_FragColor = vec4(shadow2D(u_light_shadow, vec3(v_Uv, 0.5)).r, 0.0, 0.0, 1.0);
}
)";

const char kCentrePs[] = R"(#version 120
uniform sampler2DShadow u_light_shadow;
void main() {
    float lit = shadow2D(u_light_shadow, vec3(0.5, 0.5, 0.5)).r;
    gl_FragColor = vec4(1.0 - lit, lit, 0.0, 1.0);
}
)";

class ShadowMapTest : public EnvironmentTest {
protected:
    static constexpr int kMap = 32;

    void loadEffectFiles() override {
        EnvironmentTest::loadEffectFiles();
        loadProbes();
    }
    void loadProbes() {
        write("shadow_probe_quad.vs", kQuadVs);
        write("shadow_probe_read.ps", kReadPs);
        write("shadow_probes.json", kProbeEffects);
        ren->loadEffects("/shaders/shadow_probes.json");
    }

    // A quad over world x0..x1, y 0..64 at height z, seen by the light below.
    qo::Ref<ren::MeshInstance> caster(const char* effect, float x0, float x1, float z,
                                      qo::RefNoCount<ren::LightingEnvironment> e,
                                      ren::TransformKind kind = ren::TK_World) {
        return scene->addMesh(quad(solid(0, 0, 1, effect), x0, 0, x1, 64, z).get(), e, qo::Mat4x4f::identity(),
                              kind);
    }
    // Looks down the z axis on world x0..x1, y 0..64, z -10..10: z = 5 lies at depth 0.25.
    static qo::Mat4x4f lightOver(float x0, float x1) {
        return qo::Mat4x4f::orthographicOpenGL(x0, x1, 0, 64, -10, 10);
    }
    // Draws the map over the whole back buffer: red where its depth lies beyond 0.5.
    void showMap(RasRenShadowMap* map) {
        Material m(ren->materialLibrary(), "shadow_read");
        m.setTexture("light_shadow", map->getTexture().get());
        ren->clearViewportStack();
        qo::Ref<QuadViewport> reader(new QuadViewport(ren.get(), {0, 0, W, H}, m));
        ren->addViewport(reader.get());
        frame();
        ren->clearViewportStack();
    }
    // A quad with normals facing +z over world x0..x1, y 0..48 at height z.
    qo::Ref<Mesh> litQuad(const Material& material, float x0, float x1, float z) {
        MeshBuilder<VertexP3N3> b(ren.get(), true, BU_Static, 0);
        b.setMaterial(material);
        const qo::Vec3<float> up{0, 0, 1};
        b.addQuad({{x0, 0, z}, up}, {{x1, 0, z}, up}, {{x1, 48, z}, up}, {{x0, 48, z}, up});
        b.flush();
        return b.meshes.front();
    }
    RasRenShadowMap* makeMap(qo::Ref<ren::ShadowMap>& keep) {
        keep = environment->createShadowMap(16, kMap, kMap);
        return static_cast<RasRenShadowMap*>(keep.get());
    }
};

// Only culled, opaque, lit draw calls of the map's own environment, drawn in the world, cast.
TEST_F(ShadowMapTest, OnlyOpaqueLitWorldDrawsOfTheEnvironmentCast) {
    qo::Ref<ren::LightingEnvironment> other = scene->createLightingEnvironment();
    struct Case {
        const char* name;
        const char* effect;
        ren::TransformKind kind;
        bool ownEnvironment;
        bool casts;
    };
    const Case cases[] = {
        {"opaque lit", "shadow_caster", ren::TK_World, true, true},
        {"drawn like the world without culling", "shadow_caster", ren::TransformKind(2), true, true},
        {"transparent", "shadow_caster_transparent", ren::TK_World, true, false},
        {"unlit", "shadow_caster_unlit", ren::TK_World, true, false},
        {"sky", "shadow_caster", ren::TK_Sky, true, false},
        {"light or fog volume", "shadow_caster", ren::TK_NotDrawn, true, false},
        {"another environment", "shadow_caster", ren::TK_World, false, false},
    };
    qo::Ref<ren::ShadowMap> keep;
    RasRenShadowMap* map = makeMap(keep);
    map->updateTransform(lightOver(0, 64));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qo::Ref<ren::MeshInstance> m = caster(c.effect, 0, 32, 5, c.ownEnvironment ? environment : other, c.kind);
        ASSERT_TRUE(device->beginScene());
        map->update();
        device->endScene();
        showMap(map);
        // The caster covers the left half of the map; the right half stays at the far plane.
        EXPECT_EQ(c.casts ? kBlack : kRed, at(W / 4, H / 2));
        EXPECT_EQ(kRed, at(3 * W / 4, H / 2));
        m->remove();
    }
}

// A caster outside the light's volume is culled; one inside but nearer than another both draw.
TEST_F(ShadowMapTest, CastersAreCulledWithTheLightsFrustumAndTheMapKeepsItsLastDepth) {
    qo::Ref<ren::ShadowMap> keep;
    RasRenShadowMap* map = makeMap(keep);
    qo::Ref<ren::MeshInstance> m = caster("shadow_caster", 0, 32, 5, environment);
    map->updateTransform(lightOver(32, 64));  // the caster lies to the left of this volume
    EXPECT_EQ(map->transform(), lightOver(32, 64));
    ASSERT_TRUE(device->beginScene());
    map->update();
    device->endScene();
    showMap(map);
    EXPECT_EQ(kRed, at(W / 4, H / 2));
    EXPECT_EQ(kRed, at(3 * W / 4, H / 2));

    map->updateTransform(lightOver(0, 64));
    ASSERT_TRUE(device->beginScene());
    map->update();
    device->endScene();
    m->remove();
    // No light renders the map now: it can still be sampled and shows what was drawn last.
    showMap(map);
    EXPECT_EQ(kBlack, at(W / 4, H / 2));
    EXPECT_EQ(kRed, at(3 * W / 4, H / 2));
}

TEST_F(ShadowMapTest, ASecondLightMakesTheTransformDirtyAndFeedbackFittingOwnsOneRegion) {
    qo::Ref<ren::ShadowMap> keep;
    RasRenShadowMap* map = makeMap(keep);
    EXPECT_EQ(0, map->bindCount());
    map->bind();
    EXPECT_FALSE(map->transformDirty());
    map->bind();
    EXPECT_TRUE(map->transformDirty());
    map->updateTransform(lightOver(0, 32));
    EXPECT_TRUE(map->transformDirty()) << "a shared map is re-aimed by each light";
    map->unbind();
    EXPECT_TRUE(map->transformDirty());
    map->updateTransform(lightOver(0, 32));
    EXPECT_FALSE(map->transformDirty());
    map->unbind();

    EXPECT_EQ(nullptr, map->regionTarget());
    map->setFeedbackFitting(true);
    ras::RenderTarget* region = map->regionTarget();
    ASSERT_NE(nullptr, region);
    EXPECT_EQ(1, region->width());
    EXPECT_EQ(1, region->height());
    map->setFeedbackFitting(true);
    EXPECT_EQ(region, map->regionTarget());
    map->setFeedbackFitting(false);
    EXPECT_EQ(nullptr, map->regionTarget());
    EXPECT_FALSE(map->feedbackFitting());

    // A map without texels is refused a target and stays inert.
    qo::Ref<ren::ShadowMap> empty = environment->createShadowMap(16, 0, 32);
    EXPECT_TRUE(logged("Shadow map of 0 x 32 texels"));
    EXPECT_EQ(nullptr, empty->getTexture().get());
    static_cast<RasRenShadowMap*>(empty.get())->update();
}

// The scene's occluders and levels of detail stand for the camera. Occluders hide nothing from
// the map; levels follow the camera's eye. Level 0 (near the camera, not the world origin) covers
// the left half, level 1 the right half.
TEST_F(ShadowMapTest, CastersAreWhatTheCameraDrawsWhetherItSeesThemOrNot) {
    qo::Ref<ren::ShadowMap> keep;
    RasRenShadowMap* map = makeMap(keep);
    map->updateTransform(lightOver(0, 64));
    qo::Ref<ren::MeshInstance> small = scene->addMesh(quad(solid(0, 0, 1, "shadow_caster"), 8, 24, 24, 40, 5).get(),
                                                      environment, qo::Mat4x4f::identity(), ren::TK_World);
    qo::Ref<ren::Occluder> occluder = scene->addOccluder();
    occluder->setSphere({{16, 32, 20}, 15});
    ASSERT_TRUE(device->beginScene());
    map->update();
    device->endScene();
    showMap(map);
    EXPECT_EQ(kBlack, at(W / 4, H / 2)) << "the occluder does not hide the caster from the map";
    small->remove();
    occluder->remove();

    qo::Ref<ren::LODGroup> lod = scene->addLODGroup();
    lod->setCutoffs({20});
    qo::Ref<ren::MeshInstance> near = caster("shadow_caster", 0, 32, 5, environment),
                               far = caster("shadow_caster", 32, 64, 5, environment);
    near->setLODGroup(lod.get(), 0, 0);
    far->setLODGroup(lod.get(), 1, 1);
    lod->setReference(nullptr, {16, 32, 0});
    qo::Ref<ren::LightInstance> light = environment->addLight();
    light->setDiffuseColor({1, 1, 1, 1});
    light->setTransform(lightOver(0, 64));
    light->setShadowMap(keep.get());
    qo::Ref<ren::SceneViewport> v = ren->createSceneViewport({0, 0, W, H}, scene.get());
    v->setProjectionMatrix(qo::Mat4x4f::perspective(ren->getClipSpaceConvention(), 2.0f, 1.5f, 1.0f, 100.0f));
    // 18.9 from the reference point: level 0 (the world origin is 35.8 away, level 1).
    v->setViewMatrix(qo::Mat4x4f::lookAt({32, 32, 0}, {32, 32, 10}, {0, 1, 0}));
    ren->addViewport(v.get());
    frame();
    showMap(map);
    EXPECT_EQ(kBlack, at(W / 4, H / 2)) << "the camera's level casts";
    EXPECT_EQ(kRed, at(3 * W / 4, H / 2)) << "the other level does not";
}

// A scene whose instances' environment holds a light with a map is freed with the last outside
// reference: the map's viewport does not keep the scene.
TEST_F(ShadowMapTest, AMapDoesNotKeepItsSceneAliveAndIsOrphanedWhenTheSceneGoes) {
    qo::Ref<ren::ShadowMap> keep;
    RasRenShadowMap* map = makeMap(keep);
    qo::Ref<ren::MeshInstance> m = caster("shadow_caster", 0, 32, 5, environment);
    qo::Ref<ren::LightInstance> light = environment->addLight();
    light->setTransform(lightOver(0, 64));
    light->setShadowMap(keep.get());
    EXPECT_EQ(1, map->bindCount());
    ASSERT_NE(nullptr, map->getTexture().get());

    const size_t scenes = ren->sceneCount();
    m = nullptr;
    light = nullptr;
    env = nullptr;
    environment = nullptr;
    own = nullptr;
    scene = nullptr;
    EXPECT_EQ(scenes - 1, ren->sceneCount());
    // The environment went with its scene; the application's map stays, inert.
    EXPECT_EQ(nullptr, map->environment());
    EXPECT_EQ(nullptr, map->getTexture().get());
    EXPECT_EQ(nullptr, map->viewport());
    ASSERT_TRUE(device->beginScene());
    map->update();
    device->endScene();
}

// The bundle's effects: a white lit plane under a box light from straight above, and an occluder
// above the camera (outside its view, inside the light's volume) over the left half. The left
// half of the plane lies in the occluder's shadow, with the whole map or with the map fitted to
// what the camera sees.
TEST_F(ShadowMapTest, UnderAnOccluderThePlaneIsDarkAndBesideItBright) {
    Material white(ren->materialLibrary(), "solid_lit");
    white.setVec("Color", {1, 1, 1, 1});
    qo::Ref<ren::MeshInstance> plane = scene->addMesh(litQuad(white, 0, 64, 0).get(), environment,
                                                      qo::Mat4x4f::identity(), ren::TK_World);
    qo::Ref<ren::MeshInstance> occluder = scene->addMesh(litQuad(white, 0, 32, 35).get(), environment,
                                                         qo::Mat4x4f::identity(), ren::TK_World);
    qo::Ref<ren::ShadowMap> keep = environment->createShadowMap(24, 128, 128);
    qo::Ref<ren::LightInstance> light = environment->addLight();
    light->setDiffuseColor({1, 1, 1, 1});
    light->setTransform(qo::Mat4x4f::orthographicOpenGL(0, 64, 0, 48, -40, 40));
    light->setShadowMap(keep.get());

    qo::Ref<ren::SceneViewport> v = ren->createSceneViewport({0, 0, W, H}, scene.get());
    v->setProjectionMatrix(qo::Mat4x4f::perspective(ren->getClipSpaceConvention(), 2.0f, 1.5f, 1.0f, 100.0f));
    v->setViewMatrix(qo::Mat4x4f::lookAt({32, 24, 0}, {32, 24, 30}, {0, 1, 0}));
    qo::Ref<ren::RenderChain> chain = ren->createRenderChain(v.get(), 1.0f, false, nullptr);
    v->setRect({0, 0, W, H});
    ren->addViewport(v.get());
    for (bool fitted : {false, true}) {
        SCOPED_TRACE(fitted ? "fitted" : "whole map");
        keep->setFeedbackFitting(fitted);
        // The first frame fits the region the second one uses.
        frame();
        frame();
        const Rgb shadowed = at(W / 4, H / 2), lit = at(3 * W / 4, H / 2);
        EXPECT_LT(shadowed[0], 40) << "in the shadow";
        EXPECT_GT(lit[0], 200) << "beside it";
        if (!fitted) continue;
        // The camera sees world x 2 to 62 and y 1.5 to 46.5 of the light's 64 x 48; the feedback
        // buffer samples one pixel in 4 x 4.
        auto* map = static_cast<RasRenShadowMap*>(keep.get());
        ASSERT_TRUE(device->beginScene());
        qo::Ref<RenderTarget> previous = device->setRenderTarget(map->regionTarget());
        float region[4] = {};
        ASSERT_TRUE(map->regionTarget()->downloadTextureData(0, region));
        device->setRenderTarget(previous.get());
        device->endScene();
        const float expected[4] = {2.0f / 64, 1.5f / 48, 62.0f / 64, 46.5f / 48};
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(expected[i], region[i], 0.06f) << "region " << i;
    }
    ren->clearViewportStack();
}

// A batched group of the environment casts too, with the batch form of "ShadowMap".
TEST_F(ShadowMapTest, ABatchedGroupOfTheEnvironmentCasts) {
    Material white(ren->materialLibrary(), "solid_lit");
    white.setVec("Color", {1, 1, 1, 1});
    qo::Ref<ren::BatchedMeshGroup> group = scene->addBatchedMeshGroup(litQuad(white, 0, 32, 5).get(), environment,
                                                                      qo::Mat4x4f::identity(), ren::TK_World);
    group->addInstance(qo::Mat4x4f::identity());
    qo::Ref<ren::ShadowMap> keep;
    RasRenShadowMap* map = makeMap(keep);
    qo::Ref<ren::LightInstance> light = environment->addLight();
    light->setDiffuseColor({1, 1, 1, 1});
    light->setTransform(lightOver(0, 64));
    light->setShadowMap(keep.get());
    qo::Ref<ren::SceneViewport> v = ren->createSceneViewport({0, 0, W, H}, scene.get());
    v->setProjectionMatrix(
        qo::Mat4x4f::orthographic(ren->getClipSpaceConvention(), 0, 64, 0, 64, -100, 100));
    ren->addViewport(v.get());
    frame();
    showMap(map);
    EXPECT_EQ(kBlack, at(W / 4, H / 2));
    EXPECT_EQ(kRed, at(3 * W / 4, H / 2));
}

// Two lights share one map: each light's pass aims the map with its own transform and renders it
// just before that light is drawn. Light A's volume covers the left half of the view and its
// centre is shadowed; light B's covers the right half, unshadowed.
class SharedShadowMapTest : public ShadowMapTest {
protected:
    void loadEffectFiles() override {
        // This file's "light" effect stands in for the bundle's.
        for (const char* f : kEffectFiles)
            if (std::string(f) != "/shaders/scene.json") ren->loadEffects(f);
        write("shadow_probe_centre.ps", kCentrePs);
        write("shadow_probe_light.json", kProbeLight);
        ren->loadEffects("/shaders/shadow_probe_light.json");
        loadProbes();
    }
};

TEST_F(SharedShadowMapTest, EachLightRendersTheSharedMapFromItsOwnTransformJustBeforeItIsDrawn) {
    qo::Ref<ren::ShadowMap> keep;
    RasRenShadowMap* map = makeMap(keep);
    qo::Ref<ren::MeshInstance> occluder = caster("shadow_caster", 8, 24, 5, environment);
    qo::Ref<ren::LightInstance> a = environment->addLight(), b = environment->addLight();
    a->setTransform(lightOver(0, 32));
    b->setTransform(lightOver(32, 64));
    a->setShadowMap(keep.get());
    b->setShadowMap(keep.get());
    EXPECT_EQ(2, map->bindCount());
    EXPECT_TRUE(map->transformDirty());

    qo::Ref<ren::SceneViewport> v = ren->createSceneViewport({0, 0, W, H}, scene.get());
    v->setProjectionMatrix(
        qo::Mat4x4f::orthographic(ren->getClipSpaceConvention(), 0, float(W), 0, float(H), -100, 100));
    ren->addViewport(v.get());
    frame();
    EXPECT_EQ(kRed, at(W / 4, H / 2)) << "light A sees the occluder at its map's centre";
    EXPECT_EQ(kGreen, at(3 * W / 4, H / 2)) << "light B's own aim sees none";
    EXPECT_EQ(map->transform(), lightOver(32, 64)) << "B was drawn last";
}

} // namespace
} // namespace gltest
