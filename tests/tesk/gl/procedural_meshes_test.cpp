// The engine's fixed shapes over the real device, read back from the OpenGL buffers: vertex and
// triangle counts, closed surfaces with the stated winding, the enclosing light volume, the
// refusal of subdivision counts that would not fit one mesh, the clip-space cube against real
// projections, and the box vertex buffer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "tesk/gl_rasterizer_private/gl_buffers.h"
#include "tesk/procedural_meshes.h"
#include "tests/tesk/gl/renderer_fixture.h"

namespace gltest {
namespace {

using qo::Vec3f;

// A mesh's vertices and indices as the device holds them.
struct MeshData {
    VertexFormat format;
    std::vector<Vec3f> positions;
    std::vector<Vec3f> normals;  // empty without normals
    std::vector<uint16_t> indices;
    std::vector<MaterialGroup> groups;

    size_t triangles() const { return indices.size() / 3; }
    Vec3f corner(size_t t, int k) const { return positions[indices[3 * t + size_t(k)]]; }
};

template <class T>
std::vector<T> bufferContents(GLenum target, size_t bytes) {
    std::vector<T> out(bytes / sizeof(T));
    glGetBufferSubData(target, 0, GLsizeiptr(bytes), out.data());
    return out;
}

MeshData readBack(const qo::Ref<Mesh>& mesh) {
    auto* m = static_cast<RasMesh*>(mesh.get());
    MeshData d;
    d.format = m->vertexBuffer->format;
    d.groups = m->materialGroups;
    const VertexFormatInfo* info = m->vertexBuffer->formatInfo;
    auto* vb = static_cast<ras::GLVertexBuffer*>(m->vertexBuffer->deviceBuffer.get());
    auto* ib = static_cast<ras::GLIndexBuffer*>(m->indexBuffer->deviceBuffer.get());
    vb->bindBuffer();
    const auto bytes = bufferContents<unsigned char>(GL_ARRAY_BUFFER, vb->bytes());
    for (size_t at = 0; at + size_t(info->stride) <= bytes.size(); at += size_t(info->stride)) {
        Vec3f p, n;
        std::memcpy(&p, &bytes[at + size_t(info->position)], sizeof p);
        d.positions.push_back(p);
        if (info->normal >= 0) {
            std::memcpy(&n, &bytes[at + size_t(info->normal)], sizeof n);
            d.normals.push_back(n);
        }
    }
    ib->bindBuffer();
    d.indices = bufferContents<uint16_t>(GL_ELEMENT_ARRAY_BUFFER, ib->bytes());
    return d;
}

Vec3f triangleCross(const MeshData& d, size_t t) {
    return qo::cross(d.corner(t, 1) - d.corner(t, 0), d.corner(t, 2) - d.corner(t, 0));
}

// Each directed edge between two distinct points must be matched by as many edges the other
// way: the surface has no boundary. Edges are keyed by position, so copies of a point with
// different normals count as one point.
bool closedByPosition(const MeshData& d, const std::vector<Vec3f>& positions) {
    using P = std::tuple<float, float, float>;
    std::map<std::pair<P, P>, int> balance;
    for (size_t t = 0; t < d.triangles(); ++t)
        for (int k = 0; k < 3; ++k) {
            const Vec3f& a = positions[d.indices[3 * t + size_t(k)]];
            const Vec3f& b = positions[d.indices[3 * t + size_t((k + 1) % 3)]];
            if (a == b) continue;
            const P pa{a.x, a.y, a.z}, pb{b.x, b.y, b.z};
            if (pa < pb)
                ++balance[{pa, pb}];
            else
                --balance[{pb, pa}];
        }
    for (const auto& [edge, count] : balance)
        if (count != 0) return false;
    return true;
}

// Every directed index edge appears once and its reverse once: a closed two-manifold.
bool closedByIndex(const MeshData& d) {
    std::set<std::pair<int, int>> edges;
    for (size_t t = 0; t < d.triangles(); ++t)
        for (int k = 0; k < 3; ++k)
            if (!edges.emplace(d.indices[3 * t + size_t(k)], d.indices[3 * t + size_t((k + 1) % 3)]).second)
                return false;
    for (const auto& [a, b] : edges)
        if (!edges.count({b, a})) return false;
    return true;
}

class ProceduralMeshTest : public RendererTest {
protected:
    Material material() { return Material(ren->materialLibrary(), "solid_unlit"); }
};

TEST_F(ProceduralMeshTest, CountsFollowTheSubdivisionLevel) {
    struct Case {
        bool extrudable;
        int subdivisions;
        size_t vertices, triangles;
    };
    const Case cases[] = {
        {false, 0, 12, 20},         {false, 1, 42, 80},     {false, 2, 162, 320},
        {false, 5, 10242, 20480},   // the largest that fits one mesh: 61440 indices
        {false, -3, 12, 20},        // below 1: the plain icosahedron
        {true, 0, 60, 80},          {true, 1, 240, 320},
        {true, 4, 15360, 20480},    // the largest that fits one mesh: 61440 indices
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.extrudable ? "extrudable " : "plain ") << c.subdivisions);
        qo::Ref<Mesh> mesh = c.extrudable ? makeExtrudableIcosahedron(ren.get(), material(), 2.0f, c.subdivisions)
                                          : makeIcosahedron(ren.get(), material(), 2.0f, c.subdivisions);
        ASSERT_TRUE(mesh);
        const MeshData d = readBack(mesh);
        EXPECT_EQ(c.extrudable ? VF_Position3Normal3 : VF_Position3, d.format);
        EXPECT_EQ(c.vertices, d.positions.size());
        EXPECT_EQ(c.triangles, d.triangles());
        ASSERT_EQ(1u, d.groups.size());
        EXPECT_EQ(PRIM_Triangles, d.groups[0].primType);
        EXPECT_EQ(int(c.triangles), d.groups[0].count);
        EXPECT_EQ(material(), d.groups[0].material);
        for (const Vec3f& p : d.positions) ASSERT_NEAR(2.0f, qo::length(p), 2e-6f);
    }
}

