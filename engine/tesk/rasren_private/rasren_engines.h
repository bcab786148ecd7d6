// The engines the renderer creates for lighting, glyph caching and virtual texturing, and the
// render chain. Placeholders for now: they hold what the renderer gives them and answer the
// calls the renderer makes each frame; drawing with them comes with scene rendering.
#pragma once

#include "qo/counted.h"
#include "tesk/material.h"
#include "tesk/rasterizer.h"
#include "tesk/renderer.h"
#include "tesk/texture_format.h"

namespace tesk {

class RasRen;
class RasRenSceneViewport;

class RasRenLightingEngine {
public:
    explicit RasRenLightingEngine(RasRen* renderer) : mRenderer(renderer) {}
    RasRen* renderer() const { return mRenderer; }

private:
    RasRen* mRenderer;
};

// Whole-font glyph textures.
class FontBitmapMemo {
public:
    FontBitmapMemo(TextureFactory* factory, MaterialLibrary* library) : mFactory(factory), mLibrary(library) {}
    TextureFactory* factory() const { return mFactory; }
    MaterialLibrary* library() const { return mLibrary; }

private:
    TextureFactory* mFactory;
    MaterialLibrary* mLibrary;
};

// Per-character glyph textures, pruned once per frame.
class CharBitmapCache {
public:
    CharBitmapCache(TextureFactory* factory, MaterialLibrary* library) : mFactory(factory), mLibrary(library) {}
    void prune() { ++mPrunes; }
    int pruneCount() const { return mPrunes; }
    TextureFactory* factory() const { return mFactory; }
    MaterialLibrary* library() const { return mLibrary; }

private:
    TextureFactory* mFactory;
    MaterialLibrary* mLibrary;
    int mPrunes = 0;
};

class RasRenVirtualTextureEngine : public ren::VirtualTextureEngine {
public:
    explicit RasRenVirtualTextureEngine(RasRen* renderer) : mRenderer(renderer) {}
    // Cache texture size and page size in texels.
    virtual void setCacheSize(int width, int height, int pageSize) {
        mCacheWidth = width;
        mCacheHeight = height;
        mPageSize = pageSize;
    }
    virtual bool advanced() const = 0;
    int cacheWidth() const { return mCacheWidth; }
    int cacheHeight() const { return mCacheHeight; }
    int pageSize() const { return mPageSize; }

protected:
    RasRen* mRenderer;
    int mCacheWidth = 0, mCacheHeight = 0, mPageSize = 0;
};

// Devices with CAP_AdvancedVirtualTexturing.
class RasRenVirtualTextureEngineAdvanced : public RasRenVirtualTextureEngine {
public:
    using RasRenVirtualTextureEngine::RasRenVirtualTextureEngine;
    bool advanced() const override { return true; }
};

// Every other device, the OpenGL one included.
class RasRenVirtualTextureEngineDownlevel : public RasRenVirtualTextureEngine {
public:
    using RasRenVirtualTextureEngine::RasRenVirtualTextureEngine;
    bool advanced() const override { return false; }
};

// The targets behind a scene viewport, and the renderer's frame download. Only the download
// part works yet: two download targets written in turn after each frame, read back a frame late.
class RasRenRenderChain : public ren::RenderChain {
public:
    RasRenRenderChain(RasRen* renderer, RasRenSceneViewport* viewport, bool hdr, qo::Ref<Texture> texture,
                      float resolutionScale)
        : mRenderer(renderer), mViewport(viewport), mHdr(hdr), mTexture(texture), mResolutionScale(resolutionScale) {}

    // The targets' size is fixed at the first enable; disabling releases them.
    void enableDownloadTarget(bool enable, int width, int height);
    // Copies the result target into the next download target (the renderer's present calls it).
    void doDownloadTargetCopy();
    // Reads the download target filled one copy before the latest into destination
    // (width x height x 4 bytes, b, g, r, a, top row first).
    void downloadTarget(void* destination);

    qo::Ref<ras::RenderTarget> resultTarget;
    int downloadWidth() const { return mDownloadWidth; }
    int downloadHeight() const { return mDownloadHeight; }
    int downloadIndex() const { return mDownloadIndex; }

private:
    RasRen* mRenderer;
    [[maybe_unused]] RasRenSceneViewport* mViewport;
    [[maybe_unused]] bool mHdr;
    qo::Ref<Texture> mTexture;
    [[maybe_unused]] float mResolutionScale;
    qo::Ref<ras::RenderTarget> mDownloadTargets[2];
    bool mDownloadEnabled = false;
    int mDownloadWidth = 1280, mDownloadHeight = 720;
    int mDownloadIndex = 0;
};

} // namespace tesk
