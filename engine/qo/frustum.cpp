/*
 * Builds view volumes as corner points with inward-facing planes and tests bounds against them.
 * Perspective setup turns slopes and distances into eight corners and derives the planes from
 * those; clip-matrix setup reads its planes off the matrix rows. Corner order is the shared
 * contract, because plane construction picks corners by index, also after a transform. The tests
 * read only the planes, so changed points or parameters don't affect them until the planes are
 * rebuilt.
 */
#include "qo/frustum.h"

#include <cmath>

#include "qo/die.h"

namespace qo {

AABB AABB::transform(const Mat4x4f& m) const {
    AABB r = empty();
    // Min and max alone would not do: turned 45 degrees about z, those two corners of the unit box
    // both land on x = 0, while others reach x = ±0.71.
    for (int i = 0; i < 8; ++i) r.addPoint(transformPoint(m, corner(i)));
    return r;
}

namespace {

Plane4<float> planeFrom(const Vec3<float>& a, const Vec3<float>& b, const Vec3<float>& c) {
    // The order of a, b and c picks the side the normal points to; swapping b and c turns the
    // plane round.
    const Vec3<float> n = normalize(cross(b - a, c - a));
    return {n.x, n.y, n.z, -dot(n, a)};
}

// Corner of the box farthest along the normal: the one that is the last to leave the half-space.
Vec3<float> farthestCorner(const AABB& box, const Plane4<float>& p) {
    return {p.a >= 0 ? box.max.x : box.min.x, p.b >= 0 ? box.max.y : box.min.y, p.c >= 0 ? box.max.z : box.min.z};
}

Vec3<float> nearestCorner(const AABB& box, const Plane4<float>& p) {
    return {p.a >= 0 ? box.min.x : box.max.x, p.b >= 0 ? box.min.y : box.max.y, p.c >= 0 ? box.min.z : box.max.z};
}

} // namespace

void Frustum::initPerspective(const Vec3<float>& pos, const Quatf& orient, float l, float r, float b, float t,
                              float n, float f) {
    position = pos;
    orientation = orient;
    left = l;
    right = r;
    bottom = b;
    top = t;
    near = n;
    far = f;
    generatePoints();
    generatePlanesFromPoints();
}

void Frustum::initPerspective(const Vec3<float>& pos, const Quatf& orient, float halfWidth, float halfHeight,
                              float n, float f) {
    // A half width of 0.5 at n = 0.1 becomes slope 5, which generatePoints multiplies by the
    // distance again. n must not be zero.
    initPerspective(pos, orient, -halfWidth / n, halfWidth / n, -halfHeight / n, halfHeight / n, n, f);
}

void Frustum::initPerspective(const Vec3<float>& pos, const Quatf& orient, float fovY, float n, float f,
                              Vec2<float> size) {
    const float t = std::tan(fovY / 2);
    const float r = t * size.x / size.y;
    initPerspective(pos, orient, -r, r, -t, t, n, f);
}

void Frustum::initGLTransform(const Mat4x4f& clip) {
    const Mat4x4f inv = clip.inverse();
    static constexpr float kCube[8][3] = {
        {-1, -1, -1}, {-1, 1, -1}, {1, 1, -1}, {1, -1, -1}, {-1, -1, 1}, {-1, 1, 1}, {1, 1, 1}, {1, -1, 1},
    };
    points.resize(8);
    for (int i = 0; i < 8; ++i) points[i] = transformProjected(inv, {kCube[i][0], kCube[i][1], kCube[i][2]});

    const Vec4<float> r0 = clip.row(0), r1 = clip.row(1), r2 = clip.row(2), r3 = clip.row(3);
    // Clip space keeps -w <= x <= w, and x + w >= 0 is (r3 + r0)·p >= 0; the other five follow
    // likewise.
    const Vec4<float> rows[6] = {r3 + r0, r3 - r0, r3 - r1, r3 + r1, r3 + r2, r3 - r2};
    planes.clear();
    planes.reserve(6);
    for (const Vec4<float>& p : rows) {
        const float len = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
        // w is divided too, so that distance() gives true lengths, which the sphere test compares
        // with a radius.
        planes.push_back({p.x / len, p.y / len, p.z / len, p.w / len});
    }
}

void Frustum::initEmpty() {
    points.clear();
    planes.clear();
    // The zero normal puts every finite point at minus infinity. Leaving the list empty would do
    // the opposite, since no planes means everything intersects.
    planes.push_back({0, 0, 0, -std::numeric_limits<float>::infinity()});
}

void Frustum::generatePoints() {
    const Vec3<float> z = orientation.transformZAxis();
    const Vec3<float> x = orientation.transformXAxis();
    const Vec3<float> up = cross(z, x);
    const Vec3<float> forward = -z;
    const float slopes[4][2] = {{left, bottom}, {left, top}, {right, top}, {right, bottom}};
    const float distances[2] = {near, far};
    points.resize(8);
    for (int k = 0; k < 2; ++k) {
        const float d = distances[k];
        for (int i = 0; i < 4; ++i)
            points[k * 4 + i] = position + forward * d + x * (d * slopes[i][0]) + up * (d * slopes[i][1]);
    }
}

void Frustum::generatePlanesFromPoints() {
    if (points.size() != 8)
        dief("Frustum::generatePlanesFromPoints needs the eight corner points, the frustum has %zu "
             "(initPerspective or initGLTransform first)",
             points.size());
    const auto& p = points;
    planes.clear();
    planes.reserve(6);
    planes.push_back(planeFrom(p[0], p[1], p[3]));  // near
    planes.push_back(planeFrom(p[4], p[7], p[5]));  // far
    planes.push_back(planeFrom(p[0], p[4], p[5]));  // left
    planes.push_back(planeFrom(p[3], p[6], p[7]));  // right
    planes.push_back(planeFrom(p[1], p[5], p[6]));  // top
    planes.push_back(planeFrom(p[0], p[7], p[4]));  // bottom
}

Frustum Frustum::transform(const Mat4x4f& m) const {
    Frustum r(*this);
    r.position = transformPoint(m, position);
    r.orientation = Quatf(m) * orientation;
    for (Vec3<float>& p : r.points) p = transformPoint(m, p);
    // This yields the near-first plane order even when initGLTransform made the original, so a
    // plane mask can't be carried across.
    if (r.points.size() == 8) r.generatePlanesFromPoints();
    return r;
}

// With radius 2, a centre 1.5 behind a plane still passes and one 2.5 behind is rejected.
bool Frustum::intersects(const Sphere& s) const {
    for (const Plane4<float>& p : planes)
        if (p.distance(s.center) < -s.radius) return false;
    return true;
}

bool Frustum::intersectsConvexPointSet(const Vec3<float>* pts, size_t count) const {
    // Checked before count, so a frustum without planes accepts even an empty set.
    if (planes.empty()) return true;
    if (count == 0) return false;
    for (const Plane4<float>& p : planes) {
        bool anyInside = false;
        for (size_t i = 0; i < count && !anyInside; ++i) anyInside = p.distance(pts[i]) >= 0;
        if (!anyInside) return false;
    }
    return true;
}

bool Frustum::intersects(const AABB& box) const {
    if (planes.empty()) return true;
    // Quick accept: a centre inside every plane.
    const Vec3<float> c = box.center();
    bool centreInside = true;
    for (const Plane4<float>& p : planes)
        if (p.distance(c) < 0) {
            centreInside = false;
            break;
        }
    if (centreInside) return true;
    for (const Plane4<float>& p : planes)
        if (p.distance(farthestCorner(box, p)) < 0) return false;
    return true;
}

bool Frustum::intersects(const AABB& box, unsigned* mask) const {
    // The mask has one bit per plane; planes past the 32nd go untested, which can only accept more
    // boxes.
    const size_t n = planes.size() < 32 ? planes.size() : 32;
    for (size_t i = 0; i < n; ++i) {
        const unsigned bit = 1u << i;
        if (!(*mask & bit)) continue;
        const Plane4<float>& p = planes[i];
        // Bits cleared for earlier planes stay cleared on this return, so the mask may have
        // changed even when the result is false.
        if (p.distance(farthestCorner(box, p)) < 0) return false;
        // Mask 63 with the box wholly in front of planes 0 and 2 becomes 58. Pass each child its
        // own copy, as siblings may not share its cleared bits.
        if (p.distance(nearestCorner(box, p)) >= 0) *mask &= ~bit;
    }
    return true;
}

} // namespace qo
