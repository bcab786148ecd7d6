/*
 * Checks how a Frustum is built, tested against shapes and transformed, first with corners and
 * planes worked out by hand, then by brute force. Each Volume answers whether a point is inside
 * without using the frustum's planes. The brute-force test builds a Frustum and a matching Volume
 * from the same numbers and compares them on random points, spheres and boxes. Throughout, planes
 * face inward: a point is inside when its distance to every plane is zero or more, and a shape is
 * rejected only when it lies wholly behind one plane.
 */
#include "qo/frustum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>

namespace {

using qo::AABB;
using qo::Frustum;
using qo::Mat4x4f;
using qo::Plane4;
using qo::Quatf;
using qo::Sphere;
using qo::Vec3;

constexpr float kPi = 3.14159265358979323846f;
constexpr float kInf = std::numeric_limits<float>::infinity();

void expectNear(const Vec3<float>& a, const Vec3<float>& b, float eps = 1e-5f) {
    EXPECT_NEAR(a.x, b.x, eps) << a << " vs " << b;
    EXPECT_NEAR(a.y, b.y, eps) << a << " vs " << b;
    EXPECT_NEAR(a.z, b.z, eps) << a << " vs " << b;
}

// Compares coefficients, not the planes they describe: (a, b, c, d) and its double are the same
// plane but fail here, so both sides must be normalized alike.
void expectNear(const Plane4<float>& p, const Plane4<float>& q, float eps = 1e-5f) {
    EXPECT_NEAR(p.a, q.a, eps);
    EXPECT_NEAR(p.b, q.b, eps);
    EXPECT_NEAR(p.c, q.c, eps);
    EXPECT_NEAR(p.d, q.d, eps);
}

// Four normal draws scaled to length 1 spread evenly over all rotations; uniform draws would crowd
// toward the corners of their cube. The braces fix the order of the draws, so a seed gives the
// same rotation each time.
Quatf randomRotation(std::mt19937& rng) {
    std::normal_distribution<float> d;
    Quatf q{d(rng), d(rng), d(rng), d(rng)};
    const float len = std::sqrt(qo::dot(q, q));
    return {q.x / len, q.y / len, q.z / len, q.w / len};
}

// Ground truth for "is p inside the volume", computed from the volume's definition rather than
// its planes; returns the smallest margin (negative outside) so that callers can skip points too
// close to the boundary for single precision to decide.
struct Volume {
    virtual ~Volume() = default;
    virtual float margin(const Vec3<float>& p) const = 0;
};

// A perspective volume from its camera frame and slopes.
struct PerspectiveVolume : Volume {
    Vec3<float> pos;
    Quatf q;
    // l, r, b and t are slopes, the offset from the axis per unit of depth; n and f are depths.
    float l, r, b, t, n, f;
    float margin(const Vec3<float>& p) const override {
        const Vec3<float> v = p - pos;
        const float x = qo::dot(v, q.transformXAxis()), y = qo::dot(v, q.transformYAxis());
        // The camera looks along its negative z axis, hence the sign: depth grows going forward.
        const float depth = -qo::dot(v, q.transformZAxis());
        float m = std::min(depth - n, f - depth);
        // With l = -0.5 the left side is at x = -2 for depth 4, so x = -1 there has a margin of 1.
        // Side margins run along x or y, not at right angles to the plane: the sign is exact, the
        // size only a guide.
        m = std::min({m, x - l * depth, r * depth - x, y - b * depth, t * depth - y});
        return m;
    }
};

// The volume an OpenGL clip matrix maps onto the cube -1..1.
struct ClipVolume : Volume {
    Mat4x4f clip;
    float margin(const Vec3<float>& p) const override {
        const qo::Vec4<float> h = qo::mul(clip, qo::Vec4<float>{p.x, p.y, p.z, 1});
        // Dividing by a negative w would flip the signs and could make a point behind the eye look
        // inside. -1 is far enough from 0 that callers don't skip the point as too close to call.
        if (h.w <= 0) return -1;
        // Equals 1 - |x/w| for the tightest axis, so this margin is in units of the clip cube, not
        // of the world.
        return std::min({h.w - std::abs(h.x), h.w - std::abs(h.y), h.w - std::abs(h.z)}) / h.w;
    }
};

TEST(Frustum, DefaultFrustumIntersectsEverything) {
    const Frustum f;
    EXPECT_TRUE(f.points.empty());
    EXPECT_TRUE(f.planes.empty());
    EXPECT_EQ(f.orientation, Quatf(0, 0, 0, 1));
    EXPECT_TRUE(f.intersects(Sphere{{1e6f, 0, 0}, 0}));
    EXPECT_TRUE(f.intersects(AABB{{5, 5, 5}, {6, 6, 6}}));
    unsigned mask = ~0u;
    EXPECT_TRUE(f.intersects(AABB{{5, 5, 5}, {6, 6, 6}}, &mask));
    // With no planes nothing can reject, so even a set without points passes; a frustum that has
    // planes rejects the same set.
    EXPECT_TRUE(f.intersectsConvexPointSet(nullptr, 0));
    // Transforming it keeps it unbounded.
    const Frustum t = f.transform(Mat4x4f::rotationTranslation({1, 0, 0}, 1, {3, 4, 5}));
    EXPECT_TRUE(t.planes.empty());
    EXPECT_TRUE(t.intersects(Sphere{{-1e6f, 0, 0}, 0}));
}

TEST(Frustum, EmptyFrustumIntersectsNothing) {
    Frustum f;
    // Starts from a real volume so that initEmpty() has eight points to clear and six planes to
    // replace.
    f.initPerspective({}, {}, -1, 1, -1, 1, 1, 10);
    f.initEmpty();
    EXPECT_TRUE(f.points.empty());
    ASSERT_EQ(f.planes.size(), 1u);
    // The normal is zero, so the distance is minus infinity at every finite point, and no finite
    // radius or box can make up for it.
    EXPECT_EQ(f.planes[0], (Plane4<float>{0, 0, 0, -kInf}));
    const Vec3<float> origin[] = {{0, 0, 0}, {0, 0, -5}};
    EXPECT_FALSE(f.intersects(Sphere{{0, 0, -5}, 1e30f}));
    EXPECT_FALSE(f.intersects(AABB{{-1e30f, -1e30f, -1e30f}, {1e30f, 1e30f, 1e30f}}));
    unsigned mask = ~0u;
    EXPECT_FALSE(f.intersects(AABB{{-1, -1, -1}, {1, 1, 1}}, &mask));
    EXPECT_FALSE(f.intersectsConvexPointSet(origin, 2));
    EXPECT_FALSE(f.intersectsConvexPointSet(origin, 0));
    const Frustum t = f.transform(Mat4x4f::scaleTranslation({2, 2, 2}, {1, 1, 1}));
    EXPECT_FALSE(t.intersects(Sphere{{0, 0, 0}, 100}));
}

TEST(Frustum, PerspectiveCornersAndPlanes) {
    Frustum f;
    // With slopes of 1 the half size equals the depth: 1 at the near plane, 10 at the far one.
    // Points 0 to 3 are the near rectangle and 4 to 7 the far one, both going left-bottom,
    // left-top, right-top, right-bottom.
    f.initPerspective({}, Quatf(), -1, 1, -1, 1, 1, 10);
    ASSERT_EQ(f.points.size(), 8u);
    const Vec3<float> corners[8] = {{-1, -1, -1}, {-1, 1, -1}, {1, 1, -1}, {1, -1, -1},
                                    {-10, -10, -10}, {-10, 10, -10}, {10, 10, -10}, {10, -10, -10}};
    for (int i = 0; i < 8; ++i) expectNear(f.points[i], corners[i]);
    ASSERT_EQ(f.planes.size(), 6u);
    // The sides lie at 45 degrees, so sqrt(0.5) in two components gives a normal of length 1.
    // Sphere tests need that, as they compare the distance with a radius.
    const float s = std::sqrt(0.5f);
    // The index of a plane is also its bit in the box test's mask: near is bit 0 and bottom is bit
    // 5.
    const Plane4<float> planes[6] = {
        {0, 0, -1, -1},  // near
        {0, 0, 1, 10},   // far
        {s, 0, -s, 0},   // left
        {-s, 0, -s, 0},  // right
        {0, -s, -s, 0},  // top
        {0, s, -s, 0},   // bottom
    };
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        expectNear(f.planes[i], planes[i]);
    }
    EXPECT_TRUE(f.intersects(Sphere{{0, 0, -5}, 0.1f}));
    EXPECT_FALSE(f.intersects(Sphere{{0, 0, 5}, 0.1f}));
    EXPECT_TRUE(f.intersects(Sphere{{0, 0, 0.5f}, 2}));  // reaches past the near plane
    // Touching a plane from outside still counts.
    EXPECT_TRUE(f.intersects(Sphere{{0, 0, -0.5f}, 0.5f}));
    EXPECT_FALSE(f.intersects(Sphere{{0, 0, -0.5f}, 0.49f}));
    // The far distance is z + 10. At z = -12 it is -2, which radius 2 just reaches; below, -2.5 is
    // out of reach for 2.49.
    EXPECT_TRUE(f.intersects(Sphere{{0, 0, -12}, 2}));
    EXPECT_FALSE(f.intersects(Sphere{{0, 0, -12.5f}, 2.49f}));
}

