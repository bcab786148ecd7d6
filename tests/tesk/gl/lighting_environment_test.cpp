// Lighting environments over the real renderer: the light, fog and layer tables (swap removal,
// shapes, layer order), the light and fog proxies, the fatal misuses, and the light pass drawn
// with probe techniques that each write their own colour.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <cstring>
#include <set>

#include "tesk/rasren_private/rasren_light_instance.h"
#include "tesk/rasren_private/rasren_light_layer.h"
#include "tesk/rasren_private/rasren_lighting_engine.h"
#include "tesk/rasren_private/rasren_lighting_environment.h"
#include "tesk/rasren_private/rasren_mesh_instance.h"
#include "tesk/rasren_private/rasren_shadow_map.h"
#include "tests/tesk/gl/lighting_fixture.h"

namespace gltest {
namespace {

using Env = RasRenLightingEnvironment;

// Shared base for the tests below. They drive the environment through the public proxies and then
// read its light, fog and layer tables directly, because a wrong index or layer slot left by a
// swap would not show in what the proxies return.
class LightingEnvironmentTest : public EnvironmentTest {
protected:
    // The downcast is unchecked. It holds because the lights passed in come from addLight of a
    // RasRenLightingEnvironment.
    static RasRenLightInstance* proxy(const qo::Ref<ren::LightInstance>& l) {
        return static_cast<RasRenLightInstance*>(l.get());
    }
    // n lights, each attached by a diffuse colour that names it (red = its number).
    std::vector<qo::Ref<ren::LightInstance>> addLights(int n) {
        std::vector<qo::Ref<ren::LightInstance>> out;
        for (int i = 0; i < n; ++i) {
            out.push_back(env->addLight());
            // The setter is what puts the light into the table. The number in red travels with the
            // light's state, so a test can still tell which light is which after removals have
            // changed the table indices.
            out.back()->setDiffuseColor({float(i), 0, 0, 1});
        }
        return out;
    }
    // Every light sits in exactly one layer at its slot, and its proxy knows its index.
    void expectConsistentTables() {
        // Counting the listed entries closes a gap in the slot checks. A light has one layer and
        // one layerSlot, so a light listed twice fails a check below, and a light listed nowhere
        // makes this sum fall short of the table size.
        size_t listed = 0;
        for (size_t k = 0; k < env->layers().size(); ++k) {
            const auto& list = env->layers()[k].lights;
            listed += list.size();
            for (size_t s = 0; s < list.size(); ++s) {
                const Env::LightState& l = env->lights()[size_t(list[s])];
                EXPECT_EQ(int(k), l.layer) << "light " << list[s];
                EXPECT_EQ(int(s), l.layerSlot) << "light " << list[s];
            }
        }
        EXPECT_EQ(env->lights().size(), listed);
        // The reverse link: a proxy finds its state by index, so an entry that moves without its
        // proxy being told would make later setters write into another light or fog.
        for (size_t i = 0; i < env->lights().size(); ++i) EXPECT_EQ(int(i), env->lights()[i].instance->index());
        for (size_t i = 0; i < env->fogs().size(); ++i) EXPECT_EQ(int(i), env->fogs()[i].instance->index());
    }
    // The lights' names (red of the diffuse colour) in the order a layer lists them.
    std::vector<int> layerNames(int layer) {
        std::vector<int> out;
        for (int i : env->layers()[size_t(layer)].lights) out.push_back(int(env->lights()[size_t(i)].diffuse.r));
        return out;
    }
};

// [SECTION] Light table

TEST_F(LightingEnvironmentTest, ALightEntersTheTableAtItsFirstSetterWithTheDefaultValues) {
    qo::Ref<ren::LightInstance> idle = env->addLight();
    qo::Ref<ren::LightInstance> lit = env->addLight();
    EXPECT_TRUE(env->lights().empty());
    EXPECT_FALSE(proxy(idle)->isAttached());

    // Any one setter would do here. This one sets a field whose value can be told from the
    // defaults checked below, while the idle light above gets no setter and must stay out.
    lit->setSpecularColor({0.5f, 0.25f, 0.125f, 1});
    ASSERT_EQ(1u, env->lights().size());
    const Env::LightState& l = env->lights()[0];
    EXPECT_EQ(lit.get(), l.instance.get());
    EXPECT_EQ(Env::LS_None, l.shape);
    EXPECT_TRUE(l.enabled);
    EXPECT_FALSE(l.debug);
    EXPECT_EQ(0.0f, l.diffuse.r);
    EXPECT_EQ(1.0f, l.diffuse.a);
    EXPECT_EQ(0.25f, l.specular.g);
    EXPECT_EQ(qo::Mat4x4f::identity(), l.transform);
    EXPECT_EQ(env->defaultLayer(), l.layer);
    EXPECT_EQ(nullptr, l.volume.get());
    // The application's reference does not hold the light in the table or take it out.
    lit = nullptr;
    // The consistency check after this reads the instance through the table, so the table's own
    // reference must still keep the proxy alive.
    EXPECT_EQ(1u, env->lights().size());
    expectConsistentTables();
}

// Swap removal keeps the light table dense, so removing one light can change the index of another.
// The cases cover the first, middle and last light, with the primary light being the removed one,
// the moved one or one that stays.
TEST_F(LightingEnvironmentTest, RemovalFillsTheHoleWithTheLastLightWhichGoesToTheEndOfItsLayer) {
    struct Case {
        // Both are positions in the vector from addLights, which before the removal are also the
        // light's name and its table index.
        int remove, primary;
        std::vector<int> namesAfter;  // light names by table index
        std::vector<int> layerAfter;  // names in the default layer's order
        int primaryNameAfter;         // -1: none
    };
    // First row traced: the table holds 0, 1, 2 and light 0 goes. Light 2 fills index 0, giving
    // names 2, 1. In the layer list light 0 is dropped and the moved light is entered again at the
    // end, giving 1, 2. The primary light is still light 2, now at index 0. Removing light 2
    // itself moves nothing.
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
        // The cases share one environment, so it is emptied first. Otherwise the new lights would
        // not start at index 0 and the names would not match the indices.
        env->clear();
        std::vector<qo::Ref<ren::LightInstance>> l = addLights(3);
        env->setPrimaryLight(l[size_t(c.primary)].get());
        l[size_t(c.remove)]->remove();
        std::vector<int> names;
        for (const auto& s : env->lights()) names.push_back(int(s.diffuse.r));
        EXPECT_EQ(c.namesAfter, names);
        EXPECT_EQ(c.layerAfter, layerNames(env->defaultLayer()));
        const int primary = env->primaryLight();
        // The primary light is compared by name because its index may change rightly: in the first
        // row it goes from 2 to 0 and still means the same light.
        EXPECT_EQ(c.primaryNameAfter, primary < 0 ? -1 : int(env->lights()[size_t(primary)].diffuse.r));
        EXPECT_FALSE(proxy(l[size_t(c.remove)])->isAttached());
        EXPECT_EQ(nullptr, proxy(l[size_t(c.remove)])->environment());
        expectConsistentTables();
    }
}

TEST_F(LightingEnvironmentTest, ARemovedOrClearedLightStaysOutForGood) {
    std::vector<qo::Ref<ren::LightInstance>> l = addLights(3);
    // Removal is final for a proxy that was attached: the setter on the next line must not attach
    // it again the way a first setter attaches a new light.
    l[1]->remove();
    l[1]->setPosition({1, 2, 3});
    l[1]->remove();  // a second removal does nothing either
    EXPECT_EQ(2u, env->lights().size());
    qo::Ref<ren::LightInstance> unattached = env->addLight();
    unattached->remove();  // not attached: nothing, and a later setter still attaches
    // Two lights were left after the removal, and this setter attaches the third. Calling remove
    // on a proxy that was not yet attached must not use up its chance to attach.
    unattached->setEnabled(false);
    EXPECT_EQ(3u, env->lights().size());

    env->setPrimaryLight(l[2].get());
    env->clear();
    EXPECT_TRUE(env->lights().empty());
    EXPECT_EQ(-1, env->primaryLight());
    // These proxies were cut off by clear and not by their own remove. Both ways must leave
    // setters without effect, or old handles would fill the emptied table again.
    for (const auto& p : l) p->setDiffuseColor({1, 1, 1, 1});
    unattached->setDirection({0, 0, 1});
    EXPECT_TRUE(env->lights().empty());
    // What clear leaves is the default layer alone, at index 0 and without a binder, so a new
    // light has a layer to go to at once.
    ASSERT_EQ(1u, env->layers().size());
    EXPECT_EQ(0, env->defaultLayer());
    EXPECT_EQ(nullptr, env->layers()[0].binder.get());
    // New lights enter again.
    qo::Ref<ren::LightInstance> fresh = env->addLight();
    fresh->setEnabled(true);
    EXPECT_EQ(1u, env->lights().size());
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
    // The two lights of addLights hold indices 0 and 1, so the late one enters at 2. The fog below
    // has had no setter either and likewise enters by being made primary, at index 0.
    env->setPrimaryLight(late.get());
    EXPECT_EQ(2, env->primaryLight());
    EXPECT_EQ(3u, env->lights().size());
    env->setPrimaryFog(myFog.get());
    EXPECT_EQ(0, env->primaryFog());

    // Refused: the primary light and fog stay as they were.
    env->setPrimaryLight(foreign.get());
    // Had the foreign light's own index been taken over, this would read 0, because it is the
    // first light of the other environment.
    EXPECT_EQ(2, env->primaryLight());
    env->setPrimaryFog(foreignFog.get());
    EXPECT_EQ(0, env->primaryFog());
    // A removed light belongs to no environment any more.
    mine[0]->remove();
    // The removed light is refused, so the primary index of 0 below comes from the swap: the late
    // light was last at index 2 and filled the hole at 0.
    env->setPrimaryLight(mine[0].get());
    EXPECT_EQ(0, env->primaryLight());  // the primary light moved into the hole
    EXPECT_EQ(late.get(), env->lights()[0].instance.get());

    env->setPrimaryLight(nullptr);
    env->setPrimaryFog(nullptr);
    EXPECT_EQ(-1, env->primaryLight());
    EXPECT_EQ(-1, env->primaryFog());
    EXPECT_EQ(1u, other->lights().size());
}

// [SECTION] Shapes

TEST_F(LightingEnvironmentTest, EachSetterSequenceGivesItsShape) {
    // Elements are stored by column, so 3, 7, 11 and 15 form the bottom row. With -1 and 0 here
    // the row gives w = -z instead of 1, which makes the matrix projective and not affine.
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
             // A sweep axis makes the light a capsule, and the position and radius set afterwards
             // must not turn it back into a point. In the next case a zero axis does so.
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
             // The later setter decides: a direction replaces the point shape.
             l.setPosition({1, 1, 1});
             l.setDirection({1, 0, 0});
         },
         Env::LS_Directional},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new light for each case, since the shape depends on the setters called before.
        // Removing it at the end keeps the sequences apart.
        qo::Ref<ren::LightInstance> l = env->addLight();
        c.apply(*l);
        ASSERT_TRUE(proxy(l)->isAttached());
        EXPECT_EQ(c.shape, env->lights()[size_t(proxy(l)->index())].shape);
        l->remove();
    }
}

