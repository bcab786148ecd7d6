/*
 * Checks quaternions against rotation matrices and against values worked out by hand. Components
 * are stored as x, y, z, w, with w the cosine of half the angle, and q and -q describe the same
 * rotation, so conversions from a matrix are compared up to sign. Rotations are built from axes,
 * angles, vectors or matrices, then converted, composed and clamped. Float and double are both
 * tested, with tolerances to match.
 */
#include "qo/quat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

using qo::Mat3x3d;
using qo::Mat3x3f;
using qo::Mat4x4f;
using qo::Quatd;
using qo::Quatf;
using qo::Vec3;

constexpr double kPi = 3.14159265358979323846;
// A quarter turn has a half angle of 45 degrees, where sine and cosine are equal, so this value
// serves for both the axis part and w.
const float kS45 = float(std::sin(kPi / 4));

template <class T>
void expectNear(const qo::Quat<T>& a, const qo::Quat<T>& b, double eps = 1e-6) {
    EXPECT_NEAR(a.x, b.x, eps) << a << " vs " << b;
    EXPECT_NEAR(a.y, b.y, eps) << a << " vs " << b;
    EXPECT_NEAR(a.z, b.z, eps) << a << " vs " << b;
    EXPECT_NEAR(a.w, b.w, eps) << a << " vs " << b;
}

// Same rotation: q or -q.
template <class T>
void expectSameRotation(const qo::Quat<T>& a, const qo::Quat<T>& b, double eps) {
    // A negative dot product means the two lie on opposite sides, as (0,0,0,1) and (0,0,0,-1) do,
    // so b is negated before the comparison by component.
    const qo::Quat<T> c = qo::dot(a, b) < 0 ? -b : b;
    expectNear(a, c, eps);
}

template <class T>
void expectNear(const Vec3<T>& a, const Vec3<T>& b, double eps = 1e-6) {
    EXPECT_NEAR(a.x, b.x, eps) << a << " vs " << b;
    EXPECT_NEAR(a.y, b.y, eps) << a << " vs " << b;
    EXPECT_NEAR(a.z, b.z, eps) << a << " vs " << b;
}

template <class T>
qo::Quat<T> randomUnit(std::mt19937& rng) {
    std::normal_distribution<T> d;
    qo::Quat<T> q{d(rng), d(rng), d(rng), d(rng)};
    const T len = std::sqrt(qo::dot(q, q));
    return {q.x / len, q.y / len, q.z / len, q.w / len};
}

TEST(Quat, FromAxisAngle) {
    // Half of 90 degrees is 45, which gives (0, 0, sin 45, cos 45). The turn takes x to y and y to
    // -x.
    const Quatf q = Quatf::fromAxisAngle({0, 0, 1}, float(kPi / 2));
    expectNear(q, Quatf(0, 0, kS45, kS45));
    expectNear(qo::transformPoint(q.asMatrix(), {1, 0, 0}), Vec3<float>{0, 1, 0});
    expectNear(q.transformXAxis(), Vec3<float>{0, 1, 0});
    expectNear(q.transformYAxis(), Vec3<float>{-1, 0, 0});
    expectNear(q.transformZAxis(), Vec3<float>{0, 0, 1});
    // The axis is normalised first.
    expectNear(Quatf::fromAxisAngle({0, 0, 9}, float(kPi / 2)), q);
    // It agrees with the matrix rotation.
    const Vec3<float> axis{1, -2, 0.5f};
    const Mat4x4f r = Mat4x4f::rotation(axis, 0.8f), m = Quatf::fromAxisAngle(axis, 0.8f).asMatrix();
    for (int k = 0; k < 16; ++k) EXPECT_NEAR(m[k], r[k], 1e-6) << k;
}

