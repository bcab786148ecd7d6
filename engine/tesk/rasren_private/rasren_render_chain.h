// The render chain: the targets behind a scene viewport, and the renderer's frame download.
// Only the download part works yet: two download targets written in turn after each frame,
// read back a frame late.
#pragma once

#include <string>
#include <vector>

#include "qo/counted.h"
#include "qo/rect.h"
#include "tesk/rasterizer.h"
#include "tesk/renderer.h"
#include "tesk/texture_format.h"

namespace tesk {

class RasRen;
class RasRenSceneViewport;

class RasRenRenderChain : public ren::RenderChain {
public:
    // A chain made for a viewport attaches itself to it.
    RasRenRenderChain(RasRen* renderer, RasRenSceneViewport* viewport, bool hdr, qo::Ref<Texture> texture,
                      float resolutionScale);

    // [SECTION] What the scene viewport frame asks. The G-buffer, post targets and their passes
    // come with render chains: until then the frame draws straight into the result target (the
    // device's default target when none is set) and these steps do nothing.
    void beginFrame() {}
    void beginSolid() {}
    void endSolid() {}
    void applyHDR() {}
    void endFrame() {}
    void setVisualization(ren::Visualization v) { mVisualization = v; }
    void bindToResultTarget(qo::RefNoCount<ras::RenderTarget> target) { resultTarget = target.get(); }
    // A picture shown over the result; returns its entry, -1 when none can be shown yet.
    int addPip(const qo::Rect<int>& rect, qo::RefNoCount<Texture> texture, const char* technique) {
        (void)rect, (void)texture, (void)technique;
        return -1;
    }
    void removePip(int entry) { (void)entry; }
    // Appended post techniques; the scene goes to postTarget while their number is odd.
    std::vector<std::string> techniques;
    qo::Ref<ras::RenderTarget> gBuffer;
    qo::Ref<ras::RenderTarget> postTarget;

    // The targets' size is fixed at the first enable; disabling releases them.
    void enableDownloadTarget(bool enable, int width, int height);
    // Copies the result target into the next download target (the renderer's present calls it).
    void doDownloadTargetCopy();
    // Reads the download target filled one copy before the latest into destination
    // (width x height x 4 bytes, b, g, r, a, top row first).
    void downloadTarget(void* destination);

    qo::Ref<ras::RenderTarget> resultTarget;
    bool hdr() const { return mHdr; }
    float resolutionScale() const { return mResolutionScale; }
    int downloadWidth() const { return mDownloadWidth; }
    int downloadHeight() const { return mDownloadHeight; }
    int downloadIndex() const { return mDownloadIndex; }

private:
    RasRen* mRenderer;
    RasRenSceneViewport* mViewport;
    bool mHdr;
    qo::Ref<Texture> mTexture;
    float mResolutionScale;
    ren::Visualization mVisualization = ren::VIS_None;
    qo::Ref<ras::RenderTarget> mDownloadTargets[2];
    bool mDownloadEnabled = false;
    int mDownloadWidth = 1280, mDownloadHeight = 720;
    int mDownloadIndex = 0;
};

} // namespace tesk
