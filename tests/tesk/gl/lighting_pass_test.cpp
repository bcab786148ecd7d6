// The deferred light pass end to end: a lit plane drawn into a render chain's G-buffer through a
// perspective camera, lit by point lights of the bundle's "light" effect in a real frame.
#include <gtest/gtest.h>

#include "tesk/rasren_private/rasren_light_instance.h"
#include "tesk/rasren_private/rasren_lighting_engine.h"
#include "tesk/rasren_private/rasren_lighting_environment.h"
#include "tesk/rasren_private/rasren_mesh_instance.h"
#include "tesk/rasren_private/rasren_render_chain.h"
#include "tests/tesk/gl/lighting_fixture.h"

namespace gltest {
namespace {

class DeferredPassTest : public EnvironmentTest {
protected:
    void SetUp() override {
        EnvironmentTest::SetUp();
        if (HasFatalFailure()) return;
        // A white plane facing the camera at z = -10, 40 units wide.
        Material white(ren->materialLibrary(), "solid_lit");
        white.setVec("Color", {1, 1, 1, 1});
        MeshBuilder<VertexP3N3> b(ren.get(), false, BU_Static, 0);
        b.setMaterial(white);
        const qo::Vec3<float> n{0, 0, 1};
        b.addQuad({{-20, -20, -10}, n}, {{20, -20, -10}, n}, {{20, 20, -10}, n}, {{-20, 20, -10}, n});
        b.flush();
        plane = scene->addMesh(b.meshes.front().get(), env, qo::Mat4x4f::identity(), ren::TK_World);
        // The camera at the origin looking down -z, 90 degrees high; the plane fills the view.
        viewport = chainCamera(qo::Mat4x4f::perspective(ren->getClipSpaceConvention(), 2.0f * W / H, 2.0f, 1.0f, 100.0f),
                               chain);
    }
    void TearDown() override {
        plane = nullptr;
        chain = nullptr;
        viewport = nullptr;
        EnvironmentTest::TearDown();
    }

    // The screen column of a point of the plane at x (y = 0).
    static int columnOf(float x) { return int(W / 2.0f + x / (10.0f * W / H) * (W / 2.0f)); }
    static int brightness(const Rgb& c) { return c[0] + c[1] + c[2]; }

    qo::Ref<ren::MeshInstance> plane;
    qo::Ref<ren::SceneViewport> viewport;
    qo::Ref<ren::RenderChain> chain;
};

TEST_F(DeferredPassTest, APointLightLightsThePlaneInsideItsRadiusOnly) {
    frame();
    EXPECT_EQ(0, brightness(at(W / 2, H / 2)));  // no light, black ambient

    qo::Ref<ren::LightInstance> l = env->addLight();
    l->setPosition({0, 0, -9});
    l->setRadius(3);
    l->setDiffuseColor({1, 1, 1, 1});
    ASSERT_NE(nullptr, env->lights()[0].volume.get());
    frame();
    EXPECT_LT(60, brightness(at(W / 2, H / 2)));
    EXPECT_EQ(0, brightness(at(columnOf(8), H / 2)));  // 8.1 from the light

    // The camera inside the volume: the pass still draws it.
    l->setPosition({0, 0, -1});
    l->setRadius(12);
    frame();
    EXPECT_LT(20, brightness(at(W / 2, H / 2)));     // 9 from the light
    EXPECT_EQ(0, brightness(at(columnOf(10), H / 2)));  // 13.5 from the light
}

TEST_F(DeferredPassTest, ADisabledLayerOrLightAddsNothing) {
    qo::Ref<ren::LightInstance> l = env->addLight();
    l->setPosition({0, 0, -9});
    l->setRadius(3);
    l->setDiffuseColor({1, 1, 1, 1});
    frame();
    const int lit = brightness(at(W / 2, H / 2));
    EXPECT_LT(60, lit);
    env->setLayerEnabled(env->defaultLayer(), false);
    frame();
    EXPECT_EQ(0, brightness(at(W / 2, H / 2)));
    env->setLayerEnabled(env->defaultLayer(), true);
    l->setEnabled(false);
    frame();
    EXPECT_EQ(0, brightness(at(W / 2, H / 2)));
    // Two lights at the same place add up.
    l->setEnabled(true);
    qo::Ref<ren::LightInstance> second = env->addLight();
    second->setPosition({0, 0, -9});
    second->setRadius(3);
    second->setDiffuseColor({1, 1, 1, 1});
    frame();
    EXPECT_LT(lit, brightness(at(W / 2, H / 2)));
}

TEST_F(DeferredPassTest, VolumesArePlacedFromTheLightAndKeepTheirMesh) {
    qo::Ref<ren::LightInstance> point = env->addLight();
    point->setPosition({1, 2, 3});
    point->setRadius(4);
    RasRenMeshInstance* volume = env->lights()[0].volume.get();
    ASSERT_NE(nullptr, volume);
    EXPECT_EQ(ren::TK_NotDrawn, volume->kind());
    EXPECT_EQ(nullptr, volume->lightingEnvironment());
    EXPECT_EQ(qo::Mat4x4f::scaleTranslation({4, 4, 4}, {1, 2, 3}), volume->transforms()[0]);
    RasRenLightingEngine* engine = ren->lightingEngine();
    EXPECT_EQ(engine->pointLightMesh(), volume->mesh());
    // A box transform moves the sphere; a direction leaves it where it is.
    const qo::Mat4x4f box = qo::Mat4x4f::scaleTranslation({0.5f, 0.25f, 1}, {1, 0, 0});
    point->setTransform(box);
    EXPECT_EQ(volume, env->lights()[0].volume.get());
    EXPECT_EQ(engine->pointLightMesh(), volume->mesh());
    const qo::Mat4x4f inverse = box.inverse();
    EXPECT_EQ(inverse, volume->transforms()[0]);
    point->setDirection({0, 0, -1});
    EXPECT_EQ(volume, env->lights()[0].volume.get());

    qo::Ref<ren::LightInstance> boxLight = env->addLight();
    boxLight->setTransform(box);
    ASSERT_NE(nullptr, env->lights()[1].volume.get());
    EXPECT_EQ(engine->boxMesh(), env->lights()[1].volume->mesh());
    EXPECT_EQ(inverse, env->lights()[1].volume->transforms()[0]);
    qo::Ref<ren::LightInstance> directional = env->addLight();
    directional->setDirection({0, -1, 0});
    EXPECT_EQ(nullptr, env->lights()[2].volume.get());

    qo::Ref<ren::FogInstance> fog = env->addFog();
    fog->setRadius(2);
    ASSERT_NE(nullptr, env->fogs()[0].volume.get());
    EXPECT_EQ(engine->sphereMesh(), env->fogs()[0].volume->mesh());
    fog->setPosition({1, 1, 1});
    EXPECT_EQ(qo::Mat4x4f::scaleTranslation({2, 2, 2}, {1, 1, 1}), env->fogs()[0].volume->transforms()[0]);

    // Removal takes the volumes out of the scene; the environment's clear does too.
    const size_t meshes = own->meshes().size();
    point->remove();
    EXPECT_EQ(meshes - 1, own->meshes().size());
    env->clear();
    EXPECT_EQ(meshes - 3, own->meshes().size());
}

} // namespace
} // namespace gltest
