/*
 * Holds to the rule that a text has a font, refusing null at construction and on change, and takes
 * a text out of its scene on request.
 */
#include "tesk/rasren_private/rasren_text_instance.h"

#include <stdexcept>

#include "tesk/rasren_private/rasren_scene_owner.h"

namespace tesk {

RasRenTextInstance::RasRenTextInstance(RasRenSceneOwner* s, const qo::Mat4x4f& m, ren::TransformKind k,
                                       const qo::Vec3<float>& o, const qo::Vec3<float>& b, const qo::Vec3<float>& u,
                                       qo::StringRange t, qo::RefNoCount<const Font> f, const qo::Color4f& c)
    : mScene(s), mTransform(m), mKind(k), mOrigin(o), mBaseline(b), mUp(u), mText(t.str()), mFont(f), mColor(c) {
    if (!mFont) throw std::invalid_argument("a text instance needs a font");
}

void RasRenTextInstance::remove() {
    // Once orphaned, the text has no scene to leave and this does nothing.
    if (mScene) mScene->removeText(this);
}

void RasRenTextInstance::setFont(qo::RefNoCount<const Font> f) {
    // Thrown before the member changes, so the old font stays.
    if (!f) throw std::invalid_argument("a text instance needs a font");
    if (f.get() != mFont.get()) mFont = f.get();
}

} // namespace tesk
