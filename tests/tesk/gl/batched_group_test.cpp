// Batched mesh groups on the real device: the cell of a position, handles, the matrix textures
// and index lists, culling and the impostor choice per cell, what the frame draws, and the
// impostor atlas.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "tesk/gl_rasterizer_private/gl_buffers.h"
#include "tesk/gl_rasterizer_private/gl_texture.h"
#include "tesk/rasren_private/rasren_batched_mesh_group.h"
#include "tests/tesk/gl/scene_fixture.h"

namespace gltest {
namespace {

using Group = RasRenCellBatchedGroup;
using Fallback = RasRenBatchedMeshGroupFallback;

// Puts instances into mesh groups and checks what the group decides about them, from the cell of a
// position to the pixels of a frame. An instance's direction from the origin picks its cell, and
// its handle joins the slot within that cell to the cell's index. A preparation pass then culls
// whole cells, chooses the full mesh or the impostor for each, and fills the matrix textures and
// index lists in parts of up to 4096 instances. Some tests run that pass alone through prepare and
// read the lists; others draw a frame and read pixels. The impostor tests read the crossed quads
// and the atlas back from the device.
qo::Mat4x4f placed(float x, float y, float z) { return qo::Mat4x4f::scaleTranslation({1, 1, 1}, {x, y, z}); }

TEST(BatchedGroupCellTest, PositionsFallIntoTheirCellsAndNeverOutsideTheTable) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // Straight up is cell 1 and straight down is cell 0, which also takes each position without a
    // usable direction: the origin, NaN and infinity. Distance plays no part in the choice.
    const struct {
        qo::Vec3<float> p;
        int cell;
    } cases[] = {
        {{0, 0, 1000}, 1},   {{0, 0, -1000}, 0}, {{1000, 0, 0}, 192},
        {{-1000, 0, 0}, 202},  // longitude +pi: the last index of its band
        {{0, 0, 0}, 0},        // the origin has no direction
        {{nan, 0, 0}, 0},      {{inf, 0, 0}, 0},  {{0, 0, inf}, 0},
        {{1e-30f, 0, 1}, 1},  // z / d rounds to 1
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.p.x << ", " << c.p.y << ", " << c.p.z);
        EXPECT_EQ(c.cell, Group::getGroupIndex(c.p));
    }
    // The sweep goes a little beyond half a turn in latitude and a full turn in longitude (1.6 >
    // pi / 2, 3.2 > pi), so the poles and the seam are crossed, not just approached. ASSERT stops
    // at the first bad cell instead of reporting thousands.
    for (float lat = -1.6f; lat <= 1.6f; lat += 0.01f)
        for (float lon = -3.2f; lon <= 3.2f; lon += 0.01f) {
            const int cell =
                Group::getGroupIndex({std::cos(lat) * std::cos(lon), std::cos(lat) * std::sin(lon), std::sin(lat)});
            ASSERT_GE(cell, 0);
            ASSERT_LE(cell, 362);
        }
}

