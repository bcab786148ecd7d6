// What a light or fog proxy (rasren_light_instance) may ask of the lighting environment whose
// tables hold its data: to attach to or leave a table, and to set the fields of its own row by
// the index it holds. The environment implements it, and the proxies know it by this alone.
// Render thread only.
#pragma once

#include "qo/color.h"
#include "qo/counted.h"
#include "qo/vecmath.h"
#include "tesk/renderer.h"

namespace tesk {

class RasRenFogInstance;
class RasRenLightInstance;
class Texture;

class RasRenLightTableOwner {
public:
    virtual int attachLight(qo::RefNoCount<RasRenLightInstance> instance) = 0;
    virtual void removeLight(qo::RefNoCount<RasRenLightInstance> instance, int index) = 0;
    virtual void setLightEnabled(int index, bool on) = 0;
    virtual void setLightDiffuseColor(int index, const qo::Color4f& color) = 0;
    virtual void setLightSpecularColor(int index, const qo::Color4f& color) = 0;
    virtual void setLightDirection(int index, const qo::Vec3<float>& direction) = 0;
    virtual void setLightPosition(int index, const qo::Vec3<float>& position) = 0;
    virtual void setLightTransform(int index, const qo::Mat4x4f& transform, const qo::Mat4x4f& inverse) = 0;
    virtual void setLightSweepAxis(int index, const qo::Vec3<float>& axis) = 0;
    virtual void setLightRadius(int index, float radius) = 0;
    virtual void setLightShadowMap(int index, qo::RefNoCount<ren::ShadowMap> map) = 0;
    virtual void setLightGobo(int index, qo::RefNoCount<const Texture> gobo) = 0;
    virtual void setLightLayer(int index, qo::RefNoCount<ren::LightLayer> layer) = 0;
    virtual void setLightDebug(int index, bool on) = 0;
    virtual int attachFog(qo::RefNoCount<RasRenFogInstance> instance) = 0;
    virtual void removeFog(qo::RefNoCount<RasRenFogInstance> instance, int index) = 0;
    virtual void setFogEnabled(int index, bool on) = 0;
    virtual void setFogDensity(int index, float density) = 0;
    virtual void setFogColor(int index, const qo::Color4f& color) = 0;
    virtual void setFogPosition(int index, const qo::Vec3<float>& position) = 0;
    virtual void setFogRadius(int index, float radius) = 0;

protected:
    ~RasRenLightTableOwner() = default;
};

} // namespace tesk