TEST_F(ProceduralMeshTest, SubdivisionsBeyondOneMeshAreRefusedWithAMessage) {
    EXPECT_FALSE(makeIcosahedron(ren.get(), material(), 1.0f, kMaxIcosahedronSubdivisions + 1));
    EXPECT_TRUE(logged("makeIcosahedron: 6 subdivisions do not fit one mesh (at most 5)"));
    EXPECT_FALSE(makeExtrudableIcosahedron(ren.get(), material(), 1.0f, kMaxExtrudableIcosahedronSubdivisions + 1));
    EXPECT_TRUE(logged("makeExtrudableIcosahedron: 5 subdivisions do not fit one mesh (at most 4)"));
}

TEST_F(ProceduralMeshTest, IcosahedraAreClosedAndWoundOutwards) {
    for (int s = 0; s <= 3; ++s) {
        SCOPED_TRACE(s);
        const MeshData d = readBack(makeIcosahedron(ren.get(), material(), 1.5f, s));
        EXPECT_TRUE(closedByIndex(d));
        for (size_t t = 0; t < d.triangles(); ++t) {
            const Vec3f centre = (d.corner(t, 0) + d.corner(t, 1) + d.corner(t, 2)) / 3.0f;
            ASSERT_GT(qo::dot(triangleCross(d, t), centre), 0.0f) << "triangle " << t;
        }
    }
}