class BatchedGroupTest : public SceneTest {
protected:
    // World is the default kind because culling applies to it; the other kinds are set by the
    // tests that need them.
    qo::Ref<ren::BatchedMeshGroup> addGroup(const qo::Ref<Mesh>& mesh, ren::TransformKind kind = ren::TK_World) {
        return scene->addBatchedMeshGroup(mesh.get(), nullptr, qo::Mat4x4f::identity(), kind);
    }
    // Gives null if the scene made another kind of group. This overload would hide the fixture's
    // own impl for viewports, so that one is brought back in below.
    static Fallback* impl(const qo::Ref<ren::BatchedMeshGroup>& g) { return dynamic_cast<Fallback*>(g.get()); }
    using SceneTest::impl;
    // The counts hold one entry per part of the instance list, so their sum is the number of
    // instances listed.
    static int listed(const std::vector<int32_t>& counts) { return std::accumulate(counts.begin(), counts.end(), 0); }
    // Rows of an RGBA32F texture, read back from the device.
    std::vector<float> texels(const qo::Ref<Texture>& t) {
        device->setTexture(0, t.get(), true);
        std::vector<float> out(size_t(t->width()) * size_t(t->height()) * 4);
        // glGetTexImage reads the texture bound to the active unit, so the texture is bound by
        // name right before the call. The result has four floats per texel, row after row.
        glBindTexture(GL_TEXTURE_2D, static_cast<GLTexture*>(t.get())->glName());
        glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_FLOAT, out.data());
        return out;
    }
    std::vector<uint8_t> bytes(qo::RefNoCount<Texture> t) {
        std::vector<uint8_t> out(size_t(t->width()) * size_t(t->height()) * 4);
        glBindTexture(GL_TEXTURE_2D, static_cast<GLTexture*>(t.get())->glName());
        // No padding between rows, so the texel at (x, y) starts at (y * width + x) * 4.
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
        return out;
    }
    // The frame's preparation of every group, without drawing (the viewport's frustum is the one
    // it was given).
    void prepare(RasRenSceneViewport* v) {
        // Tests repeat this after adding or removing instances, before they look at the counts,
        // textures or visible cells.
        for (const auto& g : own->batchedGroups()) {
            g->calculateRenderLists(v);
            g->doRenderCulling(v);
        }
    }
    // An orthographic viewport over the back buffer whose eye sits at height z above it.
    qo::Ref<ren::SceneViewport> viewportFrom(float z) {
        qo::Ref<ren::SceneViewport> v = ren->createSceneViewport({0, 0, W, H}, scene.get());
        // One world unit is one pixel, with the origin at the bottom left, so instance positions
        // can be read as pixel positions. The near plane at -1 keeps the plane z = 0 in view even
        // when the eye lies in it, and the far plane at 5000 keeps it in view from a height of
        // 1500.
        v->setProjectionMatrix(
            qo::Mat4x4f::orthographic(ren->getClipSpaceConvention(), 0, float(W), 0, float(H), -1, 5000));
        v->setViewMatrix(placed(0, 0, -z));
        return v;
    }
};

TEST_F(BatchedGroupTest, HandlesNameSlotAndCellAndFreedSlotsAreReused) {
    qo::Ref<ren::BatchedMeshGroup> g = addGroup(quad(solid(1, 0, 0), -1, -1, 1, 1));
    Fallback* f = impl(g);
    ASSERT_TRUE(f);
    const int a = g->addInstance(placed(0, 0, 1000));
    const int b = g->addInstance(placed(0, 0, 2000));
    const int c = g->addInstance(placed(1000, 0, 0));
    // The slot is in the low 16 bits and the cell above them: slot 0 of cell 1 is 65536, and slot
    // 1 of cell 1 is 65537. Slots count from 0 in each cell, which is why the first instance of
    // cell 192 has slot 0 again.
    EXPECT_EQ(0 | 1 << 16, a);
    EXPECT_EQ(1 | 1 << 16, b);
    EXPECT_EQ(0 | 192 << 16, c);
    EXPECT_EQ(3, f->instanceCount());

    g->removeInstance(a);
    // In turn: a handle already freed, the value of a refused add, a cell beyond the last one
    // (362), a slot that was never used, and a cell with no instances. None of them may change the
    // count or free a slot twice.
    for (int bad : {a, -1, 400 << 16, 5 | 1 << 16, 0 | 7 << 16}) g->removeInstance(bad);
    EXPECT_EQ(2, f->instanceCount());
    EXPECT_EQ(1, f->cells()[1].freeSlots);
    // The freed slot is filled before the cell grows, so the new instance gets the very handle
    // that a had. A handle kept after its removal can therefore name a different instance later.
    EXPECT_EQ(a, g->addInstance(placed(0, 0, 3000)));
    EXPECT_EQ(0, f->cells()[1].freeSlots);
    EXPECT_EQ(3, f->instanceCount());

    g->removeAllInstances();
    EXPECT_EQ(0, f->instanceCount());
    EXPECT_TRUE(f->cells()[1].items.empty());
}

