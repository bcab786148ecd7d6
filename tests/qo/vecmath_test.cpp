/*
 * Checks the qo vector and matrix library with googletest: arithmetic, rotations, projections,
 * view matrices, inverses, products, printing and hashing. Expected values are either worked out
 * by hand or taken from an identity, such as a matrix times its inverse, applied to random
 * matrices from randomInvertible. The tests share no state, and each random one seeds its own
 * generator, so they can run in any order. Exact comparison is kept for results that float holds
 * without rounding or that two functions must compute identically; elsewhere expectNear or
 * EXPECT_NEAR allows an absolute error.
 */
#include "qo/vecmath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <unordered_set>

namespace {

using qo::Mat3x3d;
using qo::Mat3x3f;
using qo::Mat4x4f;
using qo::Vec3;
using qo::Vec4;

// Rounded to float, so the sine of kPi is only close to zero; rotation results built on it need a
// tolerance.
constexpr float kPi = 3.14159265358979323846f;

void expectNear(const Vec3<float>& a, const Vec3<float>& b, float eps = 1e-5f) {
    EXPECT_NEAR(a.x, b.x, eps) << a << " vs " << b;
    EXPECT_NEAR(a.y, b.y, eps) << a << " vs " << b;
    EXPECT_NEAR(a.z, b.z, eps) << a << " vs " << b;
}

// There is no default tolerance here, because the acceptable error depends on how the matrices
// were computed: 0 for an exact view matrix, 1e-4 for random inverses.
void expectNear(const Mat4x4f& a, const Mat4x4f& b, float eps) {
    // The index runs over storage order, which is column by column: element k is row k % 4 of
    // column k / 4, so a failure at element 14 means the z translation.
    for (int k = 0; k < 16; ++k) EXPECT_NEAR(a[k], b[k], eps) << "element " << k << a << b;
}

// A random matrix whose rows are far from dependent: a random affine part times a random
// projective-ish perturbation of the bottom row, plus a diagonal boost.
Mat4x4f randomInvertible(std::mt19937& rng, bool affine) {
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    Mat4x4f m;
    for (int k = 0; k < 16; ++k) m[k] = d(rng);
    // Pushes each diagonal element to a magnitude between 2 and 4 while the others stay within 1,
    // which keeps the matrix well away from singular. The random sign lets determinants of both
    // signs occur.
    for (int i = 0; i < 4; ++i) m.at(i, i) += (d(rng) < 0 ? -3.0f : 3.0f);
    if (affine) {
        // Elements 3, 7, 11 and 15 are the bottom row, overwritten after the boost so that it is
        // exactly 0 0 0 1. The larger translation in 12 to 14 leaves the determinant of an affine
        // matrix unchanged.
        m[3] = m[7] = m[11] = 0;
        m[15] = 1;
        m[12] *= 10;
        m[13] *= 10;
        m[14] *= 10;
    }
    return m;
}

TEST(VecMath, VectorArithmeticAndNormalisation) {
    const Vec3<float> a{1, 2, 3}, b{4, -5, 6};
    EXPECT_EQ(a + b, (Vec3<float>{5, -3, 9}));
    EXPECT_EQ(a - b, (Vec3<float>{-3, 7, -3}));
    EXPECT_EQ(a * 2, (Vec3<float>{2, 4, 6}));
    EXPECT_EQ(2 * a, (Vec3<float>{2, 4, 6}));
    EXPECT_FLOAT_EQ(qo::dot(a, b), 4 - 10 + 18);
    EXPECT_EQ(qo::cross(Vec3<float>{1, 0, 0}, Vec3<float>{0, 1, 0}), (Vec3<float>{0, 0, 1}));
    EXPECT_FLOAT_EQ(qo::length(Vec3<float>{3, 4, 0}), 5);
    expectNear(qo::normalize(Vec3<float>{0, 0, -7}), {0, 0, -1});
    // A zero vector normalises to zero, not NaN, in both precisions.
    EXPECT_EQ(qo::normalize(Vec3<float>{}), (Vec3<float>{}));
    EXPECT_EQ(qo::normalize(Vec3<double>{}), (Vec3<double>{}));
    EXPECT_EQ(qo::normalize(Vec4<float>{}), (Vec4<float>{}));
    EXPECT_EQ(a[0], 1);
    EXPECT_EQ(a[2], 3);
}

TEST(VecMath, VectorPrinterUsesTypeNameAndStreamFormat) {
    std::ostringstream os;
    os << Vec3<float>{1, 2.5f, -3};
    EXPECT_EQ(os.str(), "Vec3<f>(1,2.5,-3)");
    // Emptying the text leaves the stream's formatting alone. A precision of 2 then means two
    // significant digits, so 1/3 prints as 0.33.
    os.str("");
    os.precision(2);
    os << Vec3<double>{1.0 / 3, 0, 0};
    EXPECT_EQ(os.str(), "Vec3<d>(0.33,0,0)");
}

TEST(VecMath, RotationCases) {
    struct Case {
        Vec3<float> axis;
        float angle;
        Vec3<float> in, out;
    };
    // Positive angles follow the right-hand rule: a quarter turn about z takes x to y, and one
    // about y takes z to x. The last case has angle 0 and must return its input whatever the axis.
    const Case cases[] = {
        {{0, 0, 2}, kPi / 2, {1, 0, 0}, {0, 1, 0}},  // axis length does not matter
        {{0, 0, 1}, kPi / 2, {0, 1, 0}, {-1, 0, 0}},
        {{1, 0, 0}, kPi / 2, {0, 1, 0}, {0, 0, 1}},
        {{0, 5, 0}, kPi / 2, {0, 0, 1}, {1, 0, 0}},
        {{1, 1, 1}, 2 * kPi / 3, {1, 0, 0}, {0, 1, 0}},  // cycles the axes
        {{0, 0, 1}, kPi, {1, 2, 3}, {-1, -2, 3}},
        {{3, -1, 2}, 0, {1, 2, 3}, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.axis << " " << c.angle);
        const Mat4x4f r = Mat4x4f::rotation(c.axis, c.angle);
        expectNear(qo::transformPoint(r, c.in), c.out);
        EXPECT_TRUE(r.isAffine());
        EXPECT_EQ(r.translation(), (Vec3<float>{}));
        // A determinant of 1 rules out both scaling and mirroring, which a single transformed
        // point could miss.
        EXPECT_NEAR(r.determinant(), 1, 1e-5);
        // The 3x3 forms hold the same elements.
        const Mat3x3f r3 = Mat3x3f::rotation(c.axis, c.angle);
        const Mat3x3d r3d = Mat3x3d::rotation({c.axis.x, c.axis.y, c.axis.z}, c.angle);
        for (int col = 0; col < 3; ++col)
            for (int row = 0; row < 3; ++row) {
                // Exact equality ties the two float versions together: a change to the arithmetic
                // of one, even a reordering that only alters rounding, has to be made in the other
                // too. The double version only has to agree within 1e-6.
                EXPECT_EQ(r3.at(row, col), r.at(row, col));
                EXPECT_NEAR(r3d.at(row, col), r.at(row, col), 1e-6);
            }
        // rotationTranslation adds the translation and nothing else.
        const Mat4x4f rt = Mat4x4f::rotationTranslation(c.axis, c.angle, {7, 8, 9});
        // The offset is added to the already rotated point, so the translation itself is not
        // turned: the first case gives (0,1,0) + (7,8,9) = (7,9,9).
        expectNear(qo::transformPoint(rt, c.in), c.out + Vec3<float>{7, 8, 9});
    }
}

// With a zero axis, the terms of the rotation formula that contain an axis component vanish and
// only the cosine is left, about 0.765 here. The result is finite but shrinks points instead of
// rotating them, so a caller that wants the identity must handle a zero axis itself.
TEST(VecMath, RotationAboutZeroAxisLeavesCosineDiagonal) {
    const float a = 0.7f;
    const Mat4x4f r = Mat4x4f::rotation({0, 0, 0}, a);
    for (int col = 0; col < 3; ++col)
        for (int row = 0; row < 3; ++row) EXPECT_FLOAT_EQ(r.at(row, col), row == col ? std::cos(a) : 0.0f);
    EXPECT_EQ(r[15], 1);
}

TEST(VecMath, ScaleTranslationScalesThenMoves) {
    const Mat4x4f m = Mat4x4f::scaleTranslation({2, 3, 4}, {10, 20, 30});
    const float expected[16] = {2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 10, 20, 30, 1};
    for (int k = 0; k < 16; ++k) EXPECT_EQ(m[k], expected[k]);
    // Scaling first gives (2,3,4), then the move gives (12,23,34). The opposite order would give
    // (22,63,124).
    EXPECT_EQ(qo::transformPoint(m, {1, 1, 1}), (Vec3<float>{12, 23, 34}));
    EXPECT_FLOAT_EQ(m.determinant(), 24);
    EXPECT_FLOAT_EQ(m.determinant3x4(), 24);
}

// Both clip-space conventions: near lands at depth 0 (Direct3D) or -1 (OpenGL), far at 1.
TEST(VecMath, ProjectionsMapNearAndFar) {
    struct Case {
        qo::ClipSpaceConvention convention;
        bool perspective;
        float nearDepth;
    };
    const Case cases[] = {
        {qo::CLIP_Direct3D, true, 0}, {qo::CLIP_OpenGL, true, -1},
        {qo::CLIP_Direct3D, false, 0}, {qo::CLIP_OpenGL, false, -1},
    };
    const float planes[][2] = {{1, 100}, {0.1f, 1000}, {2, 3}};
    for (const Case& c : cases)
        for (const auto& p : planes) {
            const float n = p[0], f = p[1];
            SCOPED_TRACE(testing::Message() << c.convention << " perspective " << c.perspective << " " << n << ".." << f);
            const Mat4x4f m = c.perspective ? Mat4x4f::perspective(c.convention, 2, 2, n, f)
                                            : Mat4x4f::orthographic(c.convention, -1, 1, -1, 1, n, f);
            // The camera looks down the negative z axis, so the plane at distance n lies at z =
            // -n.
            const Vec3<float> nearPoint = qo::transformProjected(m, {0, 0, -n});
            const Vec3<float> farPoint = qo::transformProjected(m, {0, 0, -f});
            EXPECT_NEAR(nearPoint.z, c.nearDepth, 1e-4);
            EXPECT_NEAR(farPoint.z, 1, 1e-4);
            // Half-way depth stays inside the range, and the view axis stays centred.
            const Vec3<float> mid = qo::transformProjected(m, {0, 0, -(n + f) / 2});
            // Only the range is checked because perspective depth is not linear: for planes 1 and
            // 100 in the Direct3D convention, the half-way point lands near 0.99, while the
            // orthographic one lands at 0.5.
            EXPECT_GT(mid.z, c.nearDepth);
            EXPECT_LT(mid.z, 1);
            EXPECT_EQ(mid.x, 0);
            EXPECT_EQ(mid.y, 0);
        }
    // The near rectangle of a perspective volume maps onto the unit square.
    const Mat4x4f p = Mat4x4f::perspective(qo::CLIP_OpenGL, 4, 2, 2, 50);
    // The width of 4 and height of 2 are measured on the near plane, so its corner is at (2, 1,
    // -2). The projection gives x = 2, y = 2 and w = 2, and the division by w yields 1 and 1.
    const Vec3<float> corner = qo::transformProjected(p, {2, 1, -2});
    EXPECT_NEAR(corner.x, 1, 1e-6);
    EXPECT_NEAR(corner.y, 1, 1e-6);
}

TEST(VecMath, ProjectionElements) {
    // With width 2, height 4, near 1 and far 3, the scales are 2n/w = 1 and 2n/h = 0.5. Direct3D
    // depth uses f/(n-f) = -1.5 and nf/(n-f) = -1.5; OpenGL uses (n+f)/(n-f) = -2 and 2nf/(n-f) =
    // -3. The -1 in element 11 copies -z into w for the later division.
    const Mat4x4f d3d = Mat4x4f::perspectiveDirect3D(2, 4, 1, 3);
    const float e1[16] = {1, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, -1.5f, -1, 0, 0, -1.5f, 0};
    const Mat4x4f gl = Mat4x4f::perspectiveOpenGL(2, 4, 1, 3);
    const float e2[16] = {1, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, -2, -1, 0, 0, -3, 0};
    const Mat4x4f ortho = Mat4x4f::orthographicDirect3D(0, 4, 0, 2, 1, 3);
    const float e3[16] = {0.5f, 0, 0, 0, 0, 1, 0, 0, 0, 0, -0.5f, 0, -1, -1, -0.5f, 1};
    for (int k = 0; k < 16; ++k) {
        EXPECT_FLOAT_EQ(d3d[k], e1[k]) << k;
        EXPECT_FLOAT_EQ(gl[k], e2[k]) << k;
        EXPECT_FLOAT_EQ(ortho[k], e3[k]) << k;
    }
}

TEST(VecMath, OrthographicOfTheLauncherWindow) {
    // The volume reaches from -1 to 1 in depth, so flat content at z = 0 sits in the middle and
    // keeps depth 0. The origin maps to the lower left corner, with y growing upwards.
    const Mat4x4f m = Mat4x4f::orthographic(qo::CLIP_OpenGL, 0, 960, 0, 580, -1, 1);
    expectNear(qo::transformProjected(m, {0, 0, 0}), {-1, -1, 0});
    expectNear(qo::transformProjected(m, {960, 580, 0}), {1, 1, 0});
    expectNear(qo::transformProjected(m, {480, 290, 0}), {0, 0, 0});
}

// EXPECT_DEATH runs the call in a child process and matches the text against its error output, so
// the wording of the message is part of what is tested. The DeathTest suffix makes googletest run
// this suite before the others.
TEST(VecMathDeathTest, UnknownClipSpaceConventionIsFatal) {
    const auto bad = static_cast<qo::ClipSpaceConvention>(2);
    EXPECT_DEATH(Mat4x4f::perspective(bad, 2, 2, 1, 100), "invalid clip space convention");
    EXPECT_DEATH(Mat4x4f::orthographic(bad, 0, 1, 0, 1, -1, 1), "invalid clip space convention");
}

TEST(VecMath, LookAt) {
    // The arguments are target, eye, up, with the target first. An eye at (0,0,5) looking at the
    // origin already faces down negative z, so the view is a pure move by -5, and it must come out
    // exactly.
    const Mat4x4f v = Mat4x4f::lookAt({0, 0, 0}, {0, 0, 5}, {0, 1, 0});
    Mat4x4f expected = Mat4x4f::identity();
    expected[14] = -5;
    expectNear(v, expected, 0);

    // A general camera: the eye goes to the origin, the target onto the negative z axis, up
    // stays in the upper half of the y-z plane.
    const Vec3<float> eye{3, -2, 7}, target{-1, 4, 0.5f}, up{0.2f, 1, 0.1f};
    const Mat4x4f g = Mat4x4f::lookAt(target, eye, up);
    expectNear(qo::transformPoint(g, eye), {0, 0, 0}, 1e-5f);
    const Vec3<float> t = qo::transformPoint(g, target);
    EXPECT_NEAR(t.x, 0, 1e-5);
    EXPECT_NEAR(t.y, 0, 1e-5);
    // The target lies straight ahead at its true distance: target - eye is (-4, 6, -6.5), so z is
    // about -9.71.
    EXPECT_NEAR(t.z, -qo::length(target - eye), 1e-4);
    // Up is a direction, so it goes through transformVector; as a point it would pick up the
    // camera's translation. It need not be of unit length or perpendicular to the view, hence only
    // the sign of y is checked.
    EXPECT_GT(qo::transformVector(g, up).y, 0);
    EXPECT_NEAR(g.determinant3x4(), 1, 1e-5);
    // The 3x3 forms are the rotation part.
    const Mat3x3f g3 = Mat3x3f::lookAt(target, eye, up);
    const Mat3x3d g3d = Mat3x3d::lookAt({-1, 4, 0.5}, {3, -2, 7}, {0.2, 1, 0.1});
    for (int col = 0; col < 3; ++col)
        for (int row = 0; row < 3; ++row) {
            EXPECT_EQ(g3.at(row, col), g.at(row, col));
            EXPECT_NEAR(g3d.at(row, col), g.at(row, col), 1e-6);
        }

    // Up parallel to the view direction: a zero x axis rather than NaN.
    const Mat4x4f p = Mat4x4f::lookAt({0, 0, 0}, {0, 5, 0}, {0, 1, 0});
    for (int k = 0; k < 16; ++k) EXPECT_FALSE(std::isnan(p[k])) << k;
    // Elements 0, 4 and 8 form the first row, the camera's x axis. It is the normalised cross
    // product of two parallel vectors, which relies on a zero vector normalising to zero. Such a
    // view matrix is singular and has no usable inverse.
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[4], 0);
    EXPECT_EQ(p[8], 0);
}

