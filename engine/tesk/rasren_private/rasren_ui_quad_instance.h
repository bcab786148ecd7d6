// A textured user-interface quad in a renderer scene: four ready-made vertices and a frozen
// "textured_unlit_transparent_nohdr" material over its texture, made from the renderer's
// material library. A quad made in a scene whose renderer has gone has no material and is never
// drawn. Render thread only.
#pragma once

#include "qo/vecmath.h"
#include "tesk/material.h"
#include "tesk/mesh.h"
#include "tesk/renderer.h"

namespace tesk {

class RasRenSceneOwner;

class RasRenUIQuadInstance : public ren::UIQuadInstance {
public:
    RasRenUIQuadInstance(RasRenSceneOwner* scene, const qo::Mat4x4f& transform, ren::TransformKind kind,
                         const VertexP3C4bT2& a, const VertexP3C4bT2& b, const VertexP3C4bT2& c,
                         const VertexP3C4bT2& d, qo::RefNoCount<const Texture> texture);

    // [SECTION] ren::SceneInstance
    void setTransform(const qo::Mat4x4f& m) override { mTransform = m; }
    void setTransformKind(ren::TransformKind k) override { mKind = k; }
    void setDrawOrder(int order) override { mDrawOrder = order; }
    void remove() override;

    // [SECTION] ren::UIQuadInstance
    void setVerts(const VertexP3C4bT2& a, const VertexP3C4bT2& b, const VertexP3C4bT2& c,
                  const VertexP3C4bT2& d) override;
    // Without a material (see above) only the texture is kept.
    void setTexture(qo::RefNoCount<const Texture> texture) override;

    // The scene is going.
    void orphan() { mScene = nullptr; }

    // What the scene viewport hands the quad builder each frame.
    const qo::Mat4x4f& transform() const { return mTransform; }
    ren::TransformKind kind() const { return mKind; }
    int32_t drawOrder() const { return mDrawOrder; }
    const VertexP3C4bT2* verts() const { return mVerts; }  // four corners
    const Material& material() const { return mMaterial; }

private:
    RasRenSceneOwner* mScene;
    qo::Mat4x4f mTransform;
    ren::TransformKind mKind;
    int32_t mDrawOrder = 0;
    VertexP3C4bT2 mVerts[4];
    qo::Ref<const Texture> mTexture;
    Material mMaterial;
};

} // namespace tesk