TEST_F(BatchedGroupTest, AFullCellRefusesMoreSoNoHandleReachesAnotherCell) {
    qo::Ref<ren::BatchedMeshGroup> g = addGroup(quad(solid(1, 0, 0), -1, -1, 1, 1));
    Fallback* f = impl(g);
    // A slot number that outgrew its 16 bits would run into the cell bits: slot 65536 of cell 0
    // would read as slot 0 of cell 1. The limit per cell prevents that.
    for (int i = 0; i < Group::kSlotsPerCell; ++i) ASSERT_EQ(i | 1 << 16, g->addInstance(placed(0, 0, 1000)));
    const int neighbour = g->addInstance(placed(0, 0, -1000));  // cell 0
    EXPECT_EQ(-1, g->addInstance(placed(0, 0, 1000)));
    EXPECT_TRUE(logged("Batched mesh group full"));
    // All of cell 1 plus the neighbour; the refused instance is not counted.
    EXPECT_EQ(Group::kSlotsPerCell + 1, f->instanceCount());
    // The last handle of cell 1 frees only its own slot.
    g->removeInstance((Group::kSlotsPerCell - 1) | 1 << 16);
    EXPECT_EQ(1, f->cells()[1].freeSlots);
    EXPECT_EQ(0, f->cells()[0].freeSlots);
    g->removeInstance(neighbour);
    EXPECT_EQ(1, f->cells()[0].freeSlots);
}

TEST_F(BatchedGroupTest, FiveThousandInstancesFillTwoTransformTexturesInGlobalOrder) {
    qo::Ref<ren::BatchedMeshGroup> g = addGroup(quad(solid(1, 0, 0), -1, -1, 1, 1));
    Fallback* f = impl(g);
    qo::Ref<ren::SceneViewport> v = viewportFrom(0);
    prepare(impl(v));
    EXPECT_TRUE(f->transformTextures().empty()) << "no instance, no texture";
    EXPECT_EQ(0, listed(f->fullCounts()));

    // One cell (along +x), so that the global index is the order of adding.
    for (int i = 0; i < 5000; ++i) g->addInstance(placed(500 + 0.01f * float(i), 0, 0));
    prepare(impl(v));
    ASSERT_EQ(2u, f->transformTextures().size());
    for (int p = 0; p < 2; ++p) {
        EXPECT_EQ(2u, f->fullIndexTextures()[size_t(p)].size());
        EXPECT_EQ(2u, f->impostorIndexTextures()[size_t(p)].size());
    }
    const std::vector<float> second = texels(f->transformTextures()[1]);
    // 4999 - 4096 = 903 is the index within the second texture. A matrix takes four texels, one
    // per column, and the fourth holds the translation, so the float read is (903 * 4 + 3) * 4 =
    // 14460. Exact equality works because the expected value comes from the same float expression
    // as the instance's position.
    EXPECT_EQ(500 + 0.01f * 4999.0f, second[(903 * 4 + 3) * 4 + 0]) << "translation x of global index 4999";
    EXPECT_EQ(1.0f, second[(903 * 4 + 0) * 4 + 0]);
    EXPECT_EQ(500 + 0.01f * 4096.0f, second[(0 * 4 + 3) * 4 + 0]);
    // The last matrix of the first texture. Together with index 4096 above it shows that the split
    // loses and repeats nothing.
    EXPECT_EQ(500 + 0.01f * 4095.0f, texels(f->transformTextures()[0])[(4095 * 4 + 3) * 4 + 0]);
    // Nearer than 1000: all listed in full, 4096 in the first list and 904 in the second.
    EXPECT_EQ((std::vector<int32_t>{4096, 904}), f->fullCounts());
    EXPECT_EQ((std::vector<int32_t>{0, 0}), f->impostorCounts());

    // The lists alternate between the two parities frame by frame.
    const int parity = f->indexParity();
    prepare(impl(v));
    EXPECT_EQ(1 - parity, f->indexParity());

    // Frees slots 0 to 999 of cell 192. The remaining 4000 fit into one part, so the second
    // texture and its count must go, and freed slots must not be listed.
    for (int i = 0; i < 1000; ++i) g->removeInstance(i | 192 << 16);
    prepare(impl(v));
    EXPECT_EQ(1u, f->transformTextures().size());
    EXPECT_EQ((std::vector<int32_t>{4000}), f->fullCounts());
}