TEST_F(LightingEnvironmentTest, TheTransformRecordHoldsEachShapesParameters) {
    qo::Ref<ren::LightInstance> l = env->addLight();
    l->setPosition({1, 2, 3});
    l->setRadius(4);
    l->setSweepAxis({0, 0, -2});
    // This refers into the table entry itself, so the later checks see what the setters write. No
    // light is added or removed while it is in use.
    const qo::Mat4x4f& t = env->lights()[0].transform;
    // Floats 0 to 2 hold the position, 3 the radius, 4 to 6 the sweep axis as a unit vector and 7
    // its length. The axis (0, 0, -2) is therefore stored as (0, 0, -1) and 2.
    EXPECT_EQ((std::vector<float>{1, 2, 3, 4, 0, 0, -1, 2}), std::vector<float>(&t[0], &t[0] + 8));
    l->setDirection({0, 1, 0});
    // A direction reuses the first four floats, so it overwrites the position and radius set
    // before, with 0 in the fourth.
    EXPECT_EQ((std::vector<float>{0, 1, 0, 0}), std::vector<float>(&t[0], &t[0] + 4));
    // A zero axis is guarded, not divided by.
    l->setSweepAxis({0, 0, 0});
    // Dividing by the zero length would leave NaN in the record. NaN equals nothing, not even
    // itself, so this comparison would fail.
    EXPECT_EQ((std::vector<float>{0, 0, 0, 0}), std::vector<float>(&t[4], &t[4] + 4));
}

// [SECTION] Layers

TEST_F(LightingEnvironmentTest, DistanceFieldLayersSortBeforeTheDefaultLayerAndTheirLightsFollow) {
    std::vector<qo::Ref<ren::LightInstance>> l = addLights(3);
    qo::Ref<ren::LightDistanceField> field = env->createDistanceField("field");
    auto* own = static_cast<RasRenLightDistanceField*>(field.get());
    // Appended after the default layer, and not sorted before the next viewport.
    ASSERT_EQ(3u, env->layers().size());
    EXPECT_EQ(-1.0f, env->layers()[1].order);
    // The resolver's order lies just above the -1 of its field, so it sorts right behind the field
    // and still ahead of the default layer.
    EXPECT_EQ(-0.99999988f, env->layers()[2].order);
    EXPECT_EQ(1u, own->getBinder()->index());
    EXPECT_EQ(2u, own->getResolverBinder()->index());
    EXPECT_FALSE(env->layersDirty());
    // One light goes to the field, one to its resolver and one stays. After the sort each layer
    // can then be recognised by the light it lists.
    l[1]->setLayer(field.get());
    l[2]->setLayer(field->getResolver());
    EXPECT_EQ((std::vector<int>{0}), layerNames(0));
    EXPECT_EQ((std::vector<int>{1}), layerNames(1));
    expectConsistentTables();

    // An order change marks the table; the next viewport sorts it.
    env->setLayerOrder(0, 0.0f);
    EXPECT_TRUE(env->layersDirty());
    // Sorting happens in beginViewport, so an empty begin and end pair is enough to trigger it.
    // The viewport needs nothing drawn in it.
    qo::Ref<ren::SceneViewport> v = orthoViewport({0, 0, W, H}, scene.get());
    env->beginViewport(impl(v));
    env->endViewport();
    EXPECT_FALSE(env->layersDirty());
    EXPECT_EQ((std::vector<float>{-1.0f, -0.99999988f, 0.0f}),
              (std::vector<float>{env->layers()[0].order, env->layers()[1].order, env->layers()[2].order}));
    // The sort moves layers, so whatever stores a layer index has to be rewritten with it: the
    // default layer's index, the index in each binder and the layer field of the lights.
    EXPECT_EQ(2, env->defaultLayer());
    EXPECT_EQ(0u, own->getBinder()->index());
    EXPECT_EQ(1u, own->getResolverBinder()->index());
    EXPECT_EQ((std::vector<int>{1}), layerNames(0));
    EXPECT_EQ((std::vector<int>{2}), layerNames(1));
    EXPECT_EQ((std::vector<int>{0}), layerNames(2));
    expectConsistentTables();

    // Back to the default layer, then the field's layers go and take nothing with them.
    l[2]->setLayer(nullptr);
    EXPECT_EQ((std::vector<int>{0, 2}), layerNames(env->defaultLayer()));
    // The field's list becomes 1, 0 and the default layer keeps only light 2. This sets up the
    // order checked after the removals.
    l[0]->setLayer(field.get());
    // The field is at 0 and the default layer is last at 2, so the default layer itself moves into
    // the hole and its index becomes 0. The field's lights are appended to its list in their old
    // order: 2, then 1, 0.
    own->getBinder()->remove();
    own->getResolverBinder()->remove();
    ASSERT_EQ(1u, env->layers().size());
    EXPECT_EQ(0, env->defaultLayer());
    EXPECT_EQ((std::vector<int>{2, 1, 0}), layerNames(0));
    expectConsistentTables();
}