TEST(Frustum, PerspectiveParameterForms) {
    Frustum a, b, c;
    // This form takes half sizes at the near distance and stores slopes: 2 / 4 = 0.5 and 1 / 4 =
    // 0.25.
    a.initPerspective({1, 2, 3}, Quatf(), 2, 1, 4, 40);
    EXPECT_FLOAT_EQ(a.left, -0.5f);
    EXPECT_FLOAT_EQ(a.right, 0.5f);
    EXPECT_FLOAT_EQ(a.bottom, -0.25f);
    EXPECT_FLOAT_EQ(a.top, 0.25f);
    EXPECT_EQ(a.near, 4);
    EXPECT_EQ(a.far, 40);
    expectNear(a.points[2], {1 + 2, 2 + 1, 3 - 4});  // the near rectangle spans the half sizes
    // This form takes the full vertical angle and a viewport size: top is tan(45 degrees) = 1, and
    // right is that times 1920 / 1080.
    b.initPerspective({}, Quatf(), kPi / 2, 1, 100, qo::Vec2<float>{1920, 1080});
    EXPECT_NEAR(b.top, 1, 1e-6);
    EXPECT_NEAR(b.bottom, -1, 1e-6);
    EXPECT_NEAR(b.right, 1920.0f / 1080, 1e-5);
    EXPECT_NEAR(b.left, -1920.0f / 1080, 1e-5);
    // Copies keep every field; self-assignment changes nothing.
    c = a;
    EXPECT_EQ(c.position, a.position);
    EXPECT_EQ(c.points, a.points);
    EXPECT_EQ(c.planes, a.planes);
    EXPECT_EQ(c.far, 40);
    // Assigns c to itself through a reference, as c = c written out draws a warning from some
    // compilers.
    Frustum& alias = c;
    c = alias;
    EXPECT_EQ(c.points, a.points);
    EXPECT_EQ(c.planes.size(), 6u);
    Frustum moved(std::move(c));
    EXPECT_EQ(moved.planes, a.planes);
}

