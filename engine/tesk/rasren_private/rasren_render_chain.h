// The render chain: the targets behind a scene viewport, and the renderer's frame download.
// Only the download part works yet: two download targets written in turn after each frame,
// read back a frame late.
#pragma once

#include "qo/counted.h"
#include "tesk/rasterizer.h"
#include "tesk/renderer.h"
#include "tesk/texture_format.h"

namespace tesk {

class RasRen;
class RasRenSceneViewport;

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
    RasRenSceneViewport* mViewport;
    bool mHdr;
    qo::Ref<Texture> mTexture;
    float mResolutionScale;
    qo::Ref<ras::RenderTarget> mDownloadTargets[2];
    bool mDownloadEnabled = false;
    int mDownloadWidth = 1280, mDownloadHeight = 720;
    int mDownloadIndex = 0;
};

} // namespace tesk
