#include "tesk/rasren_private/rasren_occluder.h"

#include <algorithm>
#include <cmath>

#include "tesk/rasren_private/rasren_scene_owner.h"

namespace tesk {

using Vec3f = qo::Vec3<float>;

void RasRenOccluder::remove() {
    if (mScene) mScene->removeOccluder(this);
}

// [SECTION] Perspective: the cone from the eye around the sphere

qo::Ref<RasRenOccluder::Culler> RasRenOccluder::SphereProjectionCuller::make(const qo::Sphere& sphere,
                                                                            const Vec3f& eye) {
    const float r2 = sphere.radius * sphere.radius;
    const float d2 = qo::lengthSquared(eye - sphere.center);
    if (sphere.radius < 0 || r2 > d2) return qo::Ref<Culler>(new NullCuller);
    auto* c = new SphereProjectionCuller;
    c->mEye = eye;
    c->mAxis = (sphere.center - eye) / std::sqrt(d2);
    c->mCentreDistanceSq = d2;
    c->mCosHalfAngle = std::sqrt(1.0f - r2 / d2);
    c->mTanHalfAngle = std::sqrt(r2 / d2) / c->mCosHalfAngle;
    return qo::Ref<Culler>(c);
}

bool RasRenOccluder::SphereProjectionCuller::isConvexPointSetOccluded(const Vec3f* points, size_t count) const {
    for (size_t i = 0; i < count; ++i) {
        const Vec3f v = points[i] - mEye;
        const float len2 = qo::lengthSquared(v);
        if (len2 < mCentreDistanceSq) return false;
        if (qo::dot(v, mAxis) < std::sqrt(len2) * mCosHalfAngle) return false;
    }
    return true;
}

bool RasRenOccluder::SphereProjectionCuller::isSphereOccluded(const Vec3f& centre, float radius) const {
    const Vec3f v = centre - mEye;
    const float len2 = qo::lengthSquared(v);
    if (len2 < mCentreDistanceSq) return false;
    const float t = qo::dot(v, mAxis);
    return (std::sqrt(std::max(0.0f, len2 - t * t)) - t * mTanHalfAngle) * mCosHalfAngle < -radius;
}

void RasRenOccluder::SphereProjectionCuller::areSpheresOccluded(const std::vector<Vec3f>& centres, float radius,
                                                                qo::BitVec& occluded) const {
    if (!centres.empty()) occluded.reserve(int(centres.size()));
    for (size_t i = 0; i < centres.size(); ++i)
        if (!occluded[int(i)] && isSphereOccluded(centres[i], radius)) occluded[int(i)] = true;
}

bool RasRenOccluder::SphereProjectionCuller::isSpherePartiallyOccluded(const Vec3f& centre, float radius) const {
    const Vec3f v = centre - mEye;
    const float len2 = qo::lengthSquared(v);
    if (len2 < mCentreDistanceSq || radius * radius > len2) return false;
    const float alpha = std::acos(mCosHalfAngle);
    const float beta = std::acos(std::sqrt(1.0f - radius * radius / len2));
    const float gamma = std::acos(std::clamp(qo::dot(v / std::sqrt(len2), mAxis), -1.0f, 1.0f));
    return gamma < alpha + 2.0f * beta;
}

// [SECTION] Orthographic: the cylinder along the view axis behind the sphere

qo::Ref<RasRenOccluder::Culler> RasRenOccluder::SphereOrthoCuller::make(const qo::Sphere& sphere,
                                                                       const Vec3f& axis) {
    if (sphere.radius < 0) return qo::Ref<Culler>(new NullCuller);
    auto* c = new SphereOrthoCuller;
    c->mCentre = sphere.center;
    c->mRadiusSq = sphere.radius * sphere.radius;
    c->mRadius = sphere.radius;
    c->mAxis = axis;
    return qo::Ref<Culler>(c);
}

bool RasRenOccluder::SphereOrthoCuller::isConvexPointSetOccluded(const Vec3f* points, size_t count) const {
    for (size_t i = 0; i < count; ++i) {
        const Vec3f v = points[i] - mCentre;
        const float t = qo::dot(v, mAxis);
        if (t < 0 || qo::lengthSquared(v - mAxis * t) > mRadiusSq) return false;
    }
    return true;
}

bool RasRenOccluder::SphereOrthoCuller::isSphereOccluded(const Vec3f& q, float s) const {
    const Vec3f v = q - mCentre;
    const float t = qo::dot(v, mAxis);
    return t > 0 && qo::length(v - mAxis * t) + s <= mRadius;
}

void RasRenOccluder::SphereOrthoCuller::areSpheresOccluded(const std::vector<Vec3f>& centres, float s,
                                                           qo::BitVec& occluded) const {
    if (!centres.empty()) occluded.reserve(int(centres.size()));
    for (size_t i = 0; i < centres.size(); ++i)
        if (!occluded[int(i)] && isSphereOccluded(centres[i], s)) occluded[int(i)] = true;
}

bool RasRenOccluder::SphereOrthoCuller::isSpherePartiallyOccluded(const Vec3f& q, float s) const {
    const Vec3f v = q - mCentre;
    const float t = qo::dot(v, mAxis);
    return t > 0 && qo::length(v - mAxis * t) - s <= mRadius;
}

} // namespace tesk