TEST(Frustum, GLTransformOfIdentityIsTheCube) {
    Frustum f;
    // Values that differ from the cube's, so leftovers of the earlier points or planes would be
    // noticed below.
    f.initPerspective({9, 9, 9}, Quatf(), -1, 1, -1, 1, 1, 10);
    f.initGLTransform(Mat4x4f::identity());
    const Vec3<float> corners[8] = {{-1, -1, -1}, {-1, 1, -1}, {1, 1, -1}, {1, -1, -1},
                                    {-1, -1, 1},  {-1, 1, 1},  {1, 1, 1},  {1, -1, 1}};
    ASSERT_EQ(f.points.size(), 8u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(f.points[i], corners[i]);
    // The order here is left, right, top, bottom, near, far, while initPerspective puts near and
    // far first. A mask bit therefore means a different plane depending on which call built the
    // frustum: bit 0 is left here and near there.
    const Plane4<float> planes[6] = {{1, 0, 0, 1}, {-1, 0, 0, 1}, {0, -1, 0, 1},
                                     {0, 1, 0, 1}, {0, 0, 1, 1},  {0, 0, -1, 1}};
    ASSERT_EQ(f.planes.size(), 6u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(f.planes[i], planes[i]) << i;
    // Position and parameters stay as they were.
    EXPECT_EQ(f.position, (Vec3<float>{9, 9, 9}));
    EXPECT_EQ(f.far, 10);
}

TEST(Frustum, GLTransformMatchesThePerspectiveItCameFrom) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-20, 20);
    for (int i = 0; i < 20; ++i) {
        const Vec3<float> eye{u(rng), u(rng), u(rng)};
        const Quatf q = randomRotation(rng);
        const float n = 0.5f, f = 50, hw = 0.4f, hh = 0.3f;
        Frustum persp;
        persp.initPerspective(eye, q, hw, hh, n, f);
        // The inverse of the camera's pose takes world points into camera space, so the planes
        // drawn from the clip matrix come out in world space like those of persp.
        const Mat4x4f view = q.asMatrixWithTranslation(eye).inverse3x4();
        // perspective() takes full sizes at the near plane and initPerspective() half sizes, hence
        // the factor 2.
        const Mat4x4f clip = qo::mul(Mat4x4f::perspective(qo::CLIP_OpenGL, 2 * hw, 2 * hh, n, f), view);
        Frustum gl;
        gl.initGLTransform(clip);
        for (int k = 0; k < 8; ++k) expectNear(gl.points[k], persp.points[k], 2e-3f);
        // Same planes, in the other order: left, right, top, bottom, near, far.
        const int order[6] = {2, 3, 4, 5, 0, 1};
        for (int k = 0; k < 6; ++k) {
            SCOPED_TRACE(k);
            expectNear(gl.planes[k], persp.planes[order[k]], 2e-3f);
        }
    }
}

