// The renderer over one drawing device: the registry of effects, the renderer-wide material
// library, the stack of viewports drawn each frame, the renderer's own textures, pools of quad
// buffers for the quad builder and the unit quad mesh. It is also the system's mesh factory,
// texture factory and texture-buffer factory.
//
// Threads: everything but texture creation and release runs on the frame thread, under the
// platform's OpenGL context lock. Textures may be made and released on any thread.
//
// Scene viewports draw their scenes (rasren_private/rasren_scene_viewport); the lighting engine
// made here lights them (rasren_private/rasren_lighting_engine), and the virtual texture engine
// made here streams their virtual textures' pages into its cache
// (rasren_private/rasren_virtual_texture_engine).
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "qo/counted.h"
#include "qo/dlist.h"
#include "qo/rect.h"
#include "tesk/material.h"
#include "tesk/rasmesh.h"
#include "tesk/renderer.h"
#include "tesk/texture.h"

namespace tesk {

class RasRenEffect;
class RasRenViewport;
class RasRenScene;
class RasRenRenderChain;
class RasRenLightingEngine;
class RasRenVirtualTextureEngine;
class FontBitmapMemo;
class CharBitmapCache;

class RasRen : public ren::Renderer, public RasMeshFactory, public TextureFactory, public TextureBufferFactory {
public:
    static constexpr int kQuadBatchVertices = 340;
    static constexpr int kQuadBatchIndices = 510;

    RasRen(ras::Rasterizer* rasterizer, Presenter* presenter, qo::RefNoCount<Filesystem> filesystem,
           Profiler& profiler);
    ~RasRen() override;

    // [SECTION] ren::Renderer
    qo::ClipSpaceConvention getClipSpaceConvention() override;
    TextureFactory* getTextureFactory() override { return this; }
    TextureBufferFactory* getTextureBufferFactory() override { return this; }
    MeshFactory* getMeshFactory() override { return this; }
    ren::VirtualTextureEngine* getVirtualTextureEngine() override;
    qo::Ref<ren::Scene> createScene() override;
    // The techniques' shaders are compiled and linked when a technique is first asked for.
    void loadEffects(const std::string& path) override;
    qo::Ref<ren::RenderChain> createRenderChain(qo::RefNoCount<ren::SceneViewport> viewport, float resolutionScale,
                                                bool hdr, qo::Ref<Texture> texture) override;
    qo::Ref<ren::SceneViewport> createSceneViewport(const qo::Rect<int>& rect, qo::RefNoCount<ren::Scene> scene) override;
    void clearViewportStack() override;
    // A viewport this renderer did not make (not a RasRenViewport), or null, is ignored.
    void addViewport(qo::RefNoCount<ren::Viewport> viewport) override;
    void removeViewport(qo::RefNoCount<ren::Viewport> viewport) override;
    void present() override;
    void setRenderQuality(ren::RenderQuality quality) override { mRenderQuality = quality; }
    Material optimizeMaterial(Material material) override { return getRasterizerMaterial(material); }
    void enableDownloadTarget(bool enable, int width, int height) override;
    void downloadTarget(void* destination) override;

    // [SECTION] Factories
    qo::Ref<Texture> createTexture(TextureFormat format, int width, int height, int mips, TextureFilter filter,
                                   bool srgb, unsigned category) override;
    qo::Ref<Texture> createCubeTexture(TextureFormat format, int width, int height, int mips, TextureFilter filter,
                                       bool srgb, unsigned category) override;
    qo::Ref<TextureBuffer> createTextureBuffer(TextureFormat format, int count, bool dynamic,
                                               unsigned category) override;
    qo::Ref<Texture> createTextureInternal(TextureFormat format, int width, int height, int mips, TextureFilter filter,
                                           bool cube, bool srgb, unsigned category);

    // [SECTION] For the other renderer parts
    // Built on the first call: vertices (0,0), (1,0), (1,1), (0,1), white, indices 0 1 2 2 3 0.
    qo::Ref<Mesh> getQuadMesh();
    // Buffers for one quad batch, reserved until the next present.
    qo::Ref<RasMeshVertexBuffer> getQuadVertexBuffer();
    qo::Ref<RasMeshIndexBuffer> getQuadIndexBuffer();
    // The effect of that name ("skinned_" in front when skinned); null with a log line when
    // there is none.
    qo::Ref<RasRenEffect> getRasRenEffect(const std::string& name, bool skinned);
    // A frozen copy whose renderer textures are replaced by their device textures; a texture
    // neither this renderer nor its device made stops the program.
    Material getRasterizerMaterial(const Material& material);
    // Null stays null; this renderer's textures give their device texture; others pass.
    qo::Ref<Texture> getRasterizerTexture(qo::RefNoCount<Texture> texture);

    ras::Rasterizer* rasterizer() const { return mRasterizer; }
    Presenter* presenter() const { return mPresenter; }
    Profiler& profiler() const { return mProfiler; }
    qo::RefNoCount<Filesystem> filesystem() const { return mFilesystem.get(); }
    MaterialLibrary* materialLibrary() const { return mMaterialLibrary; }
    RasRenLightingEngine* lightingEngine() const { return mLightingEngine; }
    CharBitmapCache* charBitmapCache() const { return mCharBitmapCache; }
    FontBitmapMemo* fontBitmapMemo() const { return mFontBitmapMemo; }
    ren::RenderQuality renderQuality() const { return mRenderQuality; }
    const std::vector<qo::Ref<RasRenViewport>>& viewportStack() const { return mViewportStack; }
    const std::unordered_map<std::string, qo::Ref<RasRenEffect>>& effects() const { return mEffects; }
    size_t textureCount();
    size_t sceneCount() const { return mScenes.size(); }
    size_t freeQuadBufferCount() const { return mFreeQuadVertexBuffers.size(); }

private:
    friend class RasRenScene;
    friend class RasRenTexture;

    ras::Rasterizer* mRasterizer;
    Presenter* mPresenter;
    qo::Ref<Filesystem> mFilesystem;
    Profiler& mProfiler;
    qo::Ref<qo::SharedMutex> mTextureLock;
    qo::DList<RasRenTexture> mTextures;  // guarded by mTextureLock
    std::unordered_map<std::string, qo::Ref<RasRenEffect>> mEffects;
    qo::DList<RasRenScene> mScenes;
    std::vector<qo::Ref<RasRenViewport>> mViewportStack;  // bottom first
    MaterialLibrary* mMaterialLibrary = nullptr;
    FontBitmapMemo* mFontBitmapMemo = nullptr;
    CharBitmapCache* mCharBitmapCache = nullptr;
    RasRenVirtualTextureEngine* mVirtualTextureEngine = nullptr;
    RasRenLightingEngine* mLightingEngine = nullptr;
    std::vector<qo::Ref<RasMeshVertexBuffer>> mFreeQuadVertexBuffers;
    std::vector<qo::Ref<RasMeshVertexBuffer>> mUsedQuadVertexBuffers;
    std::vector<qo::Ref<RasMeshIndexBuffer>> mFreeQuadIndexBuffers;
    std::vector<qo::Ref<RasMeshIndexBuffer>> mUsedQuadIndexBuffers;
    qo::Ref<Mesh> mQuadMesh;
    ren::RenderQuality mRenderQuality = ren::RQ_Normal;
    qo::Ref<RasRenRenderChain> mDownloadChain;
};

} // namespace tesk
