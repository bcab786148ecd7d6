// View volumes and simple bounds for culling: planes, spheres, axis-aligned boxes and frustums.
//
// Every plane a frustum builds has a unit normal pointing into the volume; a point is inside a
// plane when n·p + d >= 0. The intersection tests use the planes only and are conservative: they
// may report an intersection for a volume that only comes close, never miss one.
#pragma once

#include <cstddef>
#include <limits>
#include <vector>

#include "qo/quat.h"
#include "qo/vecmath.h"

namespace qo {

// The plane a·x + b·y + c·z + d = 0 with normal (a, b, c).
template <class T>
struct Plane4 {
    T a{}, b{}, c{}, d{};

    Vec3<T> normal() const { return {a, b, c}; }
    // Signed distance for a unit normal; >= 0 is in front of (inside) the plane.
    T distance(const Vec3<T>& p) const { return a * p.x + b * p.y + c * p.z + d; }
};

using Plane4f = Plane4<float>;

template <class T> bool operator==(const Plane4<T>& p, const Plane4<T>& q) {
    return p.a == q.a && p.b == q.b && p.c == q.c && p.d == q.d;
}

struct Sphere {
    Vec3<float> center;
    float radius = 0;
};

struct AABB {
    Vec3<float> min;
    Vec3<float> max;

    // The box that contains nothing: min at +infinity, max at -infinity, ready to grow.
    static AABB empty() {
        constexpr float inf = std::numeric_limits<float>::infinity();
        return {{inf, inf, inf}, {-inf, -inf, -inf}};
    }
    void addPoint(const Vec3<float>& p) {
        min = minComponents(min, p);
        max = maxComponents(max, p);
    }
    Vec3<float> center() const { return (min + max) * 0.5f; }
    // Corner i takes max in component k when bit k of i is set.
    Vec3<float> corner(int i) const {
        return {(i & 1) ? max.x : min.x, (i & 2) ? max.y : min.y, (i & 4) ? max.z : min.z};
    }
    // The box of the eight corners carried by m taken as affine (no division by w).
    AABB transform(const Mat4x4f& m) const;
};

inline bool operator==(const AABB& a, const AABB& b) { return a.min == b.min && a.max == b.max; }

// A view volume. Corner order: 0 near left-bottom, 1 near left-top, 2 near right-top, 3 near
// right-bottom, 4 to 7 the same on the far plane. The view direction is the orientation's negative
// z axis; left, right, bottom and top are slopes (extents at distance 1 along the view direction).
// A default frustum has no points and no planes and intersects everything.
struct Frustum {
    Vec3<float> position;
    Quatf orientation;
    float left = 0, right = 0, bottom = 0, top = 0, near = 0, far = 0;
    std::vector<Vec3<float>> points;
    std::vector<Plane4<float>> planes;

    void initPerspective(const Vec3<float>& position, const Quatf& orientation, float left, float right, float bottom,
                         float top, float near, float far);
    // The near rectangle spans ±halfWidth and ±halfHeight.
    void initPerspective(const Vec3<float>& position, const Quatf& orientation, float halfWidth, float halfHeight,
                         float near, float far);
    // Vertical field of view in radians; size gives the aspect ratio.
    void initPerspective(const Vec3<float>& position, const Quatf& orientation, float fovY, float near, float far,
                         Vec2<float> size);
    // The volume that an OpenGL-convention clip matrix (depth -1..1) maps onto the cube -1..1.
    // Position, orientation and the six parameters are left as they were. Plane order: left,
    // right, top, bottom, near, far.
    void initGLTransform(const Mat4x4f& clip);
    // Nothing intersects an empty frustum.
    void initEmpty();

    // The two steps of initPerspective. Plane order: near, far, left, right, top, bottom.
    void generatePoints();
    // Needs the eight corner points; fatal without them.
    void generatePlanesFromPoints();

    // The frustum carried by the affine matrix m. A frustum without its eight points (default or
    // empty) keeps its planes: it is the same volume under any transform.
    Frustum transform(const Mat4x4f& m) const;

    bool intersects(const Sphere& s) const;
    // Conservative: false only when one plane has every point behind it (or there are no points).
    bool intersectsConvexPointSet(const Vec3<float>* points, size_t count) const;
    bool intersects(const AABB& box) const;
    // Tests only the planes whose bit is set in *mask, and clears the bit of each plane that the
    // box lies wholly in front of, so that children of a contained box can skip it.
    bool intersects(const AABB& box, unsigned* mask) const;
};

} // namespace qo
