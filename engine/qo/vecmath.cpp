/*
 * Builds, multiplies, inverts, prints and applies 3x3 and 4x4 matrices stored column by column,
 * and hashes float vectors. Vectors are columns on the right of a matrix, so in mul(a, b) the
 * transform b acts first. Both sizes share the helpers for rotation columns and camera axes, and
 * the affine 4x4 routines do their work through the 3x3 ones. The view and projection matrices fit
 * together: the camera looks down its negative z axis, and the perspective forms put -z into w for
 * the later division.
 */
#include "qo/vecmath.h"

#include "qo/die.h"
#include "qo/hashutil.h"

namespace qo {

// Components are chained in the order x, y, z, each step feeding the previous seed on, so the
// order is part of the hash. The cast keeps only the low bits where size_t is narrower than 64
// bits.
size_t hash(const Vec3<float>& v) {
    uint64_t seed = hashWordOf(v.x);
    seed = hashCombine(seed, hashWordOf(v.y));
    seed = hashCombine(seed, hashWordOf(v.z));
    return static_cast<size_t>(seed);
}

// -------------------------------------------------------------------------------------------------
// 3x3

template <class T>
const Mat3x3<T>& Mat3x3<T>::identity() {
    static const Mat3x3 id{{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    return id;
}

// Element (row i, column j) is m[j * 3 + i]; the index arithmetic below depends on this layout.
template <class T>
Mat3x3<T> Mat3x3<T>::fromColumns(const Vec3<T>& c0, const Vec3<T>& c1, const Vec3<T>& c2) {
    return {{c0.x, c0.y, c0.z, c1.x, c1.y, c1.z, c2.x, c2.y, c2.z}};
}

namespace {

// Columns of the rotation about a unit axis, shared by the 3x3 and 4x4 forms.
template <class T>
void rotationColumns(const Vec3<T>& axis, T angle, Vec3<T> cols[3]) {
    // The formulas below hold only for a unit axis, so the caller may pass any length except zero,
    // which has no direction.
    const Vec3<T> n = normalize(axis);
    const T x = n.x, y = n.y, z = n.z;
    // The angle is in radians and turns counter-clockwise seen from the tip of the axis. Axis
    // (0,0,1) with a quarter turn has c = 0, s = 1, t = 1, so cols[0] is (0,1,0): x goes to y.
    const T c = std::cos(angle), s = std::sin(angle), t = T(1) - c;
    cols[0] = {t * x * x + c, t * x * y + s * z, t * x * z - s * y};
    cols[1] = {t * x * y - s * z, t * y * y + c, t * y * z + s * x};
    cols[2] = {t * x * z + s * y, t * y * z - s * x, t * z * z + c};
}

// The camera axes of a view matrix: x right, y up, z pointing back from target to eye.
template <class T>
void viewAxes(const Vec3<T>& target, const Vec3<T>& eye, const Vec3<T>& up, Vec3<T>& x, Vec3<T>& y,
              Vec3<T>& z) {
    // Eye and target must differ, and `up` must not be parallel to the line between them, or a
    // cross product or difference of zero leaves an axis undefined. `up` need not be
    // perpendicular: y is rebuilt from z and x, and has unit length already because those two are
    // perpendicular unit vectors.
    z = normalize(eye - target);
    x = normalize(cross(up, z));
    y = cross(z, x);
}

} // namespace

template <class T>
Mat3x3<T> Mat3x3<T>::rotation(const Vec3<T>& axis, T angle) {
    Vec3<T> c[3];
    rotationColumns(axis, angle, c);
    return fromColumns(c[0], c[1], c[2]);
}

// Rotation part of the view transform only: eye and target matter just through their difference.
template <class T>
Mat3x3<T> Mat3x3<T>::lookAt(const Vec3<T>& target, const Vec3<T>& eye, const Vec3<T>& up) {
    Vec3<T> x, y, z;
    viewAxes(target, eye, up, x, y, z);
    // The axes are the rows.
    return {{x.x, y.x, z.x, x.y, y.y, z.y, x.z, y.z, z.z}};
}

// Expansion along the first row, whose elements are m[0], m[3] and m[6].
template <class T>
T Mat3x3<T>::determinant() const {
    return m[0] * (m[4] * m[8] - m[7] * m[5]) - m[3] * (m[1] * m[8] - m[7] * m[2]) +
           m[6] * (m[1] * m[5] - m[4] * m[2]);
}

// Adjugate divided by the determinant. The matrix must not be singular: a zero determinant is not
// tested for, and the division then yields infinities or NaNs.
template <class T>
Mat3x3<T> Mat3x3<T>::inverse() const {
    Mat3x3 r;
    r.m[0] = m[4] * m[8] - m[7] * m[5];
    r.m[1] = m[7] * m[2] - m[1] * m[8];
    r.m[2] = m[1] * m[5] - m[4] * m[2];
    r.m[3] = m[6] * m[5] - m[3] * m[8];
    r.m[4] = m[0] * m[8] - m[6] * m[2];
    r.m[5] = m[3] * m[2] - m[0] * m[5];
    r.m[6] = m[3] * m[7] - m[6] * m[4];
    r.m[7] = m[6] * m[1] - m[0] * m[7];
    r.m[8] = m[0] * m[4] - m[3] * m[1];
    // Reuses the first three cofactors, which belong to the first row. This has to happen before
    // the loop scales them.
    const T det = m[0] * r.m[0] + m[3] * r.m[1] + m[6] * r.m[2];
    const T inv = T(1) / det;
    for (T& e : r.m) e *= inv;
    return r;
}

template <class T>
Mat3x3<T> Mat3x3<T>::transpose() const {
    return {{m[0], m[3], m[6], m[1], m[4], m[7], m[2], m[5], m[8]}};
}

// The member templates are defined in this source file, so other files can link only against the
// element types instantiated here.
template struct Mat3x3<float>;
template struct Mat3x3<double>;

namespace {

// Column j of the product is `a` applied to column j of `b`. The result is a separate object, so
// passing the same matrix twice is fine.
template <class T>
Mat3x3<T> mul3(const Mat3x3<T>& a, const Mat3x3<T>& b) {
    Mat3x3<T> r;
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i)
            r.m[j * 3 + i] = a.m[i] * b.m[j * 3] + a.m[3 + i] * b.m[j * 3 + 1] + a.m[6 + i] * b.m[j * 3 + 2];
    return r;
}

template <class T>
Vec3<T> mul3(const Mat3x3<T>& a, const Vec3<T>& v) {
    return {a.m[0] * v.x + a.m[3] * v.y + a.m[6] * v.z, a.m[1] * v.x + a.m[4] * v.y + a.m[7] * v.z,
            a.m[2] * v.x + a.m[5] * v.y + a.m[8] * v.z};
}

// Prints one column per line, so the output looks transposed next to the usual notation: a
// translation shows up as the last line of a 4x4. A line break comes first, to keep the columns
// aligned after preceding text.
template <class M>
std::ostream& printColumns(std::ostream& os, const M& m, int n) {
    os << std::endl;
    for (int c = 0; c < n; ++c) {
        os << "[";
        for (int r = 0; r < n; ++r) os << "(" << m.m[c * n + r] << ")";
        os << "]" << std::endl;
    }
    return os;
}

} // namespace

Mat3x3f mul(const Mat3x3f& a, const Mat3x3f& b) { return mul3(a, b); }
Mat3x3d mul(const Mat3x3d& a, const Mat3x3d& b) { return mul3(a, b); }
Vec3<float> mul(const Mat3x3f& a, const Vec3<float>& v) { return mul3(a, v); }
Vec3<double> mul(const Mat3x3d& a, const Vec3<double>& v) { return mul3(a, v); }

std::ostream& operator<<(std::ostream& os, const Mat3x3f& m) { return printColumns(os, m, 3); }
std::ostream& operator<<(std::ostream& os, const Mat3x3d& m) { return printColumns(os, m, 3); }
std::ostream& operator<<(std::ostream& os, const Mat4x4f& m) { return printColumns(os, m, 4); }

// -------------------------------------------------------------------------------------------------
// 4x4

const Mat4x4f& Mat4x4f::identity() {
    static const Mat4x4f id{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
    return id;
}

Mat4x4f Mat4x4f::fromColumns(const Vec4<float>& c0, const Vec4<float>& c1, const Vec4<float>& c2,
                             const Vec4<float>& c3) {
    Mat4x4f r;
    r.setColumn(0, c0);
    r.setColumn(1, c1);
    r.setColumn(2, c2);
    r.setColumn(3, c3);
    return r;
}

// The bottom row becomes 0 0 0 1, the form that inverse3x4 and mul3x4 rely on.
Mat4x4f Mat4x4f::fromMat3x3(const Mat3x3f& a, const Vec3<float>& t) {
    return {{a.m[0], a.m[1], a.m[2], 0, a.m[3], a.m[4], a.m[5], 0, a.m[6], a.m[7], a.m[8], 0, t.x, t.y, t.z, 1}};
}

Mat3x3f Mat4x4f::upper3x3() const {
    return {{m[0], m[1], m[2], m[4], m[5], m[6], m[8], m[9], m[10]}};
}

Mat4x4f Mat4x4f::rotation(const Vec3<float>& axis, float angle) {
    return rotationTranslation(axis, angle, {});
}

// The rotation acts first and the translation is added afterwards, unrotated.
Mat4x4f Mat4x4f::rotationTranslation(const Vec3<float>& axis, float angle, const Vec3<float>& translation) {
    Vec3<float> c[3];
    rotationColumns(axis, angle, c);
    return fromColumns({c[0].x, c[0].y, c[0].z, 0}, {c[1].x, c[1].y, c[1].z, 0}, {c[2].x, c[2].y, c[2].z, 0},
                       {translation.x, translation.y, translation.z, 1});
}

// Scales first, then translates: scale 2 and translation (5,0,0) take (1,1,1) to (7,2,2).
Mat4x4f Mat4x4f::scaleTranslation(const Vec3<float>& s, const Vec3<float>& t) {
    return {{s.x, 0, 0, 0, 0, s.y, 0, 0, 0, 0, s.z, 0, t.x, t.y, t.z, 1}};
}

// Width and height are measured on the near plane. Depth runs from 0 to 1: with n = 1 and f = 3,
// m[10] and m[14] are both -1.5, so z = -1 gives 0 / 1 = 0 and z = -3 gives 3 / 3 = 1. Elements
// not assigned must be zero from default construction, m[15] included, so that w is exactly -z.
Mat4x4f Mat4x4f::perspectiveDirect3D(float width, float height, float n, float f) {
    Mat4x4f r;
    r.m[0] = 2 * n / width;
    r.m[5] = 2 * n / height;
    r.m[10] = f / (n - f);
    r.m[11] = -1;
    r.m[14] = n * f / (n - f);
    return r;
}

// Differs from the Direct3D form only in depth, which runs from -1 to 1: with n = 1 and f = 3,
// m[10] = -2 and m[14] = -3, so z = -1 gives -1 / 1 and z = -3 gives 3 / 3.
Mat4x4f Mat4x4f::perspectiveOpenGL(float width, float height, float n, float f) {
    Mat4x4f r;
    r.m[0] = 2 * n / width;
    r.m[5] = 2 * n / height;
    r.m[10] = (n + f) / (n - f);
    r.m[11] = -1;
    r.m[14] = 2 * n * f / (n - f);
    return r;
}

// Maps l..r and b..t to -1..1, and z from -n to -f onto 0..1. With m[15] = 1 and the rest of the
// bottom row zero, w stays 1 and no perspective arises.
Mat4x4f Mat4x4f::orthographicDirect3D(float l, float r, float b, float t, float n, float f) {
    Mat4x4f o;
    o.m[0] = 2 / (r - l);
    o.m[5] = 2 / (t - b);
    o.m[10] = 1 / (n - f);
    o.m[12] = -(l + r) / (r - l);
    o.m[13] = -(b + t) / (t - b);
    o.m[14] = n / (n - f);
    o.m[15] = 1;
    return o;
}

// Same x and y as the Direct3D form, but z = -n maps to -1 and z = -f to 1.
Mat4x4f Mat4x4f::orthographicOpenGL(float l, float r, float b, float t, float n, float f) {
    Mat4x4f o;
    o.m[0] = 2 / (r - l);
    o.m[5] = 2 / (t - b);
    o.m[10] = 2 / (n - f);
    o.m[12] = -(l + r) / (r - l);
    o.m[13] = -(b + t) / (t - b);
    o.m[14] = (n + f) / (n - f);
    o.m[15] = 1;
    return o;
}

Mat4x4f Mat4x4f::perspective(ClipSpaceConvention convention, float width, float height, float near, float far) {
    switch (convention) {
    case CLIP_Direct3D: return perspectiveDirect3D(width, height, near, far);
    case CLIP_OpenGL: return perspectiveOpenGL(width, height, near, far);
    }
    // Reached only by a value outside the enumerators handled above. No return follows, so die
    // must not come back.
    die("invalid clip space convention");
}

Mat4x4f Mat4x4f::orthographic(ClipSpaceConvention convention, float left, float right, float bottom, float top,
                              float near, float far) {
    switch (convention) {
    case CLIP_Direct3D: return orthographicDirect3D(left, right, bottom, top, near, far);
    case CLIP_OpenGL: return orthographicOpenGL(left, right, bottom, top, near, far);
    }
    die("invalid clip space convention");
}

Mat4x4f Mat4x4f::lookAt(const Vec3<float>& target, const Vec3<float>& eye, const Vec3<float>& up) {
    Vec3<float> x, y, z;
    viewAxes(target, eye, up, x, y, z);
    // The last column moves the eye to the origin after rotation; the target lands on the negative
    // z axis at its distance from the eye.
    return {{x.x, y.x, z.x, 0, x.y, y.y, z.y, 0, x.z, y.z, z.z, 0, -dot(x, eye), -dot(y, eye), -dot(z, eye), 1}};
}

namespace {

// Cofactors of column 0 (the first row of the adjugate): inv[0], inv[4], inv[8], inv[12].
void cofactorsOfColumn0(const float* m, float* inv) {
    inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] + m[9] * m[7] * m[14] +
             m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
    inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] - m[8] * m[7] * m[14] -
             m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
    inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] + m[8] * m[7] * m[13] +
             m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
    inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] - m[8] * m[6] * m[13] -
              m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
}

} // namespace