TEST_F(BatchedGroupTest, CellsFromTheImpostorDistanceOnUseTheImpostor) {
    qo::Ref<Mesh> mesh = quad(solid(1, 0, 0), -2, -2, 2, 2);
    qo::Ref<ren::BatchedMeshGroup> g = addGroup(mesh);
    Fallback* f = impl(g);
    // With the mesh's sphere centred on 0 in x, the first instance's centre stays exactly 1000
    // from the eye. An offset would move it off the threshold, which counts as far.
    ASSERT_EQ(0.0f, static_cast<RasMesh*>(mesh.get())->vertexBuffer->boundingSphere.x);
    g->addInstance(placed(1000, 0, 0));    // centre exactly 1000 from the eye
    g->addInstance(placed(0, 999.9f, 0));  // another cell, just nearer
    g->addInstance(placed(0, 0, -3000));
    qo::Ref<ren::SceneViewport> v = viewportFrom(0);
    prepare(impl(v));
    // Visible cells come in order of their index and not of adding: the instance added last lies
    // in cell 0 and is listed first.
    ASSERT_EQ(3u, f->visibleCells().size());
    EXPECT_TRUE(f->visibleCells()[0].impostor);   // cell 0, 3000 away
    EXPECT_TRUE(f->visibleCells()[1].impostor);   // cell 192
    EXPECT_FALSE(f->visibleCells()[2].impostor);  // cell 197, along +y
    EXPECT_EQ(2, listed(f->impostorCounts()));
    EXPECT_EQ(1, listed(f->fullCounts()));
}

TEST_F(BatchedGroupTest, WholeCellsAreCulledAgainstTheFrustum) {
    qo::Ref<ren::BatchedMeshGroup> g = addGroup(quad(solid(1, 0, 0), -1, -1, 1, 1));
    Fallback* f = impl(g);
    // Shares its direction, 45 degrees in the plane, with the next instance, and so its cell,
    // however far apart the two are.
    g->addInstance(placed(8, 8, 0));
    g->addInstance(placed(300, 300, 0));  // same cell, outside the view: drawn with its cell
    g->addInstance(placed(-30, 10, 0));   // a cell wholly outside
    qo::Ref<ren::SceneViewport> v = viewportFrom(0);
    qo::Frustum frustum;
    // The frustum is taken from the viewport's own matrices and set by hand, since prepare runs
    // without a frame to do it.
    frustum.initGLTransform(impl(v)->getDefaultViewProj());
    v->setFrustum(frustum);
    prepare(impl(v));
    EXPECT_EQ(2, listed(f->fullCounts()));

    // Kinds other than world are never culled.
    g->setTransformKind(ren::TK_Sky);
    // The frustum is unchanged, so the third instance can only be back because its cell was not
    // tested.
    prepare(impl(v));
    EXPECT_EQ(3, listed(f->fullCounts()));
}

