// Small fixed-size linear algebra: 2/3/4-vectors, 3x3 matrices (float and double) and the
// column-major 4x4 float matrix with the projection and view builders of the renderer.
//
// Everything is plain value arithmetic: no allocation, no shared state (the identity matrices are
// constants). Matrices are column-major and transform column vectors (M·p). Nothing here tests for
// singular matrices: inverting one gives infinite or NaN elements.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <ostream>
#include <type_traits>
#include <typeinfo>

namespace qo {

// Normalising multiplies by 1 / (length + this), so a zero vector stays zero instead of NaN.
template <class T>
constexpr T kNormalizeBias = std::numeric_limits<T>::min();

// -------------------------------------------------------------------------------------------------
// Vectors

template <class T>
struct Vec2 {
    T x{}, y{};

    T& operator[](int i) { return i == 0 ? x : y; }
    const T& operator[](int i) const { return i == 0 ? x : y; }
};

template <class T>
struct Vec3 {
    T x{}, y{}, z{};

    T& operator[](int i) { return i == 0 ? x : i == 1 ? y : z; }
    const T& operator[](int i) const { return i == 0 ? x : i == 1 ? y : z; }
};

template <class T>
struct Vec4 {
    T x{}, y{}, z{}, w{};

    T& operator[](int i) { return i == 0 ? x : i == 1 ? y : i == 2 ? z : w; }
    const T& operator[](int i) const { return i == 0 ? x : i == 1 ? y : i == 2 ? z : w; }
};

using Vec2f = Vec2<float>;
using Vec3f = Vec3<float>;
using Vec4f = Vec4<float>;
using Vec2d = Vec2<double>;
using Vec3d = Vec3<double>;
using Vec4d = Vec4<double>;
using Vec2i = Vec2<int>;
using Vec3i = Vec3<int>;
using Vec4i = Vec4<int>;

// Vec2
template <class T> constexpr Vec2<T> operator+(const Vec2<T>& a, const Vec2<T>& b) { return {a.x + b.x, a.y + b.y}; }
template <class T> constexpr Vec2<T> operator-(const Vec2<T>& a, const Vec2<T>& b) { return {a.x - b.x, a.y - b.y}; }
template <class T> constexpr Vec2<T> operator-(const Vec2<T>& a) { return {-a.x, -a.y}; }
template <class T> constexpr Vec2<T> operator*(const Vec2<T>& a, std::type_identity_t<T> s) { return {a.x * s, a.y * s}; }
template <class T> constexpr Vec2<T> operator*(std::type_identity_t<T> s, const Vec2<T>& a) { return {a.x * s, a.y * s}; }
template <class T> constexpr Vec2<T> operator/(const Vec2<T>& a, std::type_identity_t<T> s) { return {a.x / s, a.y / s}; }
template <class T> constexpr Vec2<T>& operator+=(Vec2<T>& a, const Vec2<T>& b) { return a = a + b; }
template <class T> constexpr Vec2<T>& operator-=(Vec2<T>& a, const Vec2<T>& b) { return a = a - b; }
template <class T> constexpr Vec2<T>& operator*=(Vec2<T>& a, std::type_identity_t<T> s) { return a = a * s; }
template <class T> constexpr bool operator==(const Vec2<T>& a, const Vec2<T>& b) { return a.x == b.x && a.y == b.y; }
template <class T> constexpr T dot(const Vec2<T>& a, const Vec2<T>& b) { return a.x * b.x + a.y * b.y; }

// Vec3
template <class T> constexpr Vec3<T> operator+(const Vec3<T>& a, const Vec3<T>& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
template <class T> constexpr Vec3<T> operator-(const Vec3<T>& a, const Vec3<T>& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
template <class T> constexpr Vec3<T> operator-(const Vec3<T>& a) { return {-a.x, -a.y, -a.z}; }
template <class T> constexpr Vec3<T> operator*(const Vec3<T>& a, std::type_identity_t<T> s) { return {a.x * s, a.y * s, a.z * s}; }
template <class T> constexpr Vec3<T> operator*(std::type_identity_t<T> s, const Vec3<T>& a) { return {a.x * s, a.y * s, a.z * s}; }
template <class T> constexpr Vec3<T> operator/(const Vec3<T>& a, std::type_identity_t<T> s) { return {a.x / s, a.y / s, a.z / s}; }
template <class T> constexpr Vec3<T>& operator+=(Vec3<T>& a, const Vec3<T>& b) { return a = a + b; }
template <class T> constexpr Vec3<T>& operator-=(Vec3<T>& a, const Vec3<T>& b) { return a = a - b; }
template <class T> constexpr Vec3<T>& operator*=(Vec3<T>& a, std::type_identity_t<T> s) { return a = a * s; }
template <class T> constexpr bool operator==(const Vec3<T>& a, const Vec3<T>& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }
template <class T> constexpr T dot(const Vec3<T>& a, const Vec3<T>& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
template <class T> constexpr Vec3<T> cross(const Vec3<T>& a, const Vec3<T>& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
// Component-wise product, minimum and maximum.
template <class T> constexpr Vec3<T> mulComponents(const Vec3<T>& a, const Vec3<T>& b) { return {a.x * b.x, a.y * b.y, a.z * b.z}; }
template <class T> constexpr Vec3<T> minComponents(const Vec3<T>& a, const Vec3<T>& b) {
    return {a.x < b.x ? a.x : b.x, a.y < b.y ? a.y : b.y, a.z < b.z ? a.z : b.z};
}
template <class T> constexpr Vec3<T> maxComponents(const Vec3<T>& a, const Vec3<T>& b) {
    return {a.x > b.x ? a.x : b.x, a.y > b.y ? a.y : b.y, a.z > b.z ? a.z : b.z};
}

// Vec4
template <class T> constexpr Vec4<T> operator+(const Vec4<T>& a, const Vec4<T>& b) { return {a.x + b.x, a.y + b.y, a.z + b.z, a.w + b.w}; }
template <class T> constexpr Vec4<T> operator-(const Vec4<T>& a, const Vec4<T>& b) { return {a.x - b.x, a.y - b.y, a.z - b.z, a.w - b.w}; }
template <class T> constexpr Vec4<T> operator-(const Vec4<T>& a) { return {-a.x, -a.y, -a.z, -a.w}; }
template <class T> constexpr Vec4<T> operator*(const Vec4<T>& a, std::type_identity_t<T> s) { return {a.x * s, a.y * s, a.z * s, a.w * s}; }
template <class T> constexpr Vec4<T> operator*(std::type_identity_t<T> s, const Vec4<T>& a) { return {a.x * s, a.y * s, a.z * s, a.w * s}; }
template <class T> constexpr Vec4<T> operator/(const Vec4<T>& a, std::type_identity_t<T> s) { return {a.x / s, a.y / s, a.z / s, a.w / s}; }
template <class T> constexpr Vec4<T>& operator+=(Vec4<T>& a, const Vec4<T>& b) { return a = a + b; }
template <class T> constexpr Vec4<T>& operator-=(Vec4<T>& a, const Vec4<T>& b) { return a = a - b; }
template <class T> constexpr Vec4<T>& operator*=(Vec4<T>& a, std::type_identity_t<T> s) { return a = a * s; }
template <class T> constexpr bool operator==(const Vec4<T>& a, const Vec4<T>& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w;
}
template <class T> constexpr T dot(const Vec4<T>& a, const Vec4<T>& b) { return a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w; }

template <class T> T lengthSquared(const Vec2<T>& v) { return dot(v, v); }
template <class T> T lengthSquared(const Vec3<T>& v) { return dot(v, v); }
template <class T> T lengthSquared(const Vec4<T>& v) { return dot(v, v); }
template <class T> T length(const Vec2<T>& v) { return std::sqrt(dot(v, v)); }
template <class T> T length(const Vec3<T>& v) { return std::sqrt(dot(v, v)); }
template <class T> T length(const Vec4<T>& v) { return std::sqrt(dot(v, v)); }
template <class T> Vec2<T> normalize(const Vec2<T>& v) { return v * (T(1) / (length(v) + kNormalizeBias<T>)); }
template <class T> Vec3<T> normalize(const Vec3<T>& v) { return v * (T(1) / (length(v) + kNormalizeBias<T>)); }
template <class T> Vec4<T> normalize(const Vec4<T>& v) { return v * (T(1) / (length(v) + kNormalizeBias<T>)); }

// Printed as "Vec3<f>(x,y,z)": the element type's run-time name, then the components in the
// stream's number format.
template <class T> std::ostream& operator<<(std::ostream& os, const Vec2<T>& v) {
    return os << "Vec2<" << typeid(T).name() << ">(" << v.x << "," << v.y << ")";
}
template <class T> std::ostream& operator<<(std::ostream& os, const Vec3<T>& v) {
    return os << "Vec3<" << typeid(T).name() << ">(" << v.x << "," << v.y << "," << v.z << ")";
}
template <class T> std::ostream& operator<<(std::ostream& os, const Vec4<T>& v) {
    return os << "Vec4<" << typeid(T).name() << ">(" << v.x << "," << v.y << "," << v.z << "," << v.w << ")";
}

// Hash of a float 3-vector that merges +0 and -0 (equal positions hash alike).
size_t hash(const Vec3<float>& v);

struct HashVec3f {
    size_t operator()(const Vec3<float>& v) const { return hash(v); }
};

// -------------------------------------------------------------------------------------------------
// Clip space

enum ClipSpaceConvention : int {
    CLIP_Direct3D = 0,  // depth 0 (near) to 1 (far)
    CLIP_OpenGL = 1,    // depth -1 (near) to 1 (far)
};

// -------------------------------------------------------------------------------------------------
// 3x3 matrices: element k is row (k mod 3) of column (k div 3).

template <class T>
struct Mat3x3 {
    T m[9]{};

    T& operator[](int k) { return m[k]; }
    const T& operator[](int k) const { return m[k]; }
    T& at(int row, int col) { return m[col * 3 + row]; }
    const T& at(int row, int col) const { return m[col * 3 + row]; }
    Vec3<T> column(int c) const { return {m[c * 3], m[c * 3 + 1], m[c * 3 + 2]}; }
    void setColumn(int c, const Vec3<T>& v) {
        m[c * 3] = v.x;
        m[c * 3 + 1] = v.y;
        m[c * 3 + 2] = v.z;
    }

    static const Mat3x3& identity();
    static Mat3x3 fromColumns(const Vec3<T>& c0, const Vec3<T>& c1, const Vec3<T>& c2);
    // Counter-clockwise by angle radians looking down the axis (normalised first).
    static Mat3x3 rotation(const Vec3<T>& axis, T angle);
    // Rotation part of the view matrix of a camera at eye looking at target.
    static Mat3x3 lookAt(const Vec3<T>& target, const Vec3<T>& eye, const Vec3<T>& up);

    T determinant() const;
    Mat3x3 inverse() const;
    Mat3x3 transpose() const;
};

using Mat3x3f = Mat3x3<float>;
using Mat3x3d = Mat3x3<double>;

template <class T> bool operator==(const Mat3x3<T>& a, const Mat3x3<T>& b) {
    for (int k = 0; k < 9; ++k)
        if (a.m[k] != b.m[k]) return false;
    return true;
}

Mat3x3f mul(const Mat3x3f& a, const Mat3x3f& b);
Mat3x3d mul(const Mat3x3d& a, const Mat3x3d& b);
Vec3<float> mul(const Mat3x3f& a, const Vec3<float>& v);
Vec3<double> mul(const Mat3x3d& a, const Vec3<double>& v);

std::ostream& operator<<(std::ostream& os, const Mat3x3f& m);
std::ostream& operator<<(std::ostream& os, const Mat3x3d& m);

// -------------------------------------------------------------------------------------------------
// 4x4 float matrix: element k is row (k mod 4) of column (k div 4); columns 0 to 2 are the images
// of the axes, column 3 the translation (elements 12 to 14).

struct Mat4x4f {
    float m[16]{};

    float& operator[](int k) { return m[k]; }
    const float& operator[](int k) const { return m[k]; }
    float& at(int row, int col) { return m[col * 4 + row]; }
    const float& at(int row, int col) const { return m[col * 4 + row]; }
    Vec4<float> column(int c) const { return {m[c * 4], m[c * 4 + 1], m[c * 4 + 2], m[c * 4 + 3]}; }
    Vec4<float> row(int r) const { return {m[r], m[4 + r], m[8 + r], m[12 + r]}; }
    void setColumn(int c, const Vec4<float>& v) {
        m[c * 4] = v.x;
        m[c * 4 + 1] = v.y;
        m[c * 4 + 2] = v.z;
        m[c * 4 + 3] = v.w;
    }
    Vec3<float> translation() const { return {m[12], m[13], m[14]}; }
    // Elements 3, 7 and 11 exactly 0 and element 15 exactly 1.
    bool isAffine() const { return m[3] == 0.0f && m[7] == 0.0f && m[11] == 0.0f && m[15] == 1.0f; }
    Mat3x3f upper3x3() const;

    static const Mat4x4f& identity();
    static Mat4x4f fromColumns(const Vec4<float>& c0, const Vec4<float>& c1, const Vec4<float>& c2, const Vec4<float>& c3);
    // Affine matrix from a 3x3 part and a translation.
    static Mat4x4f fromMat3x3(const Mat3x3f& r, const Vec3<float>& translation = {});

    static Mat4x4f rotation(const Vec3<float>& axis, float angle);
    static Mat4x4f rotationTranslation(const Vec3<float>& axis, float angle, const Vec3<float>& translation);
    static Mat4x4f scaleTranslation(const Vec3<float>& scale, const Vec3<float>& translation);
    // width and height are the extents of the view volume at the near plane.
    static Mat4x4f perspectiveDirect3D(float width, float height, float near, float far);
    static Mat4x4f perspectiveOpenGL(float width, float height, float near, float far);
    static Mat4x4f orthographicDirect3D(float left, float right, float bottom, float top, float near, float far);
    static Mat4x4f orthographicOpenGL(float left, float right, float bottom, float top, float near, float far);
    // Any convention other than the two known ones is fatal.
    static Mat4x4f perspective(ClipSpaceConvention convention, float width, float height, float near, float far);
    static Mat4x4f orthographic(ClipSpaceConvention convention, float left, float right, float bottom, float top,
                                float near, float far);
    // View matrix of a camera at eye looking at target (the point looked at comes first).
    static Mat4x4f lookAt(const Vec3<float>& target, const Vec3<float>& eye, const Vec3<float>& up);

    float determinant() const;
    // Determinant of the upper-left 3x3 part.
    float determinant3x4() const;
    // Transposed upper-left 3x3 part, no translation, bottom row 0 0 0 1.
    Mat4x4f transpose3x3() const;
    Mat4x4f transpose() const;
    Mat4x4f inverse() const;
    // Inverse of the matrix taken as affine (its bottom row is ignored).
    Mat4x4f inverse3x4() const;
};

static_assert(sizeof(Mat4x4f) == 64, "Mat4x4f is compared and hashed as 64 raw bytes");

inline bool operator==(const Mat4x4f& a, const Mat4x4f& b) {
    for (int k = 0; k < 16; ++k)
        if (a.m[k] != b.m[k]) return false;
    return true;
}

// a·b: a point is carried first by b, then by a.
Mat4x4f mul(const Mat4x4f& a, const Mat4x4f& b);
// Both taken as affine; the result's bottom row is always 0 0 0 1.
Mat4x4f mul3x4(const Mat4x4f& a, const Mat4x4f& b);
Vec4<float> mul(const Mat4x4f& a, const Vec4<float>& v);
// m·(p, 1) without the bottom row and without division.
Vec3<float> transformPoint(const Mat4x4f& m, const Vec3<float>& p);
// m·(v, 0): the upper 3x3 part only.
Vec3<float> transformVector(const Mat4x4f& m, const Vec3<float>& v);
// m·(p, 1) divided by its w.
Vec3<float> transformProjected(const Mat4x4f& m, const Vec3<float>& p);

std::ostream& operator<<(std::ostream& os, const Mat4x4f& m);

} // namespace qo