TEST_F(LightingEnvironmentTest, RemovingALayerMovesTheLastOneIntoItsPlace) {
    // Each field adds two layers after the default one: a at 1, its resolver at 2, b at 3 and its
    // resolver at 4.
    qo::Ref<ren::LightDistanceField> a = env->createDistanceField("a");
    qo::Ref<ren::LightDistanceField> b = env->createDistanceField("b");
    auto* ownA = static_cast<RasRenLightDistanceField*>(a.get());
    auto* ownB = static_cast<RasRenLightDistanceField*>(b.get());
    std::vector<qo::Ref<ren::LightInstance>> l = addLights(2);
    l[0]->setLayer(b->getResolver());  // layer 4, the last
    l[1]->setLayer(a.get());           // layer 1
    ownA->getBinder()->remove();       // layer 4 moves into 1
    ASSERT_EQ(4u, env->layers().size());
    // Three records must follow the move from 4 to 1: the binder's index, the layer of light 0 and
    // that light's slot. Light 1 was in the removed layer and goes to the default layer at 0.
    EXPECT_EQ(1u, ownB->getResolverBinder()->index());
    EXPECT_EQ(1, env->lights()[0].layer);
    EXPECT_EQ(0, env->lights()[1].layer);
    // Moving the last layer forward can break the sort order, so a removal marks the table for the
    // next sort.
    EXPECT_TRUE(env->layersDirty());
    expectConsistentTables();
    // The default layer is never removed.
    env->removeLayer(env->defaultLayer());
    EXPECT_EQ(4u, env->layers().size());
}

// NaN compares false with everything, so comparing such orders with a plain less-than is not a
// valid ordering for std::sort, whose behaviour is then undefined. The test asks for no particular
// order, just that no layer is lost or doubled and that the links still agree.
TEST_F(LightingEnvironmentTest, EqualAndUnorderedLayerOrdersStillSortIntoAPermutation) {
    std::vector<qo::Ref<ren::LightDistanceField>> fields;
    // Twelve fields give 24 layers with a binder, 25 with the default layer.
    for (int i = 0; i < 12; ++i) fields.push_back(env->createDistanceField("f"));
    std::vector<qo::Ref<ren::LightInstance>> l = addLights(25);
    // Odd lights go to a field and even ones to a resolver. As 12 is even, each remainder names
    // one layer, so 12 layers hold two or three lights and the others are empty: lights 0, 12 and
    // 24 share the resolver of field 0.
    for (int i = 0; i < 25; ++i) l[size_t(i)]->setLayer(i % 2 ? fields[size_t(i % 12)].get() : fields[size_t(i % 12)]->getResolver());
    for (size_t k = 0; k < env->layers().size(); ++k)
        env->setLayerOrder(int(k), k % 3 == 0 ? std::nanf("") : float(k % 4));
    // Called directly, so the result does not hang on a viewport or on the dirty mark.
    env->sortLayers();
    std::set<unsigned long> indices;
    for (size_t k = 0; k < env->layers().size(); ++k)
        if (env->layers()[k].binder) {
            EXPECT_EQ(k, env->layers()[k].binder->index());
            indices.insert(env->layers()[k].binder->index());
        } else {
            // The default layer is the one without a binder, so the environment's own index for it
            // is checked instead.
            EXPECT_EQ(int(k), env->defaultLayer());
        }
    // 24 different indices from 24 binders mean that no two binders claim the same place.
    EXPECT_EQ(24u, indices.size());
    expectConsistentTables();
}

// [SECTION] Fogs

TEST_F(LightingEnvironmentTest, FogsAttachLazilyAndRemoveBySwap) {
    qo::Ref<ren::FogInstance> idle = env->addFog();
    EXPECT_TRUE(env->fogs().empty());
    std::vector<qo::Ref<ren::FogInstance>> f;
    for (int i = 0; i < 3; ++i) {
        f.push_back(env->addFog());
        // The density attaches the fog and also names it, as the red colour does for lights.
        f.back()->setDensity(float(i));
    }
    const Env::FogState& first = env->fogs()[0];
    EXPECT_TRUE(first.enabled);
    EXPECT_EQ(0.0f, first.radius);
    EXPECT_EQ(0.0f, first.color.r);
    EXPECT_EQ(1.0f, first.color.a);
    // The primary fog is the last one, so removing the first moves it from index 2 to 0. The
    // densities then read 2, 1 and the primary index must follow to 0.
    env->setPrimaryFog(f[2].get());
    f[0]->remove();
    ASSERT_EQ(2u, env->fogs().size());
    EXPECT_EQ(2.0f, env->fogs()[0].density);
    EXPECT_EQ(1.0f, env->fogs()[1].density);
    EXPECT_EQ(0, env->primaryFog());
    // A removed fog keeps the rule of removed lights: its setters do not bring it back.
    f[0]->setDensity(5);
    EXPECT_EQ(2u, env->fogs().size());
    // The primary fog itself goes this time, so the index must become -1 and not pass to the fog
    // that is left.
    f[2]->remove();
    EXPECT_EQ(-1, env->primaryFog());
    expectConsistentTables();
    env->clear();
    f[1]->setColor({1, 1, 1, 1});
    EXPECT_TRUE(env->fogs().empty());
}

// [SECTION] Lifetimes (run under the address sanitizer too)

TEST_F(LightingEnvironmentTest, AnEnvironmentOutlivesItsSceneAndItsObjectsOutliveIt) {
    qo::Ref<ren::LightInstance> point = env->addLight();
    point->setPosition({1, 2, 3});
    point->setRadius(2);
    qo::Ref<Texture> gobo = ren->createTexture(TF_A8R8G8B8, 1, 1, 1, TF_AllNearest, false, 0);
    point->setGobo(gobo.get());
    point->setDebug(true);
    qo::Ref<Texture> lookup = env->createAmbientLookup(qo::Color4f::White, qo::Color4f::White, qo::Color4f::White,
                                                       qo::Color4f::White);
    ASSERT_NE(nullptr, lookup.get());
    env->setAmbient({0, 0, 1}, {0, 0, 0}, lookup.get());
    ASSERT_NE(nullptr, env->lights()[0].gobo.get());
    ASSERT_NE(nullptr, env->ambientLookup());
    // A reference of the test's own, so that the volume's transform can still be read once the
    // scene has gone.
    qo::Ref<RasRenMeshInstance> volume = env->lights()[0].volume;
    ASSERT_NE(nullptr, volume.get());
    qo::Ref<ren::FogInstance> fog = env->addFog();
    fog->setRadius(1);

    // The scene goes first: the environment drops what came from it and stays usable.
    scene = nullptr;
    // Cleared together with scene, so that nothing below reaches the scene through the fixture.
    own = nullptr;
    EXPECT_EQ(nullptr, env->scene());
    EXPECT_EQ(nullptr, env->getRasRen());
    EXPECT_EQ(nullptr, env->lights()[0].gobo.get());
    EXPECT_EQ(nullptr, env->ambientLookup());
    point->setPosition({4, 5, 6});  // the volume there is still moved
    // The volume's scale is the light's radius of 2 and its translation the new position, so the
    // light still updates a volume it already has without a scene.
    EXPECT_EQ(qo::Mat4x4f::scaleTranslation({2, 2, 2}, {4, 5, 6}), volume->transforms()[0]);
    point->setGobo(gobo.get());
    // Without a scene the gobo, debug and ambient setters change nothing: the gobo stays null,
    // debug stays true, and the ambient direction keeps the z of 1 from the first call where the
    // new one would give 0.
    point->setDebug(false);
    env->setAmbient({1, 0, 0}, {0, 0, 0}, nullptr);
    EXPECT_EQ(nullptr, env->lights()[0].gobo.get());
    EXPECT_TRUE(env->lights()[0].debug);
    EXPECT_EQ(1.0f, env->ambientDir().z);
    EXPECT_EQ(nullptr, env->createAmbientLookup(qo::Color4f::Black, qo::Color4f::Black, qo::Color4f::Black,
                                                qo::Color4f::Black)
                           .get());
    qo::Ref<ren::LightInstance> late = env->addLight();
    // The light still enters the table, at index 1.
    late->setRadius(1);  // no scene: no new volume
    EXPECT_EQ(nullptr, env->lights()[1].volume.get());
    fog->setPosition({1, 1, 1});

    // Then the environment: its lights and fogs stay inert.
    env = nullptr;
    environment = nullptr;
    // The handles now outlive the tables they point into. Each call must see that the environment
    // has gone before it uses its stored index.
    point->setRadius(3);
    point->remove();
    fog->setDensity(1);
    fog->remove();
    late->setEnabled(false);
}

