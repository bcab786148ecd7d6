// A viewport that shows a scene through a camera: rectangle, camera matrices, background,
// scene and render chain. Drawing the scene comes with scene rendering.
#pragma once

#include "qo/color.h"
#include "qo/counted.h"
#include "qo/vecmath.h"
#include "tesk/rasren_private/rasren_render_chain.h"
#include "tesk/rasren_private/rasren_scene.h"
#include "tesk/rasren_private/rasren_viewport.h"

namespace tesk {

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
