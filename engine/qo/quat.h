// Rotations as unit quaternions (x, y, z, w), in single (Quatf) and double (Quatd) precision.
//
// Operations that read a quaternion as a rotation assume unit length and never normalise it; q and
// -q are the same rotation. Quatd has no 4x4 conversions (the 4x4 matrix is single precision).
#pragma once

#include <concepts>
#include <ostream>

#include "qo/vecmath.h"

namespace qo {

template <class T>
struct Quat {
    T x = 0, y = 0, z = 0, w = 1;

    // The identity rotation.
    constexpr Quat() = default;
    constexpr Quat(T x, T y, T z, T w) : x(x), y(y), z(z), w(w) {}
    // The quaternion of a pure rotation matrix (no re-orthonormalisation, no normalisation).
    explicit Quat(const Mat3x3<T>& m);
    // From the upper-left 3x3 part.
    explicit Quat(const Mat4x4f& m)
        requires std::same_as<T, float>;

    // Rotation by angle radians about the axis (normalised first); the identity for tiny angles.
    static Quat fromAxisAngle(const Vec3<T>& axis, T angle);
    // The rotation whose matrix has the three axes as columns.
    static Quat fromAxis(const Vec3<T>& xAxis, const Vec3<T>& yAxis, const Vec3<T>& zAxis);
    // The same with the x axis completed as normalise(yAxis × zAxis).
    static Quat fromAxis(const Vec3<T>& yAxis, const Vec3<T>& zAxis);
    // Shortest rotation turning the direction of from into that of to. halfway serves only when the
    // two are opposite: a unit vector perpendicular to from (the result is then the half turn about
    // from × halfway).
    static Quat fromVecToVec(const Vec3<T>& from, const Vec3<T>& to, const Vec3<T>& halfway);
    // The same for directions that are already unit length.
    static Quat fromDirToDir(const Vec3<T>& from, const Vec3<T>& to, const Vec3<T>& halfway);

    Mat4x4f asMatrix() const
        requires std::same_as<T, float>;
    Mat4x4f asMatrixWithTranslation(const Vec3<float>& t) const
        requires std::same_as<T, float>;
    Mat3x3<T> asRotationMatrix() const;

    Vec3<T> transform(const Vec3<T>& v) const;
    // Columns of the rotation matrix: the rotated unit axes.
    Vec3<T> transformXAxis() const;
    Vec3<T> transformYAxis() const;
    Vec3<T> transformZAxis() const;
};

using Quatf = Quat<float>;
using Quatd = Quat<double>;

template <class T> constexpr Quat<T> operator-(const Quat<T>& q) { return {-q.x, -q.y, -q.z, -q.w}; }
template <class T> constexpr bool operator==(const Quat<T>& a, const Quat<T>& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w;
}
// Four-component dot product.
template <class T> constexpr T dot(const Quat<T>& a, const Quat<T>& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
}

// Hamilton product: the rotation b followed by a, so R(a·b) = R(a)·R(b).
template <class T>
constexpr Quat<T> operator*(const Quat<T>& a, const Quat<T>& b) {
    return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
            a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

// True when abs(dot(a, b)) > threshold (strictly), so q and -q count as the same.
bool nearlySame(const Quatf& a, const Quatf& b, float threshold);
bool nearlySame(const Quatd& a, const Quatd& b, double threshold);

// Limits the rotation angle of q to maxAngle about the same axis; the result has w >= 0 when it
// was clamped. A maxAngle of pi or more changes nothing.
void clampRotation(Quatf& q, float maxAngle);
void clampRotation(Quatd& q, double maxAngle);

template <class T> std::ostream& operator<<(std::ostream& os, const Quat<T>& q) {
    return os << "Quat(" << q.x << "," << q.y << "," << q.z << "," << q.w << ")";
}

} // namespace qo