TEST(VecMath, InverseTimesMatrixIsIdentityForRandomMatrices) {
    std::mt19937 rng(1234);
    for (int i = 0; i < 500; ++i) {
        const bool affine = i % 2 == 0;
        const Mat4x4f m = randomInvertible(rng, affine);
        SCOPED_TRACE(testing::Message() << "matrix " << i << m);
        const Mat4x4f inv = m.inverse();
        // Both orders are checked, since a numerically poor inverse can look good on one side and
        // worse on the other.
        expectNear(qo::mul(inv, m), Mat4x4f::identity(), 1e-4f);
        expectNear(qo::mul(m, inv), Mat4x4f::identity(), 1e-4f);
        EXPECT_NEAR(m.determinant() * inv.determinant(), 1, 1e-3);
        if (affine) {
            expectNear(m.inverse3x4(), inv, 1e-4f);
            expectNear(qo::mul3x4(m.inverse3x4(), m), Mat4x4f::identity(), 1e-4f);
        }
        const Mat3x3f m3 = m.upper3x3();
        const Mat3x3f p3 = qo::mul(m3.inverse(), m3);
        for (int k = 0; k < 9; ++k) EXPECT_NEAR(p3[k], Mat3x3f::identity()[k], 1e-4) << k;
        Mat3x3d d;
        // Widening float to double is exact, so d is the same matrix as m3 and the product below
        // can be held to 1e-12.
        for (int k = 0; k < 9; ++k) d[k] = m3[k];
        const Mat3x3d pd = qo::mul(d, d.inverse());
        for (int k = 0; k < 9; ++k) EXPECT_NEAR(pd[k], Mat3x3d::identity()[k], 1e-12) << k;
        // determinant3x4 covers the upper 3x3 block only, so this holds for the non-affine
        // matrices as well.
        EXPECT_NEAR(d.determinant(), m.determinant3x4(), 1e-3);
    }
}