// Every test against the definition of the volume, over random frustums and random probes.
TEST(Frustum, TestsAgreeWithBruteForce) {
    std::mt19937 rng(2024);
    std::uniform_real_distribution<float> u(-1, 1);
    // Tallies of how often each outcome occurs, checked at the end so that the test can't pass by
    // hardly ever reaching one.
    int insideProbes = 0, culledBoxes = 0, culledSpheres = 0, clearedBits = 0;
    for (int i = 0; i < 40; ++i) {
        Frustum fr;
        PerspectiveVolume pv;
        ClipVolume cv;
        const Volume* vol;
        const Vec3<float> eye{u(rng) * 10, u(rng) * 10, u(rng) * 10};
        const Quatf q = randomRotation(rng);
        // Half of the frustums come from slopes. The other half come from clip matrices, in turn
        // perspective and orthographic.
        if (i % 2 == 0) {
            pv.pos = eye;
            pv.q = q;
            // u runs from -1 to 1, so l falls in -0.9 to -0.1 and r in 0.1 to 0.9: the sides are
            // uneven but never cross. The near depth stays within 0.5 to 1.5 and the far one
            // within 15 to 25.
            pv.l = -0.5f - u(rng) * 0.4f;
            pv.r = 0.5f + u(rng) * 0.4f;
            pv.b = -0.5f - u(rng) * 0.4f;
            pv.t = 0.5f + u(rng) * 0.4f;
            pv.n = 1 + u(rng) * 0.5f;
            pv.f = 20 + u(rng) * 5;
            fr.initPerspective(pv.pos, pv.q, pv.l, pv.r, pv.b, pv.t, pv.n, pv.f);
            vol = &pv;
        } else {
            const Mat4x4f view = q.asMatrixWithTranslation(eye).inverse3x4();
            cv.clip = (i % 4 == 1) ? qo::mul(Mat4x4f::perspective(qo::CLIP_OpenGL, 1.5f, 1, 1, 25), view)
                                   : qo::mul(Mat4x4f::orthographic(qo::CLIP_OpenGL, -8, 6, -5, 7, 1, 25), view);
            fr.initGLTransform(cv.clip);
            vol = &cv;
        }
        // Points around the volume: along the view direction out to past the far plane.
        const Vec3<float> fwd = -q.transformZAxis();
        auto probe = [&](float spread) {
            // The step forward runs from 0 to 30, past the deepest far plane at 25, and the spread
            // then scatters points to the sides and behind the eye.
            return eye + fwd * ((u(rng) + 1) * 15) + Vec3<float>{u(rng), u(rng), u(rng)} * spread;
        };
        for (int k = 0; k < 300; ++k) {
            const Vec3<float> p = probe(14);
            const float m = vol->margin(p);
            // Points too close to the boundary for single precision are left out.
            if (std::abs(m) < 1e-3f) continue;
            bool planesInside = true;
            for (const auto& pl : fr.planes) planesInside = planesInside && pl.distance(p) >= 0;
            EXPECT_EQ(planesInside, m > 0) << p << " margin " << m;
            insideProbes += m > 0;
            // A sphere of radius 0 and a set of one point must both come down to the plain point
            // test.
            EXPECT_EQ(fr.intersects(Sphere{p, 0}), m > 0) << p;
            EXPECT_EQ(fr.intersectsConvexPointSet(&p, 1), m > 0) << p;
        }
        // Spheres and boxes: sample their volume; any inside sample forces an intersection, and a
        // rejection needs one plane with the whole shape behind it.
        for (int k = 0; k < 100; ++k) {
            const Vec3<float> c = probe(14);
            const float radius = (u(rng) + 1) * 2;
            const Vec3<float> half{(u(rng) + 1) * 2, (u(rng) + 1) * 2, (u(rng) + 1) * 2};
            const Sphere s{c, radius};
            const AABB box{c - half, c + half};
            bool sphereSampleInside = false, boxSampleInside = false;
            for (int j = 0; j < 200; ++j) {
                // One draw serves both shapes: taken as is it fills the box, and if its length is
                // at most 1 it also lies in the sphere.
                const Vec3<float> d{u(rng), u(rng), u(rng)};
                if (qo::length(d) <= 1 && vol->margin(c + d * radius) > 1e-3f) sphereSampleInside = true;
                if (vol->margin(c + qo::mulComponents(d, half)) > 1e-3f) boxSampleInside = true;
            }
            Vec3<float> corners[8];
            for (int j = 0; j < 8; ++j) {
                corners[j] = box.corner(j);
                if (vol->margin(corners[j]) > 1e-3f) boxSampleInside = true;
            }
            const bool sphereHit = fr.intersects(s);
            // Checked in one direction only: 200 samples can miss a thin overlap, and a sphere
            // near an edge can pass every plane without touching the volume.
            if (sphereSampleInside) {
                EXPECT_TRUE(sphereHit) << c << " r " << radius;
            }
            if (!sphereHit) {
                ++culledSpheres;
                bool behindOne = false;
                for (const auto& pl : fr.planes) behindOne = behindOne || pl.distance(c) < -radius;
                EXPECT_TRUE(behindOne);
            }
            // Box against the planes by its corners: behind one plane entirely means culled.
            bool cornersBehindOne = false;
            unsigned expectedMask = 0;
            for (size_t pi = 0; pi < fr.planes.size(); ++pi) {
                // A box wholly behind one plane is culled. A plane with the whole box in front has
                // its bit cleared, so boxes nested inside need not test it again; a plane that
                // cuts the box keeps its bit.
                bool allBehind = true, allFront = true;
                for (const auto& cn : corners) {
                    const float dist = fr.planes[pi].distance(cn);
                    allBehind = allBehind && dist < 0;
                    allFront = allFront && dist >= 0;
                }
                cornersBehindOne = cornersBehindOne || allBehind;
                if (!allFront) expectedMask |= 1u << pi;
            }
            const bool boxHit = fr.intersects(box);
            if (boxSampleInside) {
                EXPECT_TRUE(boxHit) << c;
            }
            // Demands the same answer as the plane-by-plane corner check, not true overlap: a box
            // beside an edge of the volume may pass although it lies outside.
            EXPECT_EQ(boxHit, !cornersBehindOne) << c;
            culledBoxes += !boxHit;
            EXPECT_EQ(fr.intersectsConvexPointSet(corners, 8), !cornersBehindOne);
            // One bit for each of the six planes.
            unsigned mask = 0x3f;
            EXPECT_EQ(fr.intersects(box, &mask), boxHit);
            // The mask is compared only for a hit; after a rejection its value is not relied on.
            if (boxHit) {
                EXPECT_EQ(mask, expectedMask);
                clearedBits += std::popcount(0x3fu & ~mask);
            }
        }
    }
    // The random cases really reach both outcomes.
    EXPECT_GT(insideProbes, 500);
    EXPECT_GT(culledBoxes, 100);
    EXPECT_GT(culledSpheres, 100);
    EXPECT_GT(clearedBits, 1000);
}