TEST_F(ProceduralMeshTest, ExtrudableFacesAreJoinedByZeroAreaSeams) {
    for (int s = 0; s <= 2; ++s) {
        SCOPED_TRACE(s);
        const MeshData d = readBack(makeExtrudableIcosahedron(ren.get(), material(), 1.0f, s));
        ASSERT_EQ(0u, d.triangles() % 4);
        for (size_t t = 0; t < d.triangles(); ++t) {
            const Vec3f cross = triangleCross(d, t);
            if (t % 4 == 0) {
                // The face itself: its three vertices carry its outward normal.
                const Vec3f n = qo::normalize(cross);
                ASSERT_GT(qo::dot(n, d.corner(t, 0)), 0.0f);
                for (int k = 0; k < 3; ++k) {
                    const Vec3f& vn = d.normals[d.indices[3 * t + size_t(k)]];
                    ASSERT_NEAR(1.0f, qo::dot(n, vn), 1e-5f) << "face " << t / 4;
                }
            } else {
                ASSERT_EQ(0.0f, qo::length(cross)) << "seam triangle " << t;
            }
        }
        EXPECT_TRUE(closedByPosition(d, d.positions));
        // Moving the upper faces up, as a capsule light does, opens the seams between the two
        // halves into strips and keeps the surface closed.
        std::vector<Vec3f> moved = d.positions;
        for (size_t v = 0; v < moved.size(); ++v)
            if (d.normals[v].z > 0) moved[v].z += 3.0f;
        EXPECT_TRUE(closedByPosition(d, moved));
        // Without the seams it would not be.
        MeshData facesOnly = d;
        facesOnly.indices.clear();
        for (size_t t = 0; t < d.triangles(); t += 4)
            facesOnly.indices.insert(facesOnly.indices.end(), &d.indices[3 * t], &d.indices[3 * t + 3]);
        EXPECT_TRUE(closedByPosition(facesOnly, d.positions));
        EXPECT_FALSE(closedByPosition(facesOnly, moved));
    }
}

TEST_F(ProceduralMeshTest, TheLightVolumeRadiusEnclosesTheUnitSphere) {
    // The lighting engine's volumes: every face plane at least 1 from the centre, the closest at 1.
    for (bool extrudable : {false, true}) {
        SCOPED_TRACE(extrudable ? "extrudable" : "plain");
        const MeshData d = extrudable ? readBack(makeExtrudableIcosahedron(ren.get(), material(), 1.0704663f, 1))
                                      : readBack(makeIcosahedron(ren.get(), material(), 1.0704663f, 1));
        float closest = INFINITY;
        for (size_t t = 0; t < d.triangles(); t += extrudable ? 4 : 1)
            closest = std::min(closest, qo::dot(qo::normalize(triangleCross(d, t)), d.corner(t, 0)));
        EXPECT_GE(closest, 1.0f - 1e-6f);
        EXPECT_NEAR(1.0f, closest, 1e-6f);
    }
}

TEST_F(ProceduralMeshTest, TheFrustumBoxIsTheClipCubeWoundInwards) {
    const MeshData d = readBack(makeOpenGLFrustumBox(ren.get(), material()));
    ASSERT_EQ(8u, d.positions.size());
    ASSERT_EQ(12u, d.triangles());
    EXPECT_TRUE(closedByIndex(d));
    std::set<std::tuple<float, float, float>> corners;
    for (const Vec3f& p : d.positions) {
        EXPECT_EQ(1.0f, std::abs(p.x));
        EXPECT_EQ(1.0f, std::abs(p.y));
        EXPECT_EQ(1.0f, std::abs(p.z));
        corners.emplace(p.x, p.y, p.z);
    }
    EXPECT_EQ(8u, corners.size());
    for (size_t t = 0; t < d.triangles(); ++t) {
        const Vec3f centre = (d.corner(t, 0) + d.corner(t, 1) + d.corner(t, 2)) / 3.0f;
        EXPECT_LT(qo::dot(triangleCross(d, t), centre), 0.0f) << "triangle " << t;
    }

    // A light's inverse projection turns the cube into its frustum: near and far corners in
    // OpenGL's depth range; in Direct3D's (0 to 1) the far face still lands on the far plane
    // and the near face in front of the near plane, so the volume covers the frustum.
    const float w = 2.0f, h = 1.0f, n = 0.5f, f = 10.0f;
    for (qo::ClipSpaceConvention convention : {qo::CLIP_OpenGL, qo::CLIP_Direct3D}) {
        SCOPED_TRACE(convention == qo::CLIP_OpenGL ? "OpenGL" : "Direct3D");
        const qo::Mat4x4f projection = qo::Mat4x4f::perspective(convention, w, h, n, f);
        const qo::Mat4x4f inverse = projection.inverse();
        for (const Vec3f& c : d.positions) {
            const Vec3f v = qo::transformProjected(inverse, c);
            const Vec3f back = qo::transformProjected(projection, v);
            EXPECT_NEAR(c.x, back.x, 1e-4f);
            EXPECT_NEAR(c.y, back.y, 1e-4f);
            EXPECT_NEAR(c.z, back.z, 1e-4f);
            const float depth = -v.z;
            if (c.z > 0) {
                EXPECT_NEAR(f, depth, 1e-3f);
            } else if (convention == qo::CLIP_OpenGL) {
                EXPECT_NEAR(n, depth, 1e-5f);
            } else {
                EXPECT_GT(depth, 0.0f);
                EXPECT_LT(depth, n);
            }
            // On the frustum's side planes: x spans the near width scaled by depth / near.
            EXPECT_NEAR(c.x * w / 2 * depth / n, v.x, 1e-3f);
            EXPECT_NEAR(c.y * h / 2 * depth / n, v.y, 1e-3f);
        }
    }
}