TEST(VecMath, DeterminantOfProductIsProductOfDeterminants) {
    std::mt19937 rng(99);
    for (int i = 0; i < 100; ++i) {
        const Mat4x4f a = randomInvertible(rng, false), b = randomInvertible(rng, false);
        const float expected = a.determinant() * b.determinant();
        // The tolerance is relative because the values are large: two determinants around 81
        // multiply to about 6561, where a float cannot meet a small fixed error.
        EXPECT_NEAR(qo::mul(a, b).determinant(), expected, std::abs(expected) * 1e-4f);
    }
    // A row swap flips the sign.
    Mat4x4f swap = Mat4x4f::identity();
    swap[0] = swap[5] = 0;
    swap[1] = swap[4] = 1;
    EXPECT_EQ(swap.determinant(), -1);
}

TEST(VecMath, InverseOfRigidTransform) {
    const Mat4x4f rt = Mat4x4f::rotationTranslation({1, 2, -0.5f}, 1.1f, {4, -3, 12});
    expectNear(rt.inverse3x4(), rt.inverse(), 1e-5f);
    const Vec3<float> p{0.3f, -8, 2};
    expectNear(qo::transformPoint(rt.inverse3x4(), qo::transformPoint(rt, p)), p, 1e-5f);
}

// Inversion does not report a singular matrix; the division by a zero determinant shows up as
// infinities or NaN in the elements. Callers that may hold such a matrix have to test the
// determinant or the result.
TEST(VecMath, InvertingSingularMatricesGivesNonFiniteElements) {
    const Mat4x4f zero;
    const Mat4x4f inv = zero.inverse();
    for (int k = 0; k < 16; ++k) EXPECT_FALSE(std::isfinite(inv[k])) << k;
    EXPECT_FALSE(std::isfinite(zero.inverse3x4()[0]));
    EXPECT_FALSE(std::isfinite(Mat3x3f().inverse()[0]));
}

