#include "tesk/rasren_private/rasren_ui_quad_instance.h"

#include "tesk/rasren.h"
#include "tesk/rasren_private/rasren_scene_owner.h"

namespace tesk {

namespace {
// Materials hold their textures as changeable; the quad never changes it.
qo::Ref<Texture> held(const qo::Ref<const Texture>& t) { return const_cast<Texture*>(t.get()); }
} // namespace

RasRenUIQuadInstance::RasRenUIQuadInstance(RasRenSceneOwner* s, const qo::Mat4x4f& m,
                                           ren::TransformKind k, const VertexP3C4bT2& a, const VertexP3C4bT2& b,
                                           const VertexP3C4bT2& c, const VertexP3C4bT2& d,
                                           qo::RefNoCount<const Texture> t)
    : scene(s), transform(m), kind(k), verts{a, b, c, d}, texture(t) {
    if (!scene || !scene->renderer()) return;
    material = Material(scene->renderer()->materialLibrary(), "textured_unlit_transparent_nohdr");
    material.setTexture("Texture", held(texture));
    material.freeze();
}

void RasRenUIQuadInstance::remove() {
    if (scene) scene->removeUIQuad(this);
}

void RasRenUIQuadInstance::setVerts(const VertexP3C4bT2& a, const VertexP3C4bT2& b, const VertexP3C4bT2& c,
                                    const VertexP3C4bT2& d) {
    verts[0] = a;
    verts[1] = b;
    verts[2] = c;
    verts[3] = d;
}

void RasRenUIQuadInstance::setTexture(qo::RefNoCount<const Texture> t) {
    if (t.get() != texture.get()) texture = t.get();
    // Once the scene or its renderer has gone, the material's library may be gone too.
    if (!material.defined() || !scene || !scene->renderer()) return;
    material.setTexture("Texture", held(texture));
    material.freeze();
}

} // namespace tesk
