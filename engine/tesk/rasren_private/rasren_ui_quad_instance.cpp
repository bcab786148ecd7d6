/*
 * Keeps the state of one quad and rebuilds its material binding when the texture changes. Setters
 * store values for the accessors to hand out later. Work on the material needs both the scene and
 * its renderer, so each path that reaches the material library checks them first.
 */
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
    : mScene(s), mTransform(m), mKind(k), mVerts{a, b, c, d}, mTexture(t) {
    if (!mScene || !mScene->renderer()) return;
    mMaterial = Material(mScene->renderer()->materialLibrary(), "textured_unlit_transparent_nohdr");
    mMaterial.setTexture("Texture", held(mTexture));
    mMaterial.freeze();
}

void RasRenUIQuadInstance::remove() {
    // After orphan() the scene pointer is null and this does nothing, so a quad may be removed
    // after its scene has gone.
    if (mScene) mScene->removeUIQuad(this);
}

void RasRenUIQuadInstance::setVerts(const VertexP3C4bT2& a, const VertexP3C4bT2& b, const VertexP3C4bT2& c,
                                    const VertexP3C4bT2& d) {
    mVerts[0] = a;
    mVerts[1] = b;
    mVerts[2] = c;
    mVerts[3] = d;
}

void RasRenUIQuadInstance::setTexture(qo::RefNoCount<const Texture> t) {
    // The reference is kept ahead of the check below, so the new texture is held even when the
    // material cannot be touched.
    if (t.get() != mTexture.get()) mTexture = t.get();
    // Once the scene or its renderer has gone, the material's library may be gone too.
    if (!mMaterial.defined() || !mScene || !mScene->renderer()) return;
    mMaterial.setTexture("Texture", held(mTexture));
    mMaterial.freeze();
}

} // namespace tesk