TEST(Frustum, PointSetTestIsPerPlane) {
    Frustum f;
    f.initPerspective({}, Quatf(), -1, 1, -1, 1, 1, 10);
    // No point lies inside, but each plane has one in front of it: conservatively intersecting.
    const Vec3<float> straddling[] = {{0, 0, 0}, {0, 0, -20}, {-30, 0, -5}, {30, 0, -5}, {0, 30, -5}, {0, -30, -5}};
    EXPECT_TRUE(f.intersectsConvexPointSet(straddling, 6));
    // All behind the near plane.
    const Vec3<float> behind[] = {{0, 0, 1}, {-5, 3, 0}, {2, 2, -0.5f}};
    // The near distance is -z - 1, which gives -2, -1 and -0.5 for these points: all negative, so
    // this one plane rejects the set.
    EXPECT_FALSE(f.intersectsConvexPointSet(behind, 3));
    // A set without points has none in front of the first plane, so it counts as lying behind it.
    EXPECT_FALSE(f.intersectsConvexPointSet(straddling, 0));
}

TEST(Frustum, MaskedBoxTest) {
    Frustum f;
    f.initPerspective({}, Quatf(), -1, 1, -1, 1, 1, 10);
    const AABB inside{{-0.5f, -0.5f, -5}, {0.5f, 0.5f, -4}};
    unsigned mask = 0x3f;
    EXPECT_TRUE(f.intersects(inside, &mask));
    // In front of all six planes, so every bit is cleared and anything inside this box can be
    // accepted untested.
    EXPECT_EQ(mask, 0u);
    // Straddling the near plane only: that bit stays.
    mask = 0x3f;
    EXPECT_TRUE(f.intersects(AABB{{-0.2f, -0.2f, -2}, {0.2f, 0.2f, -0.5f}}, &mask));
    // The box spans z from -2 to -0.5 and the near plane is at -1. At z = -0.5 the volume is still
    // 0.5 wide to each side, more than the box's 0.2, so the side planes are cleared.
    EXPECT_EQ(mask, 1u);
    // A zero mask tests nothing, even for a box far outside; other bits are left alone.
    const AABB outside{{100, 100, 100}, {101, 101, 101}};
    mask = 0;
    EXPECT_TRUE(f.intersects(outside, &mask));
    mask = 0xc0;
    // Bits 6 and 7 belong to no plane, so the box passes untested and they must come back
    // unchanged.
    EXPECT_TRUE(f.intersects(inside, &mask));
    EXPECT_EQ(mask, 0xc0u);
    mask = 0x3f;
    EXPECT_FALSE(f.intersects(outside, &mask));
    EXPECT_FALSE(f.intersects(outside));
    // Only the far plane tested: a box behind the camera passes.
    mask = 0x2;
    EXPECT_TRUE(f.intersects(AABB{{-1, -1, 1}, {1, 1, 2}}, &mask));
    // With z from 1 to 2 the far distance z + 10 is at least 11, so the box is wholly in front of
    // that plane and its bit is cleared.
    EXPECT_EQ(mask, 0u);
}

