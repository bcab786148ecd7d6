// Lighting environments over the real renderer: the light, fog and layer tables (swap removal,
// shapes, layer order), the light and fog proxies, the fatal misuses, and the light pass drawn
// with probe techniques that each write their own colour.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>

#include "tesk/rasren_private/rasren_light_instance.h"
#include "tesk/rasren_private/rasren_light_layer.h"
#include "tesk/rasren_private/rasren_lighting_engine.h"
#include "tesk/rasren_private/rasren_lighting_environment.h"
#include "tesk/rasren_private/rasren_shadow_map.h"
#include "tests/tesk/gl/scene_fixture.h"

namespace gltest {
namespace {

using Env = RasRenLightingEnvironment;

class LightingEnvironmentTest : public SceneTest {
protected:
    void SetUp() override {
        SceneTest::SetUp();
        if (HasFatalFailure()) return;
        envRef = scene->createLightingEnvironment();
        env = static_cast<Env*>(envRef.get());
    }
    void TearDown() override {
        env = nullptr;
        envRef = nullptr;
        SceneTest::TearDown();
    }

    static RasRenLightInstance* proxy(const qo::Ref<ren::LightInstance>& l) {
        return static_cast<RasRenLightInstance*>(l.get());
    }
    // n lights, each attached by a diffuse colour that names it (red = its number).
    std::vector<qo::Ref<ren::LightInstance>> addLights(int n) {
        std::vector<qo::Ref<ren::LightInstance>> out;
        for (int i = 0; i < n; ++i) {
            out.push_back(env->addLight());
            out.back()->setDiffuseColor({float(i), 0, 0, 1});
        }
        return out;
    }
    // Every light sits in exactly one layer at its slot, and its proxy knows its index.
    void expectConsistentTables() {
        size_t listed = 0;
        for (size_t k = 0; k < env->layers.size(); ++k) {
            const auto& list = env->layers[k].lights;
            listed += list.size();
            for (size_t s = 0; s < list.size(); ++s) {
                const Env::LightState& l = env->lights[size_t(list[s])];
                EXPECT_EQ(int(k), l.layer) << "light " << list[s];
                EXPECT_EQ(int(s), l.layerSlot) << "light " << list[s];
            }
        }
        EXPECT_EQ(env->lights.size(), listed);
        for (size_t i = 0; i < env->lights.size(); ++i) EXPECT_EQ(int(i), env->lights[i].instance->index);
        for (size_t i = 0; i < env->fogs.size(); ++i) EXPECT_EQ(int(i), env->fogs[i].instance->index);
    }
    // The lights' names (red of the diffuse colour) in the order a layer lists them.
    std::vector<int> layerNames(int layer) {
        std::vector<int> out;
        for (int i : env->layers[size_t(layer)].lights) out.push_back(int(env->lights[size_t(i)].diffuse.r));
        return out;
    }

