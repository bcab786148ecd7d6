#include <cstring>

#include "qo/log.h"
#include "tesk/rasmesh.h"
#include "tesk/rasren.h"
#include "tesk/rasren_private/rasren_effect.h"
#include "tesk/rasren_private/rasren_hdr_pipeline.h"
#include "tesk/rasren_private/rasren_render_chain.h"
#include "tesk/rasren_private/rasren_scene_viewport.h"

namespace tesk {

namespace {

const char* const kSlotNames[RasRenRenderChain::SLOT_Count] = {"PosAndScale", "cameraPos", "Time",
                                                                "PostSourceTexture"};
const qo::Vec4<float> kWhole{-1, -1, 2, 2};

} // namespace

RasRenRenderChain::RasRenRenderChain(RasRen* renderer, qo::RefNoCount<RasRenSceneViewport> viewport,
                                     float resolutionScale, bool hdr, qo::Ref<Texture> exposureWeighting)
    : renderer(renderer), rasterizer(renderer->rasterizer()), hdr(hdr), resolutionScale(resolutionScale),
      viewport(viewport.get()) {
    if (this->viewport) {
        this->viewport->setRenderChain(this);
        this->viewport->resolutionScale = resolutionScale;
    }
    postEffect = renderer->getRasRenEffect("Post", false);
    updateBindingSlots();
    quadMesh = renderer->getQuadMesh();
    pips.max_load_factor(1.0f);
    if (hdr) {
        qo::Ref<Texture> weighting =
            exposureWeighting ? renderer->getRasterizerTexture(exposureWeighting.get()) : qo::Ref<Texture>();
        hdrPipeline = new RasRenHdrPipeline(renderer, this, weighting.get());
    }
}

RasRenRenderChain::~RasRenRenderChain() = default;

void RasRenRenderChain::updateBindingSlots() {
    MaterialBindingTable* table = rasterizer->getBindingTable();
    for (int i = 0; i < SLOT_Count; ++i) bindingSlots[i] = table ? table->getSlot(kSlotNames[i]) : -1;
}

// [SECTION] Settings

void RasRenRenderChain::setVisualization(ren::Visualization v) {
    visualization = v;
    if (hdrPipeline) hdrPipeline->visualization = v;
}

void RasRenRenderChain::setResolutionScaling(float scale) {
    resolutionScale = scale;
    // The lighting engine scales its rectangles by the viewport's copy.
    if (viewport) viewport->resolutionScale = scale;
    rebuildGBuffer();
}

void RasRenRenderChain::placePip(PipItem& item) const {
    // Before the first build there is no size to place against: the overlay waits for it.
    if (gBufferWidth <= 0 || gBufferHeight <= 0) return;
    const float w = float(gBufferWidth), h = float(gBufferHeight);
    const qo::Rect<int>& r = item.rect;
    item.posAndScale = {2.0f * float(r.x0) / w - 1.0f, 1.0f - 2.0f * float(r.y1) / h, 2.0f * float(r.x1 - r.x0) / w,
                        2.0f * float(r.y1 - r.y0) / h};
    item.placed = true;
}

int RasRenRenderChain::addPip(const qo::Rect<int>& rect, qo::RefNoCount<Texture> texture,
                              const std::string& technique) {
    PipItem item;
    item.texture = texture;
    item.technique = technique;
    item.rect = rect;
    placePip(item);
    const int id = nextPipId++;
    pips[id] = std::move(item);
    return id;
}

// [SECTION] Targets

void RasRenRenderChain::bindToResultTarget(qo::RefNoCount<ras::RenderTarget> target) {
    if (target.get() == resultTarget.get() &&
        (!target || (target->width() == resultWidth && target->height() == resultHeight)))
        return;
    resultTarget = target.get();
    rebuildGBuffer();
}

void RasRenRenderChain::rebuildGBuffer() {
    if (!resultTarget) return;
    const int rw = resultTarget->width(), rh = resultTarget->height();
    const int w = int(float(rw) * resolutionScale), h = int(float(rh) * resolutionScale);
    // The post target follows the unscaled size, so a new result size rebuilds even when the
    // scaled size comes out the same.
    if (w == gBufferWidth && h == gBufferHeight && rw == resultWidth && rh == resultHeight) return;
    if (w < 1 || h < 1 || rw < 1 || rh < 1) {
        QO_LOG_INFO << "Render chain: no targets for a scaled size of " << w << " x " << h;
        return;
    }
    gBufferWidth = w;
    gBufferHeight = h;
    resultWidth = rw;
    resultHeight = rh;
    ++rebuilds;

    TextureFormat formats[4] = {hdr ? TF_RGBA16F : TF_A8R8G8B8, TF_A8R8G8B8, TF_R32F, TF_A8R8G8B8};
    bool srgb[4] = {!hdr, true, false, false};
    gBuffer = rasterizer->createRenderTarget(4, formats, srgb, TF_D24S8, w, h, 1, TF_AllLinear);
    TextureFormat colour = TF_A8R8G8B8;
    bool colourSrgb = true;
    postTarget = rasterizer->createRenderTarget(1, &colour, &colourSrgb, TF_D0, rw, rh, 1, TF_AllLinear);
    int own = -1;
    composeTarget = gBuffer->createSuperTarget(1, &colour, &colourSrgb, &own, TF_D24S8, true);
    if (hdrPipeline) hdrPipeline->bind(gBuffer.get(), composeTarget.get());
    for (auto& [id, item] : pips)
        if (!item.placed) placePip(item);
}

void RasRenRenderChain::bindGBufferForRead(qo::RefNoCount<RasRenEffect> effect, int slot1, int slot2, int slot3) {
    RasRenTechnique* t = effect ? effect->currentTechnique() : nullptr;
    if (!gBuffer || !t || !t->program()) return;
    ras::HalTextureBlock* block = t->program()->textureBlock.get();
    block->setTexture(slot1, gBuffer->getTexture(1));
    block->setTexture(slot2, gBuffer->getTexture(2));
    block->setTexture(slot3, gBuffer->getTexture(3));
}

// [SECTION] The frame

void RasRenRenderChain::beginFrame() {
    if (!gBuffer) return;
    rasterizer->setRenderTarget(gBuffer.get());
    if (viewport) {
        const qo::Rect<int>& r = viewport->rect;
        gBuffer->setViewport(
            {r.x0, r.y0, int(float(r.x1) * resolutionScale), int(float(r.y1) * resolutionScale)});
    } else {
        gBuffer->setViewport({0, 0, gBufferWidth, gBufferHeight});
    }
    gBuffer->setDrawMask(1);
    rasterizer->clear(ras::CLEAR_Color | ras::CLEAR_Depth | ras::CLEAR_Stencil, qo::Color4f(0, 0, 0, 0), 1.0f, 0);
    gBuffer->setDrawMask(2);
    rasterizer->clear(ras::CLEAR_Color, qo::Color4f(0, 0, 0, 1), 1.0f, 0);
    gBuffer->setDrawMask(-1);
}

void RasRenRenderChain::beginSolid() {
    if (!gBuffer) return;
    gBuffer->setDrawMask(4);
    rasterizer->clear(ras::CLEAR_Color, qo::Color4f(1, 1, 1, 1), 1.0f, 0);
    gBuffer->setDrawMask(-1);
}

void RasRenRenderChain::endSolid() {
    if (gBuffer) gBuffer->setDrawMask(1);
}

void RasRenRenderChain::applyHDR() {
    if (!hdrPipeline || !gBuffer) return;
    hdrPipeline->apply(float(qo::cyclesToMilliseconds(timer.elapsedCycles())));
    hdrPipeline->composeScene(composeTarget.get());
    rasterizer->setRenderTarget(composeTarget.get());
}

void RasRenRenderChain::endFrame() {
    if (!gBuffer || !resultTarget) return;
    switch (visualization) {
    case ren::VIS_GBuffer:
        rasterizer->setRenderTarget(resultTarget.get());
        renderPostQuad("Default", gBuffer->getTexture(0), resultTarget.get(), {-1, -1, 0.99f, 0.99f});
        renderPostQuad("Default", gBuffer->getTexture(1), resultTarget.get(), {0.01f, -1, 0.99f, 0.99f});
        renderPostQuad("PostCopyDepthViz", gBuffer->getTexture(2), resultTarget.get(), {-1, 0.01f, 0.99f, 0.99f});
        renderPostQuad("Default", gBuffer->getTexture(3), resultTarget.get(), {0.01f, 0.01f, 0.99f, 0.99f});
        return;
    case ren::VIS_GBuffer1:
    case ren::VIS_GBuffer3:
    case ren::VIS_GBufferDepth: {
        rasterizer->setRenderTarget(resultTarget.get());
        const int index = visualization == ren::VIS_GBuffer1 ? 1 : visualization == ren::VIS_GBuffer3 ? 3 : 2;
        renderPostQuad(index == 2 ? "PostCopyDepthViz" : "Default", gBuffer->getTexture(index), resultTarget.get(),
                       kWhole);
        return;
    }
    default:
        break;
    }
    qo::RefNoCount<Texture> source = hdr && composeTarget ? composeTarget->getTexture(0) : gBuffer->getTexture(0);
    // With an odd number of appended techniques the first pass goes to the post target, so
    // that the last one always lands in the result.
    ras::RenderTarget* a = techniques.size() % 2 ? postTarget.get() : resultTarget.get();
    ras::RenderTarget* b = a == postTarget.get() ? resultTarget.get() : postTarget.get();
    renderPostQuad(fxaa ? "FXAA" : "Default", source, a, kWhole);
    for (size_t i = 0; i < techniques.size(); ++i) {
        ras::RenderTarget* from = i % 2 ? b : a;
        ras::RenderTarget* to = i % 2 ? a : b;
        renderPostQuad(techniques[i], from->getTexture(0), to, kWhole);
    }
    rasterizer->setRenderTarget(resultTarget.get());
    for (const auto& [id, item] : pips)
        if (item.placed && item.texture) renderPostQuad(item.technique, item.texture, resultTarget.get(), item.posAndScale);
}

void RasRenRenderChain::renderPostQuad(const std::string& technique, qo::RefNoCount<Texture> source,
                                       qo::RefNoCount<ras::RenderTarget> target, qo::Vec4<float> posAndScale) {
    renderPostQuad(technique, source, target, posAndScale, PostSetup());
}

void RasRenRenderChain::renderPostQuad(const std::string& technique, qo::RefNoCount<Texture> source,
                                       qo::RefNoCount<ras::RenderTarget> target, qo::Vec4<float> posAndScale,
                                       const PostSetup& setup) {
    // Effects may be loaded after the chain was made (the renderer's download chain).
    if (!postEffect) postEffect = renderer->getRasRenEffect("Post", false);
    if (!postEffect || !target || !quadMesh) return;
    const std::string name = technique.empty() ? std::string("Default") : technique;
    RasRenTechnique* t = postEffect->findTechnique(name);
    if (!t || !t->program()) return;
    postEffect->selectTechnique(name);
    rasterizer->setRenderTarget(target);
    target->setViewport({0, 0, target->width(), target->height()});
    auto* quad = static_cast<RasMesh*>(quadMesh.get());
    rasterizer->setIndices(quad->indexBuffer->deviceBuffer.get());
    rasterizer->setStreamSource(quad->vertexBuffer.get());
    const MaterialGroup& g = quad->materialGroups.front();
    if (setup) setup(postEffect.get());
    t->program()->textureBlock->setTexture(bindingSlots[SLOT_PostSourceTexture], source);
    t->program()->parameterBlock->setVector(bindingSlots[SLOT_PosAndScale], posAndScale);
    t->begin();
    rasterizer->drawIndexedPrimitive(g.primType, 0, 0, quad->vertexBuffer->vertexCount, g.first, g.count);
    t->end();
}

// [SECTION] Frame download

void RasRenRenderChain::enableDownloadTarget(bool enable, int width, int height) {
    if (!enable) {
        downloadEnabled = false;
        downloadTargets[0] = nullptr;
        downloadTargets[1] = nullptr;
    } else {
        // A destination sized for the new size must never receive the old size's bytes.
        if (downloadTargets[0] && (width != downloadWidth || height != downloadHeight)) {
            downloadTargets[0] = nullptr;
            downloadTargets[1] = nullptr;
        }
        if (!downloadTargets[0]) {
            downloadWidth = width;
            downloadHeight = height;
            for (auto& target : downloadTargets) {
                TextureFormat format = TF_A8B8G8R8;
                // sRGB storage: the copy then keeps the back buffer's encoded bytes, as the
                // window shows them.
                bool srgb = true;
                target = rasterizer->createRenderTarget(1, &format, &srgb, TF_D0, width, height, 1, TF_AllLinear);
            }
        }
        downloadEnabled = true;
    }
    downloadIndex = 0;
    if (!downloadEnabled) return;
    qo::Ref<ras::RenderTarget> previous;
    for (auto& target : downloadTargets) {
        qo::Ref<ras::RenderTarget> was = rasterizer->setRenderTarget(target.get());
        if (!previous) previous = was;
        rasterizer->clear(ras::CLEAR_Color | ras::CLEAR_Depth | ras::CLEAR_Stencil, qo::Color4f(0, 0, 0, 1), 1.0f, 0);
    }
    if (previous) rasterizer->setRenderTarget(previous.get());
}

void RasRenRenderChain::doDownloadTargetCopy() {
    if (!downloadEnabled || !downloadTargets[0] || !resultTarget) return;
    renderPostQuad("DefaultFlipped", resultTarget->getTexture(0), downloadTargets[downloadIndex].get(), kWhole);
    // The presenter shows what the result target holds; leave it current as it was.
    rasterizer->setRenderTarget(resultTarget.get());
    downloadIndex = (downloadIndex + 1) % 2;
}

void RasRenRenderChain::downloadTarget(void* destination) {
    if (!downloadTargets[0]) return;
    ras::RenderTarget* target = downloadTargets[downloadIndex].get();
    rasterizer->setRenderTarget(target);
    target->prepareAsyncDownload(0);
    const size_t bytes = size_t(target->width()) * size_t(target->height()) * 4;
    target->processAsyncDownload(0, [&](const void* pixels) { std::memcpy(destination, pixels, bytes); });
}

} // namespace tesk