TEST(Frustum, TransformCarriesTheVolume) {
    std::mt19937 rng(77);
    std::uniform_real_distribution<float> u(-5, 5);
    for (int i = 0; i < 20; ++i) {
        const Quatf q0 = randomRotation(rng), qm = randomRotation(rng);
        const Vec3<float> p0{u(rng), u(rng), u(rng)}, t{u(rng), u(rng), u(rng)};
        Frustum f;
        f.initPerspective(p0, q0, -0.7f, 0.6f, -0.4f, 0.5f, 1, 30);
        const Mat4x4f m = qm.asMatrixWithTranslation(t);
        const Frustum g = f.transform(m);
        Frustum expected;
        // The same camera built directly at the moved place. In qm * q0 the frustum's own rotation
        // acts first and the matrix's second; the other order would turn it about the wrong axes.
        expected.initPerspective(qo::transformPoint(m, p0), qm * q0, -0.7f, 0.6f, -0.4f, 0.5f, 1, 30);
        expectNear(g.position, expected.position);
        EXPECT_TRUE(qo::nearlySame(g.orientation, expected.orientation, 0.99999f));
        // Slopes and depths are relative to the camera and m only rotates and moves, so they must
        // be carried over exactly, without a tolerance.
        EXPECT_EQ(g.left, -0.7f);
        EXPECT_EQ(g.far, 30);
        for (int k = 0; k < 8; ++k) expectNear(g.points[k], expected.points[k], 1e-4f);
        for (int k = 0; k < 6; ++k) expectNear(g.planes[k], expected.planes[k], 1e-4f);
    }
}

