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
    void setTransform(const qo::Mat4x4f& m) override { transform = m; }
    void setTransformKind(ren::TransformKind k) override { kind = k; }
    void setDrawOrder(int order) override { drawOrder = order; }
    void remove() override;

    // [SECTION] ren::UIQuadInstance
    void setVerts(const VertexP3C4bT2& a, const VertexP3C4bT2& b, const VertexP3C4bT2& c,
                  const VertexP3C4bT2& d) override;
    // Without a material (see above) only the texture is kept.
    void setTexture(qo::RefNoCount<const Texture> texture) override;

    // The scene is going.
    void orphan() { scene = nullptr; }

    RasRenSceneOwner* scene;
    qo::Mat4x4f transform;
    ren::TransformKind kind;
    int32_t drawOrder = 0;
    VertexP3C4bT2 verts[4];
    qo::Ref<const Texture> texture;
    Material material;
};

} // namespace tesk
