// A text in a renderer scene: laid out anew every frame by the scene viewport, glyph by glyph
// from the renderer's glyph cache. Holds a plain pointer back to its scene, cleared when the
// scene goes first. Render thread only.
#pragma once

#include <string>

#include "qo/color.h"
#include "qo/vecmath.h"
#include "tesk/font.h"
#include "tesk/renderer.h"

namespace tesk {

class RasRenSceneOwner;

class RasRenTextInstance : public ren::TextInstance {
public:
    // A null font throws std::invalid_argument: a text without a font cannot be laid out.
    RasRenTextInstance(RasRenSceneOwner* scene, const qo::Mat4x4f& transform, ren::TransformKind kind,
                       const qo::Vec3<float>& origin, const qo::Vec3<float>& baseline, const qo::Vec3<float>& up,
                       qo::StringRange text, qo::RefNoCount<const Font> font, const qo::Color4f& color);

    // [SECTION] ren::SceneInstance
    void setTransform(const qo::Mat4x4f& m) override { transform = m; }
    void setTransformKind(ren::TransformKind k) override { kind = k; }
    void setDrawOrder(int order) override { drawOrder = order; }
    void remove() override;

    // [SECTION] ren::TextInstance
    void setOrigin(const qo::Vec3<float>& o) override { origin = o; }
    void setBaseline(const qo::Vec3<float>& b) override { baseline = b; }
    void setUp(const qo::Vec3<float>& u) override { up = u; }
    void setText(qo::StringRange t) override { text = t.str(); }
    void setFont(qo::RefNoCount<const Font> f) override;
    void setColor(const qo::Color4f& c) override { color = qo::Color4b(c); }

    // The scene is going.
    void orphan() { scene = nullptr; }

    RasRenSceneOwner* scene;
    qo::Mat4x4f transform;
    ren::TransformKind kind;
    int32_t drawOrder = 0;
    qo::Vec3<float> origin, baseline, up;
    std::string text;
    qo::Ref<const Font> font;
    qo::Color4b color;
};

} // namespace tesk
