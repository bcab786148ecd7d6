// A scene's lighting environment. It only ties itself to its scene so far: lights, fogs and
// their passes come with lighting.
#pragma once

#include "tesk/renderer.h"

namespace tesk {

class RasRenScene;

class RasRenLightingEnvironment : public ren::LightingEnvironment {
public:
    explicit RasRenLightingEnvironment(RasRenScene* scene) : mScene(scene) {}
    // Leaves its scene's set.
    ~RasRenLightingEnvironment() override;
    // The scene is going.
    void orphan() { mScene = nullptr; }
    RasRenScene* scene() const { return mScene; }

private:
    RasRenScene* mScene;
};

} // namespace tesk