TEST(VecMath, ProductsComposeRightToLeft) {
    const Mat4x4f move = Mat4x4f::scaleTranslation({1, 1, 1}, {5, 0, 0});
    const Mat4x4f turn = Mat4x4f::rotation({0, 0, 1}, kPi / 2);
    // mul(a, b) carries a point first by b, then by a.
    expectNear(qo::transformPoint(qo::mul(turn, move), {1, 0, 0}), {0, 6, 0});
    // Here the turn comes first and takes (1,0,0) to (0,1,0), then the move adds 5 to x. In the
    // product above, the move first gives (6,0,0), which turns into (0,6,0).
    expectNear(qo::transformPoint(qo::mul(move, turn), {1, 0, 0}), {5, 1, 0});

    // Full product on non-affine matrices: compare against the row-times-column definition.
    std::mt19937 rng(5);
    const Mat4x4f a = randomInvertible(rng, false), b = randomInvertible(rng, false);
    const Mat4x4f ab = qo::mul(a, b);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(ab.at(r, c), qo::dot(a.row(r), b.column(c)), 1e-4);
    const Vec4<float> v{1, -2, 3, 0.5f};
    const Vec4<float> lhs = qo::mul(ab, v), rhs = qo::mul(a, qo::mul(b, v));
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(lhs[k], rhs[k], 1e-3);

    // ab3 is not compared with ab.upper3x3(): with non-affine factors, the full product also adds
    // a's last column times b's bottom row to that block.
    const Mat3x3f a3 = a.upper3x3(), b3 = b.upper3x3();
    const Mat3x3f ab3 = qo::mul(a3, b3);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(ab3.at(r, c), a3.at(r, 0) * b3.at(0, c) + a3.at(r, 1) * b3.at(1, c) + a3.at(r, 2) * b3.at(2, c),
                        1e-4);
}