TEST(Quat, TinyAnglesGiveExactlyTheIdentity) {
    // The zero axis belongs here because a tiny angle must give the identity without depending on
    // a usable axis.
    const Vec3<float> axes[] = {{1, 0, 0}, {0.3f, -7, 2}, {0, 0, 0}};
    for (const auto& a : axes) {
        EXPECT_EQ(Quatf::fromAxisAngle(a, 1e-5f), Quatf(0, 0, 0, 1));
        EXPECT_EQ(Quatf::fromAxisAngle(a, -1.9e-5f), Quatf(0, 0, 0, 1));
        EXPECT_EQ(Quatd::fromAxisAngle({a.x, a.y, a.z}, 1e-7), Quatd(0, 0, 0, 1));
    }
    // Double precision has a smaller threshold, so it still turns by 1e-5.
    EXPECT_NE(Quatd::fromAxisAngle({1, 0, 0}, 1e-5), Quatd(0, 0, 0, 1));
    // Together with -1.9e-5 above, this brackets the float threshold at about 2e-5 on the size of
    // the angle.
    EXPECT_NE(Quatf::fromAxisAngle({1, 0, 0}, 2.1e-5f), Quatf(0, 0, 0, 1));
}

// Each branch of the matrix conversion, chosen by the matrix diagonal; then back to a matrix.
TEST(Quat, MatrixRoundTripEveryBranch) {
    enum Branch { Trace, X, Y, Z };
    struct Case {
        Vec3<double> axis;
        double angle;
        Branch branch;
    };
    // The conversion uses the trace when it is positive, then X if d0 beats both others, then Y if
    // d1 > d2, and otherwise Z. Comparisons are strict: a half turn about (1,1,0) has the diagonal
    // 0, 0, -1, so X fails on the tie and Y is taken. About (1,1,1) the diagonal is -1/3 three
    // times, which leaves Z.
    const Case cases[] = {
        {{0, 0, 1}, 0, Trace},
        {{1, 2, 3}, 0.5, Trace},
        {{-1, 0.2, 0.1}, 2.0, Trace},
        {{1, 0, 0}, kPi, X},  // diagonal 1, -1, -1
        {{1, 0.2, -0.3}, 3.0, X},
        {{0, 1, 0}, kPi, Y},
        {{0.1, -1, 0.3}, 2.9, Y},
        {{0, 0, 1}, kPi, Z},  // diagonal -1, -1, 1: neither d0 > d1 nor d1 > d2
        {{0.2, 0.1, 1}, 3.1, Z},
        {{1, 1, 0}, kPi, Y},  // ties (d0 == d1 here, all three below) fall through to later branches
        {{1, 1, 1}, kPi, Z},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.axis << " " << c.angle);
        const Quatd q = Quatd::fromAxisAngle(c.axis, c.angle);
        const Mat3x3d m = q.asRotationMatrix();
        const double d0 = m.at(0, 0), d1 = m.at(1, 1), d2 = m.at(2, 2);
        // The case really exercises the branch it names.
        switch (c.branch) {
        case Trace: EXPECT_GT(d0 + d1 + d2, 0); break;
        case X: EXPECT_TRUE(d0 + d1 + d2 <= 0 && d0 > d1 && d0 > d2); break;
        case Y: EXPECT_TRUE(d0 + d1 + d2 <= 0 && !(d0 > d1 && d0 > d2) && d1 > d2); break;
        case Z: EXPECT_TRUE(d0 + d1 + d2 <= 0 && !(d0 > d1 && d0 > d2) && !(d1 > d2)); break;
        }
        expectSameRotation(Quatd(m), q, 1e-12);

        const Quatf qf(float(q.x), float(q.y), float(q.z), float(q.w));
        const Mat3x3f mf = qf.asRotationMatrix();
        expectSameRotation(Quatf(mf), qf, 2e-6);
        expectSameRotation(Quatf(qf.asMatrix()), qf, 2e-6);
        // The 4x4 constructor reads only the upper-left part.
        expectSameRotation(Quatf(qf.asMatrixWithTranslation({5, 6, 7})), qf, 2e-6);
        // Matrices can be compared directly, because q and -q produce the same one.
        const Mat3x3f back = Quatf(mf).asRotationMatrix();
        for (int k = 0; k < 9; ++k) EXPECT_NEAR(back[k], mf[k], 4e-6) << k;
    }
    // Spot values of the branches.
    EXPECT_EQ(Quatf(Mat3x3f::identity()), Quatf(0, 0, 0, 1));
    // The diagonal 1, -1, -1 has the sum -1 and its largest entry first, so this takes the X
    // branch; the next matrix takes Z. Both results are exact, including the sign.
    const Quatf hx(Mat3x3f::fromColumns({1, 0, 0}, {0, -1, 0}, {0, 0, -1}));
    EXPECT_EQ(hx, Quatf(1, 0, 0, 0));
    const Quatf hz(Mat3x3f::fromColumns({-1, 0, 0}, {0, -1, 0}, {0, 0, 1}));
    EXPECT_EQ(hz, Quatf(0, 0, 1, 0));
}

