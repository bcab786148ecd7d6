// Oriented bounding boxes: the points center + Σ tk·halfExtents[k]·axis k with -1 <= tk <= 1, where
// axis k is column k of axes (normally orthonormal).
#pragma once

#include <ostream>

#include "qo/frustum.h"
#include "qo/quat.h"
#include "qo/vecmath.h"

namespace qo {

struct OBB {
    Vec3<float> center;
    Vec3<float> halfExtents;
    Mat3x3f axes = Mat3x3f::identity();

    OBB() = default;
    OBB(const Vec3<float>& center, const Mat3x3f& axes, const Vec3<float>& halfExtents);
    OBB(const Vec3<float>& center, const Quatf& orientation, const Vec3<float>& halfExtents);
    // The box carried by m. For an affine m the axes are m's normalised columns and the half
    // extents scale with the column lengths; the centre is m's translation, or, with
    // addBoxCenter, the box's own centre carried by m (so the result encloses the carried box).
    // A projective m gives the axis-aligned box around the eight projected corners.
    OBB(const AABB& box, const Mat4x4f& m, bool addBoxCenter);

    void set(const Vec3<float>& center, const Mat3x3f& axes, const Vec3<float>& halfExtents);

    // Spanned by the two corners center ± (e0 + e1 + e2).
    AABB toInnerAABB() const;
    // Around all eight corners.
    AABB toOuterAABB() const;
    // ek = halfExtents[k]·axis k.
    void buildOrientedExtents(Vec3<float>* out) const;
    // Corner order, with extents e0, e1, e2: 0: c+e0+e1-e2, 1: c-e0+e1-e2, 2: c-e0-e1-e2,
    // 3: c+e0-e1-e2, 4 to 7 the same with +e2.
    void buildCorners(Vec3<float>* out) const;
    void buildCorners(Vec3<float>* out, const Vec3<float>* extents) const;
    // The same corners of any centre and extents, for callers that keep a box's parts apart.
    static void buildCorners(const Vec3<float>& center, const Vec3<float>* extents, Vec3<float>* out);

    // Grows this box to enclose both; the orientation is the mean of the two.
    void addBox(const OBB& other);
    void addBox(const AABB& box);
};

// "OBB(pos=Vec3<f>(x,y,z),halfExtents=Vec3<f>(x,y,z))"; the axes are not printed.
std::ostream& operator<<(std::ostream& os, const OBB& b);

} // namespace qo
