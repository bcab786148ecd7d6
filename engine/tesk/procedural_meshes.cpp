/*
 * Generates fixed shapes as triangles or raw vertices and turns them into device meshes and
 * buffers. Both icosahedron functions draw their triangles from one recursive subdivision, which
 * passes each finished triangle to a callback. The plain version feeds them straight to a mesh
 * builder, while the extrudable one first numbers the positions and pairs up the edges, because
 * its seams need the normal of the face across each edge. Builder users set the material, add
 * geometry, flush and then take the first mesh. The box bypasses the builder and fills a vertex
 * buffer directly.
 */
#include "tesk/procedural_meshes.h"

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qo/log.h"
#include "qo/vecmath.h"
#include "tesk/shapes.h"

namespace tesk {

namespace {

using qo::Vec3f;

// The unit icosahedron: south pole, lower ring at z = -1/sqrt(5), upper ring, north pole.
const Vec3f kIcosahedronVertices[12] = {
    {0.0f, 0.0f, -1.0f},
    {0.8506507f, -0.2763931f, -0.4472135f},
    {0.5257310f, 0.7236068f, -0.4472135f},
    {-0.5257311f, 0.7236066f, -0.4472135f},
    {-0.8506507f, -0.2763933f, -0.4472135f},
    {0.0000002f, -0.8944271f, -0.4472135f},
    {-0.8506508f, 0.2763930f, 0.4472135f},
    {-0.5257312f, -0.7236066f, 0.4472135f},
    {0.5257313f, -0.7236065f, 0.4472135f},
    {0.8506504f, 0.2763938f, 0.4472135f},
    {-0.0000003f, 0.8944271f, 0.4472135f},
    {0.0f, 0.0f, 1.0f},
};

// Counter-clockwise seen from outside.
const int kIcosahedronFaces[20][3] = {
    {0, 2, 1},  {0, 3, 2},  {0, 4, 3}, {0, 5, 4},  {0, 1, 5},  {1, 2, 9},  {2, 3, 10},
    {3, 4, 6},  {4, 5, 7},  {5, 1, 8}, {6, 4, 7},  {7, 5, 8},  {8, 1, 9},  {9, 2, 10},
    {10, 3, 6}, {6, 7, 11}, {7, 8, 11}, {8, 9, 11}, {9, 10, 11}, {10, 6, 11},
};

// Splits a triangle into three corner triangles and a middle one, all with the winding of the
// original, so depth 2 makes 16 triangles from one face. The corners must be unit vectors:
// normalize() pushes each midpoint back onto the unit sphere, and the radius is applied only when
// a triangle is handed out. Scaling earlier would mix lengths in the midpoint sums. The action is
// passed by reference so that one object sees every triangle.
template <class Action>
void subdivide(int depth, const Vec3f& a, const Vec3f& b, const Vec3f& c, float radius, Action& action) {
    if (depth < 1) {
        action(a * radius, b * radius, c * radius);
        return;
    }
    // A shared edge's midpoint comes from the same two points on both sides, so it is
    // bit-identical there and the builder merges it.
    const Vec3f ab = qo::normalize(a + b), bc = qo::normalize(b + c), ca = qo::normalize(c + a);
    subdivide(depth - 1, a, ab, ca, radius, action);
    subdivide(depth - 1, ab, b, bc, radius, action);
    subdivide(depth - 1, bc, c, ca, radius, action);
    subdivide(depth - 1, ab, bc, ca, radius, action);
}

template <class Action>
void subdivIcosahedron(float radius, int subdivisions, Action action) {
    for (const auto& f : kIcosahedronFaces)
        subdivide(subdivisions, kIcosahedronVertices[f[0]], kIcosahedronVertices[f[1]], kIcosahedronVertices[f[2]],
                  radius, action);
}

// Only the upper limit is tested; zero and negative counts pass and end the recursion at once.
bool subdivisionsAllowed(const char* function, int subdivisions, int limit) {
    if (subdivisions <= limit) return true;
    QO_LOG_ERROR << function << ": " << subdivisions << " subdivisions do not fit one mesh (at most " << limit
                 << ")";
    return false;
}

Vec3f faceNormal(const Vec3f& p0, const Vec3f& p1, const Vec3f& p2) {
    return qo::normalize(qo::cross(p1 - p0, p2 - p0));
}

// Exact comparison without a tolerance is enough, because corners shared by neighbouring triangles
// are computed to the same bits.
struct Vec3fEqual {
    bool operator()(const Vec3f& a, const Vec3f& b) const { return a.x == b.x && a.y == b.y && a.z == b.z; }
};

using EdgeKey = std::pair<uint16_t, uint16_t>;

// The two numbers are mixed unequally, since an edge and its reverse are different keys and both
// are in the table.
struct EdgeKeyHash {
    size_t operator()(const EdgeKey& k) const {
        uint64_t h = uint64_t(k.first) + 0x9e3779b9u;
        h ^= uint64_t(k.second) + 0x9e3779b9u + (h << 6) + (h >> 2);
        return size_t(h);
    }
};

} // namespace

qo::Ref<Mesh> makeIcosahedron(MeshFactory* factory, const Material& material, float radius, int subdivisions) {
    if (!subdivisionsAllowed("makeIcosahedron", subdivisions, kMaxIcosahedronSubdivisions)) return nullptr;
    MeshBuilder<VertexP3> builder(factory, true, BU_Static, 0);
    builder.setMaterial(material);
    subdivIcosahedron(radius, subdivisions, [&builder](const Vec3f& a, const Vec3f& b, const Vec3f& c) {
        builder.addTri(VertexP3{a}, VertexP3{b}, VertexP3{c});
    });
    builder.flush();
    // The limit checked at the top keeps all triangles within one mesh, so the first mesh is the
    // whole shape.
    return builder.meshes.front();
}

qo::Ref<Mesh> makeExtrudableIcosahedron(MeshFactory* factory, const Material& material, float radius,
                                        int subdivisions) {
    if (!subdivisionsAllowed("makeExtrudableIcosahedron", subdivisions, kMaxExtrudableIcosahedronSubdivisions))
        return nullptr;

    // Number the distinct positions in order of first appearance, three numbers per triangle.
    std::unordered_map<Vec3f, uint16_t, qo::HashVec3f, Vec3fEqual> numbers;
    numbers.max_load_factor(1.0f);
    std::vector<uint16_t> corners;
    subdivIcosahedron(radius, subdivisions, [&](const Vec3f& a, const Vec3f& b, const Vec3f& c) {
        for (const Vec3f* p : {&a, &b, &c}) {
            // A new position gets the count before its insertion, so numbers run 0, 1, 2 without
            // gaps; a known one keeps its number. At the limit of 4 subdivisions there are 10 x
            // 256 + 2 = 2562 positions, well within uint16_t.
            auto [it, added] = numbers.emplace(*p, uint16_t(numbers.size()));
            corners.push_back(it->second);
        }
    });

    // Each directed edge names the list position it starts at; its reverse is the twin.
    std::unordered_map<EdgeKey, size_t, EdgeKeyHash> halfEdges;
    halfEdges.max_load_factor(1.0f);
    for (size_t i = 0; i < corners.size(); i += 3) {
        halfEdges.emplace(EdgeKey{corners[i], corners[i + 1]}, i);
        halfEdges.emplace(EdgeKey{corners[i + 1], corners[i + 2]}, i + 1);
        halfEdges.emplace(EdgeKey{corners[i + 2], corners[i]}, i + 2);
    }
    std::vector<size_t> twins(corners.size());
    // Example without subdivision: the first two faces give corners 0, 1, 2 and 0, 3, 1. Position
    // 0 starts edge 0 to 1, whose reverse, 1 to 0, starts at position 5, so twins[0] is 5 and 5 /
    // 3 = 1 names the neighbouring face. The last corner of a face wraps to its first, so next for
    // position 5 is 3.
    for (size_t i = 0; i < corners.size(); ++i) {
        const size_t next = i % 3 == 2 ? i - 2 : i + 1;
        auto it = halfEdges.find(EdgeKey{corners[next], corners[i]});
        // The surface is closed, so every edge has a twin; without one the seam folds onto its
        // own face.
        twins[i] = it != halfEdges.end() ? it->second : i;
    }

    std::vector<Vec3f> positions(numbers.size());
    // Inverts the numbering; as the numbers have no gaps, every element is filled.
    for (const auto& [p, n] : numbers) positions[n] = p;
    // All normals are computed before any triangle is added, because a seam may need the normal of
    // a face that comes later in the list.
    std::vector<Vec3f> normals(corners.size() / 3);
    for (size_t t = 0; t < normals.size(); ++t)
        normals[t] = faceNormal(positions[corners[3 * t]], positions[corners[3 * t + 1]], positions[corners[3 * t + 2]]);

    MeshBuilder<VertexP3N3> builder(factory, true, BU_Static, 0);
    builder.setMaterial(material);
    for (size_t t = 0; t < normals.size(); ++t) {
        const size_t i = 3 * t;
        const Vec3f &p0 = positions[corners[i]], &p1 = positions[corners[i + 1]], &p2 = positions[corners[i + 2]];
        const Vec3f& n = normals[t];
        const Vec3f &nAB = normals[twins[i] / 3], &nBC = normals[twins[i + 1] / 3], &nCA = normals[twins[i + 2] / 3];
        builder.addTri({p0, n}, {p1, n}, {p2, n});
        // Two corners share p1, so the seam has no area until the faces move apart. The neighbour
        // runs the same edge the other way and adds the matching triangle (p0, nAB), (p1, nAB),
        // (p0, n); together they fill the gap between the two faces. Positions and normals come
        // from shared arrays, so a seam corner is bit-identical to the neighbour's own vertex.
        builder.addTri({p1, n}, {p0, n}, {p1, nAB});
        builder.addTri({p2, n}, {p1, n}, {p2, nBC});
        builder.addTri({p0, n}, {p2, n}, {p0, nCA});
    }
    builder.flush();
    return builder.meshes.front();
}

qo::Ref<Mesh> makeOpenGLFrustumBox(MeshFactory* factory, const Material& material) {
    // Quads (a, b, c, d) become triangles (a, b, c) and (c, d, a).
    static const Vec3f kFaces[6][4] = {
        {{1, -1, 1}, {-1, -1, 1}, {-1, 1, 1}, {1, 1, 1}},        // z = +1
        {{-1, -1, 1}, {-1, -1, -1}, {-1, 1, -1}, {-1, 1, 1}},    // x = -1
        {{1, -1, -1}, {1, -1, 1}, {1, 1, 1}, {1, 1, -1}},        // x = +1
        {{1, 1, 1}, {-1, 1, 1}, {-1, 1, -1}, {1, 1, -1}},        // y = +1
        {{1, -1, -1}, {-1, -1, -1}, {-1, -1, 1}, {1, -1, 1}},    // y = -1
        {{1, 1, -1}, {-1, 1, -1}, {-1, -1, -1}, {1, -1, -1}},    // z = -1
    };
    MeshBuilder<VertexP3> builder(factory, true, BU_Static, 0);
    builder.setMaterial(material);
    // The corner order decides the winding. For the z = +1 face the first two edges from a are
    // (-2, 0, 0) and (-2, 2, 0), whose cross product (0, 0, -4) points into the cube.
    for (const auto& f : kFaces) builder.addQuad(VertexP3{f[0]}, VertexP3{f[1]}, VertexP3{f[2]}, VertexP3{f[3]});
    builder.flush();
    return builder.meshes.front();
}

qo::Ref<VertexBuffer> makeBoxVertexBuffer(MeshFactory* factory, const qo::AABB& box) {
    struct Vertex {
        Vec3f position;
        Vec3f normal;
        qo::Vec2f uv;
    };
    // 12 + 12 + 8 bytes without padding, as the array is handed over as raw bytes in the format
    // named below.
    static_assert(sizeof(Vertex) == 32);
    Vertex vertices[36];
    const Vec3f extent = box.max - box.min;
    for (int k = 0; k < 6; ++k) {
        // Axis a is the one the face is perpendicular to; u and v follow it cyclically. For k = 3
        // this gives a = 1, u = 2, v = 0 and sign -1, the -y face, with U along +z and V along -x,
        // so that U x V points to -y like the normal.
        const int a = k / 2, u = (a + 1) % 3, v = (a + 2) % 3;
        const float sign = k % 2 == 0 ? 1.0f : -1.0f;
        Vec3f n, U, V;
        n[a] = sign;
        U[u] = extent[u];
        // n x (unit u axis) is sign times the unit v axis.
        V[v] = sign * extent[v];
        Vec3f origin = box.min;
        // Positive faces start at the maximum of axis a. Negative faces stay at the minimum, but
        // their V runs backwards, so the origin moves to the far end of v to keep the face inside
        // the box.
        if (k % 2 == 0)
            origin[a] += extent[a];
        else
            origin -= V;
        const Vertex face[6] = {
            {origin, n, {0, 0}}, {origin + U, n, {1, 0}}, {origin + U + V, n, {1, 1}},
            {origin, n, {0, 0}}, {origin + U + V, n, {1, 1}}, {origin + V, n, {0, 1}},
        };
        for (int i = 0; i < 6; ++i) vertices[6 * k + i] = face[i];
    }
    qo::Ref<VertexBuffer> buffer = factory->createVertexBuffer(VF_Position3Normal3TexCoord2, 36, BU_Static, 0);
    buffer->setBits(vertices, sizeof vertices);
    return buffer;
}

} // namespace tesk
