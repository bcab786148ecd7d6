#include "tesk/rasren_private/rasren_lighting_engine.h"

#include "tesk/rasren_private/rasren_scene_viewport.h"

namespace tesk {

const char* RasRenLightingEngine::getPrelightTechnique() const {
    switch (mViewport ? mViewport->visualization : ren::VIS_None) {
    case ren::VIS_PrelightWireframe: return "PrelightWireframe";
    case ren::VIS_PrelightMip: return "PrelightVizMip";
    case ren::VIS_PrelightPage: return "PrelightVizPage";
    default: return "Prelight";
    }
}

} // namespace tesk
