#include "tesk/rasren_private/rasren_lighting_environment.h"

#include "tesk/rasren_private/rasren_scene.h"

namespace tesk {

RasRenLightingEnvironment::~RasRenLightingEnvironment() {
    if (mScene) mScene->removeLightingEnvironment(this);
}

} // namespace tesk