TEST(VecMath, AffineProduct) {
    std::mt19937 rng(7);
    for (int i = 0; i < 20; ++i) {
        const Mat4x4f a = randomInvertible(rng, true), b = randomInvertible(rng, true);
        expectNear(qo::mul3x4(a, b), qo::mul(a, b), 1e-4f);
    }
    // A non-affine bottom row is ignored and comes out as 0 0 0 1.
    Mat4x4f a = randomInvertible(rng, false), b = randomInvertible(rng, false);
    // The product must be taken before a and b get their affine bottom rows below; otherwise the
    // test would no longer show that mul3x4 ignores the original ones.
    const Mat4x4f p = qo::mul3x4(a, b);
    EXPECT_TRUE(p.isAffine());
    a[3] = a[7] = a[11] = 0;
    a[15] = 1;
    b[3] = b[7] = b[11] = 0;
    b[15] = 1;
    expectNear(p, qo::mul(a, b), 1e-4f);
}

TEST(VecMath, Transpose3x3) {
    Mat4x4f m;
    for (int k = 0; k < 16; ++k) m[k] = float(k + 1);
    const Mat4x4f t = m.transpose3x3();
    // The upper block 1 2 3, 5 6 7, 9 10 11 is transposed, while the translation 13 14 15 and the
    // bottom row are replaced by those of the identity. The plain transpose checked further down
    // keeps all 16 elements.
    const float expected[16] = {1, 5, 9, 0, 2, 6, 10, 0, 3, 7, 11, 0, 0, 0, 0, 1};
    for (int k = 0; k < 16; ++k) EXPECT_EQ(t[k], expected[k]) << k;
    // For a rotation it is the inverse.
    const Mat4x4f r = Mat4x4f::rotation({1, -1, 2}, 0.4f);
    expectNear(r.transpose3x3(), r.inverse(), 1e-6f);
    EXPECT_EQ(m.transpose().transpose(), m);
    EXPECT_EQ(m.transpose().at(0, 1), m.at(1, 0));
}

