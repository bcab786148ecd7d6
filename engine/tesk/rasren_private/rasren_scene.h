// Scenes and scene viewports as far as the renderer's stack needs them: a scene is linked into
// its renderer's list and has its own material library; a scene viewport holds its rectangle,
// camera matrices, background and scene. Drawing the scene comes with scene rendering.
#pragma once

#include "qo/color.h"
#include "qo/dlist.h"
#include "qo/vecmath.h"
#include "tesk/material.h"
#include "tesk/rasren.h"
#include "tesk/rasren_private/rasren_engines.h"

namespace tesk {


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

class RasRenSceneViewport : public RasRenViewport, public ren::SceneViewport {
public:
    RasRenSceneViewport(const qo::Rect<int>& rect, qo::RefNoCount<RasRenScene> scene)
        : RasRenViewport(rect), scene(scene) {}

    bool getOpaque() const override { return background.a >= 1.0f; }
    // Nothing is drawn yet: scene drawing comes with scene rendering.
    void render() override {}
    void setRect(const qo::Rect<int>& r) override { rect = r; }
    void setBackground(const qo::Color4f& color) override { background = color; }
    // A scene of another renderer kind becomes null.
    void setScene(qo::RefNoCount<ren::Scene> s) override { scene = dynamic_cast<RasRenScene*>(s.get()); }
    void setViewMatrix(const qo::Mat4x4f& m) override { view = m; }
    void setProjectionMatrix(const qo::Mat4x4f& m) override { projection = m; }

    qo::Color4f background{0, 0, 0, 0};
    qo::Ref<RasRenScene> scene;
    qo::Mat4x4f view = qo::Mat4x4f::identity();
    qo::Mat4x4f projection = qo::Mat4x4f::identity();
    qo::Ref<RasRenRenderChain> renderChain;
};

} // namespace tesk
