#include "tesk/rasren_private/rasren_text_instance.h"

#include <stdexcept>

#include "tesk/rasren_private/rasren_scene_owner.h"

namespace tesk {

RasRenTextInstance::RasRenTextInstance(RasRenSceneOwner* s, const qo::Mat4x4f& m, ren::TransformKind k,
                                       const qo::Vec3<float>& o, const qo::Vec3<float>& b, const qo::Vec3<float>& u,
                                       qo::StringRange t, qo::RefNoCount<const Font> f, const qo::Color4f& c)
    : scene(s), transform(m), kind(k), origin(o), baseline(b), up(u), text(t.str()), font(f), color(c) {
    if (!font) throw std::invalid_argument("a text instance needs a font");
}

void RasRenTextInstance::remove() {
    if (scene) scene->removeText(this);
}

void RasRenTextInstance::setFont(qo::RefNoCount<const Font> f) {
    if (!f) throw std::invalid_argument("a text instance needs a font");
    if (f.get() != font.get()) font = f.get();
}

} // namespace tesk
