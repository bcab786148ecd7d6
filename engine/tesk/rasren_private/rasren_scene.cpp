#include "tesk/rasren_private/rasren_scene.h"

namespace tesk {

RasRenScene::RasRenScene(RasRen* renderer) : mRenderer(renderer), mMaterialLibrary(createMaterialLibrary()) {}

RasRenScene::~RasRenScene() { releaseMaterialLibrary(mMaterialLibrary); }

void RasRenScene::orphan() {
    unlink();
    mRenderer = nullptr;
}

} // namespace tesk