TEST(VecMath, IdentityMatrices) {
    const Mat4x4f& i4 = Mat4x4f::identity();
    // identity() hands out a reference to one shared object, so the address stays the same from
    // call to call.
    EXPECT_EQ(&i4, &Mat4x4f::identity());
    for (int k = 0; k < 16; ++k) EXPECT_EQ(i4[k], k % 5 == 0 ? 1.0f : 0.0f);
    for (int k = 0; k < 9; ++k) EXPECT_EQ(Mat3x3f::identity()[k], k % 4 == 0 ? 1.0f : 0.0f);
    std::mt19937 rng(3);
    const Mat4x4f m = randomInvertible(rng, false);
    // Multiplying by 1 and adding zeros does not round, so exact equality holds.
    EXPECT_EQ(qo::mul(i4, m), m);
    EXPECT_EQ(qo::mul(m, i4), m);
    // A default matrix is all zero.
    EXPECT_EQ(Mat4x4f(), Mat4x4f{});
    // The loop binds to a member of a temporary matrix, which keeps that whole matrix alive until
    // the loop ends.
    for (float e : Mat4x4f().m) EXPECT_EQ(e, 0);
}

TEST(VecMath, Printers) {
    std::ostringstream os;
    os << Mat4x4f::identity();
    EXPECT_EQ(os.str(), "\n[(1)(0)(0)(0)]\n[(0)(1)(0)(0)]\n[(0)(0)(1)(0)]\n[(0)(0)(0)(1)]\n");
    os.str("");
    // Each printed line is one stored column, not a row: the first column 1 2 3 comes out as the
    // first line. The text also begins and ends with a newline, which is why failure messages
    // append matrices without a separator.
    os << Mat3x3f::fromColumns({1, 2, 3}, {4, 5, 6}, {7, 8, 9.5f});
    EXPECT_EQ(os.str(), "\n[(1)(2)(3)]\n[(4)(5)(6)]\n[(7)(8)(9.5)]\n");
    os.str("");
    os << std::fixed;
    os.precision(1);
    os << Mat3x3d::identity();
    EXPECT_EQ(os.str(), "\n[(1.0)(0.0)(0.0)]\n[(0.0)(1.0)(0.0)]\n[(0.0)(0.0)(1.0)]\n");
}

TEST(VecMath, HashOfFloatVectors) {
    // Values of the combining rule worked out by hand from the bit patterns.
    EXPECT_EQ(qo::hash({1, 2, 3}), size_t(0x451712cbfdeull));
    // The expected hashes need more than 32 bits, so these checks assume a 64-bit size_t.
    EXPECT_EQ(qo::hash({0, 0, 0}), size_t(0x28cd94bfdeull));
    EXPECT_EQ(qo::hash({-1.5f, 0, 1e-3f}), size_t(0xc3d52f5a16full));
    // +0 and -0 hash alike, so equal positions merge.
    EXPECT_EQ(qo::hash({0, 0, 0}), qo::hash({-0.0f, 0, -0.0f}));
    EXPECT_NE(qo::hash({1, 2, 3}), qo::hash({3, 2, 1}));
    // The first two of the four entries are equal, which leaves three.
    std::unordered_set<Vec3<float>, qo::HashVec3f> set{{0, 0, 0}, {-0.0f, 0, -0.0f}, {1, 0, 0}, {0, 1, 0}};
    EXPECT_EQ(set.size(), 3u);
    EXPECT_EQ(set.count({0, -0.0f, 0}), 1u);
}

} // namespace