// Expands along column 0, so only four entries of `inv` are filled and read; the other twelve stay
// uninitialised.
float Mat4x4f::determinant() const {
    float inv[16];
    cofactorsOfColumn0(m, inv);
    return m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
}

// Equals the full determinant when the bottom row is 0 0 0 1.
float Mat4x4f::determinant3x4() const {
    return upper3x3().determinant();
}

// Drops the translation and resets the last row and column to those of the identity. For a pure
// rotation the result is its inverse.
Mat4x4f Mat4x4f::transpose3x3() const {
    return {{m[0], m[4], m[8], 0, m[1], m[5], m[9], 0, m[2], m[6], m[10], 0, 0, 0, 0, 1}};
}

Mat4x4f Mat4x4f::transpose() const {
    Mat4x4f r;
    for (int c = 0; c < 4; ++c)
        for (int i = 0; i < 4; ++i) r.m[c * 4 + i] = m[i * 4 + c];
    return r;
}

// General inverse by cofactors, with no assumption about the bottom row. As in the 3x3 form, a
// singular matrix is not detected and gives non-finite elements.
Mat4x4f Mat4x4f::inverse() const {
    float inv[16];
    cofactorsOfColumn0(m, inv);
    inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] - m[9] * m[3] * m[14] -
             m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
    inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] + m[8] * m[3] * m[14] +
             m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
    inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] - m[8] * m[3] * m[13] -
             m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
    inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] + m[8] * m[2] * m[13] +
              m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
    inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] +
             m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
    inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] - m[4] * m[3] * m[14] -
             m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
    inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] + m[4] * m[3] * m[13] +
              m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
    inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] - m[4] * m[2] * m[13] -
              m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
    inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] - m[5] * m[3] * m[10] -
             m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
    inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] +
             m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
    inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] -
              m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
    inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] +
              m[8] * m[1] * m[6] - m[8] * m[2] * m[5];

    // Must match the expansion in determinant(): column 0 of the matrix against the first row of
    // the still unscaled adjugate.
    const float det = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
    const float s = 1.0f / det;
    Mat4x4f r;
    for (int k = 0; k < 16; ++k) r.m[k] = inv[k] * s;
    return r;
}