    qo::Ref<ren::LightingEnvironment> envRef;
    Env* env = nullptr;
};

// [SECTION] Light table

TEST_F(LightingEnvironmentTest, ALightEntersTheTableAtItsFirstSetterWithTheDefaultValues) {
    qo::Ref<ren::LightInstance> idle = env->addLight();
    qo::Ref<ren::LightInstance> lit = env->addLight();
    EXPECT_TRUE(env->lights.empty());
    EXPECT_FALSE(proxy(idle)->isAttached());

    lit->setSpecularColor({0.5f, 0.25f, 0.125f, 1});
    ASSERT_EQ(1u, env->lights.size());
    const Env::LightState& l = env->lights[0];
    EXPECT_EQ(lit.get(), l.instance.get());
    EXPECT_EQ(Env::LS_None, l.shape);
    EXPECT_TRUE(l.enabled);
    EXPECT_FALSE(l.debug);
    EXPECT_EQ(0.0f, l.diffuse.r);
    EXPECT_EQ(1.0f, l.diffuse.a);
    EXPECT_EQ(0.25f, l.specular.g);
    EXPECT_EQ(qo::Mat4x4f::identity(), l.transform);
    EXPECT_EQ(env->defaultLayer, l.layer);
    EXPECT_EQ(nullptr, l.volume.get());
    // The application's reference does not hold the light in the table or take it out.
    lit = nullptr;
    EXPECT_EQ(1u, env->lights.size());
    expectConsistentTables();
}

TEST_F(LightingEnvironmentTest, RemovalFillsTheHoleWithTheLastLightWhichGoesToTheEndOfItsLayer) {
    struct Case {
        int remove, primary;
        std::vector<int> namesAfter;  // light names by table index
        std::vector<int> layerAfter;  // names in the default layer's order
        int primaryNameAfter;         // -1: none
    };
    const Case cases[] = {
        {0, 2, {2, 1}, {1, 2}, 2},
        {0, 0, {2, 1}, {1, 2}, -1},
        {1, 0, {0, 2}, {0, 2}, 0},
        {1, 2, {0, 2}, {0, 2}, 2},
        {2, 2, {0, 1}, {0, 1}, -1},
        {2, 1, {0, 1}, {0, 1}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "remove " << c.remove << ", primary " << c.primary);
        env->clear();
        std::vector<qo::Ref<ren::LightInstance>> l = addLights(3);
        env->setPrimaryLight(l[size_t(c.primary)].get());
        l[size_t(c.remove)]->remove();
        std::vector<int> names;
        for (const auto& s : env->lights) names.push_back(int(s.diffuse.r));
        EXPECT_EQ(c.namesAfter, names);
        EXPECT_EQ(c.layerAfter, layerNames(env->defaultLayer));
        EXPECT_EQ(c.primaryNameAfter, env->primaryLight < 0 ? -1 : int(env->lights[size_t(env->primaryLight)].diffuse.r));
        EXPECT_FALSE(proxy(l[size_t(c.remove)])->isAttached());
        EXPECT_EQ(nullptr, proxy(l[size_t(c.remove)])->environment);
        expectConsistentTables();
    }
}

TEST_F(LightingEnvironmentTest, ARemovedOrClearedLightStaysOutForGood) {
    std::vector<qo::Ref<ren::LightInstance>> l = addLights(3);
    l[1]->remove();
    l[1]->setPosition({1, 2, 3});
    l[1]->remove();  // a second removal does nothing either
    EXPECT_EQ(2u, env->lights.size());
    qo::Ref<ren::LightInstance> unattached = env->addLight();
    unattached->remove();  // not attached: nothing, and a later setter still attaches
    unattached->setEnabled(false);
    EXPECT_EQ(3u, env->lights.size());

    env->setPrimaryLight(l[2].get());
    env->clear();
    EXPECT_TRUE(env->lights.empty());
    EXPECT_EQ(-1, env->primaryLight);
    for (const auto& p : l) p->setDiffuseColor({1, 1, 1, 1});
    unattached->setDirection({0, 0, 1});
    EXPECT_TRUE(env->lights.empty());
    ASSERT_EQ(1u, env->layers.size());
    EXPECT_EQ(0, env->defaultLayer);
    EXPECT_EQ(nullptr, env->layers[0].binder.get());
    // New lights enter again.
    qo::Ref<ren::LightInstance> fresh = env->addLight();
    fresh->setEnabled(true);
    EXPECT_EQ(1u, env->lights.size());
    expectConsistentTables();
}

TEST_F(LightingEnvironmentTest, ThePrimaryLightAndFogMustBeOfThisEnvironment) {
    qo::Ref<ren::LightingEnvironment> otherRef = scene->createLightingEnvironment();
    auto* other = static_cast<Env*>(otherRef.get());
    std::vector<qo::Ref<ren::LightInstance>> mine = addLights(2);
    qo::Ref<ren::LightInstance> foreign = other->addLight();
    foreign->setEnabled(true);
    qo::Ref<ren::FogInstance> myFog = env->addFog();
    qo::Ref<ren::FogInstance> foreignFog = other->addFog();
    foreignFog->setDensity(1);

    // An unattached light becomes attached by being made primary.
    qo::Ref<ren::LightInstance> late = env->addLight();
    env->setPrimaryLight(late.get());
    EXPECT_EQ(2, env->primaryLight);
    EXPECT_EQ(3u, env->lights.size());
    env->setPrimaryFog(myFog.get());
    EXPECT_EQ(0, env->primaryFog);

    // Refused: the primary light and fog stay as they were.
    env->setPrimaryLight(foreign.get());
    EXPECT_EQ(2, env->primaryLight);
    env->setPrimaryFog(foreignFog.get());
    EXPECT_EQ(0, env->primaryFog);
    // A removed light belongs to no environment any more.
    mine[0]->remove();
    env->setPrimaryLight(mine[0].get());
    EXPECT_EQ(0, env->primaryLight);  // the primary light moved into the hole
    EXPECT_EQ(late.get(), env->lights[0].instance.get());

    env->setPrimaryLight(nullptr);
    env->setPrimaryFog(nullptr);
    EXPECT_EQ(-1, env->primaryLight);
    EXPECT_EQ(-1, env->primaryFog);
    EXPECT_EQ(1u, other->lights.size());
}

// [SECTION] Shapes

TEST_F(LightingEnvironmentTest, EachSetterSequenceGivesItsShape) {
    qo::Mat4x4f perspective = qo::Mat4x4f::identity();
    perspective[11] = -1;
    perspective[15] = 0;
    qo::Mat4x4f box = qo::Mat4x4f::scaleTranslation({0.5f, 0.5f, 0.5f}, {1, 2, 3});
    struct Case {
        const char* name;
        std::function<void(ren::LightInstance&)> apply;
        Env::LightShape shape;
    };
    const Case cases[] = {
        {"only a colour", [](ren::LightInstance& l) { l.setDiffuseColor({1, 1, 1, 1}); }, Env::LS_None},
        {"direction", [](ren::LightInstance& l) { l.setDirection({0, -1, 0}); }, Env::LS_Directional},
        {"position", [](ren::LightInstance& l) { l.setPosition({1, 2, 3}); }, Env::LS_Point},
        {"radius", [](ren::LightInstance& l) { l.setRadius(2); }, Env::LS_Point},
        {"sweep axis", [](ren::LightInstance& l) { l.setSweepAxis({0, 0, 2}); }, Env::LS_Capsule},
        {"capsule, then position",
         [](ren::LightInstance& l) {
             l.setSweepAxis({0, 3, 0});
             l.setPosition({1, 1, 1});
             l.setRadius(4);
         },
         Env::LS_Capsule},
        {"capsule, then zero axis",
         [](ren::LightInstance& l) {
             l.setSweepAxis({0, 3, 0});
             l.setSweepAxis({0, 0, 0});
         },
         Env::LS_Point},
        {"affine transform", [&](ren::LightInstance& l) { l.setTransform(box); }, Env::LS_Box},
        {"projective transform", [&](ren::LightInstance& l) { l.setTransform(perspective, perspective); },
         Env::LS_ProjectiveBox},
        {"point, then direction",
         [](ren::LightInstance& l) {
             l.setPosition({1, 1, 1});
             l.setDirection({1, 0, 0});
         },
         Env::LS_Directional},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qo::Ref<ren::LightInstance> l = env->addLight();
        c.apply(*l);
        ASSERT_TRUE(proxy(l)->isAttached());
        EXPECT_EQ(c.shape, env->lights[size_t(proxy(l)->index)].shape);
        l->remove();
    }
}

TEST_F(LightingEnvironmentTest, TheTransformRecordHoldsEachShapesParameters) {
    qo::Ref<ren::LightInstance> l = env->addLight();
    l->setPosition({1, 2, 3});
    l->setRadius(4);
    l->setSweepAxis({0, 0, -2});
    const qo::Mat4x4f& t = env->lights[0].transform;
    EXPECT_EQ((std::vector<float>{1, 2, 3, 4, 0, 0, -1, 2}), std::vector<float>(&t[0], &t[0] + 8));
    l->setDirection({0, 1, 0});
    EXPECT_EQ((std::vector<float>{0, 1, 0, 0}), std::vector<float>(&t[0], &t[0] + 4));
    // A zero axis is guarded, not divided by.
    l->setSweepAxis({0, 0, 0});
    EXPECT_EQ((std::vector<float>{0, 0, 0, 0}), std::vector<float>(&t[4], &t[4] + 4));
}

// [SECTION] Layers

TEST_F(LightingEnvironmentTest, DistanceFieldLayersSortBeforeTheDefaultLayerAndTheirLightsFollow) {
    std::vector<qo::Ref<ren::LightInstance>> l = addLights(3);
    qo::Ref<ren::LightDistanceField> field = env->createDistanceField("field");
    auto* own = static_cast<RasRenLightDistanceField*>(field.get());
    // Appended after the default layer, and not sorted before the next viewport.
    ASSERT_EQ(3u, env->layers.size());
    EXPECT_EQ(-1.0f, env->layers[1].order);
    EXPECT_EQ(-0.99999988f, env->layers[2].order);
    EXPECT_EQ(1u, own->getBinder()->index);
    EXPECT_EQ(2u, own->getResolverBinder()->index);
    EXPECT_FALSE(env->layersDirty);
    l[1]->setLayer(field.get());
    l[2]->setLayer(field->getResolver());
    EXPECT_EQ((std::vector<int>{0}), layerNames(0));
    EXPECT_EQ((std::vector<int>{1}), layerNames(1));
    expectConsistentTables();

    // An order change marks the table; the next viewport sorts it.
    env->setLayerOrder(0, 0.0f);
    EXPECT_TRUE(env->layersDirty);
    qo::Ref<ren::SceneViewport> v = orthoViewport({0, 0, W, H}, scene.get());
    env->beginViewport(impl(v));
    env->endViewport();
    EXPECT_FALSE(env->layersDirty);
    EXPECT_EQ((std::vector<float>{-1.0f, -0.99999988f, 0.0f}),
              (std::vector<float>{env->layers[0].order, env->layers[1].order, env->layers[2].order}));
    EXPECT_EQ(2, env->defaultLayer);
    EXPECT_EQ(0u, own->getBinder()->index);
    EXPECT_EQ(1u, own->getResolverBinder()->index);
    EXPECT_EQ((std::vector<int>{1}), layerNames(0));
    EXPECT_EQ((std::vector<int>{2}), layerNames(1));
    EXPECT_EQ((std::vector<int>{0}), layerNames(2));
    expectConsistentTables();

    // Back to the default layer, then the field's layers go and take nothing with them.
    l[2]->setLayer(nullptr);
    EXPECT_EQ((std::vector<int>{0, 2}), layerNames(env->defaultLayer));
    l[0]->setLayer(field.get());
    own->getBinder()->remove();
    own->getResolverBinder()->remove();
    ASSERT_EQ(1u, env->layers.size());
    EXPECT_EQ(0, env->defaultLayer);
    EXPECT_EQ((std::vector<int>{2, 1, 0}), layerNames(0));
    expectConsistentTables();
}

TEST_F(LightingEnvironmentTest, RemovingALayerMovesTheLastOneIntoItsPlace) {
    qo::Ref<ren::LightDistanceField> a = env->createDistanceField("a");
    qo::Ref<ren::LightDistanceField> b = env->createDistanceField("b");
    auto* ownA = static_cast<RasRenLightDistanceField*>(a.get());
    auto* ownB = static_cast<RasRenLightDistanceField*>(b.get());
    std::vector<qo::Ref<ren::LightInstance>> l = addLights(2);
    l[0]->setLayer(b->getResolver());  // layer 4, the last
    l[1]->setLayer(a.get());           // layer 1
    ownA->getBinder()->remove();       // layer 4 moves into 1
    ASSERT_EQ(4u, env->layers.size());
    EXPECT_EQ(1u, ownB->getResolverBinder()->index);
    EXPECT_EQ(1, env->lights[0].layer);
    EXPECT_EQ(0, env->lights[1].layer);
    EXPECT_TRUE(env->layersDirty);
    expectConsistentTables();
    // The default layer is never removed.
    env->removeLayer(env->defaultLayer);
    EXPECT_EQ(4u, env->layers.size());
}

TEST_F(LightingEnvironmentTest, EqualAndUnorderedLayerOrdersStillSortIntoAPermutation) {
    std::vector<qo::Ref<ren::LightDistanceField>> fields;
    for (int i = 0; i < 12; ++i) fields.push_back(env->createDistanceField("f"));
    std::vector<qo::Ref<ren::LightInstance>> l = addLights(25);
    for (int i = 0; i < 25; ++i) l[size_t(i)]->setLayer(i % 2 ? fields[size_t(i % 12)].get() : fields[size_t(i % 12)]->getResolver());
    for (size_t k = 0; k < env->layers.size(); ++k)
        env->setLayerOrder(int(k), k % 3 == 0 ? std::nanf("") : float(k % 4));
    env->sortLayers();
    std::set<unsigned long> indices;
    for (size_t k = 0; k < env->layers.size(); ++k)
        if (env->layers[k].binder) {
            EXPECT_EQ(k, env->layers[k].binder->index);
            indices.insert(env->layers[k].binder->index);
        } else {
            EXPECT_EQ(int(k), env->defaultLayer);
        }
    EXPECT_EQ(24u, indices.size());
    expectConsistentTables();
}

// [SECTION] Fogs

TEST_F(LightingEnvironmentTest, FogsAttachLazilyAndRemoveBySwap) {
    qo::Ref<ren::FogInstance> idle = env->addFog();
    EXPECT_TRUE(env->fogs.empty());
    std::vector<qo::Ref<ren::FogInstance>> f;
    for (int i = 0; i < 3; ++i) {
        f.push_back(env->addFog());
        f.back()->setDensity(float(i));
    }
    const Env::FogState& first = env->fogs[0];
    EXPECT_TRUE(first.enabled);
    EXPECT_EQ(0.0f, first.radius);
    EXPECT_EQ(0.0f, first.color.r);
    EXPECT_EQ(1.0f, first.color.a);
    env->setPrimaryFog(f[2].get());
    f[0]->remove();
    ASSERT_EQ(2u, env->fogs.size());
    EXPECT_EQ(2.0f, env->fogs[0].density);
    EXPECT_EQ(1.0f, env->fogs[1].density);
    EXPECT_EQ(0, env->primaryFog);
    f[0]->setDensity(5);
    EXPECT_EQ(2u, env->fogs.size());
    f[2]->remove();
    EXPECT_EQ(-1, env->primaryFog);
    expectConsistentTables();
    env->clear();
    f[1]->setColor({1, 1, 1, 1});
    EXPECT_TRUE(env->fogs.empty());
}

// [SECTION] Fatal misuse

using LightingEnvironmentDeathTest = LightingEnvironmentTest;

TEST_F(LightingEnvironmentDeathTest, MisusesThatStopTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // llvmpipe runs threads of its own
    EXPECT_DEATH(env->createShadowMap(8, 16, 16), "Unsupported shadow map depth specified");
    qo::Ref<ren::LightingEnvironment> other = scene->createLightingEnvironment();
    qo::Ref<ren::ShadowMap> foreignMap = other->createShadowMap(16, 16, 16);
    qo::Ref<ren::LightDistanceField> foreignField = other->createDistanceField("f");
    qo::Ref<ren::LightInstance> l = env->addLight();
    l->setEnabled(true);
    EXPECT_DEATH(l->setShadowMap(foreignMap.get()), "Attempted assignment of shadow map across lighting environments");
    EXPECT_DEATH(l->setLayer(foreignField.get()), "Invalid light layer provided.  \\(Wrong environment\\?\\)");
    Env::LightState shapeless;
    EXPECT_DEATH(Env::getTechnique(shapeless), "Light shape not supported yet");
    qo::Ref<RasRenEffect> effect = ren->getRasRenEffect("solid_unlit", false);
    EXPECT_DEATH(env->applyLight(effect.get(), shapeless, qo::Mat4x4f::identity(), qo::Mat4x4f::identity()),
                 "Light shape not implemented");
}

TEST_F(LightingEnvironmentTest, ShadowMapsOfEachDepthAreKeptInTheSetWhileTheyLive) {
    qo::Ref<ren::ShadowMap> a = env->createShadowMap(16, 8, 8);
    qo::Ref<ren::ShadowMap> b = env->createShadowMap(24, 8, 8);
    qo::Ref<ren::ShadowMap> c = env->createShadowMap(32, 8, 8);
    EXPECT_EQ(3u, env->shadowMaps.size());
    qo::Ref<ren::LightInstance> l = env->addLight();
    l->setShadowMap(a.get());
    l->setShadowMap(a.get());  // the same map again keeps it bound once
    EXPECT_EQ(1, static_cast<RasRenShadowMap*>(a.get())->bindCount);
    l->setShadowMap(b.get());
    EXPECT_EQ(0, static_cast<RasRenShadowMap*>(a.get())->bindCount);
    EXPECT_EQ(1, static_cast<RasRenShadowMap*>(b.get())->bindCount);
    c = nullptr;
    EXPECT_EQ(2u, env->shadowMaps.size());
    // The light's reference keeps its map.
    b = nullptr;
    EXPECT_EQ(2u, env->shadowMaps.size());
    l->remove();
    EXPECT_EQ(1u, env->shadowMaps.size());
}

} // namespace
} // namespace gltest
