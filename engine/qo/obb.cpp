/*
 * Builds oriented boxes, derives their corners and axis-aligned bounds, and merges two boxes into
 * one. Corner work first scales each axis by its half extent; the eight corners are sums and
 * differences of those three vectors. The outer bounds and the merge both run over these corners
 * and do not depend on their order.
 */
#include "qo/obb.h"

#include <cmath>

namespace qo {

OBB::OBB(const Vec3<float>& c, const Mat3x3f& a, const Vec3<float>& h) : center(c), halfExtents(h), axes(a) {}

OBB::OBB(const Vec3<float>& c, const Quatf& orientation, const Vec3<float>& h)
    : center(c), halfExtents(h), axes(orientation.asRotationMatrix()) {}

OBB::OBB(const AABB& box, const Mat4x4f& m, bool addBoxCenter) {
    if (m.isAffine()) {
        const Vec3<float> size = box.max - box.min;
        for (int k = 0; k < 3; ++k) {
            const Vec4<float> c = m.column(k);
            const Vec3<float> col{c.x, c.y, c.z};
            const float len = length(col);
            // The bias keeps the division finite when m flattens an axis to length 0; that axis
            // then becomes the zero vector.
            axes.setColumn(k, col * (1.0f / (len + kNormalizeBias<float>)));
            halfExtents[k] = len * size[k] / 2;
        }
        // The box's centre goes through the whole transform: adding it unrotated and unscaled
        // would leave the carried box partly outside.
        center = addBoxCenter ? transformPoint(m, box.center()) : m.translation();
        return;
    }
    AABB bounds = AABB::empty();
    for (int i = 0; i < 8; ++i) bounds.addPoint(transformProjected(m, box.corner(i)));
    center = bounds.center();
    halfExtents = (bounds.max - bounds.min) * 0.5f;
    axes = Mat3x3f::identity();
}

void OBB::set(const Vec3<float>& c, const Mat3x3f& a, const Vec3<float>& h) {
    center = c;
    axes = a;
    halfExtents = h;
}

void OBB::buildOrientedExtents(Vec3<float>* out) const {
    for (int k = 0; k < 3; ++k) out[k] = axes.column(k) * halfExtents[k];
}

void OBB::buildCorners(Vec3<float>* out, const Vec3<float>* e) const { buildCorners(center, e, out); }

// out needs room for eight points and must not overlap e, which is still read after the first
// corner is written.
void OBB::buildCorners(const Vec3<float>& c, const Vec3<float>* e, Vec3<float>* out) {
    out[0] = c + e[0] + e[1] - e[2];
    out[1] = c - e[0] + e[1] - e[2];
    out[2] = c - e[0] - e[1] - e[2];
    out[3] = c + e[0] - e[1] - e[2];
    out[4] = c + e[0] + e[1] + e[2];
    out[5] = c - e[0] + e[1] + e[2];
    out[6] = c - e[0] - e[1] + e[2];
    out[7] = c + e[0] - e[1] + e[2];
}

void OBB::buildCorners(Vec3<float>* out) const {
    Vec3<float> e[3];
    buildOrientedExtents(e);
    buildCorners(out, e);
}

AABB OBB::toInnerAABB() const {
    Vec3<float> e[3];
    buildOrientedExtents(e);
    const Vec3<float> s = e[0] + e[1] + e[2];
    // Rotation can make components of s negative, so the corners are sorted per component: with s
    // = (-1, 1, 1), center + s has the smaller x but the larger y.
    return {minComponents(center - s, center + s), maxComponents(center - s, center + s)};
}

AABB OBB::toOuterAABB() const {
    Vec3<float> corners[8];
    buildCorners(corners);
    AABB r = AABB::empty();
    for (const Vec3<float>& p : corners) r.addPoint(p);
    return r;
}

void OBB::addBox(const OBB& other) {
    Vec3<float> mine[8], theirs[8];
    buildCorners(mine);
    other.buildCorners(theirs);
    const Vec3<float> c = (center + other.center) * 0.5f;

    const Quatf q1(axes);
    Quatf q2(other.axes);
    // q and -q are the same rotation; without the flip, two similar orientations of opposite sign
    // would nearly cancel in the sum.
    if (dot(q1, q2) < 0) q2 = -q2;
    const Vec4<float> sum = normalize(Vec4<float>{q1.x + q2.x, q1.y + q2.y, q1.z + q2.z, q1.w + q2.w});
    // Both corner lists and both quaternions are taken by now, so overwriting axes is harmless
    // even when other is this very box.
    axes = Quatf(sum.x, sum.y, sum.z, sum.w).asRotationMatrix();

    // Ranges start at [0, 0] so the new centre always lies inside.
    Vec3<float> low, high;
    for (const Vec3<float>* set : {mine, theirs})
        for (int i = 0; i < 8; ++i) {
            const Vec3<float> d = set[i] - c;
            for (int k = 0; k < 3; ++k) {
                const float t = dot(d, axes.column(k));
                if (t < low[k]) low[k] = t;
                if (t > high[k]) high[k] = t;
            }
        }
    center = c;
    for (int k = 0; k < 3; ++k) {
        // With low -3 and high 5 the centre moves by 1 along the axis and the half extent becomes
        // 4.
        center += axes.column(k) * ((low[k] + high[k]) / 2);
        halfExtents[k] = (high[k] - low[k]) / 2;
    }
}

void OBB::addBox(const AABB& box) {
    addBox(OBB(box.center(), Mat3x3f::identity(), (box.max - box.min) * 0.5f));
}

std::ostream& operator<<(std::ostream& os, const OBB& b) {
    return os << "OBB(pos=" << b.center << ",halfExtents=" << b.halfExtents << ")";
}

} // namespace qo