// Valid only for a bottom row of 0 0 0 1, which is not checked. Undoing p' = R p + t gives p = R⁻¹
// p' - R⁻¹ t: scale 2 with translation (4,0,0) inverts to scale 0.5 with translation (-2,0,0).
Mat4x4f Mat4x4f::inverse3x4() const {
    const Mat3x3f ri = upper3x3().inverse();
    const Vec3<float> t = mul(ri, translation());
    return fromMat3x3(ri, -t);
}

Mat4x4f mul(const Mat4x4f& a, const Mat4x4f& b) {
    Mat4x4f r;
    for (int j = 0; j < 4; ++j) {
        const float* bc = b.m + j * 4;
        for (int i = 0; i < 4; ++i)
            r.m[j * 4 + i] = a.m[i] * bc[0] + a.m[4 + i] * bc[1] + a.m[8 + i] * bc[2] + a.m[12 + i] * bc[3];
    }
    return r;
}

// Agrees with mul when both bottom rows are 0 0 0 1, since b's translation then passes through a's
// 3x3 part before a's own is added.
Mat4x4f mul3x4(const Mat4x4f& a, const Mat4x4f& b) {
    const Mat3x3f a3 = a.upper3x3();
    return Mat4x4f::fromMat3x3(mul(a3, b.upper3x3()), mul(a3, b.translation()) + a.translation());
}

