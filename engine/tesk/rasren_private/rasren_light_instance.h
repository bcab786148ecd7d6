// The light and fog objects handed to applications: proxies that hold their environment and
// their index in its light (fog) table, enter the table at their first setter and forward every
// setter to the environment, which keeps the data and moves the index when it compacts a table.
//
// Render thread only. Does not keep any light or fog data of its own.
#pragma once

#include "qo/counted.h"
#include "tesk/renderer.h"

namespace tesk {

class RasRenLightTableOwner;

// What a light and a fog proxy share: the environment, the index in its table, and the moves
// between not attached, attached and gone for good.
class RasRenTableProxy {
public:
    bool isAttached() const { return mIndex != -1; }
    RasRenLightTableOwner* environment() const { return mEnvironment; }  // null once removed or orphaned
    int index() const { return mIndex; }                                  // -1 while not attached
    // The environment moved the proxy's row when it compacted its table.
    void setIndex(int i) { mIndex = i; }
    // The environment cleared its table: the proxy stays inert for good.
    void orphan() {
        mEnvironment = nullptr;
        mIndex = -1;
    }

protected:
    explicit RasRenTableProxy(RasRenLightTableOwner* environment) : mEnvironment(environment) {}
    // Attaches with attachTo(environment), which returns the new index, unless attached already;
    // false when the proxy has no environment (any more).
    template <class AttachTo> bool attachBy(AttachTo&& attachTo) {
        if (isAttached()) return true;
        if (!mEnvironment) return false;
        mIndex = attachTo(*mEnvironment);
        return true;
    }
    // Leaves the table for good with removeFrom(environment, index).
    template <class RemoveFrom> void detachBy(RemoveFrom&& removeFrom) {
        if (!isAttached()) return;
        // Cleared first: the environment's record may hold the last reference but one.
        RasRenLightTableOwner* env = mEnvironment;
        const int i = mIndex;
        mEnvironment = nullptr;
        mIndex = -1;
        removeFrom(*env, i);
    }

private:
    RasRenLightTableOwner* mEnvironment;
    int mIndex = -1;
};

class RasRenLightInstance : public ren::LightInstance, public RasRenTableProxy {
public:
    // Made only by the environment's addLight; not attached until the first setter.
    explicit RasRenLightInstance(RasRenLightTableOwner* environment) : RasRenTableProxy(environment) {}
    ~RasRenLightInstance() override;

    // [SECTION] ren::LightInstance
    using ren::LightInstance::setTransform;
    void remove() override;
    void setEnabled(bool on) override;
    void setDiffuseColor(const qo::Color4f& color) override;
    void setSpecularColor(const qo::Color4f& color) override;
    void setDirection(const qo::Vec3<float>& direction) override;
    void setPosition(const qo::Vec3<float>& position) override;
    void setTransform(const qo::Mat4x4f& m, const qo::Mat4x4f& inverse) override;
    void setSweepAxis(const qo::Vec3<float>& axis) override;
    void setRadius(float radius) override;
    void setShadowMap(qo::RefNoCount<ren::ShadowMap> map) override;
    void setGobo(qo::RefNoCount<const Texture> gobo) override;
    void setLayer(qo::RefNoCount<ren::LightLayer> layer) override;
    void setDebug(bool on) override;

    // [SECTION] For the environment
    // Attaches when not yet attached; false when the proxy has no environment (any more).
    bool attach();
};

class RasRenFogInstance : public ren::FogInstance, public RasRenTableProxy {
public:
    explicit RasRenFogInstance(RasRenLightTableOwner* environment) : RasRenTableProxy(environment) {}
    ~RasRenFogInstance() override;

    // [SECTION] ren::FogInstance
    void remove() override;
    void setEnabled(bool on) override;
    void setDensity(float density) override;
    void setColor(const qo::Color4f& color) override;
    void setPosition(const qo::Vec3<float>& position) override;
    void setRadius(float radius) override;

    // [SECTION] For the environment
    bool attach();
};

} // namespace tesk