TEST_F(LightingEnvironmentTest, AnEnvironmentThatGoesTakesItsVolumesOutOfTheScene) {
    // The scene may hold meshes already, so the checks count from here.
    const size_t before = own->meshes().size();
    qo::Ref<ren::LightInstance> point = env->addLight();
    point->setPosition({1, 2, 3});
    qo::Ref<ren::LightInstance> box = env->addLight();
    box->setTransform(qo::Mat4x4f::identity());
    qo::Ref<ren::FogInstance> fog = env->addFog();
    fog->setRadius(1);
    // One volume each for the point light, the box light and the fog.
    EXPECT_EQ(before + 3, own->meshes().size());
    // A lit mesh of the scene holds the environment until it leaves.
    qo::Ref<ren::MeshInstance> lit = scene->addMesh(quad(solid(1, 1, 1), 0, 0, 4, 4).get(), environment.get(),
                                                    qo::Mat4x4f::identity(), ren::TK_World);
    env = nullptr;
    environment = nullptr;
    // The three volumes and the lit mesh. The mesh's reference alone keeps the environment alive
    // now, so the volumes must still be there.
    EXPECT_EQ(before + 4, own->meshes().size());
    // This drops the last reference: the environment goes while the mesh is being removed and
    // takes its three volumes out of the same scene, so the count falls by four.
    lit->remove();
    EXPECT_EQ(before, own->meshes().size());
    // Setters on the orphaned proxies must not put a volume back into the scene.
    point->setRadius(2);
    fog->setRadius(2);
    EXPECT_EQ(before, own->meshes().size());
}

TEST_F(LightingEnvironmentTest, ASceneThatGoesMayTakeTheLastReferenceToAnEnvironmentWithVolumes) {
    // The references e, l and f end with each pass, leaving two environments that live by their
    // mesh alone.
    for (int i = 0; i < 2; ++i) {
        qo::Ref<ren::LightingEnvironment> e = scene->createLightingEnvironment();
        // Only the lit mesh keeps the environment; the volumes come after it in the scene.
        scene->addMesh(quad(solid(1, 1, 1), 0, 0, 4, 4).get(), e.get(), qo::Mat4x4f::identity(), ren::TK_World);
        qo::Ref<ren::LightInstance> l = e->addLight();
        l->setPosition({1, 2, 3});
        qo::Ref<ren::FogInstance> f = e->addFog();
        f->setRadius(1);
    }
    qo::Ref<ren::LightInstance> mine = env->addLight();
    mine->setPosition({0, 0, 0});
    // While the scene takes its meshes down, releasing a lit mesh destroys an environment, and
    // that environment lets go of volumes further along in the same scene. The teardown has to
    // stand this re-entry, twice over.
    scene = nullptr;
    own = nullptr;
    mine->setRadius(3);
    EXPECT_EQ(nullptr, env->scene());
}

// [SECTION] Fatal misuse

using LightingEnvironmentDeathTest = LightingEnvironmentTest;

TEST_F(LightingEnvironmentDeathTest, MisusesThatStopTheProgram) {
    // In this style googletest starts the test program again for each EXPECT_DEATH and runs the
    // test up to that statement, so the set-up before it must work in the child process as well.
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // llvmpipe runs threads of its own
    EXPECT_DEATH(env->createShadowMap(8, 16, 16), "Unsupported shadow map depth specified");
    qo::Ref<ren::LightingEnvironment> other = scene->createLightingEnvironment();
    qo::Ref<ren::ShadowMap> foreignMap = other->createShadowMap(16, 16, 16);
    qo::Ref<ren::LightDistanceField> foreignField = other->createDistanceField("f");
    qo::Ref<ren::LightInstance> l = env->addLight();
    l->setEnabled(true);
    EXPECT_DEATH(l->setShadowMap(foreignMap.get()), "Attempted assignment of shadow map across lighting environments");
    // The expected text is a regular expression, so the parentheses and the question mark are
    // escaped to match literally.
    EXPECT_DEATH(l->setLayer(foreignField.get()), "Invalid light layer provided.  \\(Wrong environment\\?\\)");
    // A default state has no shape. The light pass skips such lights, as the "no shape" case
    // further down shows, so these two fatal paths are reached by direct calls.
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
    EXPECT_EQ(3u, env->shadowMaps().size());
    qo::Ref<ren::LightInstance> l = env->addLight();
    l->setShadowMap(a.get());
    l->setShadowMap(a.get());  // the same map again keeps it bound once
    // Counting the repeated assignment twice would leave the map bound after the light had moved
    // on to another one, and the zero below would not be reached.
    EXPECT_EQ(1, static_cast<RasRenShadowMap*>(a.get())->bindCount());
    l->setShadowMap(b.get());
    EXPECT_EQ(0, static_cast<RasRenShadowMap*>(a.get())->bindCount());
    EXPECT_EQ(1, static_cast<RasRenShadowMap*>(b.get())->bindCount());
    // The environment's set does not keep a map alive: once the last outside reference goes, the
    // map leaves the set, 3 to 2.
    c = nullptr;
    EXPECT_EQ(2u, env->shadowMaps().size());
    // The light's reference keeps its map.
    b = nullptr;
    EXPECT_EQ(2u, env->shadowMaps().size());
    // Removing the light releases its state and with it the last reference to the second map. The
    // first map remains through the test's own reference.
    l->remove();
    EXPECT_EQ(1u, env->shadowMaps().size());
}


// [SECTION] The light pass with probe techniques

// Every technique the pass may select, each writing (its number / 16, 1, 0) where it draws, kept
// where it is more than what is there (a volume covers a pixel with two faces); the environment
// draws with this effect in place of its "light" effect.
const char* const kProbeTechniques[] = {"Directional", "Point",  "Point_Fast",           "Point_Debug",
                                        "Box",         "Box_NoShadow", "Box_Gobo_Fast", "Box_Gobo_Shadow_Fast",
                                        "Box_Debug",   "Capsule", "Capsule_Debug",      "Fog",
                                        "ShadowMapFeedback"};
// A probe's number is its position plus one, so 0 is left to mean that nothing was drawn. The
// largest, 13, gives 13/16, which stays below 1, and sixteenths are exact in a float.
constexpr int kProbeCount = int(sizeof kProbeTechniques / sizeof kProbeTechniques[0]);