TEST_F(BatchedGroupTest, TheFrameDrawsTheListedInstancesAndTheirEdits) {
    qo::Ref<ren::BatchedMeshGroup> g = addGroup(quad(solid(1, 0, 0), -2, -2, 2, 2));
    const int a = g->addInstance(placed(10, 10, 0));
    g->addInstance(placed(40, 30, 0));
    qo::Ref<ren::SceneViewport> v = viewportFrom(0);
    ren->addViewport(v.get());
    frame();
    // World y grows upwards while pixel rows count from the top, so y = 10 is found in row H - 1 -
    // 10.
    EXPECT_EQ(kRed, at(10, H - 1 - 10));
    EXPECT_EQ(kRed, at(40, H - 1 - 30));
    // Halfway between the two instances, so nothing may be drawn across the gap.
    EXPECT_EQ(kBlack, at(25, H - 1 - 20));
    EXPECT_GE(counters()["Batched Group"], 1);

    g->removeInstance(a);
    g->setMaterial(0, solid(0, 1, 0));
    frame();
    EXPECT_EQ(kBlack, at(10, H - 1 - 10));
    EXPECT_EQ(kGreen, at(40, H - 1 - 30));

    const struct {
        const char* what;
        // Each edit must hide the remaining instance in the very next frame, and its undo must
        // bring it back without adding it again.
        std::function<void()> edit, undo;
    } hides[] = {
        {"undefined material", [&] { g->setMaterial(0, Material()); }, [&] { g->setMaterial("", solid(0, 1, 0)); }},
        {"kind never drawn", [&] { g->setTransformKind(ren::TK_NotDrawn); }, [&] { g->setTransformKind(ren::TK_World); }},
    };
    for (const auto& h : hides) {
        SCOPED_TRACE(h.what);
        h.edit();
        frame();
        EXPECT_EQ(kBlack, at(40, H - 1 - 30));
        h.undo();
        frame();
        EXPECT_EQ(kGreen, at(40, H - 1 - 30));
    }

    g->remove();
    EXPECT_TRUE(own->batchedGroups().empty());
    frame();
    EXPECT_EQ(kBlack, at(40, H - 1 - 30));
    // A removed group has to accept another remove and a new instance. No check follows; getting
    // through the calls is the test.
    g->remove();
    g->addInstance(placed(10, 10, 0));
}

TEST_F(BatchedGroupTest, DrawOrderComesBeforeTheEffect) {
    qo::Ref<ren::BatchedMeshGroup> a = addGroup(quad(solid(1, 0, 0), -1, -1, 1, 1));
    qo::Ref<ren::BatchedMeshGroup> b = addGroup(quad(solid(0, 1, 0), -1, -1, 1, 1));
    // Which group starts in front is not assumed. The test raises the draw order of whichever it
    // finds first, and that one must then move behind the other.
    const RasRenBatchedMeshGroup* first = own->batchedGroups()[0].get();
    const RasRenBatchedMeshGroup* second = own->batchedGroups()[1].get();
    (first == impl(a) ? a : b)->setDrawOrder(1);
    EXPECT_EQ(second, own->batchedGroups()[0].get());
    EXPECT_EQ(first, own->batchedGroups()[1].get());
}

// [SECTION] Impostors

// A box drawn in one colour, from (-1, -2, 0) to (1, 2, 4).
qo::Ref<Mesh> boxMesh(MeshFactory* factory, const Material& material) {
    MeshBuilder<VertexP3> b(factory, true, BU_Static, 0);
    b.setMaterial(material);
    const float x[2] = {-1, 1}, y[2] = {-2, 2}, z[2] = {0, 4};
    auto p = [&](int i, int j, int k) { return VertexP3{{x[i], y[j], z[k]}}; };
    // Each pass adds one face from each of the three opposite pairs, the low side for s = 0 and
    // the high side for s = 1, six quads in all.
    for (int s = 0; s < 2; ++s) {
        b.addQuad(p(s, 0, 0), p(s, 1, 0), p(s, 1, 1), p(s, 0, 1));
        b.addQuad(p(0, s, 0), p(1, s, 0), p(1, s, 1), p(0, s, 1));
        b.addQuad(p(0, 0, s), p(1, 0, s), p(1, 1, s), p(0, 1, s));
    }
    // The last batch becomes a mesh only on the flush, so meshes is read after it.
    b.flush();
    return b.meshes.front();
}