TEST(FrustumDeathTest, PlanesNeedTheEightPoints) {
    // A default frustum has no points, so it breaks the precondition of
    // generatePlanesFromPoints(), which must die instead of reading corners that aren't there.
    Frustum f;
    EXPECT_DEATH(f.generatePlanesFromPoints(), "needs the eight corner points");
}

TEST(AABB, TransformBoundsTheCarriedCorners) {
    const AABB unit{{-1, -1, -1}, {1, 1, 1}};
    // Turned by 45 degrees about z, the corners at (1, 1) land sqrt(2) from the axis, so the box
    // grows in x and y, keeps its z range and moves by 10 in x.
    const AABB r = unit.transform(Mat4x4f::rotationTranslation({0, 0, 1}, kPi / 4, {10, 0, 0}));
    const float s = std::sqrt(2.0f);
    expectNear(r.min, {10 - s, -s, -1});
    expectNear(r.max, {10 + s, s, 1});
    // No division by w: a projective bottom row is ignored.
    Mat4x4f p = Mat4x4f::scaleTranslation({2, 3, 4}, {1, 1, 1});
    // With a division by w the corner (0, 0, 0) would have w = 7 and land at 1/7. Without it the
    // bounds run from 1 to 1 + 2, 1 + 3 and 1 + 4.
    p[3] = 5;
    p[15] = 7;
    const AABB q = AABB{{0, 0, 0}, {1, 1, 1}}.transform(p);
    EXPECT_EQ(q.min, (Vec3<float>{1, 1, 1}));
    EXPECT_EQ(q.max, (Vec3<float>{3, 4, 5}));

}

} // namespace