// Draws the environment's passes into a float target and reads the pixels back. With the probe
// effect in place of the real one, a pixel tells which technique was selected there, without
// depending on any lighting arithmetic.
class LightPassTest : public LightingEnvironmentTest {
protected:
    void loadEffectFiles() override {
        LightingEnvironmentTest::loadEffectFiles();
        write("probe.vs", "#version 120\nuniform mat4 u_WorldViewProjTransform;\nattribute vec3 a_Position;\n"
                          "void main() { gl_Position = u_WorldViewProjTransform * vec4(a_Position, 1.0); }\n");
        std::string techniques;
        for (int k = 0; k < kProbeCount; ++k) {
            const std::string pixel = "probe_" + std::to_string(k) + ".ps";
            write(pixel, "#version 120\nvoid main() { gl_FragColor = vec4(" + std::to_string(k + 1) +
                             ".0 / 16.0, 1.0, 0.0, 1.0); }\n");
            // Depth testing and culling are off, so a volume's faces draw whichever way they turn.
            // The max blend keeps the highest number where several lights meet, instead of adding
            // the numbers up to one that belongs to another probe.
            techniques += std::string(k ? "," : "") + "{\"name\": \"" + kProbeTechniques[k] +
                          "\", \"vertex\": \"probe.vs\", \"pixel\": \"" + pixel +
                          "\", \"depth\": {\"read\": false, \"write\": false, \"compare\": \"always\"},"
                          " \"rast\": {\"cullmode\": \"none\"},"
                          " \"blend\": {\"enabled\": true, \"op\": \"max\", \"source\": \"one\", \"dest\": \"one\"}}";
        }
        write("probe.json", "{\"effects\": [{\"name\": \"light_probe\", \"lit\": false, \"techniques\": [" +
                                techniques + "]}]}");
        ren->loadEffects("/shaders/probe.json");
    }
    void SetUp() override {
        LightingEnvironmentTest::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone. Without this check
        // the lines below would run on a renderer that may not exist.
        if (HasFatalFailure()) return;
        probe = ren->getRasRenEffect("light_probe", false);
        ASSERT_NE(nullptr, probe.get());
        // From here on the environment selects its techniques by name from the probe effect.
        env->useLightEffect(probe);
        // Deep enough in z for the light volumes around z = 0.
        viewport = ren->createSceneViewport({0, 0, W, H}, scene.get());
        viewport->setProjectionMatrix(
            qo::Mat4x4f::orthographic(ren->getClipSpaceConvention(), 0, float(W), 0, float(H), -100, 100));
    }
    void TearDown() override {
        // The viewport and the effect came from the renderer, so they are released before the base
        // class takes it down.
        viewport = nullptr;
        probe = nullptr;
        LightingEnvironmentTest::TearDown();
    }

    // Runs body between the engine's and the environment's viewport hooks with a float target
    // current; its RGBA texels, top row first.
    std::vector<float> drawInto(const std::function<void()>& body) {
        EXPECT_TRUE(device->beginScene());
        // A float format keeps values above 1, which the parameter tests further down need, for
        // example a centre of (30, 25).
        TextureFormat format = TF_RGBA32F;
        bool srgb = false;
        qo::Ref<RenderTarget> target = device->createRenderTarget(1, &format, &srgb, TF_D0, W, H, 1, TF_AllNearest);
        qo::Ref<RenderTarget> previous = device->setRenderTarget(target.get());
        target->setViewport({0, 0, W, H});
        // Cleared to zero in all four channels, so that a pixel no technique reaches reads as 0.
        device->clear(CLEAR_Color, {0, 0, 0, 0}, 1.0f, 0);
        RasRenLightingEngine* engine = ren->lightingEngine();
        RasRenSceneViewport* sv = impl(viewport);
        // The hooks nest: the engine opens first and closes last, with the environment inside. The
        // environment's begin hook is also where changed layers are sorted.
        engine->beginViewport(sv);
        env->beginViewport(sv);
        body();
        env->endViewport();
        engine->endViewport();
        std::vector<float> texels(size_t(W) * H * 4);
        EXPECT_TRUE(target->downloadTextureData(0, texels.data()));
        if (previous) device->setRenderTarget(previous.get());
        device->endScene();
        // Rows are copied from last to first, because the download has the bottom row first and
        // the callers index from the top.
        std::vector<float> out;
        for (int y = H - 1; y >= 0; --y) out.insert(out.end(), &texels[size_t(y) * W * 4], &texels[size_t(y + 1) * W * 4]);
        return out;
    }
    // The environment's light and fog passes: the red of each pixel times 16 (the highest probe
    // number drawn there), top row first.
    std::vector<int> drawPass() {
        RasRenSceneViewport* sv = impl(viewport);
        const std::vector<float> texels = drawInto([&] { env->applyLighting(sv->getDefaultViewProj()); });
        std::vector<int> out;
        // Undoes the division in the shader: a red of 7/16 gives 7. Rounding absorbs any small
        // error on the way.
        for (size_t i = 0; i < texels.size(); i += 4) out.push_back(int(std::lround(texels[i] * 16)));
        return out;
    }
    // The probe number drawn at the centre of the viewport, 0 for nothing.
    int centre() { return drawPass()[size_t(H / 2) * W + W / 2]; }
    // Counts messages that contain the text, so a prefix or other words around it in the log do
    // not matter.
    int logLines(const std::string& text) const {
        int n = 0;
        for (const std::string& line : log.messages()) n += line.find(text) != std::string::npos;
        return n;
    }
    static int probeNumber(const char* technique) {
        for (int k = 0; k < kProbeCount; ++k)
            if (std::strcmp(kProbeTechniques[k], technique) == 0) return k + 1;
        // No pixel can give -1, so a misspelt name in a case fails its comparison instead of
        // passing as nothing drawn.
        return -1;
    }

    // A box of half size 8 around the centre of the viewport.
    static qo::Mat4x4f centreBox() {
        // The transform maps world space to a box from -1 to 1. At x = W/2 it gives W/16 - W/16 =
        // 0, and 8 units further right it gives 1.
        return qo::Mat4x4f::scaleTranslation({1.0f / 8, 1.0f / 8, 1.0f / 8}, {-W / 16.0f, -H / 16.0f, 0});
    }

    qo::Ref<RasRenEffect> probe;
    qo::Ref<ren::SceneViewport> viewport;
};