TEST_F(BatchedGroupTest, ADeviceGoneLeavesNoVertexArrayOnForTheNextDevice) {
    // The impostor layout turns on five arrays; their buffers go with the device.
    qo::Ref<ren::BatchedMeshGroup> g = addGroup(quad(solid(1, 0, 0), -2, -2, 2, 2));
    g->addInstance(placed(16, 24, 0));
    // From 1500 above, the instance is beyond the impostor distance, so the frame really uses the
    // impostor's vertex layout.
    qo::Ref<ren::SceneViewport> v = viewportFrom(1500);
    ren->addViewport(v.get());
    frame();
    // Viewport, group, scene and renderer are let go before the device, so that nothing is left
    // holding its buffers when it is destroyed.
    v = nullptr;
    g = nullptr;
    scene = nullptr;
    ren.reset();
    device.reset();
    GLint count = 0;
    glGetIntegerv(GL_MAX_VERTEX_ATTRIBS, &count);
    for (GLint i = 0; i < count; ++i) {
        // Starts as enabled, so a query that writes nothing fails the test instead of passing it.
        GLint enabled = 1;
        glGetVertexAttribiv(GLuint(i), GL_VERTEX_ATTRIB_ARRAY_ENABLED, &enabled);
        EXPECT_EQ(0, enabled) << "array " << i;
    }
}

TEST_F(BatchedGroupTest, TheImpostorMeshCrossesTheBox) {
    qo::Ref<ren::BatchedMeshGroup> g = addGroup(boxMesh(ren.get(), solid(1, 0, 0)));
    Fallback* f = impl(g);
    ASSERT_TRUE(f->impostorMesh());
    const RasRenDrawCall& d = f->impostorDrawCall();
    EXPECT_EQ(&f->drawCalls()[1], &d);
    EXPECT_EQ(ren->getRasRenEffect("impostor_cross", false).get(), d.effect);
    // Counted in triangles: three quads of two each.
    EXPECT_EQ(6, d.count);
    const auto* vb = static_cast<RasMesh*>(f->impostorMesh())->vertexBuffer.get();
    ASSERT_EQ(12, vb->vertexCount) << "four corners per quad";
    EXPECT_EQ((qo::Vec3<float>{-1, -2, 0}), vb->boundsMin);
    EXPECT_EQ((qo::Vec3<float>{1, 2, 4}), vb->boundsMax);

    // The quads as built, read back from the device's vertex buffer.
    std::vector<VertexP3N3G3B3T2> v(12);
    auto* buffer = static_cast<GLVertexBuffer*>(vb->deviceBuffer.get());
    buffer->bindBuffer();
    glBindBuffer(GL_ARRAY_BUFFER, buffer->glName());
    glGetBufferSubData(GL_ARRAY_BUFFER, 0, GLsizeiptr(v.size() * sizeof(v[0])), v.data());
    // Two opposite corners of each quad: vertices 0 to 3 lie flat at mid height (z = 2), 4 to 7
    // stand in the plane y = 0, and 8 to 11 in the plane x = 0. Each quad covers one third of the
    // atlas in u. The binormals are not unit vectors; their lengths are 4, 1 and 2, so normalising
    // them in the builder would break this.
    const struct {
        int vertex;
        qo::Vec3<float> position, normal, binormal;
        qo::Vec2<float> uv;
    } corners[] = {
        {0, {1, 2, 2}, {0, 0, 1}, {0, 4, 0}, {1.0f / 3, 1}},
        {2, {-1, -2, 2}, {0, 0, 1}, {0, 4, 0}, {0, 0}},
        {4, {1, 0, 4}, {0, -1, 0}, {0, 0, 1}, {2.0f / 3, 1}},
        {6, {-1, 0, 0}, {0, -1, 0}, {0, 0, 1}, {1.0f / 3, 0}},
        {8, {0, 2, 4}, {1, 0, 0}, {0, 0, 2}, {1, 1}},
        {10, {0, -2, 0}, {1, 0, 0}, {0, 0, 2}, {2.0f / 3, 0}},
    };
    for (const auto& c : corners) {
        SCOPED_TRACE(c.vertex);
        EXPECT_EQ(c.position, v[size_t(c.vertex)].position);
        EXPECT_EQ(c.normal, v[size_t(c.vertex)].normal);
        EXPECT_EQ(c.binormal, v[size_t(c.vertex)].binormal);
        EXPECT_EQ(c.uv, v[size_t(c.vertex)].texCoord);
    }
}

