// What a shadow map may ask of the lighting environment that made it: its renderer, lighting
// engine and scene (to draw the casters from), which environment its casters' draw calls name, and
// to leave its set. The environment implements it, and its maps know it by this alone.
// Render thread only.
#pragma once

#include "qo/counted.h"

namespace tesk {

class RasRen;
class RasRenLightingEngine;
class RasRenLightingEnvironment;
class RasRenScene;
class RasRenShadowMap;

class RasRenShadowMapOwner {
public:
    // Each null without a scene or renderer.
    virtual RasRen* getRasRen() const = 0;
    virtual RasRenLightingEngine* getLightingEngine() const = 0;
    virtual RasRenScene* casterScene() const = 0;
    // The environment the casters' draw calls are lit in.
    virtual RasRenLightingEnvironment* casterEnvironment() = 0;
    // Called by a shadow map when it is destroyed; maps not in the set are ignored.
    virtual void removeShadowMap(qo::RefNoCount<RasRenShadowMap> map) = 0;

protected:
    ~RasRenShadowMapOwner() = default;
};

} // namespace tesk
