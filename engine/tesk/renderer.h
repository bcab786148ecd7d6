// The renderer as the platform and the game see it: load the effect files, keep a stack of
// viewports and present it once per frame; make scenes, scene viewports, render chains,
// textures and meshes. createRasterRenderer makes the one implementation over the drawing
// device, its presenter, the file system and the profiler (all of which must outlive it).
//
// Does not: own the device or the presenter, or lock the OpenGL context (callers hold it while
// they present).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qo/color.h"
#include "qo/counted.h"
#include "qo/frustum.h"
#include "qo/quat.h"
#include "qo/rect.h"
#include "qo/vecmath.h"
#include "tesk/material.h"
#include "tesk/mesh.h"
#include "tesk/renderer_lighting.h"
#include "tesk/renderer_vt.h"
#include "tesk/texture_format.h"

namespace tesk {

class Filesystem;
class Font;
class Presenter;
class Profiler;

namespace ras {
class Rasterizer;
}

namespace ren {

// Stored by the renderer; nothing reads it yet.
enum RenderQuality : int32_t { RQ_Low = 0, RQ_Normal = 1, RQ_High = 2 };

// How a scene instance's draw calls read their transforms.
enum TransformKind : int32_t {
    // World transforms; the only kind tested against occluders and the frustum.
    TK_World = 0,
    // Drawn first, with a view that has no translation; never culled.
    TK_Sky = 1,
    // Never drawn by a scene viewport's passes (light and fog volumes). Every other value is
    // drawn like TK_World without culling.
    TK_NotDrawn = 4
};

// Debugging views of a scene viewport; values other than these draw normally.
enum Visualization : int32_t {
    VIS_None = 0,
    VIS_PrelightWireframe = 1,
    VIS_PrelightMip = 2,
    VIS_PrelightPage = 3,
    // Spheres at the scene's occluders (they stay once shown).
    VIS_Occluders = 4,
    VIS_GBuffer = 5,
    VIS_GBuffer1 = 6,
    VIS_GBuffer3 = 7,
    VIS_GBufferDepth = 8,
    VIS_Bloom = 9,
    VIS_HdrLevels = 10,
    VIS_BloomOff = 11
};

// A rectangle of the back buffer drawn as one layer of the renderer's viewport stack.
class Viewport : public qo::Counted {
public:
    // Back-buffer pixels, top-left origin.
    virtual void setRect(const qo::Rect<int>& rect) = 0;
};

// Everything placed in a scene. An instance outlives its scene; remove() then does nothing.
class SceneInstance : public qo::Counted {
public:
    virtual void setTransform(const qo::Mat4x4f& m) = 0;
    virtual void setTransformKind(TransformKind kind) = 0;
    // First key of the draw order: smaller values are drawn first.
    virtual void setDrawOrder(int order) = 0;
    // Takes the instance out of its scene: it is no longer drawn; a second call does nothing.
    virtual void remove() = 0;
};

class LODGroup;

// One mesh placed in a scene: one draw call per material group of the mesh.
class MeshInstance : public SceneInstance {
public:
    // count base matrices (0 or more; a negative count stops the program). The first one places
    // the mesh; skinned meshes read them as their bone palette.
    virtual void setTransforms(const qo::Mat4x4f* m, int count) = 0;
    // count copies of the mesh, each with stride matrices (m holds count x stride matrices), drawn
    // in hardware batches of 4096 where the effect has a "Batch" technique. A count of 0 ends
    // batching; a negative count, or a stride below 1 with a count, stops the program.
    virtual void setBatchTransforms(const qo::Mat4x4f* m, int stride, int count) = 0;
    // An undefined material hides the group until a defined one is set; groups out of range and
    // names that no group has are ignored.
    virtual void setMaterial(int group, const Material& material) = 0;
    virtual void setMaterial(qo::StringRange groupName, const Material& material) = 0;
    // The instance is drawn while the group's level lies in lodMin..lodMax.
    virtual void setLODGroup(qo::RefNoCount<LODGroup> group, int lodMin, int lodMax) = 0;
    // Sorted far to near by squared eye distance plus bias.
    virtual void setRequiresDistanceSort(bool on, float bias) = 0;
};

// A run of UTF-8 text in one font and colour, laid out along a baseline from an origin. Nothing is
// baked: changes show at the next frame. Bytes that are not UTF-8 draw as U+FFFD.
class TextInstance : public SceneInstance {
public:
    // Pen position of the first glyph.
    virtual void setOrigin(const qo::Vec3<float>& origin) = 0;
    // One font unit along the line, and one upwards.
    virtual void setBaseline(const qo::Vec3<float>& baseline) = 0;
    virtual void setUp(const qo::Vec3<float>& up) = 0;
    virtual void setText(qo::StringRange text) = 0;
    // A null font throws std::invalid_argument and keeps the font held.
    virtual void setFont(qo::RefNoCount<const Font> font) = 0;
    // Stored as bytes, each component rounded and clamped to 0..255.
    virtual void setColor(const qo::Color4f& color) = 0;
};

// One textured quad given as four ready-made vertices, drawn with
// "textured_unlit_transparent_nohdr".
class UIQuadInstance : public SceneInstance {
public:
    virtual void setVerts(const VertexP3C4bT2& a, const VertexP3C4bT2& b, const VertexP3C4bT2& c,
                          const VertexP3C4bT2& d) = 0;
    virtual void setTexture(qo::RefNoCount<const Texture> texture) = 0;
};

// Many copies of one mesh drawn in instanced batches, sorted into cells around the origin.
class BatchedMeshGroup : public SceneInstance {
public:
    virtual void setMaterial(int group, const Material& material) = 0;
    virtual void setMaterial(qo::StringRange groupName, const Material& material) = 0;
    // A handle for removeInstance; -1 when the instance cannot be placed.
    virtual int addInstance(const qo::Mat4x4f& m) = 0;
    // Handles that name no live instance are ignored.
    virtual void removeInstance(int handle) = 0;
    virtual void removeAllInstances() = 0;
};

// Picks a level from the distance between the camera and a reference point; its members are
// drawn at their levels only.
class LODGroup : public qo::Counted {
public:
    // Ascending distance limits: level i up to cutoffs[i], the last level beyond the last one.
    virtual void setCutoffs(const std::vector<float>& cutoffs) = 0;
    // The point, in the instance's object space, whose distance picks the level.
    virtual void setReference(qo::RefNoCount<MeshInstance> instance, const qo::Vec3<float>& point) = 0;
    virtual void remove() = 0;
};

// A sphere that hides the world instances wholly behind it.
class Occluder : public qo::Counted {
public:
    // Until a sphere is set the occluder hides nothing.
    virtual void setSphere(const qo::Sphere& sphere) = 0;
    virtual void remove() = 0;
};

class Renderer;

// What a scene viewport shows; made by the renderer's createScene. Instances it hands out keep
// living after the scene dies.
class Scene : public qo::Counted {
public:
    // Null once the renderer has gone.
    virtual Renderer* getRenderer() const = 0;
    // Takes out every mesh instance (texts and quads too); level-of-detail groups and occluders
    // stay.
    virtual void clear() = 0;
    virtual qo::Ref<LightingEnvironment> createLightingEnvironment() = 0;
    // The mesh must come from the renderer's mesh factory and the environment, when given, from
    // this scene. The instance joins the scene's default level-of-detail group at level 0.
    virtual qo::Ref<MeshInstance> addMesh(qo::RefNoCount<Mesh> mesh, qo::RefNoCount<LightingEnvironment> environment,
                                          const qo::Mat4x4f& transform, TransformKind kind) = 0;
    // A text drawn glyph by glyph from the renderer's glyph cache; a null font throws
    // std::invalid_argument (nothing is added).
    virtual qo::Ref<TextInstance> addText(const qo::Vec3<float>& origin, const qo::Vec3<float>& baseline,
                                          const qo::Vec3<float>& up, qo::StringRange text,
                                          qo::RefNoCount<const Font> font, const qo::Color4f& color,
                                          const qo::Mat4x4f& transform, TransformKind kind) = 0;
    // The texture must come from the renderer's texture factory or its device. In a scene whose
    // renderer has gone the quad is kept but never drawn.
    virtual qo::Ref<UIQuadInstance> addUIQuad(const VertexP3C4bT2& a, const VertexP3C4bT2& b, const VertexP3C4bT2& c,
                                              const VertexP3C4bT2& d, qo::RefNoCount<const Texture> texture,
                                              const qo::Mat4x4f& transform, TransformKind kind) = 0;
    // The same conditions on mesh and environment as addMesh; the mesh needs a material group.
    virtual qo::Ref<BatchedMeshGroup> addBatchedMeshGroup(qo::RefNoCount<Mesh> mesh,
                                                          qo::RefNoCount<LightingEnvironment> environment,
                                                          const qo::Mat4x4f& transform, TransformKind kind) = 0;
    virtual qo::Ref<LODGroup> addLODGroup() = 0;
    virtual qo::Ref<Occluder> addOccluder() = 0;
    // Handed to the effects as the first component of "Time".
    virtual void setTime(double time) = 0;
};

// A viewport that shows a scene through a camera (view and projection matrices).
class SceneViewport : public virtual Viewport {
public:
    // Only the alpha counts: 1 or more makes the viewport opaque, and an opaque viewport is
    // cleared to this colour before it draws.
    virtual void setBackground(const qo::Color4f& color) = 0;
    // A cube texture drawn behind the scene; null switches it off.
    virtual void setSkyboxBackground(qo::RefNoCount<Texture> texture, const qo::Quatf& orientation) = 0;
    // The scene must come from the same renderer's createScene, or be null (nothing is drawn).
    virtual void setScene(qo::RefNoCount<Scene> scene) = 0;
    virtual void setViewMatrix(const qo::Mat4x4f& m) = 0;
    // Culling volume for culling done before the next frame, which rebuilds it.
    virtual void setFrustum(const qo::Frustum& f) = 0;
    // Near and far distances and whether the view is orthographic follow from the matrix.
    virtual void setProjectionMatrix(const qo::Mat4x4f& m) = 0;
    virtual void setVisualization(Visualization v) = 0;
    // Shows or hides the virtual-texture feedback buffer over the viewport (needs a render chain).
    virtual void toggleFeedbackBufferPip() = 0;
};

// The targets and post-processing passes behind a scene viewport.
class RenderChain : public qo::Counted {
public:
    // Post techniques run in append order after the scene; they cannot be removed.
    virtual void appendTechnique(const std::string& technique) = 0;
    virtual void setVisualization(Visualization v) = 0;
    // The scene is drawn at the result target's size times scale.
    virtual void setResolutionScaling(float scale) = 0;
    virtual void enableFXAA(bool on) = 0;
    // A texture drawn over the result at rect (pixels from the top left of the scaled scene);
    // returns the overlay's id for removePip.
    virtual int addPip(const qo::Rect<int>& rect, qo::RefNoCount<Texture> texture, const std::string& technique) = 0;
    virtual void removePip(int id) = 0;
};

class Renderer {
public:
    virtual ~Renderer() = default;