TEST_F(LightPassTest, EachLightDrawsWithTheTechniqueOfItsShapeAndFeatures) {
    qo::Ref<Texture> gobo = ren->createTexture(TF_A8R8G8B8, 1, 1, 1, TF_AllNearest, false, 0);
    qo::Ref<ren::ShadowMap> map = env->createShadowMap(16, 8, 8);
    const qo::Vec3<float> centre3{W / 2.0f, H / 2.0f, 0};
    // The two blacks differ in alpha alone. The cases show that alpha counts: opaque black takes
    // the fast technique, black with alpha 0 the general one.
    const qo::Color4f black{0, 0, 0, 1}, clearBlack{0, 0, 0, 0}, white{1, 1, 1, 1};
    struct Case {
        const char* name;
        std::function<void(ren::LightInstance&)> apply;
        const char* technique;  // null: nothing drawn
    };
    auto point = [&](const qo::Color4f& specular, bool debug) {
        // The arguments are captured by copy because the returned function runs after this call
        // has ended. The rest, such as the centre, lives in the test body and can be held by
        // reference.
        return [&, specular, debug](ren::LightInstance& l) {
            l.setPosition(centre3);
            l.setRadius(10);
            l.setSpecularColor(specular);
            l.setDebug(debug);
        };
    };
    auto box = [&](bool shadow, bool withGobo, const qo::Color4f& specular, bool debug) {
        return [&, shadow, withGobo, specular, debug](ren::LightInstance& l) {
            l.setTransform(centreBox());
            if (shadow) l.setShadowMap(map.get());
            if (withGobo) l.setGobo(gobo.get());
            l.setSpecularColor(specular);
            l.setDebug(debug);
        };
    };
    // The rows also fix which feature wins. Debug beats the choice by specular colour, shadow or
    // gobo, but a directional light has no debug technique. A box takes a fast technique only with
    // a gobo and black specular; a gobo with white specular, or a shadow without a gobo, falls
    // back to "Box".
    const Case cases[] = {
        {"directional", [](ren::LightInstance& l) { l.setDirection({0, 0, -1}); }, "Directional"},
        {"directional, debug",
         [](ren::LightInstance& l) {
             l.setDirection({0, 0, -1});
             l.setDebug(true);
         },
         "Directional"},
        {"point, black specular", point(black, false), "Point_Fast"},
        {"point, specular of alpha 0", point(clearBlack, false), "Point"},
        {"point, white specular", point(white, false), "Point"},
        {"point, debug", point(black, true), "Point_Debug"},
        {"box, nothing", box(false, false, black, false), "Box_NoShadow"},
        {"box, gobo, black", box(false, true, black, false), "Box_Gobo_Fast"},
        {"box, gobo, white", box(false, true, white, false), "Box"},
        {"box, shadow, gobo, black", box(true, true, black, false), "Box_Gobo_Shadow_Fast"},
        {"box, shadow, black", box(true, false, black, false), "Box"},
        {"box, debug", box(true, true, black, true), "Box_Debug"},
        {"capsule",
         [&](ren::LightInstance& l) {
             l.setPosition(centre3);
             l.setRadius(10);
             l.setSweepAxis({1, 0, 0});
         },
         "Capsule"},
        {"capsule, debug",
         [&](ren::LightInstance& l) {
             l.setPosition(centre3);
             l.setRadius(10);
             l.setSweepAxis({1, 0, 0});
             l.setDebug(true);
         },
         "Capsule_Debug"},
        {"disabled",
         [](ren::LightInstance& l) {
             l.setDirection({0, 0, -1});
             l.setEnabled(false);
         },
         nullptr},
        {"no shape", [](ren::LightInstance& l) { l.setDiffuseColor({1, 1, 1, 1}); }, nullptr},
    };
    EXPECT_EQ(0, centre());  // nothing to draw
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qo::Ref<ren::LightInstance> l = env->addLight();
        c.apply(*l);
        EXPECT_EQ(c.technique ? probeNumber(c.technique) : 0, centre());
        if (c.technique) {
            // Asks the selection function directly as well, so a failure shows whether the choice
            // or the drawing is wrong. Index 0 is right because the table is empty before each
            // case.
            EXPECT_EQ(c.technique, Env::getTechnique(env->lights()[0]));
        }
        // Left in place, an earlier light with a higher number would win the max blend and hide
        // the next case.
        l->remove();
    }
}

TEST_F(LightPassTest, ALightWithAVolumeDrawsOnlyThereWhateverItsShapeNow) {
    qo::Ref<ren::LightInstance> sun = env->addLight();
    sun->setDirection({0, 0, -1});
    EXPECT_EQ(1, drawPass()[0]);  // full screen: the top-left pixel too
    sun->remove();
    qo::Ref<ren::LightInstance> was = env->addLight();
    // The position creates the volume. The direction set later changes the technique to
    // "Directional" but leaves the volume, so the light covers the centre and not the corner.
    was->setPosition({W / 2.0f, H / 2.0f, 0});
    was->setRadius(10);
    was->setDirection({0, 0, -1});
    const std::vector<int> drawn = drawPass();
    EXPECT_EQ(1, drawn[size_t(H / 2) * W + W / 2]);
    EXPECT_EQ(0, drawn[0]);
}

TEST_F(LightPassTest, ADisabledLayerDrawsNoneOfItsLightsAndTheOthersStillDraw) {
    qo::Ref<ren::LightDistanceField> field = env->createDistanceField("field");
    auto* own = static_cast<RasRenLightDistanceField*>(field.get());
    qo::Ref<ren::LightInstance> inDefault = env->addLight();
    // With a direction and no volume the light fills the screen, so the centre pixel is enough to
    // see whether its layer was drawn.
    inDefault->setDirection({0, 0, -1});  // "Directional": 1
    qo::Ref<ren::LightInstance> inResolver = env->addLight();
    inResolver->setDirection({0, 0, -1});
    inResolver->setDebug(true);
    inResolver->setLayer(field->getResolver());
    // The resolver refuses lights without a material: only the default layer's light draws.
    EXPECT_EQ(1, centre());
    // Two routes to the same switch: through the field's binder here, and through the environment
    // by layer index on the next line.
    own->getResolverBinder()->setEnabled(false);
    env->setLayerEnabled(env->defaultLayer(), false);
    EXPECT_EQ(0, centre());
    env->setLayerEnabled(env->defaultLayer(), true);
    EXPECT_EQ(1, centre());
}

TEST_F(LightPassTest, AMissingEffectOrTechniqueSkipsTheLightWithOneLogLine) {
    std::vector<qo::Ref<ren::LightInstance>> l = addLights(2);
    l[0]->setDirection({0, 0, -1});
    l[1]->setPosition({W / 2.0f, H / 2.0f, 0});
    l[1]->setRadius(10);
    l[1]->setSpecularColor({1, 1, 1, 1});  // "Point": 2
    // Both lights cover the centre and the max blend shows the higher number, 2. The corner lies
    // outside the volume and shows the directional light's 1.
    EXPECT_EQ(2, centre());
    EXPECT_EQ(1, drawPass()[0]);  // outside the point light
    // An effect with only some of the techniques: the others' lights are skipped, every frame.
    env->useLightEffect(ren->getRasRenEffect("solid_unlit", false));
    EXPECT_EQ(0, centre());
    // A second frame with the same effect, so that the log counts below can tell one line per
    // problem from one line per frame.
    EXPECT_EQ(0, centre());
    env->useLightEffect(nullptr);
    EXPECT_EQ(0, centre());
    EXPECT_EQ(0, centre());
    env->useLightEffect(probe);
    // The skipping must not stick to the lights: with a complete effect back in place both draw
    // again.
    EXPECT_EQ(2, centre());
    EXPECT_EQ(1, logLines("technique \"Directional\" of effect \"solid_unlit\" is missing"));
    EXPECT_EQ(1, logLines("technique \"Point\" of effect \"solid_unlit\" is missing"));
    EXPECT_EQ(1, logLines("the \"light\" effect is missing"));
}


