#include "tesk/rasren_private/rasren_virtual_texture_fill.h"

#include "tesk/rasren_private/rasren_vertex_pool.h"

namespace tesk {

// [SECTION] Down-level engine

RasRenVirtualTextureEngineDownlevel::RasRenVirtualTextureEngineDownlevel(RasRen* renderer)
    : RasRenVirtualTextureEngine(renderer) {}

RasRenVirtualTextureEngineDownlevel::~RasRenVirtualTextureEngineDownlevel() { delete mBucketPool; }

void RasRenVirtualTextureEngineDownlevel::fillPages() { runQueuedWork(); }

bool RasRenVirtualTextureEngineDownlevel::forcePageResident(const ren::VTPageInfo& request,
                                                            qo::RefNoCount<RasMeshVertexBuffer> buffer) {
    (void)request;
    (void)buffer;
    return false;
}

void RasRenVirtualTextureEngineDownlevel::renderPage(const ren::VTPageInfo& request, int slot,
                                                     qo::RefNoCount<RasMeshVertexBuffer> buffer) {
    (void)request;
    (void)slot;
    (void)buffer;
}

// [SECTION] Advanced engine

RasRenVirtualTextureEngineAdvanced::RasRenVirtualTextureEngineAdvanced(RasRen* renderer)
    : RasRenVirtualTextureEngine(renderer) {}

RasRenVirtualTextureEngineAdvanced::~RasRenVirtualTextureEngineAdvanced() { delete mVertexPool; }

void RasRenVirtualTextureEngineAdvanced::fillPages() { runQueuedWork(); }

bool RasRenVirtualTextureEngineAdvanced::forcePageResident(const ren::VTPageInfo& request) {
    (void)request;
    return false;
}

void RasRenVirtualTextureEngineAdvanced::renderPage(const ren::VTPageInfo& request, int slot) {
    (void)request;
    (void)slot;
}

// [SECTION] Common to both

void RasRenVirtualTextureEngine::renderPageInit(const ren::VTPageInfo& request, int slot, qo::Mat4x4f& transform) {
    (void)request;
    (void)slot;
    transform = qo::Mat4x4f::identity();
}

} // namespace tesk
