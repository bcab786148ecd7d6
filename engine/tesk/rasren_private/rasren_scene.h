// The renderer's scene: linked into its renderer's list, with its own material library.
#pragma once

#include "qo/dlist.h"
#include "tesk/material.h"
#include "tesk/renderer.h"

namespace tesk {

class RasRen;

class RasRenScene : public ren::Scene, public qo::DListItem<RasRenScene> {
public:
    explicit RasRenScene(RasRen* renderer);
    ~RasRenScene() override;
    // The renderer is going.
    void orphan();

    RasRen* renderer() const { return mRenderer; }
    MaterialLibrary* materialLibrary() const { return mMaterialLibrary; }
    double time = 0;

private:
    RasRen* mRenderer;
    MaterialLibrary* mMaterialLibrary;
};

} // namespace tesk