// Techniques that write one lighting parameter each, to see what the environment binds.
class LightValuesTest : public LightPassTest {
protected:
    void loadEffectFiles() override {
        LightPassTest::loadEffectFiles();
        // "Default" and "Lookup" are selected by the tests themselves. The box row multiplies a
        // fixed point by the transform, as one matrix does not fit into one colour.
        const std::pair<const char*, const char*> rows[] = {
            {"Directional", "u_light_dir"},
            {"Point_Fast", "u_light_center_radius"},
            {"Point", "u_light_diffuse"},
            {"Point_Debug", "u_light_specular_color"},
            {"Capsule", "u_light_sweep_axis"},
            {"Box_NoShadow", "u_light_transform * vec4(32.0, 25.0, 0.0, 1.0)"},
            {"Box_Debug", "u_light_dir"},
            {"Fog", "u_light_fog_center_radius"},
            {"Default", "u_light_fog_color + u_light_fog_density"},
            {"Box", "u_g_LightAmbientDir + u_g_LightAmbientCenter"},
            {"Lookup", "texture2D(u_g_LightAmbientLookup, vec2(0.25, 0.25))"},
        };
        std::string techniques;
        int k = 0;
        for (const auto& [name, value] : rows) {
            const std::string pixel = "values_" + std::to_string(k++) + ".ps";
            write(pixel, std::string("#version 120\nuniform vec4 u_light_dir, u_light_center_radius, u_light_diffuse,"
                                     " u_light_specular_color, u_light_sweep_axis, u_light_fog_center_radius,"
                                     " u_light_fog_color, u_light_fog_density, u_g_LightAmbientDir,"
                                     " u_g_LightAmbientCenter;\nuniform mat4 u_light_transform;\n"
                                     "uniform sampler2D u_g_LightAmbientLookup;\n"
                                     "void main() { gl_FragColor = ") +
                             value + "; }\n");
            // No blending here, unlike the probes: the written value replaces what is there and
            // reads back as it was bound.
            techniques += std::string(techniques.empty() ? "" : ",") + "{\"name\": \"" + name +
                          "\", \"vertex\": \"probe.vs\", \"pixel\": \"" + pixel +
                          "\", \"depth\": {\"read\": false, \"write\": false, \"compare\": \"always\"},"
                          " \"rast\": {\"cullmode\": \"none\"}}";
        }
        // The same techniques in an effect without the "lit" flag.
        write("values.json", "{\"effects\": [{\"name\": \"light_values\", \"lit\": true, \"techniques\": [" +
                                 techniques + "]}, {\"name\": \"light_values_unlit\", \"techniques\": [" +
                                 techniques + "]}]}");
        ren->loadEffects("/shaders/values.json");
    }
    void SetUp() override {
        LightPassTest::SetUp();
        if (HasFatalFailure()) return;
        values = ren->getRasRenEffect("light_values", false);
        ASSERT_NE(nullptr, values.get());
        unlitValues = ren->getRasRenEffect("light_values_unlit", false);
        ASSERT_NE(nullptr, unlitValues.get());
        ASSERT_FALSE(unlitValues->lit());
        // Replaces the probe effect that the base SetUp installed.
        env->useLightEffect(values);
        // A quarter turn about z, then the world origin to the centre of the viewport.
        qo::Mat4x4f v = qo::Mat4x4f::identity();
        // The view gives x' = -y + W/2 and y' = x + H/2, so world (1, 2, 0) becomes (30, 25, 0).
        // With the turn and the shift, a value left in world space cannot pass for one in view
        // space.
        v[0] = 0;
        v[1] = 1;
        v[4] = -1;
        v[5] = 0;
        v[12] = W / 2.0f;
        v[13] = H / 2.0f;
        viewport->setViewMatrix(v);
    }
    void TearDown() override {
        values = nullptr;
        unlitValues = nullptr;
        LightPassTest::TearDown();
    }
    // The value written at the centre pixel.
    static std::vector<float> centreOf(const std::vector<float>& texels) {
        const size_t i = (size_t(H / 2) * W + W / 2) * 4;
        return {texels[i], texels[i + 1], texels[i + 2], texels[i + 3]};
    }
    std::vector<float> passCentre() {
        return centreOf(drawInto([&] { env->applyLighting(impl(viewport)->getDefaultViewProj()); }));
    }
    // One forward-lit draw: the technique selected, the environment's forward parameters bound, a
    // full-viewport quad.
    std::vector<float> forwardCentre(const char* technique) {
        return centreOf(drawInto([&] {
            values->selectTechnique(technique);
            env->applyTransparent(values.get());
            impl(viewport)->renderPostQuad(values.get(), 1.0f);
        }));
    }

    qo::Ref<RasRenEffect> values, unlitValues;
};

using Values = std::vector<float>;

