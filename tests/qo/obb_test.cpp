/*
 * Checks oriented boxes by comparing them with corner points computed independently. Boxes are
 * built from an axis-aligned box and a matrix, or from a centre, axes and half extents, and are
 * then expanded to corners, converted to axis-aligned boxes or merged. The random tests use fixed
 * seeds and test properties such as enclosure and perpendicular axes, while the others compare
 * with values worked out by hand.
 */
#include "qo/obb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>

namespace {

using qo::AABB;
using qo::Mat3x3f;
using qo::Mat4x4f;
using qo::OBB;
using qo::Quatf;
using qo::Vec3;

constexpr float kPi = 3.14159265358979323846f;

void expectNear(const Vec3<float>& a, const Vec3<float>& b, float eps = 1e-5f) {
    EXPECT_NEAR(a.x, b.x, eps) << a << " vs " << b;
    EXPECT_NEAR(a.y, b.y, eps) << a << " vs " << b;
    EXPECT_NEAR(a.z, b.z, eps) << a << " vs " << b;
}

Quatf randomRotation(std::mt19937& rng) {
    std::normal_distribution<float> d;
    // Four independent normal values have no preferred direction, so scaling them to unit length
    // spreads the rotations evenly.
    Quatf q{d(rng), d(rng), d(rng), d(rng)};
    const float len = std::sqrt(qo::dot(q, q));
    return {q.x / len, q.y / len, q.z / len, q.w / len};
}

// True when p lies in the box, allowing eps relative to the box size.
bool encloses(const OBB& b, const Vec3<float>& p, float eps = 1e-4f) {
    // The offset is measured along each box axis. This gives true distances only when the axes
    // have unit length, so callers check the axes as well.
    const Vec3<float> d = p - b.center;
    for (int k = 0; k < 3; ++k)
        if (std::abs(qo::dot(d, b.axes.column(k))) > b.halfExtents[k] * (1 + eps) + eps) return false;
    return true;
}

void expectOrthonormal(const Mat3x3f& a) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(qo::dot(a.column(i), a.column(j)), i == j ? 1 : 0, 1e-5);
}

TEST(OBB, FromAxisAlignedBoxAndScaleTranslation) {
    const OBB b(AABB{{-1, -1, -1}, {1, 1, 1}}, Mat4x4f::scaleTranslation({2, 2, 2}, {5, 0, 0}), false);
    EXPECT_EQ(b.center, (Vec3<float>{5, 0, 0}));
    expectNear(b.halfExtents, {2, 2, 2});
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(b.axes[k], Mat3x3f::identity()[k], 1e-6) << k;
}

// Mesh-instance bounds: a box away from the origin, carried by a rotating and scaling transform,
// must stay inside its oriented box, which must be no larger than needed.
TEST(OBB, CarriedBoxEnclosesTheCarriedCorners) {
    std::mt19937 rng(31);
    std::uniform_real_distribution<float> u(-4, 4), pos(0.2f, 3);
    for (int i = 0; i < 200; ++i) {
        const Mat4x4f rot = randomRotation(rng).asMatrixWithTranslation({u(rng), u(rng), u(rng)});
        // The scale is applied first, along the box's own edges, and the rotation second, so the
        // edges stay perpendicular. In the opposite order an uneven scale would shear the box, and
        // no oriented box could match its corners.
        const Mat4x4f m = qo::mul(rot, Mat4x4f::scaleTranslation({pos(rng), pos(rng), pos(rng)}, {}));
        const Vec3<float> lo{u(rng), u(rng), u(rng)};
        const AABB box{lo, lo + Vec3<float>{pos(rng), pos(rng), pos(rng)}};
        const OBB b(box, m, true);
        SCOPED_TRACE(testing::Message() << b);
        expectOrthonormal(b.axes);
        expectNear(b.center, qo::transformPoint(m, box.center()), 1e-4f);
        Vec3<float> corners[8];
        b.buildCorners(corners);
        for (int c = 0; c < 8; ++c) {
            EXPECT_TRUE(encloses(b, qo::transformPoint(m, box.corner(c))));
            // Tight: the oriented box's corners are the carried corners.
            bool matched = false;
            // Any carried corner may match, because the two corner numberings need not agree.
            for (int k = 0; k < 8; ++k)
                matched = matched || qo::length(corners[c] - qo::transformPoint(m, box.corner(k))) < 1e-3f;
            EXPECT_TRUE(matched) << corners[c];
        }
        // Without the box centre it is the box taken as centred on the origin.
        const OBB atOrigin(box, m, false);
        EXPECT_EQ(atOrigin.center, m.translation());
        EXPECT_EQ(atOrigin.halfExtents, b.halfExtents);
    }
}

TEST(OBB, FromBoxAndProjectiveMatrix) {
    const Mat4x4f p = Mat4x4f::perspective(qo::CLIP_OpenGL, 2, 2, 1, 10);
    const AABB box{{-0.5f, -0.5f, -4}, {0.5f, 0.5f, -2}};
    const OBB b(box, p, true);
    // Dividing by depth turns the box into a frustum, so the result falls back to unrotated axes
    // and bounds the eight projected corners.
    EXPECT_EQ(b.axes, Mat3x3f::identity());
    AABB expected = AABB::empty();
    for (int c = 0; c < 8; ++c) expected.addPoint(qo::transformProjected(p, box.corner(c)));
    expectNear(b.center, expected.center());
    expectNear(b.halfExtents, (expected.max - expected.min) * 0.5f);
    // The nearest face projects largest: x reaches 0.5 / 2.
    EXPECT_NEAR(b.center.x + b.halfExtents.x, 0.25f, 1e-6);
}

