/*
 * Builds rotation quaternions from matrices, axes, angles and direction pairs, and turns them back
 * into matrices or rotated vectors. Matrix and axis input ends in fromRows, direction pairs in
 * dirToDir; matrix output and transform both build on the three rotated axes. The signs in those
 * axis functions and in fromRows must therefore agree, or a round trip would invert the rotation.
 */
#include "qo/quat.h"

#include <cmath>

namespace qo {

namespace {

template <class T> struct Limits;
template <> struct Limits<float> {
    static constexpr float kTinyHalfAngle = 1e-5f;
    // Compared with a squared length: 1e-6 means a + b is shorter than 0.001, so the directions
    // are within about 0.001 radians of opposite.
    static constexpr float kOppositeLengthSquared = 1e-6f;
};
template <> struct Limits<double> {
    static constexpr double kTinyHalfAngle = 1e-7;
    static constexpr double kOppositeLengthSquared = 1e-9;
};
// A clamp to half a turn or more (half angle pi/2 in single precision) changes nothing.
constexpr float kQuarterTurn = 1.5707964f;

template <class T>
Quat<T> fromRows(T m00, T m01, T m02, T m10, T m11, T m12, T m20, T m21, T m22) {
    Quat<T> q;
    const T trace = m00 + m11 + m22;
    if (trace > 0) {
        // For a rotation matrix trace + 1 is 4w², so the identity (trace 3) gives w = 1 and k =
        // 0.25.
        q.w = std::sqrt(trace + 1) / 2;
        const T k = T(0.25) / q.w;
        q.x = (m21 - m12) * k;
        q.y = (m02 - m20) * k;
        q.z = (m10 - m01) * k;
    } else if (m00 > m11 && m00 > m22) {
        // With no positive trace, w may be close to zero and unfit as a divisor, so the largest
        // diagonal element picks the component to solve first. Here s is 2|x|: a half turn about x
        // has the diagonal 1, -1, -1, giving s = 2, k = 0.25, x = 1 and w = 0.
        const T s = std::sqrt(m00 + 1 - m11 - m22);
        const T k = 1 / (2 * s);
        q.x = 2 * s * T(0.25);
        q.w = (m21 - m12) * k;
        q.y = (m01 + m10) * k;
        q.z = (m02 + m20) * k;
    } else if (m11 > m22) {
        const T s = std::sqrt(m11 + 1 - m00 - m22);
        const T k = 1 / (2 * s);
        q.y = 2 * s * T(0.25);
        q.w = (m02 - m20) * k;
        q.x = (m01 + m10) * k;
        q.z = (m12 + m21) * k;
    } else {
        const T s = std::sqrt(m22 + 1 - m00 - m11);
        const T k = 1 / (2 * s);
        q.z = 2 * s * T(0.25);
        q.w = (m10 - m01) * k;
        q.x = (m02 + m20) * k;
        q.y = (m12 + m21) * k;
    }
    return q;
}

template <class T>
Quat<T> dirToDir(const Vec3<T>& a, const Vec3<T>& b, const Vec3<T>& halfway) {
    Vec3<T> h = a + b;
    if (lengthSquared(h) < Limits<T>::kOppositeLengthSquared)
        h = halfway;
    else
        h = normalize(h);
    // The unit vector h lies at half the angle between a and b, so the cross product has length
    // sin(half) and the dot product is cos(half), which is what a quaternion stores. No
    // trigonometry is needed.
    const Vec3<T> v = cross(a, h);
    return {v.x, v.y, v.z, dot(a, h)};
}

template <class T>
void clamp(Quat<T>& q, T maxAngle) {
    const T h = std::abs(maxAngle / 2);
    if (h >= T(kQuarterTurn)) return;
    const T s = std::sin(h);
    const Vec3<T> v{q.x, q.y, q.z};
    const T len2 = lengthSquared(v);
    // The vector part has length sin(half angle), so squares can be compared without a root. A
    // zero vector also returns here, before the division below.
    if (len2 <= s * s) return;
    // A negative w means q is the negated form of the same rotation, so the axis is flipped to
    // suit the positive cosine stored next.
    const Vec3<T> axis = v * ((q.w < 0 ? -s : s) / std::sqrt(len2));
    q = {axis.x, axis.y, axis.z, std::cos(h)};
}

} // namespace

template <class T>
Quat<T>::Quat(const Mat3x3<T>& m)
    : Quat(fromRows(m.at(0, 0), m.at(0, 1), m.at(0, 2), m.at(1, 0), m.at(1, 1), m.at(1, 2), m.at(2, 0), m.at(2, 1),
                    m.at(2, 2))) {}

template <class T>
Quat<T>::Quat(const Mat4x4f& m)
    requires std::same_as<T, float>
    : Quat(fromRows<T>(m.at(0, 0), m.at(0, 1), m.at(0, 2), m.at(1, 0), m.at(1, 1), m.at(1, 2), m.at(2, 0), m.at(2, 1),
                    m.at(2, 2))) {}

template <class T>
Quat<T> Quat<T>::fromAxisAngle(const Vec3<T>& axis, T angle) {
    const T half = angle / 2;
    // Returning before the axis is normalised makes a zero angle give the identity even for a zero
    // axis.
    if (std::abs(half) < Limits<T>::kTinyHalfAngle) return {};
    const Vec3<T> v = normalize(axis) * std::sin(half);
    return {v.x, v.y, v.z, std::cos(half)};
}

template <class T>
Quat<T> Quat<T>::fromAxis(const Vec3<T>& xAxis, const Vec3<T>& yAxis, const Vec3<T>& zAxis) {
    return Quat(Mat3x3<T>::fromColumns(xAxis, yAxis, zAxis));
}

template <class T>
Quat<T> Quat<T>::fromAxis(const Vec3<T>& yAxis, const Vec3<T>& zAxis) {
    // The order matters: y × z is +x, and swapping them would make a mirroring matrix. Only x is
    // normalised, so yAxis and zAxis must already be unit length and perpendicular.
    return fromAxis(normalize(cross(yAxis, zAxis)), yAxis, zAxis);
}

template <class T>
Quat<T> Quat<T>::fromVecToVec(const Vec3<T>& from, const Vec3<T>& to, const Vec3<T>& halfway) {
    return dirToDir(normalize(from), normalize(to), halfway);
}

template <class T>
Quat<T> Quat<T>::fromDirToDir(const Vec3<T>& from, const Vec3<T>& to, const Vec3<T>& halfway) {
    return dirToDir(from, to, halfway);
}

template <class T>
Mat3x3<T> Quat<T>::asRotationMatrix() const {
    return Mat3x3<T>::fromColumns(transformXAxis(), transformYAxis(), transformZAxis());
}

template <class T>
Mat4x4f Quat<T>::asMatrix() const
    requires std::same_as<T, float>
{
    return Mat4x4f::fromMat3x3(Quat<float>(x, y, z, w).asRotationMatrix());  // T is float (spelled out for clang)
}

template <class T>
Mat4x4f Quat<T>::asMatrixWithTranslation(const Vec3<float>& t) const
    requires std::same_as<T, float>
{
    return Mat4x4f::fromMat3x3(Quat<float>(x, y, z, w).asRotationMatrix(), t);
}

template <class T>
Vec3<T> Quat<T>::transformXAxis() const {
    return {1 - (2 * y * y + 2 * z * z), 2 * x * y + 2 * w * z, 2 * x * z - 2 * w * y};
}

template <class T>
Vec3<T> Quat<T>::transformYAxis() const {
    return {2 * x * y - 2 * w * z, 1 - (2 * x * x + 2 * z * z), 2 * y * z + 2 * w * x};
}

template <class T>
Vec3<T> Quat<T>::transformZAxis() const {
    return {2 * x * z + 2 * w * y, 2 * y * z - 2 * w * x, 1 - (2 * x * x + 2 * y * y)};
}

template <class T>
Vec3<T> Quat<T>::transform(const Vec3<T>& v) const {
    return transformXAxis() * v.x + transformYAxis() * v.y + transformZAxis() * v.z;
}

// The member bodies are in this file, so other files can link only to the types instantiated here;
// a further type also needs its own Limits.
template struct Quat<float>;
template struct Quat<double>;

// For unit quaternions the dot product is the cosine of half the angle between the rotations, so a
// threshold of 0.999 accepts differences below about 5.1 degrees.
bool nearlySame(const Quatf& a, const Quatf& b, float threshold) { return std::abs(dot(a, b)) > threshold; }
bool nearlySame(const Quatd& a, const Quatd& b, double threshold) { return std::abs(dot(a, b)) > threshold; }

void clampRotation(Quatf& q, float maxAngle) { clamp(q, maxAngle); }
void clampRotation(Quatd& q, double maxAngle) { clamp(q, maxAngle); }

} // namespace qo
