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

#include "qo/color.h"
#include "qo/counted.h"
#include "qo/rect.h"
#include "qo/vecmath.h"
#include "tesk/material.h"
#include "tesk/mesh.h"
#include "tesk/texture_format.h"

namespace tesk {

class Filesystem;
class Presenter;
class Profiler;

namespace ras {
class Rasterizer;
}

namespace ren {

// Stored by the renderer; nothing reads it yet.
enum RenderQuality : int32_t { RQ_Low = 0, RQ_Normal = 1, RQ_High = 2 };

// Debugging views of a scene viewport; 0 draws normally.
enum Visualization : int32_t { VIS_None = 0 };

// A rectangle of the back buffer drawn as one layer of the renderer's viewport stack.
class Viewport : public qo::Counted {
public:
    // Back-buffer pixels, top-left origin.
    virtual void setRect(const qo::Rect<int>& rect) = 0;
};

// What a scene viewport shows; made by the renderer's createScene.
class Scene : public qo::Counted {};

// A viewport that shows a scene through a camera (view and projection matrices).
class SceneViewport : public virtual Viewport {
public:
    // Only the alpha counts: 1 or more makes the viewport opaque.
    virtual void setBackground(const qo::Color4f& color) = 0;
    // The scene must come from the same renderer's createScene, or be null.
    virtual void setScene(qo::RefNoCount<Scene> scene) = 0;
    virtual void setViewMatrix(const qo::Mat4x4f& m) = 0;
    virtual void setProjectionMatrix(const qo::Mat4x4f& m) = 0;
};

// The targets and post-processing passes behind a scene viewport.
class RenderChain : public qo::Counted {};

// Virtual texturing: pages of large textures streamed into one cache texture.
class VirtualTextureEngine {
public:
    virtual ~VirtualTextureEngine() = default;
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
