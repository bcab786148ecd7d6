// The light and fog objects handed to applications: proxies that hold their environment and
// their index in its light (fog) table, enter the table at their first setter and forward every
// setter to the environment, which keeps the data and moves the index when it compacts a table.
//
// Render thread only. Does not keep any light or fog data of its own.
#pragma once

#include "qo/counted.h"
#include "tesk/renderer.h"

namespace tesk {

class RasRenLightingEnvironment;

class RasRenLightInstance : public ren::LightInstance {
public:
    // Made only by the environment's addLight; not attached until the first setter.
    explicit RasRenLightInstance(RasRenLightingEnvironment* environment) : environment(environment) {}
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
    bool isAttached() const { return index != -1; }
    void setIndex(int i) { index = i; }
    // The environment cleared its table: the proxy stays inert for good.
    void orphan() {
        environment = nullptr;
        index = -1;
    }

    RasRenLightingEnvironment* environment;  // null once removed or orphaned
    int index = -1;                          // -1 while not attached
};

class RasRenFogInstance : public ren::FogInstance {
public:
    explicit RasRenFogInstance(RasRenLightingEnvironment* environment) : environment(environment) {}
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
    bool isAttached() const { return index != -1; }
    void setIndex(int i) { index = i; }
    void orphan() {
        environment = nullptr;
        index = -1;
    }

    RasRenLightingEnvironment* environment;
    int index = -1;
};

} // namespace tesk
