#include <cstring>

#include "qo/log.h"
#include "tesk/rasren.h"
#include "tesk/rasren_private/rasren_effect.h"
#include "tesk/rasren_private/rasren_render_chain.h"
#include "tesk/rasren_private/rasren_scene_viewport.h"

namespace tesk {

RasRenRenderChain::RasRenRenderChain(RasRen* renderer, RasRenSceneViewport* viewport, bool hdr,
                                     qo::Ref<Texture> texture, float resolutionScale)
    : mRenderer(renderer), mViewport(viewport), mHdr(hdr), mTexture(texture), mResolutionScale(resolutionScale) {
    if (mViewport) {
        mViewport->setRenderChain(this);
        mViewport->resolutionScale = resolutionScale;
    }
}

void RasRenRenderChain::enableDownloadTarget(bool enable, int width, int height) {
    ras::Rasterizer* device = mRenderer->rasterizer();
    if (!enable) {
        mDownloadEnabled = false;
        mDownloadTargets[0] = nullptr;
        mDownloadTargets[1] = nullptr;
    } else {
        if (!mDownloadTargets[0]) {
            mDownloadWidth = width;
            mDownloadHeight = height;
            for (auto& target : mDownloadTargets) {
                TextureFormat format = TF_A8B8G8R8;
                // sRGB storage: the copy then keeps the back buffer's encoded bytes.
                bool srgb = true;
                target = device->createRenderTarget(1, &format, &srgb, TF_D0, width, height, 1, TF_AllNearest);
            }
        }
        mDownloadEnabled = true;
    }
    mDownloadIndex = 0;
    if (!mDownloadEnabled) return;
    qo::Ref<ras::RenderTarget> previous;
    for (auto& target : mDownloadTargets) {
        qo::Ref<ras::RenderTarget> was = device->setRenderTarget(target.get());
        if (!previous) previous = was;
        device->clear(ras::CLEAR_Color | ras::CLEAR_Depth | ras::CLEAR_Stencil, qo::Color4f(0, 0, 0, 1), 1.0f, 0);
    }
    if (previous) device->setRenderTarget(previous.get());
}

void RasRenRenderChain::doDownloadTargetCopy() {
    if (!mDownloadEnabled || !mDownloadTargets[0] || !resultTarget) return;
    qo::Ref<RasRenEffect> post = mRenderer->getRasRenEffect("Post", false);
    RasRenTechnique* technique = post ? post->findTechnique("DefaultFlipped") : nullptr;
    if (!technique) return;
    ras::Rasterizer* device = mRenderer->rasterizer();
    qo::Ref<ras::RenderTarget> previous = device->setRenderTarget(mDownloadTargets[mDownloadIndex].get());
    mDownloadTargets[mDownloadIndex]->setViewport({0, 0, mDownloadWidth, mDownloadHeight});
    MaterialBindingTable* table = device->getBindingTable();
    technique->program()->textureBlock->setTexture(table->getSlot("PostSourceTexture"), resultTarget->getTexture(0));
    technique->begin();
    auto* quad = static_cast<RasMesh*>(mRenderer->getQuadMesh().get());
    device->setStreamSource(quad->vertexBuffer.get());
    device->setIndices(quad->indexBuffer->deviceBuffer.get());
    device->drawIndexedPrimitive(PRIM_Triangles, 0, 0, quad->vertexBuffer->vertexCount, 0, 2);
    technique->end();
    if (previous) device->setRenderTarget(previous.get());
    mDownloadIndex = (mDownloadIndex + 1) % 2;
}

void RasRenRenderChain::downloadTarget(void* destination) {
    if (!mDownloadTargets[0]) return;
    ras::Rasterizer* device = mRenderer->rasterizer();
    ras::RenderTarget* target = mDownloadTargets[mDownloadIndex].get();
    device->setRenderTarget(target);
    target->prepareAsyncDownload(0);
    const size_t bytes = size_t(mDownloadWidth) * size_t(mDownloadHeight) * 4;
    target->processAsyncDownload(0, [&](const void* pixels) { std::memcpy(destination, pixels, bytes); });
}

} // namespace tesk
