// The mesh builder and the renderer's meshes over the real device: vertex merging, the 16-bit
// index limit, one-group and multiple-groups modes, and material group lookup.
#include <gtest/gtest.h>

#include <cmath>

#include "tesk/shapes.h"
#include "tests/tesk/gl/renderer_fixture.h"

namespace gltest {
namespace {

// Feeds triangles, lines and quads to a MeshBuilder and compares the resulting meshes, groups and
// leftover indices with counts worked out by hand. The builder gathers vertices, indices and
// groups until flush(), a full index list or, in one-group mode, a material change turns them into
// a mesh in its meshes list. The builder tests set a material before the first primitive and call
// flush() before they look at the last mesh. The final two tests bypass the builder and ask the
// renderer directly for a mesh and for vertex attribute lists.
class MeshBuilderTest : public RendererTest {
protected:
    // With y and z defaulted, a single running number is enough to make a distinct vertex.
    static VertexP3 v(float x, float y = 0, float z = 0) { return VertexP3{{x, y, z}}; }
    Material material(const char* effect) { return Material(ren->materialLibrary(), effect); }
    static const std::vector<MaterialGroup>& groups(const qo::Ref<Mesh>& m) { return m->getMaterialGroups(); }
    // The vertex count is read from the concrete mesh class, so the cast relies on the renderer
    // having made the mesh.
    static int vertexCount(const qo::Ref<Mesh>& m) { return static_cast<RasMesh*>(m.get())->vertexBuffer->vertexCount; }
};

TEST_F(MeshBuilderTest, TheIndexLimitStartsANewMesh) {
    struct Case {
        const char* name;
        int primitives;
        bool lines;
        std::vector<int> countsPerMesh;
    };
    // A mesh holds up to 65536 indices. 21845 triangles use 65535, and one more would need 65538;
    // 32768 lines use exactly 65536, so only the line after them spills over.
    const Case cases[] = {
        {"21845 separate triangles fill one mesh", 21845, false, {21845}},
        {"a 21846th triangle goes to a second mesh", 21846, false, {21845, 1}},
        {"32768 separate lines fill one mesh", 32768, true, {32768}},
        {"the next line starts a second mesh", 32769, true, {32768, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeshBuilder<VertexP3> b(ren.get(), false, BU_Static, 0);
        b.setMaterial(material("solid_unlit"));
        // The numbers stay below 65538, which a float holds exactly, so no two vertices coincide
        // and merging can't lower the vertex counts checked below.
        float n = 0;
        for (int i = 0; i < c.primitives; ++i) {
            if (c.lines) {
                b.addLine(v(n), v(n + 1));
                n += 2;
            } else {
                b.addTri(v(n), v(n + 1), v(n + 2));
                n += 3;
            }
        }
        b.flush();
        ASSERT_EQ(c.countsPerMesh.size(), b.meshes.size());
        for (size_t m = 0; m < b.meshes.size(); ++m) {
            ASSERT_EQ(1u, groups(b.meshes[m]).size());
            // A group's count is in primitives, not indices: 21845 triangles go with 65535
            // vertices.
            EXPECT_EQ(c.countsPerMesh[m], groups(b.meshes[m])[0].count);
            EXPECT_EQ(c.lines ? PRIM_Lines : PRIM_Triangles, groups(b.meshes[m])[0].primType);
            EXPECT_EQ(c.countsPerMesh[m] * (c.lines ? 2 : 3), vertexCount(b.meshes[m]));
            EXPECT_TRUE(groups(b.meshes[m])[0].material.frozen());
        }
    }
}

TEST_F(MeshBuilderTest, ByteIdenticalVerticesMerge) {
    MeshBuilder<VertexP3> b(ren.get(), true, BU_Static, 0);
    b.setMaterial(material("solid_unlit"));
    b.flush();  // a material alone makes no mesh
    b.flush();
    EXPECT_TRUE(b.meshes.empty());
    b.addTri(v(0), v(1), v(1, 1));
    b.addTri(v(1, 1), v(0, 1), v(0));
    // The triangles share the corners v(0) and v(1, 1), so six corners need four vertices while
    // the index list still grows by three per triangle.
    EXPECT_EQ(4u, b.vertices.size());
    EXPECT_EQ(6u, b.indices.size());
    // Negative zero compares equal to zero but differs in its sign bit, so v(0) isn't reused. The
    // other two corners are found again, which gives 4 + 1 = 5 vertices.
    b.addTri(v(-0.0f), v(1), v(1, 1));  // -0 is another vertex
    EXPECT_EQ(5u, b.vertices.size());
    b.flush();
    ASSERT_EQ(1u, b.meshes.size());
    auto* mesh = static_cast<RasMesh*>(b.meshes[0].get());
    EXPECT_EQ(5, mesh->vertexBuffer->vertexCount);
    EXPECT_EQ(1.0f, mesh->vertexBuffer->boundsMax.y);
    // flush() leaves finished meshes in the list and reset() drops them, so the raw mesh pointer
    // must not be used from here on.
    b.reset();
    EXPECT_TRUE(b.meshes.empty());
    EXPECT_TRUE(b.groups.empty());
}

TEST_F(MeshBuilderTest, MaterialChangesSplitMeshesOrGroups) {
    const Material a = material("solid_unlit"), bMat = material("Post");
    for (bool multiple : {false, true}) {
        SCOPED_TRACE(multiple ? "multiple groups" : "one group");
        MeshBuilder<VertexP3> b(ren.get(), multiple, BU_Static, 0);
        b.setMaterial(a);
        b.addTri(v(0), v(1), v(2));
        b.addTri(v(3), v(4), v(5));
        // The pending group already has two triangles, so this change either finishes the mesh
        // (one group) or opens a second group in it (multiple groups).
        b.setMaterial(bMat);
        b.addTri(v(6), v(7), v(8));
        b.flush();
        if (!multiple) {
            ASSERT_EQ(2u, b.meshes.size());
            ASSERT_EQ(1u, groups(b.meshes[1]).size());
            EXPECT_EQ("Post", groups(b.meshes[1])[0].material.shader());
            // The start of a group is relative to its own mesh, so it begins at 0 again after the
            // split.
            EXPECT_EQ(0, groups(b.meshes[1])[0].first);
        } else {
            ASSERT_EQ(1u, b.meshes.size());
            ASSERT_EQ(2u, groups(b.meshes[0]).size());
            EXPECT_EQ("solid_unlit", groups(b.meshes[0])[0].material.shader());
            // The start is counted in corners, not primitives: two triangles before it give 6.
            EXPECT_EQ(6, groups(b.meshes[0])[1].first);
            EXPECT_EQ(1, groups(b.meshes[0])[1].count);
        }
        // The material carries over to the next mesh, the type goes back to triangles.
        ASSERT_EQ(1u, b.groups.size());
        EXPECT_EQ("Post", b.groups[0].material.shader());
        EXPECT_EQ(PRIM_Triangles, b.groups[0].primType);
    }
}

TEST_F(MeshBuilderTest, LinesAfterTrianglesAndEmptyGroupChanges) {
    MeshBuilder<VertexP3> b(ren.get(), true, BU_Static, 0);
    b.setMaterial(material("solid_unlit"));
    b.setMaterial(material("Post"));  // the group is still empty: replaced, no new group
    EXPECT_EQ(1u, b.groups.size());
    b.addTri(v(0), v(1), v(2));
    // A change of primitive type opens a new group just as a material change does, even though the
    // material stays the same.
    b.addLine(v(0), v(3));
    ASSERT_EQ(2u, b.groups.size());
    EXPECT_EQ(PRIM_Lines, b.groups[1].primType);
    EXPECT_EQ(3, b.groups[1].first);

    // A flush forced by the limit during addLine gives the new mesh one lines group.
    MeshBuilder<VertexP3> one(ren.get(), false, BU_Static, 0);
    one.setMaterial(material("solid_unlit"));
    for (int i = 0; i < 32768; ++i) one.addLine(v(float(2 * i)), v(float(2 * i + 1)));
    // The list is full at 65536 indices, so this call flushes first. A flush puts the pending
    // group back to triangles, so the line type has to be in force after it, or the last mesh
    // would have the wrong type.
    one.addLine(v(-1), v(-2));
    one.flush();
    ASSERT_EQ(2u, one.meshes.size());
    ASSERT_EQ(1u, groups(one.meshes[1]).size());
    EXPECT_EQ(PRIM_Lines, groups(one.meshes[1])[0].primType);
}

TEST_F(MeshBuilderTest, AQuadNearTheLimitIsSplit) {
    struct Case {
        int trianglesBefore;  // 3 indices each
        // There is no flush after the quad, so pendingIndices is what the builder still holds for
        // the next mesh.
        size_t meshesAfterQuad, pendingIndices;
    };
    // The triangles before the quad take 65529, 65532 and 65535 indices. Adding 6 to the first
    // gives 65535, which fits; the second has room for just one more triangle.
    const Case cases[] = {
        {21843, 0, 65535},  // 7 below the limit: the quad fits whole
        {21844, 1, 3},      // 4 below: the second triangle goes to the next mesh
        {21845, 1, 6},      // 1 below: flushed before the quad
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trianglesBefore);
        MeshBuilder<VertexP3> b(ren.get(), false, BU_Static, 0);
        b.setMaterial(material("solid_unlit"));
        float n = 0;
        for (int i = 0; i < c.trianglesBefore; ++i, n += 3) b.addTri(v(n), v(n + 1), v(n + 2));
        b.addQuad(v(-1), v(-2), v(-3), v(-4));
        EXPECT_EQ(c.meshesAfterQuad, b.meshes.size());
        EXPECT_EQ(c.pendingIndices, b.indices.size());
    }
}

TEST_F(MeshBuilderTest, MeshesFindGroupsByNameIgnoringCase) {
    qo::Ref<VertexBuffer> vb = ren->createVertexBuffer(VF_Position3, 3, BU_Static, 0);
    qo::Ref<IndexBuffer> ib = ren->createIndexBuffer(IF_UInt16, 3, BU_Static, 0);
    // Both groups cover the same triangle because only their names matter to the lookup.
    const MaterialGroup gs[] = {MaterialGroup("head", material("solid_unlit"), 0, 1, PRIM_Triangles),
                                MaterialGroup("body", material("solid_unlit"), 0, 1, PRIM_Triangles)};
    qo::Ref<Mesh> m = ren->createMesh(vb.get(), ib.get(), gs, 2);
    auto* mesh = static_cast<RasMesh*>(m.get());
    EXPECT_EQ(1, mesh->getMaterialGroupIndex("BODY"));
    // A shorter or longer name must not match, so the comparison covers the whole name and not
    // just a common prefix.
    EXPECT_EQ(-1, mesh->getMaterialGroupIndex("bod"));
    EXPECT_EQ(-1, mesh->getMaterialGroupIndex("bodys"));
    EXPECT_TRUE(mesh->materialGroups[0].material.frozen());
    EXPECT_FALSE(gs[0].material.frozen());  // the caller's groups are copied
}

TEST_F(MeshBuilderTest, AttributeListsPerFormat) {
    struct Case {
        VertexFormat format;
        std::vector<std::pair<const char*, int>> elements;
    };
    // Offsets are in bytes and add up the sizes before them: three floats take 12, a byte color 4,
    // a float color 16 and a texture coordinate pair 8. In the third case that gives 12, 28, 44,
    // 52 and 60.
    const Case cases[] = {
        {VF_Position3Color4bTexCoord2, {{"a_Position", 0}, {"a_Color", 12}, {"a_TexCoord", 16}}},
        {VF_TexCoord4, {{"a_TexCoord", 0}, {"a_TexCoord1", 8}}},
        {VF_Position3Color8fTexCoord6,
         {{"a_Position", 0}, {"a_FColor", 12}, {"a_FColor1", 28}, {"a_TexCoord", 44}, {"a_TexCoord1", 52}, {"a_TexCoord2", 60}}},
        {VF_Matrix, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        // Bound by reference because the next check compares addresses; a copy would make it fail.
        const auto& list = ren->getVertexElementMap(c.format);
        EXPECT_EQ(&list, &ren->getVertexElementMap(c.format));  // built once
        ASSERT_EQ(c.elements.size(), list.size());
        for (size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(c.elements[i].first, list[i].name);
            EXPECT_EQ(c.elements[i].second, list[i].locationOrOffset);
        }
    }
    // In this style the child process runs the test again from the start instead of continuing
    // from a bare fork, which would lack any other threads of the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(ren->getVertexElementMap(VertexFormat(15)), "Invalid vertex format");
}

} // namespace
} // namespace gltest