TEST(Quat, RandomRotationsRoundTrip) {
    std::mt19937 rng(42);
    for (int i = 0; i < 1000; ++i) {
        const Quatd q = randomUnit<double>(rng);
        expectSameRotation(Quatd(q.asRotationMatrix()), q, 1e-9);
        const Quatf f = randomUnit<float>(rng);
        expectSameRotation(Quatf(f.asRotationMatrix()), f, 1e-5);
        // transform is R(q)·v.
        const Vec3<float> v{1.5f, -2, 0.25f};
        expectNear(f.transform(v), qo::mul(f.asRotationMatrix(), v), 1e-5);
    }
}

TEST(Quat, FromAxes) {
    std::mt19937 rng(8);
    for (int i = 0; i < 50; ++i) {
        const Quatf q = randomUnit<float>(rng);
        const Vec3<float> x = q.transformXAxis(), y = q.transformYAxis(), z = q.transformZAxis();
        expectSameRotation(Quatf::fromAxis(x, y, z), q, 1e-5);
        // The axes y and z are enough, since x must be y × z in a rotation.
        expectSameRotation(Quatf::fromAxis(y, z), q, 1e-5);
    }
}

TEST(Quat, VecToVec) {
    // Opposite directions leave the turning axis open, so the third argument says which way to
    // pass. Going from x through z to -x is a half turn about -y; going through y, as in the
    // double case below, is a half turn about +z.
    expectNear(Quatf::fromVecToVec({1, 0, 0}, {-1, 0, 0}, {0, 0, 1}), Quatf(0, -1, 0, 0));
    // When the directions are not opposite, the halfway vector has no influence, so even a zero
    // vector is accepted.
    const Vec3<float> anyHalfway[] = {{0, 0, 1}, {5, 5, 5}, {0, 0, 0}};
    for (const auto& h : anyHalfway)
        expectNear(Quatf::fromVecToVec({2, 0, 0}, {0, 3, 0}, h), Quatf(0, 0, kS45, kS45));
    expectNear(Quatd::fromVecToVec({1, 0, 0}, {-1, 0, 0}, {0, 1, 0}), Quatd(0, 0, 1, 0), 1e-12);
    // Equal directions: the identity.
    expectNear(Quatf::fromVecToVec({0, 4, 0}, {0, 1, 0}, {1, 0, 0}), Quatf(0, 0, 0, 1));

    // Random pairs: the rotation takes one direction onto the other.
    std::mt19937 rng(17);
    std::normal_distribution<float> d;
    for (int i = 0; i < 200; ++i) {
        const Vec3<float> a{d(rng), d(rng), d(rng)}, b{d(rng), d(rng), d(rng)};
        const Quatf q = Quatf::fromVecToVec(a, b, {0, 0, 1});
        // A rotation keeps lengths, and a and b differ in length, so just their directions are
        // compared.
        expectNear(q.transform(qo::normalize(a)), qo::normalize(b), 1e-5);
        EXPECT_NEAR(qo::dot(q, q), 1, 1e-5);
    }
    // fromDirToDir does not normalise its inputs.
    expectNear(Quatf::fromDirToDir({2, 0, 0}, {0, 2, 0}, {0, 0, 1}), Quatf(0, 0, 2 * kS45, 2 * kS45), 1e-5);
    // Unit inputs give a unit quaternion. The pair of length 2 above gives twice that, so a caller
    // who needs a rotation has to pass unit vectors.
    expectNear(Quatf::fromDirToDir({1, 0, 0}, {0, 1, 0}, {0, 0, 1}), Quatf(0, 0, kS45, kS45));
}