TEST(OBB, CornersAndAxisAlignedBoxes) {
    // The box spans 0 to 2, 0 to 4 and 0 to 6. The corner order is part of the contract: the first
    // four go round the low z face, the last four round the high one.
    const OBB b({1, 2, 3}, Mat3x3f::identity(), {1, 2, 3});
    Vec3<float> corners[8];
    b.buildCorners(corners);
    const Vec3<float> expected[8] = {{2, 4, 0}, {0, 4, 0}, {0, 0, 0}, {2, 0, 0},
                                     {2, 4, 6}, {0, 4, 6}, {0, 0, 6}, {2, 0, 6}};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(corners[i], expected[i]) << i;
    // Given extents replace the box's own.
    const Vec3<float> e[3] = {{0, 1, 0}, {0, 0, 1}, {1, 0, 0}};
    b.buildCorners(corners, e);
    // Corner 0 is centre + e0 + e1 - e2, here (1,2,3) + (0,1,0) + (0,0,1) - (1,0,0) = (0,3,4).
    // Corner 6 flips the three signs.
    EXPECT_EQ(corners[0], (Vec3<float>{0, 3, 4}));
    EXPECT_EQ(corners[6], (Vec3<float>{2, 1, 2}));

    // A box turned by 45 degrees about z: the outer box grows, the inner box spans only the
    // diagonal corners.
    const OBB turned({0, 0, 0}, Quatf::fromAxisAngle({0, 0, 1}, kPi / 4), {1, 1, 1});
    Vec3<float> ext[3];
    turned.buildOrientedExtents(ext);
    const float s = std::sqrt(0.5f);
    expectNear(ext[0], {s, s, 0});
    expectNear(ext[1], {-s, s, 0});
    // The reach along x is the sum of the absolute x parts of the extents, s + s, about 1.41.
    const AABB outer = turned.toOuterAABB();
    expectNear(outer.min, {-2 * s, -2 * s, -1});
    expectNear(outer.max, {2 * s, 2 * s, 1});
    // The three extents add up to (0, 2s, 1). The inner box runs between that corner and its
    // opposite, so it has no width in x.
    const AABB inner = turned.toInnerAABB();
    expectNear(inner.min, {0, -2 * s, -1});
    expectNear(inner.max, {0, 2 * s, 1});
    EXPECT_EQ(turned.axes, Quatf::fromAxisAngle({0, 0, 1}, kPi / 4).asRotationMatrix());
}

TEST(OBB, MergingBoxes) {
    const OBB unit({0, 0, 0}, Mat3x3f::identity(), {1, 1, 1});
    OBB grown = unit;
    // The intervals -1 to 1 and 0 to 2 join to -1 to 2 on each axis: centre 0.5, half extent 1.5.
    grown.addBox(AABB{{0, 0, 0}, {2, 2, 2}});
    expectNear(grown.center, {0.5f, 0.5f, 0.5f});
    expectNear(grown.halfExtents, {1.5f, 1.5f, 1.5f});

    std::mt19937 rng(4);
    std::uniform_real_distribution<float> u(-5, 5), size(0.1f, 3);
    for (int i = 0; i < 100; ++i) {
        const OBB a({u(rng), u(rng), u(rng)}, randomRotation(rng), {size(rng), size(rng), size(rng)});
        OBB same = a;
        same.addBox(a);
        expectNear(same.center, a.center, 1e-4f);
        expectNear(same.halfExtents, a.halfExtents, 1e-4f);
        // An axis may point the opposite way without changing the box, so signs are ignored.
        for (int k = 0; k < 9; ++k) EXPECT_NEAR(std::abs(same.axes[k]), std::abs(a.axes[k]), 1e-4);

        const OBB b({u(rng), u(rng), u(rng)}, randomRotation(rng), {size(rng), size(rng), size(rng)});
        OBB both = a;
        both.addBox(b);
        // This comes before the enclosure checks because they rely on unit, perpendicular axes.
        expectOrthonormal(both.axes);
        Vec3<float> ca[8], cb[8];
        a.buildCorners(ca);
        b.buildCorners(cb);
        for (int c = 0; c < 8; ++c) {
            EXPECT_TRUE(encloses(both, ca[c])) << both << " " << ca[c];
            EXPECT_TRUE(encloses(both, cb[c])) << both << " " << cb[c];
        }
        EXPECT_TRUE(encloses(both, (a.center + b.center) * 0.5f));
    }
}

TEST(OBB, Printer) {
    std::ostringstream os;
    os << OBB({0, 0, 0}, Mat3x3f::identity(), {1, 1, 1});
    EXPECT_EQ(os.str(), "OBB(pos=Vec3<f>(0,0,0),halfExtents=Vec3<f>(1,1,1))");
    std::ostringstream turned;
    turned << OBB({0, 0, 0}, Quatf::fromAxisAngle({1, 1, 0}, 1), {1, 1, 1});
    // The rotation is left out of the text, so a turned box prints the same as an unturned one.
    EXPECT_EQ(turned.str(), os.str());
    // Three floats for the centre, nine for the axes and three for the half extents, with no
    // padding.
    EXPECT_EQ(sizeof(OBB), 15 * sizeof(float));
}

} // namespace