TEST_F(ProceduralMeshTest, BoxVertexBufferCoversEveryFaceOutwards) {
    const qo::AABB box{{0, 0, 0}, {1, 2, 3}};
    qo::Ref<VertexBuffer> buffer = makeBoxVertexBuffer(ren.get(), box);
    auto* own = static_cast<RasMeshVertexBuffer*>(buffer.get());
    EXPECT_EQ(VF_Position3Normal3TexCoord2, own->format);
    EXPECT_EQ(36, own->vertexCount);
    EXPECT_EQ(box.min, own->boundsMin);
    EXPECT_EQ(box.max, own->boundsMax);
    struct Vertex {
        Vec3f p, n;
        qo::Vec2f uv;
    };
    auto* vb = static_cast<ras::GLVertexBuffer*>(own->deviceBuffer.get());
    ASSERT_EQ(36u * sizeof(Vertex), vb->bytes());
    vb->bindBuffer();
    const std::vector<Vertex> v = bufferContents<Vertex>(GL_ARRAY_BUFFER, vb->bytes());

    // The +x face: origin (1, 0, 0), U = (0, 2, 0), V = (0, 0, 3).
    const Vec3f plusX[6] = {{1, 0, 0}, {1, 2, 0}, {1, 2, 3}, {1, 0, 0}, {1, 2, 3}, {1, 0, 3}};
    const qo::Vec2f uvs[6] = {{0, 0}, {1, 0}, {1, 1}, {0, 0}, {1, 1}, {0, 1}};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(plusX[i], v[size_t(i)].p) << i;
        EXPECT_EQ(uvs[i], v[size_t(i)].uv) << i;
    }
    const Vec3f normals[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    for (int k = 0; k < 6; ++k) {
        SCOPED_TRACE(k);
        const int axis = k / 2;
        const float plane = k % 2 == 0 ? box.max[axis] : box.min[axis];
        qo::AABB covered = qo::AABB::empty();
        for (int i = 0; i < 6; ++i) {
            const Vertex& x = v[size_t(6 * k + i)];
            EXPECT_EQ(normals[k], x.n);
            EXPECT_EQ(plane, x.p[axis]);
            EXPECT_EQ(uvs[i], x.uv);
            covered.addPoint(x.p);
        }
        // The two triangles span the whole face, counter-clockwise seen from outside.
        for (int a = 0; a < 3; ++a)
            if (a != axis) {
                EXPECT_EQ(box.min[a], covered.min[a]);
                EXPECT_EQ(box.max[a], covered.max[a]);
            }
        for (int t = 0; t < 2; ++t) {
            const Vertex* tri = &v[size_t(6 * k + 3 * t)];
            const Vec3f cross = qo::cross(tri[1].p - tri[0].p, tri[2].p - tri[0].p);
            EXPECT_GT(qo::dot(cross, normals[k]), 0.0f) << "triangle " << t;
        }
    }
}

} // namespace
} // namespace gltest