TEST(Quat, ProductComposesRotations) {
    const Vec3<float> n{0.3f, -1, 2};
    // Turns about one axis add up: 0.4 + 1.1 = 1.5.
    expectNear(Quatf::fromAxisAngle(n, 0.4f) * Quatf::fromAxisAngle(n, 1.1f), Quatf::fromAxisAngle(n, 1.5f));
    std::mt19937 rng(3);
    for (int i = 0; i < 100; ++i) {
        const Quatf a = randomUnit<float>(rng), b = randomUnit<float>(rng);
        // The default quaternion is the identity, and multiplying by it has to return a exactly,
        // not just approximately.
        EXPECT_EQ(Quatf() * a, a);
        EXPECT_EQ(a * Quatf(), a);
        const Mat3x3f lhs = (a * b).asRotationMatrix();
        const Mat3x3f rhs = qo::mul(a.asRotationMatrix(), b.asRotationMatrix());
        for (int k = 0; k < 9; ++k) EXPECT_NEAR(lhs[k], rhs[k], 1e-5) << k;
        // b is applied first.
        const Vec3<float> v{1, 2, 3};
        expectNear((a * b).transform(v), a.transform(b.transform(v)), 1e-5);
        const Quatd ad = randomUnit<double>(rng), bd = randomUnit<double>(rng);
        const Mat3x3d ld = (ad * bd).asRotationMatrix(), rd = qo::mul(ad.asRotationMatrix(), bd.asRotationMatrix());
        for (int k = 0; k < 9; ++k) EXPECT_NEAR(ld[k], rd[k], 1e-12) << k;
    }
}

TEST(Quat, NearlySame) {
    const Quatf q = Quatf::fromAxisAngle({1, 2, 3}, 0.7f);
    EXPECT_TRUE(qo::nearlySame(q, q, 0.999f));
    EXPECT_TRUE(qo::nearlySame(q, -q, 0.999f));
    EXPECT_FALSE(qo::nearlySame(Quatf(), Quatf(), 1.0f));  // strictly greater
    // The angles differ by 0.2, so the dot product is the cosine of half that, about 0.995, which
    // is below the limit 0.999.
    EXPECT_FALSE(qo::nearlySame(q, Quatf::fromAxisAngle({1, 2, 3}, 0.9f), 0.999f));
    EXPECT_TRUE(qo::nearlySame(Quatd(), -Quatd(), 0.5));
}

TEST(Quat, ClampRotation) {
    struct Case {
        Quatf in;
        float maxAngle;
        Quatf out;
    };
    const Quatf eighth = Quatf::fromAxisAngle({0, 0, 1}, float(kPi / 4));
    // Half of 270 degrees is 135, whose cosine is negative. The same rotation is a quarter turn
    // about (-1,-1,0), and the clamp to 45 degrees keeps that axis.
    const Quatf threeQuarter = Quatf::fromAxisAngle({1, 1, 0}, float(3 * kPi / 2));  // w < 0
    // The limit applies to the full angle, while the components hold the half angle: a half turn
    // limited to 90 degrees becomes (0, 0, sin 45, cos 45). Turns within the limit come back
    // unchanged, and so does the identity, which has no axis to scale.
    const Case cases[] = {
        {{0, 0, 1, 0}, float(kPi / 2), {0, 0, kS45, kS45}},
        {{0, 0, 1, 0}, -float(kPi / 2), {0, 0, kS45, kS45}},  // the sign of the limit is ignored
        {eighth, float(kPi / 2), eighth},
        {{0, 0, 1, 0}, float(kPi), {0, 0, 1, 0}},
        {{0, 0, 1, 0}, 7.0f, {0, 0, 1, 0}},
        {Quatf(0, 0, -1, 0), float(kPi / 2), {0, 0, -kS45, kS45}},
        // w < 0 turns the other way round (3/2 turn is a -1/4 turn): clamped to w >= 0.
        {threeQuarter, float(kPi / 4), Quatf::fromAxisAngle({-1, -1, 0}, float(kPi / 4))},
        {Quatf(), 0.1f, Quatf()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in << " " << c.maxAngle);
        // The clamp changes its argument in place, so it works on a copy of the constant case.
        Quatf q = c.in;
        qo::clampRotation(q, c.maxAngle);
        expectNear(q, c.out);
        EXPECT_GE(q.w, 0);
    }
    // A half turn about y limited to 60 degrees leaves a half angle of 30: y becomes 0.5 and w
    // about 0.866.
    Quatd d(0, 1, 0, 0);
    qo::clampRotation(d, kPi / 3);
    expectNear(d, Quatd(0, std::sin(kPi / 6), 0, std::cos(kPi / 6)), 1e-12);
}

} // namespace
