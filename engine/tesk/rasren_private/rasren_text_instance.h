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
    void setTransform(const qo::Mat4x4f& m) override { mTransform = m; }
    void setTransformKind(ren::TransformKind k) override { mKind = k; }
    void setDrawOrder(int order) override { mDrawOrder = order; }
    void remove() override;

    // [SECTION] ren::TextInstance
    void setOrigin(const qo::Vec3<float>& o) override { mOrigin = o; }
    void setBaseline(const qo::Vec3<float>& b) override { mBaseline = b; }
    void setUp(const qo::Vec3<float>& u) override { mUp = u; }
    void setText(qo::StringRange t) override { mText = t.str(); }
    void setFont(qo::RefNoCount<const Font> f) override;
    void setColor(const qo::Color4f& c) override { mColor = qo::Color4b(c); }

    // The scene is going.
    void orphan() { mScene = nullptr; }

    RasRenSceneOwner* scene() const { return mScene; }  // null once orphaned

    // What the scene viewport lays out each frame.
    const qo::Mat4x4f& transform() const { return mTransform; }
    ren::TransformKind kind() const { return mKind; }
    int32_t drawOrder() const { return mDrawOrder; }
    const qo::Vec3<float>& origin() const { return mOrigin; }
    const qo::Vec3<float>& baseline() const { return mBaseline; }
    const qo::Vec3<float>& up() const { return mUp; }
    const std::string& text() const { return mText; }
    const Font* font() const { return mFont.get(); }
    qo::Color4b color() const { return mColor; }

private:
    RasRenSceneOwner* mScene;
    qo::Mat4x4f mTransform;
    ren::TransformKind mKind;
    int32_t mDrawOrder = 0;
    qo::Vec3<float> mOrigin, mBaseline, mUp;
    std::string mText;
    qo::Ref<const Font> mFont;
    qo::Color4b mColor;
};

} // namespace tesk