    // The convention of the device underneath, for the projections the caller builds.
    virtual qo::ClipSpaceConvention getClipSpaceConvention() = 0;
    // Never null; not owned by the caller.
    virtual TextureFactory* getTextureFactory() = 0;
    virtual TextureBufferFactory* getTextureBufferFactory() { return nullptr; }
    virtual MeshFactory* getMeshFactory() { return nullptr; }
    virtual VirtualTextureEngine* getVirtualTextureEngine() { return nullptr; }
    virtual qo::Ref<Scene> createScene() { return nullptr; }
    // Opens the effect definition file at the virtual path and registers its effects; a file
    // that cannot be opened is logged and skipped; an effect without a name or with a name
    // registered before stops the program; a JSON syntax error throws std::runtime_error.
    virtual void loadEffects(const std::string& path) = 0;
    virtual qo::Ref<RenderChain> createRenderChain(qo::RefNoCount<SceneViewport> viewport, float resolutionScale,
                                                   bool hdr, qo::Ref<Texture> texture) {
        (void)viewport, (void)resolutionScale, (void)hdr, (void)texture;
        return nullptr;
    }
    // A new viewport over rect (identity matrices), not yet on the stack.
    virtual qo::Ref<SceneViewport> createSceneViewport(const qo::Rect<int>& rect, qo::RefNoCount<Scene> scene) {
        (void)rect, (void)scene;
        return nullptr;
    }
    virtual void clearViewportStack() {}
    // Puts the viewport on top of the stack (moving it when it is already there).
    virtual void addViewport(qo::RefNoCount<Viewport> viewport) { (void)viewport; }
    virtual void removeViewport(qo::RefNoCount<Viewport> viewport) { (void)viewport; }
    // Draws the viewport stack into the back buffer and presents it; under the context lock.
    virtual void present() = 0;
    virtual void setRenderQuality(RenderQuality quality) { (void)quality; }
    // A frozen copy of the material ready for drawing.
    virtual Material optimizeMaterial(Material material) { return material; }
    virtual void enableDownloadTarget(bool enable, int width, int height) { (void)enable, (void)width, (void)height; }
    virtual void downloadTarget(void* destination) { (void)destination; }
};

} // namespace ren

// A new renderer owned by the caller; it keeps its own reference to the file system.
ren::Renderer* createRasterRenderer(ras::Rasterizer* rasterizer, Presenter* presenter,
                                    qo::RefNoCount<Filesystem> filesystem, Profiler& profiler);

} // namespace tesk