TEST_F(LightValuesTest, TheLightPassBindsEachShapeInViewSpace) {
    struct Case {
        const char* name;
        std::function<void(ren::LightInstance&)> apply;
        Values expected;
    };
    // Expected values are in view space. The direction (2, 0, 0) is normalised to (1, 0, 0) and
    // turned to (0, 1, 0). For the box, the shader's point (32, 25, 0) goes back through the view
    // to world (1, 0, 0), and the scale makes it (0.125, 0, 0).
    const Case cases[] = {
        {"direction, normalised", [](ren::LightInstance& l) { l.setDirection({2, 0, 0}); }, {0, 1, 0, 1}},
        {"centre and radius",
         [](ren::LightInstance& l) {
             l.setPosition({1, 2, 0});
             l.setRadius(10);
         },
         {30, 25, 0, 10}},
        {"colour of an enabled light",
         [](ren::LightInstance& l) {
             l.setPosition({0, 0, 0});
             l.setRadius(10);
             l.setDiffuseColor({0.25f, 0.5f, 0.75f, 1});
             // Black with alpha 0 is not the opaque black of the fast path, so the pass selects
             // "Point", the technique that writes the diffuse colour here.
             l.setSpecularColor({0, 0, 0, 0});
         },
         {0.25f, 0.5f, 0.75f, 1}},
        {"sweep axis rotated, with its length",
         [](ren::LightInstance& l) {
             l.setPosition({0, 0, 0});
             l.setRadius(10);
             // Stored as the unit axis (1, 0, 0) and length 2. The turn gives (0, 1, 0), and the
             // length passes through in w.
             l.setSweepAxis({2, 0, 0});
         },
         {0, 1, 0, 2}},
        {"box transform after the inverse view",
         [](ren::LightInstance& l) { l.setTransform(qo::Mat4x4f::scaleTranslation({0.125f, 0.125f, 0.125f}, {0, 0, 0})); },
         {0.125f, 0, 0, 1}},
        {"box direction: the transform's third row",
         [](ren::LightInstance& l) {
             qo::Mat4x4f t = qo::Mat4x4f::scaleTranslation({0.125f, 0.125f, 0.125f}, {0, 0, 0});
             // The row is normalised to (0.7071, 0, 0.7071), and the turn about z carries its x
             // part to y. Debug on the light selects "Box_Debug", the technique that writes the
             // direction.
             t[2] = 0.125f;  // third row (0.125, 0, 0.125)
             l.setTransform(t);
             l.setDebug(true);
         },
         {0, 0.70710677f, 0.70710677f, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qo::Ref<ren::LightInstance> l = env->addLight();
        c.apply(*l);
        const Values got = passCentre();
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(c.expected[size_t(i)], got[size_t(i)], 1e-5f) << "component " << i;
        l->remove();
    }
}

TEST_F(LightValuesTest, LightsDrawnTogetherEachGetTheirOwnParameters) {
    // Three point lights of one technique, at view-space x 12, 32 and 52 on the middle row.
    std::vector<qo::Ref<ren::LightInstance>> l = addLights(3);
    for (int i = 0; i < 3; ++i) {
        // World y of 20, 0 and -20 becomes view x of 12, 32 and 52. With a radius of 8 and centres
        // 20 apart the volumes do not overlap, so each pixel read belongs to one light.
        l[size_t(i)]->setPosition({0, 20.0f - 20.0f * float(i), 0});
        l[size_t(i)]->setRadius(8);
    }
    const std::vector<float> texels = drawInto([&] { env->applyLighting(impl(viewport)->getDefaultViewProj()); });
    for (int i = 0; i < 3; ++i) {
        const int x = 12 + 20 * i;
        const float* t = &texels[(size_t(H / 2) * W + size_t(x)) * 4];
        // Parameters shared between the draws would show the same centre at all three pixels.
        EXPECT_EQ((Values{float(x), 24, 0, 8}), (Values{t[0], t[1], t[2], t[3]})) << "light " << i;
    }
}

TEST_F(LightValuesTest, ADisabledLightBindsZeroColoursButItsShape) {
    qo::Ref<ren::LightInstance> l = env->addLight();
    l->setPosition({1, 2, 0});
    l->setRadius(10);
    l->setDiffuseColor({1, 1, 1, 1});
    l->setEnabled(false);
    // Binds one light directly, without the pass, which would skip a disabled one. Both matrices
    // are identity, so the values come out in world space.
    auto bound = [&](const char* technique) {
        return centreOf(drawInto([&] {
            values->selectTechnique(technique);
            env->applyLight(values.get(), env->lights()[0], qo::Mat4x4f::identity(), qo::Mat4x4f::identity());
            impl(viewport)->renderPostQuad(values.get(), 1.0f);
        }));
    };
    EXPECT_EQ((Values{0, 0, 0, 0}), bound("Point"));
    EXPECT_EQ((Values{1, 2, 0, 10}), bound("Point_Fast"));
    EXPECT_EQ((Values{0, 0, 0, 0}), passCentre());  // the pass skips it
}

TEST_F(LightValuesTest, FogsDrawInTheirVolumeWithTheirViewSpaceCentre) {
    qo::Ref<ren::FogInstance> never = env->addFog();
    // A density attaches the fog but gives it no extent in space.
    never->setDensity(1);  // no position or radius: no volume, skipped
    EXPECT_EQ((Values{0, 0, 0, 0}), passCentre());
    qo::Ref<ren::FogInstance> f = env->addFog();
    f->setPosition({1, 2, 0});
    f->setRadius(10);
    EXPECT_EQ((Values{30, 25, 0, 10}), passCentre());
    f->setEnabled(false);
    EXPECT_EQ((Values{0, 0, 0, 0}), passCentre());
}

TEST_F(LightValuesTest, ForwardLitDrawsGetThePrimaryLightAndFogInWorldSpaceOrNeutralValues) {
    // "Box" writes the sum of direction and centre: (1, 0, 0) and (0, 2, 0) with a w of 1 each
    // make (1, 2, 0, 2).
    env->setAmbient({1, 0, 0}, {0, 2, 0}, nullptr);
    EXPECT_EQ((Values{1, 2, 0, 2}), forwardCentre("Box"));
    EXPECT_EQ((Values{0, 0, 0, 0}), forwardCentre("Point"));  // no primary light
    qo::Ref<ren::LightInstance> l = env->addLight();
    l->setPosition({1, 2, 0});
    l->setRadius(10);
    l->setDiffuseColor({0.25f, 0.5f, 0.75f, 1});
    env->setPrimaryLight(l.get());
    // World space: the same light gives (30, 25) as its centre in the light pass.
    EXPECT_EQ((Values{1, 2, 0, 10}), forwardCentre("Point_Fast"));
    EXPECT_EQ((Values{0.25f, 0.5f, 0.75f, 1}), forwardCentre("Point"));
    l->setEnabled(false);
    EXPECT_EQ((Values{0, 0, 0, 0}), forwardCentre("Point"));
    // A disabled primary light binds as if there were none, so its centre and radius are zero too.
    // A direct applyLight keeps the shape of a disabled light.
    EXPECT_EQ((Values{0, 0, 0, 0}), forwardCentre("Point_Fast"));
    l->setEnabled(true);
    l->remove();
    EXPECT_EQ((Values{0, 0, 0, 0}), forwardCentre("Point"));
    // A primary light without a shape yet binds as none.
    qo::Ref<ren::LightInstance> shapeless = env->addLight();
    shapeless->setDiffuseColor({1, 1, 1, 1});
    // Binding a light without a shape through applyLight ends the program, so the forward path has
    // to catch this case first.
    env->setPrimaryLight(shapeless.get());
    EXPECT_EQ((Values{0, 0, 0, 0}), forwardCentre("Point"));
    shapeless->setDirection({0, 2, 0});
    // Normalised from (0, 2, 0) but not turned by the view.
    EXPECT_EQ((Values{0, 1, 0, 1}), forwardCentre("Directional"));

    qo::Ref<ren::FogInstance> f = env->addFog();
    f->setColor({0.5f, 0.25f, 0, 1});
    f->setDensity(0.5f);
    env->setPrimaryFog(f.get());
    // "Default" writes colour plus density. The density sits in x alone: 0.5 + 0.5 = 1, while the
    // other components show the plain colour.
    EXPECT_EQ((Values{1, 0.25f, 0, 1}), forwardCentre("Default"));
    f->setEnabled(false);
    EXPECT_EQ((Values{0, 0, 0, 0}), forwardCentre("Default"));
}

TEST_F(LightValuesTest, TheResetsBindNeutralValuesOverWhatWasBoundAndLeaveUnlitEffectsAlone) {
    const qo::Color4f red{1, 0, 0, 1};
    // All four colours are red, so the lookup reads red wherever it is sampled and cannot be taken
    // for the neutral black.
    qo::Ref<Texture> redLookup = ren->lightingEngine()->createAmbientLookup(red, red, red, red);
    env->setAmbient({1, 0, 0}, {0, 2, 0}, redLookup.get());
    qo::Ref<ren::LightInstance> l = env->addLight();
    l->setPosition({1, 2, 0});
    l->setRadius(10);
    l->setDiffuseColor({0.25f, 0.5f, 0.75f, 1});
    qo::Ref<ren::FogInstance> f = env->addFog();
    f->setColor({0.5f, 0.25f, 0, 1});
    f->setDensity(0.5f);
    using Reset = void (*)(RasRenLightingEngine*, qo::RefNoCount<RasRenEffect>);
    const Reset ambient = &RasRenLightingEnvironment::resetAmbient, transparent = &RasRenLightingEnvironment::resetTransparent;
    // What each technique below writes while the test's ambient, light and fog are bound, in the
    // same order as the technique names. The cases reuse these for values a reset must leave as
    // they are.
    const Values bound[] = {{1, 2, 0, 2}, {1, 0, 0, 1}, {0.25f, 0.5f, 0.75f, 1}, {1, 2, 0, 10}, {1, 0.25f, 0, 1}};
    const char* const techniques[] = {"Box", "Lookup", "Point", "Point_Fast", "Default"};
    struct Case {
        const char* name;
        Reset reset;
        bool lit;
        Values expected[5];  // per technique above
    };
    // The ambient reset clears direction, centre and lookup and leaves light and fog. The
    // transparent reset clears these as well, but changes nothing on an unlit effect, while the
    // ambient reset works there too. The 2 in w is the sum of two neutral w values of 1.
    const Case cases[] = {
        {"ambient", ambient, true, {{0, 0, 0, 2}, {0, 0, 0, 1}, bound[2], bound[3], bound[4]}},
        {"transparent", transparent, true, {{0, 0, 0, 2}, {0, 0, 0, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
        {"transparent, unlit effect", transparent, false, {bound[0], bound[1], bound[2], bound[3], bound[4]}},
        {"ambient, unlit effect", ambient, false, {{0, 0, 0, 2}, {0, 0, 0, 1}, bound[2], bound[3], bound[4]}},
    };
    for (const Case& c : cases) {
        RasRenEffect* effect = c.lit ? values.get() : unlitValues.get();
        for (size_t t = 0; t < std::size(techniques); ++t) {
            SCOPED_TRACE(std::string(c.name) + ", " + techniques[t]);
            const Values got = centreOf(drawInto([&] {
                effect->selectTechnique(techniques[t]);
                // Everything is bound first and the reset comes last before the draw, so a neutral
                // value in the pixel was written by the reset and is not merely a parameter that
                // was never set.
                env->applyAmbient(effect, false);
                env->applyLight(effect, env->lights()[0], qo::Mat4x4f::identity(), qo::Mat4x4f::identity());
                env->applyFog(effect, env->fogs()[0], qo::Mat4x4f::identity());
                c.reset(ren->lightingEngine(), effect);
                impl(viewport)->renderPostQuad(effect, 1.0f);
            }));
            EXPECT_EQ(c.expected[t], got);
        }
    }
}

} // namespace
} // namespace gltest