Vec4<float> mul(const Mat4x4f& a, const Vec4<float>& v) {
    return {a.m[0] * v.x + a.m[4] * v.y + a.m[8] * v.z + a.m[12] * v.w,
            a.m[1] * v.x + a.m[5] * v.y + a.m[9] * v.z + a.m[13] * v.w,
            a.m[2] * v.x + a.m[6] * v.y + a.m[10] * v.z + a.m[14] * v.w,
            a.m[3] * v.x + a.m[7] * v.y + a.m[11] * v.z + a.m[15] * v.w};
}

// Takes w as 1 and ignores the bottom row, so a projection matrix needs transformProjected
// instead.
Vec3<float> transformPoint(const Mat4x4f& a, const Vec3<float>& p) {
    return {a.m[0] * p.x + a.m[4] * p.y + a.m[8] * p.z + a.m[12], a.m[1] * p.x + a.m[5] * p.y + a.m[9] * p.z + a.m[13],
            a.m[2] * p.x + a.m[6] * p.y + a.m[10] * p.z + a.m[14]};
}

// Takes w as 0, so the translation has no effect: right for directions and differences of points.
Vec3<float> transformVector(const Mat4x4f& a, const Vec3<float>& v) {
    return {a.m[0] * v.x + a.m[4] * v.y + a.m[8] * v.z, a.m[1] * v.x + a.m[5] * v.y + a.m[9] * v.z,
            a.m[2] * v.x + a.m[6] * v.y + a.m[10] * v.z};
}

// Divides by the resulting w, which must not be zero; under the perspective matrices above it is
// zero for points with z = 0, the plane through the eye.
Vec3<float> transformProjected(const Mat4x4f& a, const Vec3<float>& p) {
    const Vec4<float> h = mul(a, Vec4<float>{p.x, p.y, p.z, 1});
    return Vec3<float>{h.x, h.y, h.z} / h.w;
}

} // namespace qo