TEST_F(BatchedGroupTest, TheImpostorDrawCallFollowsEveryMaterialGroup) {
    MeshBuilder<VertexP3> b(ren.get(), true, BU_Static, 0);
    b.setMaterial(solid(1, 0, 0));
    b.addTri({{0, 0, 0}}, {{1, 0, 0}}, {{0, 1, 0}});
    b.setMaterial(solid(0, 1, 0));
    b.addTri({{0, 0, 1}}, {{1, 0, 1}}, {{0, 1, 1}});
    b.flush();
    qo::Ref<ren::BatchedMeshGroup> g = addGroup(b.meshes.front());
    Fallback* f = impl(g);
    // Changing the material between the triangles makes two groups, so the impostor's call has
    // index 2, right after theirs.
    ASSERT_EQ(2, f->groupCount());
    ASSERT_EQ(3u, f->drawCalls().size());
    EXPECT_EQ(&f->drawCalls()[2], &f->impostorDrawCall());
    EXPECT_EQ(nullptr, f->drawCalls()[1].effect) << "only the first group is drawn";
    EXPECT_EQ(1, f->drawCalls()[0].count);
}

TEST_F(BatchedGroupTest, AFlatMeshGetsItsHorizontalQuadAtZeroWithAMinimalBinormal) {
    qo::Ref<ren::BatchedMeshGroup> g = addGroup(quad(solid(1, 0, 0), -1, -1, 1, 1));
    const auto* vb = static_cast<RasMesh*>(impl(g)->impostorMesh())->vertexBuffer.get();
    auto* buffer = static_cast<GLVertexBuffer*>(vb->deviceBuffer.get());
    buffer->bindBuffer();
    VertexP3N3G3B3T2 first{};
    glBindBuffer(GL_ARRAY_BUFFER, buffer->glName());
    glGetBufferSubData(GL_ARRAY_BUFFER, 0, GLsizeiptr(sizeof(first)), &first);
    EXPECT_EQ((qo::Vec3<float>{1, 1, 0}), first.position);
    // The mesh has no height, yet the binormal must not shrink to zero; its length stays at 0.1.
    EXPECT_EQ((qo::Vec3<float>{0, 0.1f, 0}), first.binormal);
}

TEST_F(BatchedGroupTest, TheAtlasDrawsTheMeshWithItsOwnPrimitiveType) {
    // Two lines crossing the box's centre (the box is flat, so only the top view shows them).
    MeshBuilder<VertexP3> b(ren.get(), true, BU_Static, 0);
    b.setMaterial(solid(0, 1, 0));
    b.addLine({{-1, -1, 0}}, {{1, 1, 0}});
    b.addLine({{-1, 1, 0}}, {{1, -1, 0}});
    b.flush();
    qo::Ref<ren::BatchedMeshGroup> g = addGroup(b.meshes.front());
    // The atlas pass has to take over this type; drawn as triangles, the same vertices would not
    // give two thin lines.
    ASSERT_EQ(PRIM_Lines, impl(g)->firstDrawCall().primitive);
    impl(g)->renderImpostorTextures();
    const std::vector<uint8_t> colour = bytes(impl(g)->impostorTarget()->getTexture(0));
    // The atlas is 192 texels wide, three tiles of 64, and x below 64 reads the first one, the top
    // view.
    auto alpha = [&](int x, int y) { return int(colour[(size_t(y) * 192 + size_t(x)) * 4 + 3]); };
    int onDiagonal = 0, offDiagonal = 0;
    for (int i = 4; i < 60; ++i) {
        // A line may be rasterized one texel to either side, so the neighbours count too. 56
        // positions are tried and at least 50 must be hit.
        onDiagonal += alpha(i, i) > 0 || alpha(i, i - 1) > 0 || alpha(i - 1, i) > 0;
        // Row 10 and column 10 between the lines, which cross them near 10 and 53 and so outside
        // the range 15 to 49. A filled shape would hit many of these 70 texels.
        if (i > 14 && i < 50) offDiagonal += (alpha(i, 10) > 0) + (alpha(10, i) > 0);
    }
    EXPECT_GE(onDiagonal, 50) << "the lines are drawn as lines";
    EXPECT_LE(offDiagonal, 2);
}

