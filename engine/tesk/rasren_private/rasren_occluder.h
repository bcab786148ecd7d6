// Sphere occluders and the per-frame tests built from them: a cone from the eye for perspective
// views, a cylinder along the view axis for orthographic ones.
#pragma once

#include <cstddef>
#include <vector>

#include "qo/bitvec.h"
#include "qo/counted.h"
#include "qo/frustum.h"
#include "qo/vecmath.h"
#include "tesk/renderer.h"

namespace tesk {

class RasRenSceneOwner;

class RasRenOccluder : public ren::Occluder {
public:
    explicit RasRenOccluder(RasRenSceneOwner* scene) : mScene(scene) {}

    void setSphere(const qo::Sphere& s) override { mSphere = s; }
    void remove() override;

    // One occluder's test for one frame.
    class Culler : public qo::Counted {
    public:
        // Every point hidden (true for no points).
        virtual bool isConvexPointSetOccluded(const qo::Vec3<float>* points, size_t count) const = 0;
        // Sets the bit of each sphere wholly hidden; bits already set stay set.
        virtual void areSpheresOccluded(const std::vector<qo::Vec3<float>>& centres, float radius,
                                        qo::BitVec& occluded) const = 0;
        virtual bool isSphereOccluded(const qo::Vec3<float>& centre, float radius) const = 0;
        virtual bool isSpherePartiallyOccluded(const qo::Vec3<float>& centre, float radius) const = 0;
    };

    // Hides nothing.
    class NullCuller : public Culler {
    public:
        bool isConvexPointSetOccluded(const qo::Vec3<float>*, size_t) const override { return false; }
        void areSpheresOccluded(const std::vector<qo::Vec3<float>>&, float, qo::BitVec&) const override {}
        bool isSphereOccluded(const qo::Vec3<float>&, float) const override { return false; }
        bool isSpherePartiallyOccluded(const qo::Vec3<float>&, float) const override { return false; }
    };

    class SphereProjectionCuller : public Culler {
    public:
        // A NullCuller when the eye is inside the sphere or the sphere was never set (negative
        // radius).
        static qo::Ref<Culler> make(const qo::Sphere& sphere, const qo::Vec3<float>& eye);

        bool isConvexPointSetOccluded(const qo::Vec3<float>* points, size_t count) const override;
        void areSpheresOccluded(const std::vector<qo::Vec3<float>>& centres, float radius,
                                qo::BitVec& occluded) const override;
        bool isSphereOccluded(const qo::Vec3<float>& centre, float radius) const override;
        bool isSpherePartiallyOccluded(const qo::Vec3<float>& centre, float radius) const override;

    private:
        qo::Vec3<float> mEye;
        qo::Vec3<float> mAxis;  // unit, eye to centre
        float mCentreDistanceSq = 0;
        float mCosHalfAngle = 0;
        float mTanHalfAngle = 0;
    };

    class SphereOrthoCuller : public Culler {
    public:
        // axis: the view direction (away from the eye). A NullCuller for a sphere never set.
        static qo::Ref<Culler> make(const qo::Sphere& sphere, const qo::Vec3<float>& axis);

        bool isConvexPointSetOccluded(const qo::Vec3<float>* points, size_t count) const override;
        void areSpheresOccluded(const std::vector<qo::Vec3<float>>& centres, float radius,
                                qo::BitVec& occluded) const override;
        bool isSphereOccluded(const qo::Vec3<float>& centre, float radius) const override;
        bool isSpherePartiallyOccluded(const qo::Vec3<float>& centre, float radius) const override;

    private:
        qo::Vec3<float> mCentre;
        float mRadiusSq = 0;
        float mRadius = 0;
        qo::Vec3<float> mAxis;
    };

    // The scene is going, or has let it go.
    void orphan() { mScene = nullptr; }

    const qo::Sphere& sphere() const { return mSphere; }

private:
    RasRenSceneOwner* mScene;  // null once the scene is gone
    qo::Sphere mSphere{{0, 0, 0}, -1.0f};
};

} // namespace tesk
