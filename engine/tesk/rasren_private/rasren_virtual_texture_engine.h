// The virtual texture engine the renderer owns. It keeps its cache geometry and answers the
// scene viewport frame's calls as an engine that is not active: no feedback pass, no page
// filling, no effect binding.
#pragma once

#include "qo/counted.h"
#include "tesk/renderer.h"

namespace tesk {

class RasRen;
class RasRenEffect;
struct RasRenDrawCall;
namespace ras {
class RenderTarget;
}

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

    // [SECTION] What the scene viewport frame asks
    // False while no virtual texture exists: the frame then skips the feedback pass.
    virtual bool isActive() const { return false; }
    virtual void bindEffect(RasRenEffect* effect) { (void)effect; }
    // Runs for each draw call of the feedback pass.
    virtual void pageMappingCall(const RasRenDrawCall& drawCall) { (void)drawCall; }
    // Null while inactive.
    virtual qo::RefNoCount<ras::RenderTarget> getFeedbackBuffer() { return nullptr; }
    virtual void downloadFeedbackBuffer() {}
    virtual void flushDownloads() {}
    virtual void fillPages() {}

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

} // namespace tesk
