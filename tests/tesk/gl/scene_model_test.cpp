// Scene contents without pixels: mesh instances and their draw calls and batch textures, the
// draw-call order, scene viewport settings, and the culling (levels of detail, occluders,
// frustum) against brute-force answers over random scenes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <utility>

#include "tesk/rasren_private/rasren_batched_mesh_group.h"
#include "tesk/rasren_private/rasren_draw_call.h"
#include "tesk/rasren_private/rasren_lighting_engine.h"
#include "tesk/rasren_private/rasren_lighting_environment.h"
#include "tesk/rasren_private/rasren_virtual_texture_engine.h"
#include "tesk/rasren_private/rasren_mat_info.h"
#include "tests/tesk/gl/scene_fixture.h"

namespace gltest {
namespace {

// A draw call whose instance did not ask for distance sorting carries this as its sort distance.
// Farther calls sort first, so within one draw order such calls come ahead of those with a finite
// distance.
constexpr float kInf = std::numeric_limits<float>::infinity();

// [SECTION] Mesh instances

struct VertexSkinned {
    static constexpr VertexFormat format = VF_Position3Weights4bBones4bNormal3TexCoord2;
    qo::Vec3<float> position;
    uint8_t weights[4];
    uint8_t bones[4];
    qo::Vec3<float> normal;
    qo::Vec2<float> texCoord;
};
// The fields add up as 12 + 4 + 4 + 12 + 8 = 40 bytes. The buffer is described by the vertex
// format and not by this struct, so padding or a reordered field would shift what is read as
// weights, bones or normals.
static_assert(sizeof(VertexSkinned) == 40);

TEST_F(SceneTest, AMeshInstanceHasOneDrawCallPerMaterialGroupInGroupOrder) {
    MeshBuilder<VertexP3C4bT2> b(ren.get(), true, BU_Static, 0);
    const qo::Color4b white(255, 255, 255, 255);
    b.setMaterial(solid(1, 0, 0));
    b.addTri({{0, 0, 0}, white, {0, 0}}, {{1, 0, 0}, white, {0, 0}}, {{1, 1, 0}, white, {0, 0}});
    b.setMaterial(solid(0, 1, 0));
    b.setPrimType(PRIM_Lines);
    b.addLine({{0, 0, 0}, white, {0, 0}}, {{0, 1, 0}, white, {0, 0}});
    b.addLine({{0, 1, 0}, white, {0, 0}}, {{1, 1, 0}, white, {0, 0}});
    b.setMaterial(Material(ren->materialLibrary(), "no_such_effect"));
    b.setPrimType(PRIM_Triangles);
    b.addTri({{2, 0, 0}, white, {0, 0}}, {{3, 0, 0}, white, {0, 0}}, {{3, 1, 0}, white, {0, 0}});
    b.flush();
    qo::Ref<ren::MeshInstance> m = add(b.meshes.front());
    auto* instance = static_cast<RasRenMeshInstance*>(m.get());
    ASSERT_EQ(3u, instance->drawCalls().size());
    struct Expect {
        int start, count;
        PrimitiveType primitive;
        bool effect;
    };
    // The start counts vertices and the count counts primitives. One triangle takes vertices 0 to
    // 2 and two lines take 3 to 6, so the last triangle starts at 7. The group with the unknown
    // effect still has its draw call, with a null effect, which keeps group index and draw call
    // index the same.
    const Expect expect[] = {{0, 1, PRIM_Triangles, true}, {3, 2, PRIM_Lines, true}, {7, 1, PRIM_Triangles, false}};
    for (int g = 0; g < 3; ++g) {
        const RasRenDrawCall& d = instance->drawCalls()[size_t(g)];
        EXPECT_EQ(expect[g].start, d.start) << g;
        EXPECT_EQ(expect[g].count, d.count) << g;
        EXPECT_EQ(expect[g].primitive, d.primitive) << g;
        EXPECT_EQ(expect[g].effect, d.effect != nullptr) << g;
        EXPECT_EQ(instance->transforms().data(), d.transforms);
        EXPECT_EQ(1, d.transformCount);
    }
    EXPECT_TRUE(logged("Error! Failed to find effect no_such_effect"));
    // Out of range: nothing changes.
    const RasRenEffect* before = instance->drawCalls()[0].effect;
    // With three groups, index 3 is the first one past the end. The three calls cover an index too
    // high, one too low and an unknown name, and none of them may touch a draw call or stop the
    // program.
    m->setMaterial(3, solid(0, 0, 1, "skybox"));
    m->setMaterial(-1, solid(0, 0, 1, "skybox"));
    m->setMaterial("no such group", solid(0, 0, 1, "skybox"));
    EXPECT_EQ(before, instance->drawCalls()[0].effect);
}

TEST_F(SceneTest, ASkinnedMeshTakesTheSkinnedTwinOfItsEffectAndUploadsAFullPalette) {
    MeshBuilder<VertexSkinned> b(ren.get(), true, BU_Static, 0);
    b.setMaterial(solid(1, 1, 1));
    // Three vertices weighted to bones 0, 4 and 0: the palette needs five matrices.
    b.addTri({{0, 0, 0}, {255, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 1}, {0, 0}},
             {{16, 0, 0}, {255, 0, 0, 0}, {4, 0, 0, 0}, {0, 0, 1}, {0, 0}},
             {{0, 16, 0}, {255, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 1}, {0, 0}});
    b.flush();
    auto* mesh = static_cast<RasMesh*>(b.meshes.front().get());
    EXPECT_EQ(5, mesh->vertexBuffer->boneCount);
    qo::Ref<ren::MeshInstance> m = add(b.meshes.front());
    auto* instance = static_cast<RasRenMeshInstance*>(m.get());
    ASSERT_NE(nullptr, instance->drawCalls()[0].effect);
    // The material was made without any mention of skinning. The mesh's weights and bones bring
    // the skinned effect in, found under the plain effect's name with a prefix.
    EXPECT_EQ(ren->getRasRenEffect("skinned_solid_unlit", false).get(), instance->drawCalls()[0].effect);

    // Two matrices for five bones: the second bone's matrix moves vertex 1 to the right; the
    // missing three repeat the first.
    const qo::Mat4x4f palette[2] = {qo::Mat4x4f::identity(), qo::Mat4x4f::scaleTranslation({1, 1, 1}, {40, 0, 0})};
    // A palette shorter than the bone count is filled up with copies of its first matrix. Bones 0
    // and 1 take the two given here, and bones 2 to 4 take the identity.
    m->setTransforms(palette, 2);
    qo::Ref<ren::SceneViewport> v = orthoViewport({0, 0, W, H}, scene.get());
    ren->addViewport(v.get());
    frame();
    // Bone 4 is a copy of bone 0, so the triangle keeps its shape.
    EXPECT_EQ(kWhite, at(3, H - 3));
    // Were vertex 1 moved by the second matrix, it would go from x 16 to 56 and the triangle would
    // cover this pixel. Black here therefore shows that bone 4 did not pick up the translation.
    EXPECT_EQ(kBlack, at(20, H - 2));
}

TEST_F(SceneTest, BatchTransformTexturesHold4096InstancesEachAndAreReusedForTheSameShape) {
    qo::Ref<ren::MeshInstance> m = add(quad(solid(1, 1, 1), 0, 0, 1, 1));
    auto* instance = static_cast<RasRenMeshInstance*>(m.get());
    struct Case {
        int stride, count;
        std::vector<std::pair<int, int>> sizes;  // width, height per texture
    };
    // A matrix takes 4 texels, so the width is 4 times the stride, and each instance is one row.
    // 5000 instances split into 4096 and 904 rows. 8192 fill two textures exactly and must not
    // leave an empty third one behind.
    const Case cases[] = {
        {1, 5000, {{4, 4096}, {4, 904}}},
        {2, 5000, {{8, 4096}, {8, 904}}},
        {1, 8192, {{4, 4096}, {4, 4096}}},
        {3, 7, {{12, 7}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.stride) + " x " + std::to_string(c.count));
        // Each matrix gets its own x translation, so comparing the last one with the end of the
        // instance's list shows both that all were copied and that their order was kept.
        std::vector<qo::Mat4x4f> matrices(size_t(c.stride * c.count));
        for (size_t i = 0; i < matrices.size(); ++i)
            matrices[i] = qo::Mat4x4f::scaleTranslation({1, 1, 1}, {float(i), 0, 0});
        m->setBatchTransforms(matrices.data(), c.stride, c.count);
        ASSERT_EQ(c.sizes.size(), instance->batchTextures().size());
        for (size_t k = 0; k < c.sizes.size(); ++k) {
            EXPECT_EQ(c.sizes[k].first, instance->batchTextures()[k]->width());
            EXPECT_EQ(c.sizes[k].second, instance->batchTextures()[k]->height());
        }
        // The base matrix sits in front of the batch matrices in one list, so 5000 instances at
        // stride 2 give 1 + 10000 entries.
        ASSERT_EQ(size_t(1 + c.stride * c.count), instance->transforms().size());
        EXPECT_EQ(matrices.back(), instance->transforms().back());
        for (const RasRenDrawCall& d : instance->drawCalls()) {
            EXPECT_EQ(c.count, d.batchCount);
            EXPECT_EQ(c.stride, d.batchStride);
            // Draw calls hold a raw pointer into the instance's matrix list. Growing that list can
            // move its storage, so each change of the batch has to write the pointer into the draw
            // calls again, or they would read freed memory.
            EXPECT_EQ(instance->transforms().data(), d.transforms);
            EXPECT_EQ(instance->batchTextures().size(), d.batchTextures.size());
        }
        const Texture* first = instance->batchTextures()[0].get();
        m->setBatchTransforms(matrices.data(), c.stride, c.count);
        EXPECT_EQ(first, instance->batchTextures()[0].get()) << "same count and stride: the textures stay";
    }
    // A count of 0 ends batching. The textures go and the list shrinks back to the base matrix
    // alone, while the draw call's batch count of 0 marks it as an ordinary draw.
    m->setBatchTransforms(nullptr, 1, 0);
    EXPECT_TRUE(instance->batchTextures().empty());
    EXPECT_EQ(1u, instance->transforms().size());
    EXPECT_EQ(0, instance->drawCalls()[0].batchCount);
    m->setBatchTransforms(nullptr, 1, 0);  // not batched: nothing to do
    EXPECT_EQ(1u, instance->transforms().size());
}

TEST_F(SceneTest, BoundsFollowTheBaseMatrixAndTheBatchInstances) {
    qo::Ref<ren::MeshInstance> m = add(quad(solid(1, 1, 1), -1, -1, 1, 1));
    auto* instance = static_cast<RasRenMeshInstance*>(m.get());
    // Setting a matrix just marks the bounds as out of date, and calcBounds does the work, so the
    // test calls it after each change. The quad from -1 to 1 scaled by 2 about x 10 spans 8 to 12,
    // which gives centre 10 and half extent 2. It is flat, so z stays 0.
    m->setTransform(qo::Mat4x4f::scaleTranslation({2, 2, 2}, {10, 0, 0}));
    EXPECT_TRUE(instance->boundsDirty());
    instance->calcBounds();
    EXPECT_EQ((qo::Vec3<float>{10, 0, 0}), instance->bounds().center);
    EXPECT_EQ((qo::Vec3<float>{2, 2, 0}), instance->bounds().halfExtents);
    const qo::Mat4x4f copies[2] = {qo::Mat4x4f::scaleTranslation({1, 1, 1}, {0, 0, 0}),
                                   qo::Mat4x4f::scaleTranslation({1, 1, 1}, {4, 0, 0})};
    // The expected centre also fixes the order of the two matrices. The batch matrix applies first
    // and the base matrix second: -1 to 5 has centre 2, and 2 * 2 + 10 = 14. The other way round
    // the copies would span 8 to 12 and 12 to 16, with centre 12.
    m->setBatchTransforms(copies, 1, 2);
    instance->calcBounds();
    EXPECT_EQ((qo::Vec3<float>{14, 0, 0}), instance->bounds().center);  // box (-1..5) scaled 2 about x 10
    EXPECT_EQ((qo::Vec3<float>{6, 2, 0}), instance->bounds().halfExtents);
    // Without base matrices each batch instance stands alone.
    m->setTransforms(nullptr, 0);
    EXPECT_EQ(0, instance->drawCalls()[0].transformCount);
    instance->calcBounds();
    // The batch box from -1 to 5 now counts as it is, without the scale of 2 or the shift to 10,
    // so its centre is 2.
    EXPECT_EQ((qo::Vec3<float>{2, 0, 0}), instance->bounds().center);
    // With neither base nor batch matrices there is nothing to place, and the bounds collapse to a
    // point at the origin instead of falling back to the mesh's own box, which is 2 wide.
    m->setBatchTransforms(nullptr, 1, 0);
    instance->calcBounds();
    EXPECT_EQ((qo::Vec3<float>{0, 0, 0}), instance->bounds().center);
    EXPECT_EQ((qo::Vec3<float>{0, 0, 0}), instance->bounds().halfExtents);
}

TEST_F(SceneTest, AnUndefinedMaterialHidesAGroupUntilAMaterialIsSetAgain) {
    const Material red = solid(1, 0, 0);
    qo::Ref<ren::MeshInstance> m = add(quad(red, 8, 8, 24, 24));
    qo::Ref<ren::SceneViewport> v = orthoViewport({0, 0, W, H}, scene.get());
    ren->addViewport(v.get());
    frame();
    EXPECT_EQ(kRed, at(16, H - 16));
    // A default-constructed material is undefined. The group stays in the instance and is skipped
    // when drawing, so the background shows through and a later setMaterial on the same index can
    // bring it back.
    m->setMaterial(0, Material());
    frame();
    EXPECT_EQ(kBlack, at(16, H - 16));
    m->setMaterial(0, red);
    frame();
    EXPECT_EQ(kRed, at(16, H - 16));
}

TEST_F(SceneTest, EveryDrawSetsTheOneColourParameterItself) {
    // Two materials of the same effect drawn in turn, the second naming no colour of its own
    // must not inherit the first one's; and the occluder spheres use the same parameter.
    qo::Ref<ren::MeshInstance> red = add(quad(solid(1, 0, 0), 0, 0, 16, 16));
    Material white(ren->materialLibrary(), "solid_unlit");
    white.setVec("Color", {1, 1, 1, 1});
    qo::Ref<ren::MeshInstance> w = add(quad(white, 32, 0, 48, 16));
    qo::Ref<ren::SceneViewport> v = orthoViewport({0, 0, W, H}, scene.get());
    ren->addViewport(v.get());
    frame();
    EXPECT_EQ(kRed, at(8, H - 8));
    EXPECT_EQ(kWhite, at(40, H - 8));

    qo::Ref<ren::Occluder> o = scene->addOccluder();
    o->setSphere({{20, 36, 0}, 6});
    // The sphere reaches 6 to either side of z 0, so a depth range of 10 each way holds it without
    // clipping.
    v->setProjectionMatrix(qo::Mat4x4f::orthographic(qo::CLIP_OpenGL, 0, W, 0, H, -10, 10));
    v->setVisualization(ren::VIS_Occluders);
    // Setting the same visualization a second time must not build a second set of visuals, so one
    // occluder still gives one of them below.
    v->setVisualization(ren::VIS_Occluders);
    ASSERT_EQ(1u, own->occluderVisuals().size());
    frame();
    EXPECT_EQ(kWhite, at(20, H - 36));
}

TEST_F(SceneTest, BadBatchArgumentsStopWithAMessageNamingThem) {
    qo::Ref<ren::MeshInstance> m = add(quad(solid(1, 1, 1), 0, 0, 1, 1));
    const qo::Mat4x4f one = qo::Mat4x4f::identity();
    // EXPECT_DEATH runs its statement in a child process, so the instance here is unchanged after
    // each line and the three checks do not depend on one another.
    EXPECT_DEATH(m->setBatchTransforms(&one, 0, 1), "setBatchTransforms: batch stride 0");
    EXPECT_DEATH(m->setBatchTransforms(&one, 1, -2), "setBatchTransforms: negative count -2");
    EXPECT_DEATH(m->setTransforms(&one, -1), "setTransforms: negative count -1");
}

// [SECTION] Order

TEST(DrawCallOrderTest, OrderByDrawOrderThenFarthestFirstThenState) {
    // A NaN compares false with every number in both directions. Taken as it is, it would seem
    // equal to 10 and to 3 while those differ from each other, which breaks the strict weak
    // ordering std::sort requires. The orderer therefore ranks it with the infinite distances.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    RasRenDrawCall calls[8];
    // These addresses point at no object. The orderer may compare effects by pointer value but
    // must not look inside them, and the fixed values put e1 before e2 on each run.
    auto* e1 = reinterpret_cast<RasRenEffect*>(0x1000);
    auto* e2 = reinterpret_cast<RasRenEffect*>(0x2000);
    // name: draw order, distance, effect, batch count
    struct Row {
        int order;
        float distance;
        RasRenEffect* effect;
        int batchCount;
    };
    const Row rows[8] = {{5, kInf, e1, 0}, {0, 10, e1, 0}, {-1, kInf, e1, 0}, {0, kInf, e2, 0},
                         {0, 3, e1, 0},    {0, nan, e1, 0}, {0, kInf, e1, 2},  {0, kInf, e1, 0}};
    std::vector<const RasRenDrawCall*> order;
    for (int i = 0; i < 8; ++i) {
        calls[i].drawOrder = rows[i].order;
        calls[i].sortDistance = rows[i].distance;
        calls[i].effect = rows[i].effect;
        calls[i].batchCount = rows[i].batchCount;
        order.push_back(&calls[i]);
    }
    std::sort(order.begin(), order.end(), DrawCallOrderer());
    std::vector<int> indices;
    for (const RasRenDrawCall* d : order) indices.push_back(int(d - calls));
    // -1 first; among order 0 the infinite and NaN distances, by effect then batch count,
    // then 10, then 3; 5 last. Calls 5 and 7 are equal in every key.
    ASSERT_EQ(8u, indices.size());
    EXPECT_EQ(2, indices[0]);
    // std::sort is not stable, so two calls that are equal in all keys may come out either way
    // round.
    EXPECT_TRUE((indices[1] == 5 && indices[2] == 7) || (indices[1] == 7 && indices[2] == 5));
    EXPECT_EQ((std::vector<int>{6, 3, 1, 4, 0}), std::vector<int>(indices.begin() + 3, indices.end()));
    DrawCallOrderer less;
    // No call may come before itself, and equal calls may not come before each other. std::sort
    // has undefined behaviour with a comparison that breaks this, for example one written with
    // less-or-equal.
    for (const RasRenDrawCall& a : calls) EXPECT_FALSE(less(&a, &a));
    EXPECT_FALSE(less(&calls[5], &calls[7]));
    EXPECT_FALSE(less(&calls[7], &calls[5]));
    EXPECT_TRUE(less(&calls[5], &calls[1]));
}

TEST(MatInfoTest, KeysHashAndCompareByMaterialTransformAddressKindAndOrder) {
    MaterialLibrary* library = createMaterialLibrary();
    {
        // The inner block destroys the material and the keys that hold it before the library they
        // came from is released.
        Material a(library, "x");
        a.freeze();
        // Two matrices with equal values at different addresses tell the two rules apart: equality
        // looks at the address, the hash at the values. That is sound for a hash table, since
        // equal keys share one matrix and so one hash, while unequal keys are allowed to collide.
        const qo::Mat4x4f m1 = qo::Mat4x4f::identity(), m2 = qo::Mat4x4f::identity();
        RasRenMatInfo k1{a, &m1, ren::TK_World, 0, false}, k2{a, &m2, ren::TK_World, 0, true};
        RasRenMatInfo k3{a, &m1, ren::TK_World, 0, true};
        RasRenMatInfo::HashFunctor hash;
        EXPECT_FALSE(k1 == k2);                // other matrix object
        EXPECT_EQ(hash(k1), hash(k2));         // same matrix values
        EXPECT_TRUE(k1 == k3);                 // atlasable takes no part
        // FNV-1 by hand for a null transform.
        uint64_t h = 0xcbf29ce484222325ull;
        // The bytes are folded in as material, kind, then order, and a null transform adds none.
        // FNV-1 multiplies first and applies the exclusive or afterwards. The other order is
        // FNV-1a and gives different values.
        for (uint8_t byte : {uint8_t(a.hash()), uint8_t(1), uint8_t(7)}) h = (h * 0x100000001b3ull) ^ byte;
        EXPECT_EQ(h, hash(RasRenMatInfo{a, nullptr, ren::TK_Sky, 7, false}));
    }
    releaseMaterialLibrary(library);
}

// [SECTION] Viewport settings

TEST_F(SceneTest, ProjectionsGiveNearFarAndOrthographic) {
    // A viewport may exist without a scene. Its binding slots are then -1, are looked up by name
    // when a scene is set, and go back to -1 when the scene is taken away.
    qo::Ref<ren::SceneViewport> v = ren->createSceneViewport({0, 0, W, H}, nullptr);
    RasRenSceneViewport* sv = impl(v);
    for (int slot : sv->bindingSlots()) EXPECT_EQ(-1, slot);
    v->setScene(scene.get());
    for (int i = 0; i < RasRenSceneViewport::SLOT_Count; ++i)
        EXPECT_EQ(table->getSlot(RasRenSceneViewport::kSlotNames[i]), sv->bindingSlots()[i]);
    v->setScene(nullptr);
    for (int slot : sv->bindingSlots()) EXPECT_EQ(-1, slot);

    struct Case {
        const char* name;
        qo::Mat4x4f projection;
        float nearDistance, farDistance;
        bool orthographic;
    };
    // The distances come back out of the projection matrix and carry no sign. The orthographic
    // near plane given as -1 is reported as 1, and the identity matrix, which is orthographic too,
    // gives 1 and 1.
    const Case cases[] = {
        {"perspective", qo::Mat4x4f::perspective(qo::CLIP_OpenGL, 1, 1, 0.5f, 100), 0.5f, 100, false},
        {"orthographic", qo::Mat4x4f::orthographic(qo::CLIP_OpenGL, 0, 960, 0, 580, -1, 1), 1, 1, true},
        {"identity", qo::Mat4x4f::identity(), 1, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        v->setProjectionMatrix(c.projection);
        EXPECT_NEAR(c.nearDistance, sv->nearDistance(), 1e-3f);
        EXPECT_NEAR(c.farDistance, sv->farDistance(), 1e-2f);
        EXPECT_EQ(c.orthographic, sv->orthographic());
    }
    v->setBackground({0.2f, 0.3f, 0.4f, 1.0f});
    EXPECT_TRUE(sv->getOpaque());
    // Alpha just short of 1 is enough for the viewport to count as not opaque, so the test is not
    // rounded towards 1.
    v->setBackground({0.2f, 0.3f, 0.4f, 0.999f});
    EXPECT_FALSE(sv->getOpaque());
}

TEST_F(SceneTest, TheEyeIsRecomputedOncePerViewChange) {
    qo::Ref<ren::SceneViewport> v = ren->createSceneViewport({0, 0, W, H}, scene.get());
    RasRenSceneViewport* sv = impl(v);
    // The first argument is the point looked at and the second is the eye, so the eye is expected
    // at (3, 4, 5).
    v->setViewMatrix(qo::Mat4x4f::lookAt({0, 0, 0}, {3, 4, 5}, {0, 1, 0}));
    std::vector<const RasRenDrawCall*> out;
    // The counter is read after the view matrix was set and goes up by one over two cullings. The
    // eye is thus worked out at the first culling after a change and reused by the second.
    const int before = sv->eyeRefreshes();
    sv->getCulledMeshes(out);
    sv->getCulledMeshes(out);
    EXPECT_EQ(before + 1, sv->eyeRefreshes());
    EXPECT_NEAR(3, sv->eyePosition().x, 1e-4f);
    EXPECT_NEAR(4, sv->eyePosition().y, 1e-4f);
    EXPECT_NEAR(5, sv->eyePosition().z, 1e-4f);
    // The view axis points from the eye to the point looked at.
    const qo::Vec3<float> toTarget = qo::normalize(qo::Vec3<float>{-3, -4, -5});
    EXPECT_NEAR(1.0f, qo::dot(toTarget, sv->eyeAxis()), 1e-4f);
}

TEST_F(SceneTest, TheLightingEngineNamesThePrelightTechniqueByVisualisation) {
    qo::Ref<ren::SceneViewport> v = ren->createSceneViewport({0, 0, W, H}, scene.get());
    RasRenLightingEngine* lighting = ren->lightingEngine();
    // Before a viewport has begun there is no visualization to look at, and the plain technique is
    // the answer.
    EXPECT_STREQ("Prelight", lighting->getPrelightTechnique());
    lighting->beginViewport(impl(v));
    const std::pair<ren::Visualization, const char*> rows[] = {{ren::VIS_None, "Prelight"},
                                                               {ren::VIS_PrelightWireframe, "PrelightWireframe"},
                                                               {ren::VIS_PrelightMip, "PrelightVizMip"},
                                                               {ren::VIS_PrelightPage, "PrelightVizPage"},
                                                               {ren::VIS_Bloom, "Prelight"}};
    // beginViewport is called once, outside the loop, so the engine has to read the viewport's
    // visualization at each query and not keep the value from the start. Bloom has no prelight
    // variant and falls back to the plain name.
    for (const auto& [vis, name] : rows) {
        v->setVisualization(vis);
        EXPECT_STREQ(name, lighting->getPrelightTechnique());
    }
    lighting->endViewport();
    auto* vt = static_cast<RasRenVirtualTextureEngine*>(ren->getVirtualTextureEngine());
    EXPECT_FALSE(vt->isActive());
}

// [SECTION] Culling

// A unit cube's instance at a place and scale; culled draw calls are found by their instance.
struct Placed {
    qo::Ref<ren::MeshInstance> instance;
    qo::Vec3<float> centre;
    // The mesh reaches 1 from its centre along each axis, so the scale is also half the edge
    // length. Tests that look up nothing but the draw calls leave the centre and this at zero.
    float half;
};

class CullingTest : public SceneTest {
protected:
    // Which of the placed instances getCulledMeshes keeps, after the frame's frustum is built.
    std::vector<bool> survivors(const qo::Ref<ren::SceneViewport>& v, const std::vector<Placed>& placed) {
        RasRenSceneViewport* sv = impl(v);
        qo::Frustum frustum;
        frustum.initGLTransform(qo::mul(sv->projection(), sv->view()));
        // getCulledMeshes tests against the frustum stored in the viewport, so it has to be set
        // from the current projection and view before each culling. Otherwise the answers would
        // belong to the previous matrices.
        sv->setFrustum(frustum);
        std::vector<const RasRenDrawCall*> out;
        sv->getCulledMeshes(out);
        std::vector<bool> kept;
        for (const Placed& p : placed) {
            // The output holds pointers to the instances' own draw calls, so an instance is
            // recognised by the address of its first one. The pointers are compared before
            // anything can change the instances.
            const auto* d = &static_cast<RasRenMeshInstance*>(p.instance.get())->drawCalls()[0];
            kept.push_back(std::find(out.begin(), out.end(), d) != out.end());
        }
        return kept;
    }
    std::vector<Placed> randomScene(std::mt19937& rng, int count, float spread) {
        std::uniform_real_distribution<float> pos(-spread, spread), size(0.2f, 2.0f);
        std::vector<Placed> placed;
        const qo::Ref<Mesh> mesh = cube();
        for (int i = 0; i < count; ++i) {
            // Braces evaluate their elements from left to right, so x, y and z take fixed places
            // in the random sequence. Ordinary function arguments have no such order, and the
            // scene could then differ between compilers.
            const qo::Vec3<float> c{pos(rng), pos(rng), pos(rng)};
            const float h = size(rng);
            placed.push_back({add(mesh, ren::TK_World, qo::Mat4x4f::scaleTranslation({h, h, h}, c)), c, h});
        }
        return placed;
    }
    static std::vector<qo::Vec3<float>> corners(const Placed& p) {
        std::vector<qo::Vec3<float>> out;
        for (int i = 0; i < 8; ++i)
            out.push_back(p.centre + qo::Vec3<float>{(i & 1) ? p.half : -p.half, (i & 2) ? p.half : -p.half,
                                                     (i & 4) ? p.half : -p.half});
        return out;
    }
    // Outside when every corner lies beyond one clip plane.
    static bool outsideClip(const qo::Mat4x4f& viewProj, const Placed& p) {
        const std::vector<qo::Vec3<float>> cs = corners(p);
        for (int axis = 0; axis < 3; ++axis)
            for (float sign : {-1.0f, 1.0f}) {
                // The corners must all be beyond the same plane. A box with some corners past the
                // left plane and the rest past the top one counts as kept although no part of it
                // may be visible, and the culler is held to exactly that rule.
                bool allOut = true;
                for (const auto& c : cs) {
                    const qo::Vec4<float> q = qo::mul(viewProj, qo::Vec4<float>{c.x, c.y, c.z, 1});
                    // In clip space a point is inside a plane when the signed coordinate does not
                    // exceed w. With w 10, an x of 12 is beyond the right plane and an x of 8 is
                    // not. Comparing before any division by w also holds for points behind the
                    // eye, where w is negative.
                    if (sign * q[axis] <= q.w) allOut = false;
                }
                if (allOut) return true;
            }
        return false;
    }
};

TEST_F(CullingTest, FrustumCullingMatchesBruteForceOverRandomScenes) {
    // The fixed seed makes a failing instance number repeatable on one platform. The generator's
    // output is set by the standard but the distributions are not, so another standard library may
    // build another scene.
    std::mt19937 rng(13);
    std::vector<Placed> placed = randomScene(rng, 300, 60);
    qo::Ref<ren::SceneViewport> v = ren->createSceneViewport({0, 0, W, H}, scene.get());
    v->setProjectionMatrix(qo::Mat4x4f::perspective(qo::CLIP_OpenGL, 1, 0.75f, 1, 50));
    std::uniform_real_distribution<float> angle(0, 6.28f);
    for (int view = 0; view < 8; ++view) {
        SCOPED_TRACE(view);
        // The view is a pure rotation, so the eye stays at the origin in the middle of the cubes
        // and each view sees a different part of them.
        const qo::Mat4x4f m = qo::mul(qo::Mat4x4f::rotation(qo::normalize(qo::Vec3<float>{0.3f, 1, 0.2f}), angle(rng)),
                                      qo::Mat4x4f::rotation({1, 0, 0}, angle(rng)));
        v->setViewMatrix(m);
        const std::vector<bool> kept = survivors(v, placed);
        const qo::Mat4x4f viewProj = qo::mul(impl(v)->projection(), m);
        int inside = 0;
        for (size_t i = 0; i < placed.size(); ++i) {
            const bool expect = !outsideClip(viewProj, placed[i]);
            EXPECT_EQ(expect, kept[i]) << "instance " << i;
            inside += expect;
        }
        // Both answers must occur in each view. If everything were kept or everything culled, the
        // comparison above would show little.
        EXPECT_GT(inside, 0);
        EXPECT_LT(inside, int(placed.size()));
    }
}

TEST_F(CullingTest, OccludersHideWhatLiesWhollyBehindThemAsBruteForceFinds) {
    std::mt19937 rng(7);
    std::vector<Placed> placed = randomScene(rng, 250, 12);
    qo::Ref<ren::Occluder> occluder = scene->addOccluder();
    const qo::Sphere sphere{{0, 0, 0}, 6};
    occluder->setSphere(sphere);
    qo::Ref<ren::Occluder> unset = scene->addOccluder();  // never given a sphere: hides nothing
    qo::Ref<ren::SceneViewport> v = ren->createSceneViewport({0, 0, W, H}, scene.get());
    // Frustums wide enough to keep everything, so only the occluder culls.
    struct Case {
        const char* name;
        qo::Mat4x4f projection;
    };
    const Case cases[] = {{"perspective", qo::Mat4x4f::perspective(qo::CLIP_OpenGL, 20, 20, 1, 1000)},
                          {"orthographic", qo::Mat4x4f::orthographic(qo::CLIP_OpenGL, -100, 100, -100, 100, -1000, 1000)}};
    std::uniform_real_distribution<float> angle(0, 6.28f);
    for (const Case& c : cases) {
        v->setProjectionMatrix(c.projection);
        for (int view = 0; view < 6; ++view) {
            SCOPED_TRACE(std::string(c.name) + " view " + std::to_string(view));
            // Rotations about tilted axes: the view's rotation part is not symmetric.
            const qo::Mat4x4f turn = qo::mul(qo::Mat4x4f::rotation(qo::normalize(qo::Vec3<float>{1, 2, 0.5f}), angle(rng)),
                                             qo::Mat4x4f::rotation({0, 1, 0}, angle(rng)));
            // The scene turns about the origin first and is then pushed 40 away. The farthest
            // corner lies about 14 * 1.73 = 24.2 from the origin, so the nearest possible one is
            // still almost 16 in front of the eye and the near plane at 1 cuts nothing.
            const qo::Mat4x4f m = qo::mul(qo::Mat4x4f::scaleTranslation({1, 1, 1}, {0, 0, -40}), turn);
            v->setViewMatrix(m);
            const std::vector<bool> kept = survivors(v, placed);
            int hidden = 0;
            for (size_t i = 0; i < placed.size(); ++i) {
                // In camera space the eye is at the origin looking along -z.
                const qo::Vec3<float> centre = qo::transformPoint(m, sphere.center);
                bool allHidden = true;
                for (const auto& p : corners(placed[i])) {
                    const qo::Vec3<float> q = qo::transformPoint(m, p);
                    bool behind;
                    if (impl(v)->orthographic()) {
                        const float dx = q.x - centre.x, dy = q.y - centre.y;
                        // The view direction is -z, so behind means a smaller z than the sphere's
                        // centre, and the shadow is a cylinder of the sphere's own radius.
                        behind = q.z <= centre.z && dx * dx + dy * dy <= sphere.radius * sphere.radius;
                    } else {
                        const float d = qo::length(centre);
                        const float cosAngle = qo::dot(q, centre) / (qo::length(q) * d);
                        // The shadow is the cone that touches the sphere, whose half angle has the
                        // sine radius / d. With radius 6 and d 40 that is 0.15, so the cosine must
                        // be at least the root of 1 - 0.0225, about 0.989. The point must also be
                        // no nearer than the sphere's centre.
                        behind = qo::length(q) >= d && cosAngle >= std::sqrt(1 - sphere.radius * sphere.radius / (d * d));
                    }
                    if (!behind) allHidden = false;
                }
                // A corner lies the root of 3, about 1.73, half edges from the cube's centre, and
                // 1.8 leaves a little room. A cube of half edge 2 is skipped when its centre is
                // within 2.4 of the origin.
                const bool boxInside = qo::length(placed[i].centre) + placed[i].half * 1.8f < sphere.radius;
                if (boxInside) continue;  // partly in front of the sphere's centre: either answer is sound
                EXPECT_EQ(!allHidden, kept[i]) << "instance " << i;
                hidden += allHidden;
            }
            // Each view must hide something, or a culler that ignored occluders would pass.
            EXPECT_GT(hidden, 0);
        }
    }
}

TEST_F(CullingTest, LevelsOfDetailPickMembersByDistanceWithTheCoarsestBeyondTheLastCutoff) {
    qo::Ref<ren::SceneViewport> v = ren->createSceneViewport({0, 0, W, H}, scene.get());
    v->setProjectionMatrix(qo::Mat4x4f::perspective(qo::CLIP_OpenGL, 1, 1, 0.1f, 1000));
    qo::Ref<ren::LODGroup> group = scene->addLODGroup();
    // Two cutoffs make three levels: below 10, from 10 up to 50, and from 50 on. A distance equal
    // to a cutoff belongs to the coarser level, which the cases 10 and 50 below check.
    group->setCutoffs({10, 50});
    const qo::Ref<Mesh> mesh = cube();
    std::vector<Placed> levels;
    for (int level = 0; level < 3; ++level) {
        // The three instances share one place and size, so nothing but the level can decide which
        // of them is kept.
        levels.push_back({add(mesh, ren::TK_World, qo::Mat4x4f::scaleTranslation({0.1f, 0.1f, 0.1f}, {0, 0, -2})), {}, 0});
        levels.back().instance->setLODGroup(group.get(), level, level);
    }
    // The reference point is given in the space of the level 0 instance, whose matrix puts its
    // origin at z -2. For distance 30 the eye is placed at z 28, which is 30 away from it.
    group->setReference(levels[0].instance.get(), {0, 0, 0});
    struct Case {
        float distance;
        int level;
    };
    for (const Case c : {Case{5, 0}, Case{30, 1}, Case{10, 1}, Case{50, 2}, Case{70, 2}}) {
        SCOPED_TRACE(c.distance);
        // The eye sits behind the reference point (at z = -2) at the distance.
        v->setViewMatrix(qo::Mat4x4f::scaleTranslation({1, 1, 1}, {0, 0, -(c.distance - 2)}));
        EXPECT_EQ(c.level, static_cast<RasRenLODGroup*>(group.get())->CalculateLODLevel({0, 0, c.distance - 2}));
        // Reading the counters clears them. This call drops what earlier work left, so the reading
        // below counts one culling.
        counters();
        const std::vector<bool> kept = survivors(v, levels);
        for (int level = 0; level < 3; ++level) EXPECT_EQ(level == c.level, kept[size_t(level)]) << level;
        // Members outside their range are dismissed without an event.
        EXPECT_EQ(1, counters()["cull (pass)"]);
    }
    // A scene whose groups were all removed still draws an added mesh, at level 0.
    group->remove();
    own->defaultLODGroup()->remove();
    EXPECT_TRUE(own->lodGroups().empty());
    Placed late{add(mesh, ren::TK_World, qo::Mat4x4f::scaleTranslation({1, 1, 1}, {0, 0, -5})), {}, 0};
    // Both groups were removed just before, so adding the mesh has to make a new default group for
    // the instance to belong to.
    ASSERT_EQ(1u, own->lodGroups().size());
    v->setViewMatrix(qo::Mat4x4f::identity());
    EXPECT_EQ(std::vector<bool>{true}, survivors(v, {late}));
}

TEST_F(CullingTest, SkyAndOtherKindsPassEvenOutsideTheFrustum) {
    qo::Ref<ren::SceneViewport> v = ren->createSceneViewport({0, 0, W, H}, scene.get());
    v->setProjectionMatrix(qo::Mat4x4f::perspective(qo::CLIP_OpenGL, 1, 1, 1, 10));
    const qo::Ref<Mesh> mesh = cube();
    // The eye looks along -z, so z 50 is behind it and fails the frustum test for any kind that
    // takes part in it.
    const qo::Mat4x4f behind = qo::Mat4x4f::scaleTranslation({1, 1, 1}, {0, 0, 50});
    std::vector<Placed> placed = {{add(mesh, ren::TK_World, behind), {}, 0},
                                  {add(mesh, ren::TK_Sky, behind), {}, 0},
                                  {add(mesh, ren::TransformKind(3), behind), {}, 0},
                                  {add(mesh, ren::TK_World, behind), {}, 0},
                                  {add(mesh, ren::TK_Sky, behind), {}, 0}};
    // Kinds changed after creation: the culling and the draw calls follow.
    placed[3].instance->setTransformKind(ren::TK_Sky);
    placed[4].instance->setTransformKind(ren::TK_World);
    counters();
    EXPECT_EQ((std::vector<bool>{false, true, true, true, false}), survivors(v, placed));
    const auto seen = counters();
    // Instances 0 and 4 are world instances when the culling runs and fail the frustum. Instances
    // 1, 2 and 3 skip that test and count as passes, which makes 2 and 3.
    EXPECT_EQ(2, seen.at("cull frustum"));
    EXPECT_EQ(3, seen.at("cull (pass)"));
    // The kind is stored in the draw calls as well as in the culling data, so setTransformKind has
    // to update both places.
    for (size_t i : {3u, 4u})
        for (const RasRenDrawCall& d : static_cast<RasRenMeshInstance*>(placed[i].instance.get())->drawCalls())
            EXPECT_EQ(i == 3 ? ren::TK_Sky : ren::TK_World, d.kind) << i;
}

TEST_F(CullingTest, ADistanceSortedInstanceGetsItsSquaredEyeDistancePlusTheBias) {
    qo::Ref<ren::SceneViewport> v = ren->createSceneViewport({0, 0, W, H}, scene.get());
    v->setProjectionMatrix(qo::Mat4x4f::perspective(qo::CLIP_OpenGL, 1, 1, 1, 100));
    v->setViewMatrix(qo::Mat4x4f::scaleTranslation({1, 1, 1}, {0, 0, -10}));  // the eye at z 10
    const qo::Ref<Mesh> mesh = cube();
    struct Case {
        const char* name;
        qo::Vec3<float> centre;
        std::function<void(ren::MeshInstance&)> set;
        float distance;
    };
    // The eye is at z 10. The centre at the origin gives 10 squared, 100, and the one at (3, 4, 0)
    // gives 9 + 16 + 100 = 125. The bias is added to the square and is not squared itself: 125 + 5
    // = 130 and 100 - 40 = 60. Switching the sort off restores infinity whatever bias is passed.
    const Case cases[] = {
        {"not asked", {0, 0, 0}, [](ren::MeshInstance&) {}, kInf},
        {"no bias", {0, 0, 0}, [](ren::MeshInstance& m) { m.setRequiresDistanceSort(true, 0); }, 100},
        {"off the axis, with a bias", {3, 4, 0}, [](ren::MeshInstance& m) { m.setRequiresDistanceSort(true, 5); }, 130},
        {"a negative bias", {0, 0, 0}, [](ren::MeshInstance& m) { m.setRequiresDistanceSort(true, -40); }, 60},
        {"asked, then no longer",
         {0, 0, 0},
         [](ren::MeshInstance& m) {
             m.setRequiresDistanceSort(true, 5);
             m.setRequiresDistanceSort(false, 5);
         },
         kInf},
    };
    std::vector<Placed> placed;
    for (const Case& c : cases) {
        placed.push_back({add(mesh, ren::TK_World, qo::Mat4x4f::scaleTranslation({1, 1, 1}, c.centre)), c.centre, 1});
        c.set(*placed.back().instance);
    }
    // All must pass, because the distance is written while an instance passes the culling. A
    // culled one would keep an older value.
    ASSERT_EQ(std::vector<bool>(placed.size(), true), survivors(v, placed));
    for (size_t i = 0; i < placed.size(); ++i)
        EXPECT_EQ(cases[i].distance, static_cast<RasRenMeshInstance*>(placed[i].instance.get())->drawCalls()[0].sortDistance)
            << cases[i].name;
    // Culled, an instance keeps the distance of its last pass.
    placed[1].instance->setTransform(qo::Mat4x4f::scaleTranslation({1, 1, 1}, {0, 0, 50}));
    // At z 50 the cube is behind the eye at z 10. A fresh distance would be 40 squared, 1600, so
    // the 100 checked next is the value left from the earlier pass.
    EXPECT_FALSE(survivors(v, placed)[1]);
    EXPECT_EQ(100, static_cast<RasRenMeshInstance*>(placed[1].instance.get())->drawCalls()[0].sortDistance);
}

// The culling keeps what it reads of an instance apart from the instance's box: every change
// after a frame must reach it before the next.
TEST_F(CullingTest, CullingFollowsAnInstanceChangedBetweenFrames) {
    // No view matrix is set, so the eye is at the origin and the squared distances in the steps
    // below are simply x * x + y * y. The projection keeps x and y from -10 to 10.
    qo::Ref<ren::SceneViewport> v = ren->createSceneViewport({0, 0, W, H}, scene.get());
    v->setProjectionMatrix(qo::Mat4x4f::orthographic(qo::CLIP_OpenGL, -10, 10, -10, 10, -100, 100));
    const qo::Ref<Mesh> mesh = cube();
    const auto at = [](float x, float y, float s) { return qo::Mat4x4f::scaleTranslation({s, s, s}, {x, y, 0}); };
    qo::Ref<ren::LODGroup> group = scene->addLODGroup();
    std::vector<Placed> placed = {{add(mesh, ren::TK_World, at(0, 0, 1)), {}, 0}};
    ren::MeshInstance& m = *placed[0].instance;
    struct Step {
        const char* name;
        std::function<void()> change;
        bool kept;
        float distance;  // of the kept call
    };
    const qo::Mat4x4f far = at(50, 0, 1), near = at(3, 0, 1);
    // The steps build on one another and must stay in this order. Distance sorting is switched on
    // in the third step and stays on, so later kept steps have finite distances. The cube grown to
    // 25 at x 30 spans 5 to 55, crosses the edge at 10 and is kept, with 30 * 30 = 900. Distances
    // of dropped steps are not compared.
    const Step steps[] = {
        {"in view", [] {}, true, kInf},
        {"moved out", [&] { m.setTransform(at(50, 0, 1)); }, false, kInf},
        {"moved back, distance sorted", [&] {
             m.setTransform(at(3, 4, 1));
             m.setRequiresDistanceSort(true, 0);
         }, true, 25},
        {"grown from outside across the edge", [&] { m.setTransform(at(30, 0, 25)); }, true, 900},
        {"one base matrix, a batch instance far off", [&] {
             // The identity base matrix alone would put the cube in view. The batch matrix sends
             // its one copy to x 50, so the culling has to use the bounds of the batch and not
             // those of the base matrix.
             m.setTransform(qo::Mat4x4f::identity());
             m.setBatchTransforms(&far, 1, 1);
         }, false, kInf},
        {"the batch instance near", [&] { m.setBatchTransforms(&near, 1, 1); }, true, 9},
        {"no base matrices", [&] { m.setTransforms(nullptr, 0); }, true, 9},
        {"the batch gone, no matrices at all", [&] { m.setBatchTransforms(nullptr, 1, 0); }, true, 0},
        {"a matrix far off again", [&] { m.setTransform(far); }, false, kInf},
        {"another group at a level it never picks", [&] {
             // The cube moves back into view first, so the level is the one reason left to drop
             // it. The group was given no cutoffs and picks level 0, which leaves a member of
             // level 1 out.
             m.setTransform(at(-2, 0, 1));
             m.setLODGroup(group.get(), 1, 1);
         }, false, kInf},
        {"at the level it picks", [&] { m.setLODGroup(group.get(), 0, 0); }, true, 4},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        s.change();
        EXPECT_EQ(std::vector<bool>{s.kept}, survivors(v, placed));
        if (s.kept) {
            EXPECT_EQ(s.distance, static_cast<RasRenMeshInstance*>(&m)->drawCalls()[0].sortDistance);
        }
    }
    // Removed and added again: a new instance, culled as one.
    m.remove();
    placed = {{add(mesh, ren::TK_World, far), {}, 0}, {add(mesh, ren::TK_World, near), {}, 0}};
    EXPECT_EQ((std::vector<bool>{false, true}), survivors(v, placed));
}

TEST(OccluderCullerTest, OrthographicCylinderAndPerspectiveConeAnswers) {
    qo::Ref<RasRenOccluder::Culler> ortho = RasRenOccluder::SphereOrthoCuller::make({{0, 0, 0}, 2}, {0, 0, 1});
    // The axis points away from the viewer, so hidden points have a positive z. The first point
    // lies 1.41 off the axis, within the radius of 2. The second is on the viewer's side of the
    // centre. The third is 2.83 off the axis and misses the cylinder.
    const qo::Vec3<float> hidden{1, 1, 3}, before{1, 1, -0.5f}, beside{2, 2, 3};
    EXPECT_TRUE(ortho->isConvexPointSetOccluded(&hidden, 1));
    EXPECT_FALSE(ortho->isConvexPointSetOccluded(&before, 1));
    EXPECT_FALSE(ortho->isConvexPointSetOccluded(&beside, 1));
    EXPECT_TRUE(ortho->isSphereOccluded({0, 0, 5}, 1));
    EXPECT_TRUE(ortho->isSpherePartiallyOccluded({0, 0, 5}, 1));
    // The sphere reaches 1 + 1.5 = 2.5 off the axis, past the radius of 2, so it is not wholly
    // hidden, yet part of it lies inside the cylinder.
    EXPECT_FALSE(ortho->isSphereOccluded({0, 1, 5}, 1.5f));
    EXPECT_TRUE(ortho->isSpherePartiallyOccluded({0, 1, 5}, 1.5f));

    // Inside the sphere, or a sphere never set: nothing is hidden.
    for (const auto& c : {RasRenOccluder::SphereProjectionCuller::make({{0, 0, 0}, 2}, {0, 0, 1}),
                          RasRenOccluder::SphereProjectionCuller::make({{0, 0, 0}, -1}, {0, 0, 10}),
                          RasRenOccluder::SphereOrthoCuller::make({{0, 0, 0}, -1}, {0, 0, 1})}) {
        const qo::Vec3<float> far{0, 0, -100};
        EXPECT_FALSE(c->isConvexPointSetOccluded(&far, 1));
    }
    qo::Ref<RasRenOccluder::Culler> a = RasRenOccluder::SphereProjectionCuller::make({{0, 0, 0}, 1}, {0, 0, 10});
    qo::Ref<RasRenOccluder::Culler> b = RasRenOccluder::SphereProjectionCuller::make({{5, 0, 0}, 1}, {5, 0, 10});
    qo::BitVec bits;
    a->areSpheresOccluded({{0, 0, -10}, {5, 0, -10}, {20, 0, -10}}, 0.5f, bits);
    // The first culler hides the first sphere and the second hides the next one. Both bits are set
    // afterwards, so a call adds to the bits it is given and does not start from an empty set.
    b->areSpheresOccluded({{0, 0, -10}, {5, 0, -10}, {20, 0, -10}}, 0.5f, bits);
    EXPECT_TRUE(bits[0]);
    EXPECT_TRUE(bits[1]);
    EXPECT_FALSE(bits[2]);
}

// Points spread evenly over a sphere (a Fibonacci lattice), for the brute-force answers.
std::vector<qo::Vec3<float>> spherePoints(const qo::Vec3<float>& centre, float radius, int count) {
    std::vector<qo::Vec3<float>> out;
    // This is the golden angle, about 2.4 radians. Turning by it from one point to the next keeps
    // the points from lining up in spokes.
    const double golden = 3.14159265358979 * (3 - std::sqrt(5.0));
    for (int i = 0; i < count; ++i) {
        // The heights are the middles of count equal slices of the sphere, and slices of equal
        // height have equal area, so the points are spread evenly. With 2000 points the first z is
        // 0.9995, so the poles themselves are not hit and the root stays above zero.
        const double z = 1 - 2 * (i + 0.5) / count, r = std::sqrt(1 - z * z), a = golden * i;
        out.push_back(centre + qo::Vec3<float>{float(r * std::cos(a)), float(r * std::sin(a)), float(z)} * radius);
    }
    return out;
}

// Angle between two directions, by atan2 (away from the cullers' cosines).
double angleBetween(const qo::Vec3<float>& a, const qo::Vec3<float>& b) {
    // The lengths of a and b scale both arguments alike and cancel, so the inputs need not be unit
    // vectors. The result lies between 0 and pi and stays exact near both ends, where an arc
    // cosine loses precision or gets an argument just above 1.
    return std::atan2(double(qo::length(qo::cross(a, b))), double(qo::dot(a, b)));
}

// What a culler answers for one tested sphere, by brute force over points of the sphere; unsure
// when some point lies too near a boundary for the sampling to tell.
struct BruteAnswer {
    bool whole = false, partly = false, unsure = false;
};

// Orthographic: a point is behind when its offset from the occluder's centre points along the
// axis (judged at the tested sphere's centre) and lies within the radius across the axis.
BruteAnswer behindCylinder(const qo::Sphere& occluder, const qo::Vec3<float>& axis, const qo::Vec3<float>& q,
                           float s, double margin) {
    double nearest = 1e30, farthest = 0;
    // Points on the surface are enough. Seen along the axis, the surface covers the same disc as
    // the whole ball, so the nearest and farthest offsets come out the same, up to the spacing of
    // the samples.
    for (const auto& p : spherePoints(q, s, 2000)) {
        const qo::Vec3<float> o = p - occluder.center;
        // Taking away the part of the offset that runs along the axis leaves the distance across
        // it. This needs a unit axis, which the caller provides by normalizing.
        const double across = qo::length(o - axis * qo::dot(o, axis));
        nearest = std::min(nearest, across);
        farthest = std::max(farthest, across);
    }
    const double t = qo::dot(q - occluder.center, axis), r = occluder.radius;
    BruteAnswer a;
    a.whole = t > 0 && farthest <= r;
    a.partly = t > 0 && nearest <= r;
    a.unsure = std::abs(t) < margin || std::abs(farthest - r) < margin * r || std::abs(nearest - r) < margin * r;
    return a;
}

// Perspective: a point is hidden when it is seen within the occluder's angular radius; the
// tested sphere's centre must be no nearer than the occluder's. The partial test reaches out to
// twice the tested sphere's angular radius: directions of that wider cap are sampled.
BruteAnswer behindCone(const qo::Sphere& occluder, const qo::Vec3<float>& eye, const qo::Vec3<float>& q, float s,
                       double margin) {
    const qo::Vec3<float> toOccluder = occluder.center - eye, v = q - eye;
    // The arc sine needs the eye outside the occluder. The caller keeps the eye at least 1.5 radii
    // from the centre, so the ratio is at most about 0.67.
    const double d = qo::length(toOccluder), alpha = std::asin(occluder.radius / d), dist = qo::length(v);
    BruteAnswer a;
    // A sphere nearer than the occluder, or one that contains the eye, is neither wholly nor
    // partly hidden, so the answer keeps its false defaults. Leaving here also keeps s / dist
    // below 1 for the arc sine further down.
    if (dist < d || s >= dist) {
        a.unsure = dist > d * (1 - margin) || s >= dist * (1 - margin);
        return a;
    }
    double widest = 0;
    for (const auto& p : spherePoints(q, s, 2000)) widest = std::max(widest, angleBetween(p - eye, toOccluder));
    // The cap's nearest direction to the occluder lies in the plane of v and the occluder's axis.
    const double twiceBeta = 2 * std::asin(s / dist);
    double narrowest = 1e30;
    const qo::Vec3<float> across = qo::cross(v, toOccluder);
    // When both directions line up, their cross product is close to zero and defines no plane, and
    // normalizing it would yield noise. The test is relative to dist * d because the cross product
    // grows with both lengths.
    if (qo::length(across) < 1e-6f * float(dist * d)) {
        narrowest = 0;
    } else {
        // u0 points at the tested sphere and u1 is at right angles to it in the plane that also
        // holds the occluder's direction, so turning from u0 towards u1 sweeps through that plane.
        const qo::Vec3<float> u0 = qo::normalize(v), u1 = qo::normalize(qo::cross(qo::normalize(across), u0));
        // The sweep takes 513 directions from -twiceBeta to twiceBeta, with the sphere's own
        // direction at k 0. For s 1 at distance 20, twiceBeta is about 0.1 radians and a step is
        // about 0.0004.
        for (int k = -256; k <= 256; ++k) {
            const double turn = twiceBeta * k / 256;
            narrowest = std::min(narrowest, angleBetween(u0 * float(std::cos(turn)) + u1 * float(std::sin(turn)), toOccluder));
        }
    }
    a.whole = widest <= alpha;
    a.partly = narrowest <= alpha;
    a.unsure = std::abs(widest - alpha) < margin * alpha || std::abs(narrowest - alpha) < margin * alpha ||
               dist < d * (1 + margin);
    return a;
}

TEST(OccluderCullerTest, SphereTestsOfBothCullersMatchBruteForceOverRandomSpheres) {
    std::mt19937 rng(29);
    std::uniform_real_distribution<float> pos(-10, 10), size(0.2f, 4.0f), unit(-1, 1);
    constexpr double kMargin = 0.02;  // nearer a boundary than this, the sampling cannot tell
    struct Tally {
        int checked = 0, whole = 0, partly = 0, neither = 0;
    } tally[2];
    for (int occluderCase = 0; occluderCase < 40; ++occluderCase) {
        const qo::Sphere occluder{{pos(rng), pos(rng), pos(rng)}, size(rng) + 1};
        qo::Vec3<float> eye;
        // An eye inside or close to the occluder is drawn again. Inside, there is no cone to test,
        // and very close the cone opens towards a half space and hides nearly everything beyond.
        do eye = {pos(rng) * 3, pos(rng) * 3, pos(rng) * 3};
        while (qo::length(eye - occluder.center) < occluder.radius * 1.5f);
        const qo::Vec3<float> axis = qo::normalize(qo::Vec3<float>{unit(rng), unit(rng), unit(rng)});
        // Index 0 is orthographic and index 1 is perspective. The bit sets, brute-force answers
        // and tallies below use the same numbering, so the order must match in all of them.
        const qo::Ref<RasRenOccluder::Culler> cullers[2] = {RasRenOccluder::SphereOrthoCuller::make(occluder, axis),
                                                           RasRenOccluder::SphereProjectionCuller::make(occluder, eye)};
        // Spheres of one radius (as areSpheresOccluded takes) around the occluder's shadow in
        // each view, some in front of it.
        const float s = size(rng) * 0.5f;
        std::vector<qo::Vec3<float>> centres;
        for (int i = 0; i < 60; ++i) {
            const qo::Vec3<float> along = i % 2 ? axis : qo::normalize(occluder.center - eye);
            const qo::Vec3<float> jitter{unit(rng), unit(rng), unit(rng)};
            // The step along the view runs from -6 to 14, which puts most spheres behind the
            // occluder and some in front. The jitter of up to 1.5 radii on each axis places them
            // inside, across and outside the edge of the shadow.
            centres.push_back(occluder.center + along * (pos(rng) + 4) + jitter * occluder.radius * 1.5f);
        }
        qo::BitVec bits[2];
        for (int k = 0; k < 2; ++k) {
            cullers[k]->areSpheresOccluded(centres, s, bits[k]);
            // Bits are stored in words of 32, so the set is rounded up to whole words: 60 centres
            // need two words, which hold 64 bits.
            EXPECT_GE(bits[k].wordCount() * 32, int(centres.size())) << "one bit per centre";
        }
        for (size_t i = 0; i < centres.size(); ++i) {
            SCOPED_TRACE(::testing::Message() << "occluder " << occluderCase << " sphere " << i);
            const BruteAnswer answers[2] = {behindCylinder(occluder, axis, centres[i], s, kMargin),
                                            behindCone(occluder, eye, centres[i], s, kMargin)};
            for (int k = 0; k < 2; ++k) {
                const BruteAnswer& a = answers[k];
                // Close to a boundary the sampled answer may differ from the exact one through
                // spacing or rounding, so these cases are skipped and not counted as checked.
                if (a.unsure) continue;
                const char* view = k == 0 ? "orthographic" : "perspective";
                EXPECT_EQ(a.whole, cullers[k]->isSphereOccluded(centres[i], s)) << view;
                EXPECT_EQ(a.whole, std::as_const(bits[k])[int(i)]) << view << ", as a bit";
                EXPECT_EQ(a.partly, cullers[k]->isSpherePartiallyOccluded(centres[i], s)) << view << ", partly";
                ++tally[k].checked;
                tally[k].whole += a.whole;
                // Spheres hidden only in part are counted apart from those hidden whole, so each
                // checked sphere adds to one of the three tallies.
                tally[k].partly += a.partly && !a.whole;
                tally[k].neither += !a.partly;
            }
        }
        // The second culler adds its bits to the first's; none is cleared.
        qo::BitVec both = bits[0];
        cullers[1]->areSpheresOccluded(centres, s, both);
        EXPECT_EQ(bits[0] | bits[1], both);
    }
    // The random spheres fell on every side of both answers.
    for (const Tally& t : tally) {
        // The minimum counts guard the random setup. If a change of ranges made most cases unsure
        // or pushed them all to one side, the loop above would still pass while testing little.
        EXPECT_GT(t.checked, 1000);
        EXPECT_GT(t.whole, 20);
        EXPECT_GT(t.partly, 20);
        EXPECT_GT(t.neither, 20);
    }
}

// [SECTION] Batched groups

// Records what the frame asks of a batched group.
class RecordingGroup : public RasRenBatchedMeshGroup {
public:
    RecordingGroup(uintptr_t effectAddress, RasRenLightingEnvironment* environment, std::string& log, char id)
        : mEnvironment(environment), mLog(log), mId(id) {
        // The number becomes the effect pointer that the scene sorts groups by. There is no effect
        // behind it, so it may be compared but not dereferenced.
        mFirst.effect = reinterpret_cast<RasRenEffect*>(effectAddress);
    }
    void setTransform(const qo::Mat4x4f&) override {}
    void setTransformKind(ren::TransformKind) override {}
    void setDrawOrder(int) override {}
    void setMaterial(int, const Material&) override {}
    void setMaterial(qo::StringRange, const Material&) override {}
    int addInstance(const qo::Mat4x4f&) override { return -1; }
    void removeInstance(int) override {}
    void removeAllInstances() override {}
    void calculateRenderLists(RasRenSceneViewport*) override { mLog += std::string("L") + mId; }
    void doRenderCulling(RasRenSceneViewport*) override { mLog += std::string("C") + mId; }
    RasRenTechnique* getTechique(qo::StringRange technique, bool impostor) override {
        mLog += std::string(impostor ? "t" : "T") + mId + "(" + technique.str() + ")";
        // No technique is handed back, and the drawing calls are still expected to follow.
        return nullptr;
    }
    void drawFull(qo::StringRange, RasRenSceneViewport*, const qo::Mat4x4f&, const PerCall&) override {
        mLog += std::string("F") + mId;
    }
    void drawImpostors(qo::StringRange, RasRenSceneViewport*, const qo::Mat4x4f&, const PerCall&) override {
        mLog += std::string("I") + mId;
    }
    const RasRenDrawCall& firstDrawCall() const override { return mFirst; }
    const RasRenDrawCall& impostorDrawCall() const override { return mFirst; }
    RasRenLightingEnvironment* lightingEnvironment() const override { return mEnvironment; }

private:
    RasRenDrawCall mFirst;
    RasRenLightingEnvironment* mEnvironment;
    // The log belongs to the test and is held by reference, so it has to live as long as frames
    // may still call this group.
    std::string& mLog;
    char mId;
};

TEST_F(SceneTest, BatchedGroupsAreOrderedByEffectAndDrawnEvenWithoutLitInstances) {
    std::string log;
    qo::Ref<ren::LightingEnvironment> env = scene->createLightingEnvironment();
    auto* ownEnv = static_cast<RasRenLightingEnvironment*>(env.get());
    // The groups are added with addresses 3, 1 and 2, so sorting by effect has to reorder them to
    // b, c, a. Neither the order of adding nor its reverse would pass.
    qo::Ref<RecordingGroup> a(new RecordingGroup(3, nullptr, log, 'a'));
    qo::Ref<RecordingGroup> b(new RecordingGroup(1, ownEnv, log, 'b'));
    qo::Ref<RecordingGroup> c(new RecordingGroup(2, nullptr, log, 'c'));
    for (auto* g : {a.get(), b.get(), c.get()}) own->addBatchedGroup(g);
    ASSERT_EQ(3u, own->batchedGroups().size());
    EXPECT_EQ(b.get(), own->batchedGroups()[0].get());
    EXPECT_EQ(c.get(), own->batchedGroups()[1].get());
    EXPECT_EQ(a.get(), own->batchedGroups()[2].get());

    // Only an unlit mesh: the deferred stage still runs for the groups.
    qo::Ref<ren::MeshInstance> m = add(quad(solid(1, 1, 1), 0, 0, 4, 4));
    qo::Ref<ren::SceneViewport> v = orthoViewport({0, 0, W, H}, scene.get());
    ren->addViewport(v.get());
    frame();
    // Each group has its lists built and is culled before the next one. Then the full meshes of
    // all groups are drawn, and after those the impostors of all groups, each draw straight after
    // its technique was asked for.
    EXPECT_EQ("LbCbLcCcLaCaTb(Prelight)FbTc(Prelight)FcTa(Prelight)Fatb(Prelight)Ibtc(Prelight)Icta(Prelight)Ia", log);

    log.clear();
    // Only b belongs to this lighting environment, so one group is drawn and a and c are passed
    // over. Here the impostors follow the full meshes directly, and no lists or culling are asked
    // for again.
    EXPECT_EQ(1, impl(v)->renderBatches(qo::Mat4x4f::identity(), "ShadowMap", ownEnv, false, [](const RasRenDrawCall&) {}));
    EXPECT_EQ("Tb(ShadowMap)Fbtb(ShadowMap)Ib", log);
    m->remove();
}

// [SECTION] Lifetimes (run under the address sanitizer too)

TEST_F(SceneTest, ObjectsOutliveTheirSceneAndScenesTheirRenderer) {
    qo::Ref<ren::MeshInstance> m = add(quad(solid(1, 1, 1), 0, 0, 4, 4));
    qo::Ref<ren::Occluder> o = scene->addOccluder();
    qo::Ref<ren::LODGroup> g = scene->addLODGroup();
    qo::Ref<ren::LightingEnvironment> e = scene->createLightingEnvironment();
    qo::Ref<ren::MeshInstance> lit = scene->addMesh(quad(solid(1, 1, 1), 0, 0, 4, 4).get(), e.get(),
                                                    qo::Mat4x4f::identity(), ren::TK_World);
    m->setLODGroup(g.get(), 0, 0);
    qo::Ref<ren::SceneViewport> v = orthoViewport({0, 0, W, H}, scene.get());
    ren->addViewport(v.get());
    frame();
    // The caller lets go of the scene first: the viewport keeps it.
    scene = nullptr;
    frame();
    m->remove();
    // Removing an instance twice must be harmless, as the second call finds it no longer in the
    // scene.
    m->remove();
    // The renderer goes: the scene is orphaned and draws nothing, its objects still answer.
    ren.reset();
    // The viewport still holds the scene, so the scene itself is there, but its link to the
    // renderer must have been cleared. A pointer left in place would dangle, and render below
    // would follow it.
    EXPECT_EQ(nullptr, impl(v)->scene()->getRenderer());
    impl(v)->render();
    v->setScene(nullptr);  // the last reference to the scene
    // From here on the objects have neither scene nor renderer. Each remove, and the batch reset
    // at the end, has to notice that and work on the object's own data alone.
    m->remove();
    o->remove();
    g->remove();
    lit->remove();
    m->setBatchTransforms(nullptr, 1, 0);
}

} // namespace
} // namespace gltest