TEST_F(BatchedGroupTest, AGroupOutlivesItsScene) {
    qo::Ref<ren::BatchedMeshGroup> g = addGroup(quad(solid(1, 0, 0), -1, -1, 1, 1));
    g->addInstance(placed(10, 10, 0));
    // From here on the group has no scene to report to, and each of the following calls must cope
    // with that.
    scene = nullptr;
    own = nullptr;
    g->remove();
    g->setDrawOrder(3);
    g->setMaterial(0, Material());
    // In the horizontal band +x is cell 192 and +y cell 197, five cells per quarter turn, so 45
    // degrees falls into 192 + 2 = 194. Slot 1 shows that the instance added before the scene went
    // is still there.
    EXPECT_EQ(1 | 194 << 16, g->addInstance(placed(10, 10, 0)));
}

TEST_F(BatchedGroupTest, TheAtlasIsDrawnOnceWithFullTilesAndShowsFarInstances) {
    qo::Ref<ren::BatchedMeshGroup> g = addGroup(boxMesh(ren.get(), solid(1, 0, 0)));
    Fallback* f = impl(g);
    g->addInstance(placed(16, 24, 0));
    // Both eyes 1500 above: the instance is drawn as an impostor, in both viewports.
    qo::Ref<ren::SceneViewport> v1 = viewportFrom(1500);
    qo::Ref<ren::SceneViewport> v2 = viewportFrom(1500);
    ren->addViewport(v1.get());
    ren->addViewport(v2.get());
    frame();
    frame();
    // Two frames with two viewports each prepare the group several times, but the atlas is drawn
    // only once.
    EXPECT_EQ(1, f->impostorRenders());
    EXPECT_TRUE(f->impostorsRendered());
    EXPECT_EQ(1, listed(f->impostorCounts()));
    EXPECT_EQ(0, listed(f->fullCounts()));
    // Seen from above, the horizontal quad shows the top view.
    EXPECT_EQ(kRed, at(16, H - 1 - 24));
    // The instance spans x from 15 to 17, so a column this far off must stay empty.
    EXPECT_EQ(kBlack, at(40, H - 1 - 24));

    const std::vector<uint8_t> colour = bytes(f->impostorTarget()->getTexture(0));
    const std::vector<uint8_t> normal = bytes(f->impostorTarget()->getTexture(1));
    auto texel = [](const std::vector<uint8_t>& t, int x, int y) {
        // For the centre of the third tile, (160, 32), this gives (32 * 192 + 160) * 4 = 25216.
        const size_t i = (size_t(y) * 192 + size_t(x)) * 4;
        return std::array<int, 4>{t[i], t[i + 1], t[i + 2], t[i + 3]};
    };
    for (int tile = 0; tile < 3; ++tile) {
        SCOPED_TRACE(tile);
        EXPECT_EQ((std::array<int, 4>{255, 0, 0, 255}), texel(colour, 64 * tile + 32, 32));
        // Only alpha is checked for the normals: it shows that the mesh covered this texel in the
        // second target as well.
        EXPECT_EQ(255, texel(normal, 64 * tile + 32, 32)[3]);
        // The box fills its views: the last row and column of each tile are drawn too.
        EXPECT_EQ(255, texel(colour, 64 * tile + 63, 63)[3]);
    }
}

} // namespace
} // namespace gltest
