/*
 * Carries one scene viewport's frame through a set of render targets into the result target.
 * rebuildGBuffer derives the G-buffer, post and compose targets from the result target's size and
 * the resolution scale, and the frame steps do nothing until a G-buffer exists. They run in the
 * order beginFrame, beginSolid, endSolid, applyHDR, endFrame, and choose by draw mask which
 * G-buffer textures are written. endFrame and the download copy draw through renderPostQuad, which
 * leaves its target current. The download alternates between two targets, so a read gets the copy
 * before the latest.
 */
#include <cstring>

#include "qo/log.h"
#include "tesk/rasmesh.h"
#include "tesk/rasren.h"
#include "tesk/rasren_private/rasren_chained_viewport.h"
#include "tesk/rasren_private/rasren_effect.h"
#include "tesk/rasren_private/rasren_hdr_pipeline.h"
#include "tesk/rasren_private/rasren_render_chain.h"

namespace tesk {

namespace {

// In the order of the Slot enum: updateBindingSlots stores the slot of name i in mBindingSlots[i].
const char* const kSlotNames[RasRenRenderChain::SLOT_Count] = {"PosAndScale", "cameraPos", "Time",
                                                                "PostSourceTexture"};
// Lower left corner, then width and height, in clip coordinates: 2 by 2 from (-1, -1) covers the
// whole target.
const qo::Vec4<float> kWhole{-1, -1, 2, 2};

} // namespace

RasRenRenderChain::RasRenRenderChain(RasRen* renderer, RasRenChainedViewport* viewport,
                                     float resolutionScale, bool hdr, qo::Ref<Texture> exposureWeighting)
    : mRenderer(renderer), mRasterizer(renderer->rasterizer()), mHdr(hdr), mResolutionScale(resolutionScale),
      mViewport(viewport) {
    if (mViewport) {
        mViewport->setRenderChain(this);
        mViewport->setResolutionScale(resolutionScale);
    }
    mPostEffect = renderer->getRasRenEffect("Post", false);
    updateBindingSlots();
    mQuadMesh = renderer->getQuadMesh();
    mPips.max_load_factor(1.0f);
    if (hdr) {
        qo::Ref<Texture> weighting =
            exposureWeighting ? renderer->getRasterizerTexture(exposureWeighting.get()) : qo::Ref<Texture>();
        // No target exists yet at this point; rebuildGBuffer hands the pipeline the G-buffer and
        // compose target through bind each time it makes them.
        mHdrPipeline = new RasRenHdrPipeline(renderer, this, weighting.get());
    }
}

// Defined here, where the types the header only forward-declares are complete, because the
// reference members release them.
RasRenRenderChain::~RasRenRenderChain() = default;

// The slot numbers are cached, so a changed binding table takes effect only when this runs again.
// Without a table they are all -1.
void RasRenRenderChain::updateBindingSlots() {
    MaterialBindingTable* table = mRasterizer->getBindingTable();
    for (int i = 0; i < SLOT_Count; ++i) mBindingSlots[i] = table ? table->getSlot(kSlotNames[i]) : -1;
}

// [SECTION] Settings

void RasRenRenderChain::setVisualization(ren::Visualization v) {
    mVisualization = v;
    if (mHdrPipeline) mHdrPipeline->setVisualization(v);
}

void RasRenRenderChain::setResolutionScaling(float scale) {
    mResolutionScale = scale;
    // The lighting engine scales its rectangles by the viewport's copy.
    if (mViewport) mViewport->setResolutionScale(scale);
    // With no result target bound this returns at once, and the stored scale is used by the first
    // build after one is bound.
    rebuildGBuffer();
}

void RasRenRenderChain::placePip(PipItem& item) const {
    // Before the first build there is no size to place against: the overlay waits for it.
    if (mGBufferWidth <= 0 || mGBufferHeight <= 0) return;
    const float w = float(mGBufferWidth), h = float(mGBufferHeight);
    const qo::Rect<int>& r = item.rect;
    // Pixels count down from the top, clip y counts up, so the lower left corner comes from y1. In
    // a 1280 x 720 G-buffer the rectangle (0, 0)-(320, 180) becomes x -1, y 1 - 360/720 = 0.5,
    // width 0.5, height 0.5: the top left quarter of each axis. The rectangle is measured in
    // scaled G-buffer pixels, not in pixels of the result target.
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
    // Ids count up and removePip does not give them back, so an old id cannot come to name a newer
    // overlay.
    const int id = mNextPipId++;
    mPips[id] = std::move(item);
    return id;
}

// [SECTION] Targets

void RasRenRenderChain::bindToResultTarget(qo::RefNoCount<ras::RenderTarget> target) {
    // The same target passes this test when its size has changed since the last build. Binding
    // null drops the result target but keeps the built ones; endFrame then draws nothing.
    if (target.get() == mResultTarget.get() &&
        (!target || (target->width() == mResultWidth && target->height() == mResultHeight)))
        return;
    mResultTarget = target.get();
    rebuildGBuffer();
}

void RasRenRenderChain::rebuildGBuffer() {
    if (!mResultTarget) return;
    const int rw = mResultTarget->width(), rh = mResultTarget->height();
    // The scaled size is cut down to whole pixels: 1279 at a scale of 0.5 gives 639.
    const int w = int(float(rw) * mResolutionScale), h = int(float(rh) * mResolutionScale);
    // The post target follows the unscaled size, so a new result size rebuilds even when the
    // scaled size comes out the same.
    if (w == mGBufferWidth && h == mGBufferHeight && rw == mResultWidth && rh == mResultHeight) return;
    // Returning before the sizes are recorded keeps the previous targets in use, and lets the next
    // call try again.
    if (w < 1 || h < 1 || rw < 1 || rh < 1) {
        QO_LOG_INFO << "Render chain: no targets for a scaled size of " << w << " x " << h;
        return;
    }
    mGBufferWidth = w;
    mGBufferHeight = h;
    mResultWidth = rw;
    mResultHeight = rh;
    ++mRebuilds;

    // Texture 0 is the scene colour: linear half floats with HDR, otherwise 8 bits stored as sRGB.
    // Texture 2 is the single float channel that the depth visualization shows.
    TextureFormat formats[4] = {mHdr ? TF_RGBA16F : TF_A8R8G8B8, TF_A8R8G8B8, TF_R32F, TF_A8R8G8B8};
    bool srgb[4] = {!mHdr, true, false, false};
    mGBuffer = mRasterizer->createRenderTarget(4, formats, srgb, TF_D24S8, w, h, 1, TF_AllLinear);
    TextureFormat colour = TF_A8R8G8B8;
    bool colourSrgb = true;
    mPostTarget = mRasterizer->createRenderTarget(1, &colour, &colourSrgb, TF_D0, rw, rh, 1, TF_AllLinear);
    int own = -1;
    // Created from the G-buffer, so it has to be remade with each new one, and the HDR pipeline
    // must then be bound to both again.
    mComposeTarget = mGBuffer->createSuperTarget(1, &colour, &colourSrgb, &own, TF_D24S8, true);
    if (mHdrPipeline) mHdrPipeline->bind(mGBuffer.get(), mComposeTarget.get());
    // Only overlays still waiting for a size are placed. One already placed keeps its clip
    // coordinates, so after a resize it covers the same share of the target.
    for (auto& [id, item] : mPips)
        if (!item.placed) placePip(item);
}

// Works on the effect's current technique, so the technique must be selected first; selecting
// another one afterwards leaves that one without these textures.
void RasRenRenderChain::bindGBufferForRead(qo::RefNoCount<RasRenEffect> effect, int slot1, int slot2, int slot3) {
    RasRenTechnique* t = effect ? effect->currentTechnique() : nullptr;
    if (!mGBuffer || !t || !t->program()) return;
    ras::HalTextureBlock* block = t->program()->textureBlock.get();
    block->setTexture(slot1, mGBuffer->getTexture(1));
    block->setTexture(slot2, mGBuffer->getTexture(2));
    block->setTexture(slot3, mGBuffer->getTexture(3));
}

// [SECTION] The frame

void RasRenRenderChain::beginFrame() {
    if (!mGBuffer) return;
    mRasterizer->setRenderTarget(mGBuffer.get());
    if (mViewport) {
        const qo::Rect<int>& r = mViewport->viewportRect();
        mGBuffer->setViewport(
            {r.x0, r.y0, int(float(r.x1) * mResolutionScale), int(float(r.y1) * mResolutionScale)});
    } else {
        mGBuffer->setViewport({0, 0, mGBufferWidth, mGBufferHeight});
    }
    // The mask has one bit per G-buffer texture: 1 is texture 0, 2 is texture 1, 4 is texture 2,
    // and -1 is all of them. Separate masks allow a different clear colour for each texture.
    mGBuffer->setDrawMask(1);
    mRasterizer->clear(ras::CLEAR_Color | ras::CLEAR_Depth | ras::CLEAR_Stencil, qo::Color4f(0, 0, 0, 0), 1.0f, 0);
    mGBuffer->setDrawMask(2);
    mRasterizer->clear(ras::CLEAR_Color, qo::Color4f(0, 0, 0, 1), 1.0f, 0);
    mGBuffer->setDrawMask(-1);
}

void RasRenRenderChain::beginSolid() {
    if (!mGBuffer) return;
    // Sets only the depth texture to 1, the same far value beginFrame gives the depth buffer, so
    // pixels no solid geometry covers read as farthest.
    mGBuffer->setDrawMask(4);
    mRasterizer->clear(ras::CLEAR_Color, qo::Color4f(1, 1, 1, 1), 1.0f, 0);
    mGBuffer->setDrawMask(-1);
}

void RasRenRenderChain::endSolid() {
    // From here on drawing reaches texture 0 alone, so textures 1 to 3 keep what the solid pass
    // wrote and bindGBufferForRead can offer them to later passes.
    if (mGBuffer) mGBuffer->setDrawMask(1);
}

void RasRenRenderChain::applyHDR() {
    if (!mHdrPipeline || !mGBuffer) return;
    mHdrPipeline->apply(float(qo::cyclesToMilliseconds(mTimer.elapsedCycles())));
    mHdrPipeline->composeScene(mComposeTarget.get());
    // What is drawn between this step and endFrame lands in the compose target, whose texture 0
    // endFrame takes as its source on an HDR chain.
    mRasterizer->setRenderTarget(mComposeTarget.get());
}

void RasRenRenderChain::endFrame() {
    if (!mGBuffer || !mResultTarget) return;
    switch (mVisualization) {
    case ren::VIS_GBuffer:
        mRasterizer->setRenderTarget(mResultTarget.get());
        // Four panels 0.99 wide and high, with a gap of 0.02 in the middle: textures 0 and 1
        // below, 2 and 3 above. The visualizations return early, so FXAA, appended techniques and
        // overlays are left out.
        renderPostQuad("Default", mGBuffer->getTexture(0), mResultTarget.get(), {-1, -1, 0.99f, 0.99f});
        renderPostQuad("Default", mGBuffer->getTexture(1), mResultTarget.get(), {0.01f, -1, 0.99f, 0.99f});
        renderPostQuad("PostCopyDepthViz", mGBuffer->getTexture(2), mResultTarget.get(), {-1, 0.01f, 0.99f, 0.99f});
        renderPostQuad("Default", mGBuffer->getTexture(3), mResultTarget.get(), {0.01f, 0.01f, 0.99f, 0.99f});
        return;
    case ren::VIS_GBuffer1:
    case ren::VIS_GBuffer3:
    case ren::VIS_GBufferDepth: {
        mRasterizer->setRenderTarget(mResultTarget.get());
        const int index = mVisualization == ren::VIS_GBuffer1 ? 1 : mVisualization == ren::VIS_GBuffer3 ? 3 : 2;
        renderPostQuad(index == 2 ? "PostCopyDepthViz" : "Default", mGBuffer->getTexture(index), mResultTarget.get(),
                       kWhole);
        return;
    }
    default:
        break;
    }
    qo::RefNoCount<Texture> source = mHdr && mComposeTarget ? mComposeTarget->getTexture(0) : mGBuffer->getTexture(0);
    // With an odd number of appended techniques the first pass goes to the post target, so
    // that the last one always lands in the result.
    ras::RenderTarget* a = mTechniques.size() % 2 ? mPostTarget.get() : mResultTarget.get();
    ras::RenderTarget* b = a == mPostTarget.get() ? mResultTarget.get() : mPostTarget.get();
    renderPostQuad(mFxaa ? "FXAA" : "Default", source, a, kWhole);
    // The targets swap roles at each step. One technique: source to post, post to result. Two:
    // source to result, result to post, post to result. No pass reads the target it writes.
    for (size_t i = 0; i < mTechniques.size(); ++i) {
        ras::RenderTarget* from = i % 2 ? b : a;
        ras::RenderTarget* to = i % 2 ? a : b;
        renderPostQuad(mTechniques[i], from->getTexture(0), to, kWhole);
    }
    // renderPostQuad returns without setting a target when it cannot draw, so the result target is
    // made current explicitly.
    mRasterizer->setRenderTarget(mResultTarget.get());
    // The map has no fixed order, so which of two overlapping overlays ends on top is not defined.
    for (const auto& [id, item] : mPips)
        if (item.placed && item.texture)
            renderPostQuad(item.technique, item.texture, mResultTarget.get(), item.posAndScale);
}

void RasRenRenderChain::renderPostQuad(const std::string& technique, qo::RefNoCount<Texture> source,
                                       qo::RefNoCount<ras::RenderTarget> target, qo::Vec4<float> posAndScale) {
    renderPostQuad(technique, source, target, posAndScale, PostSetup());
}

// Without the effect, target, quad mesh or a technique of that name with a program, nothing is
// drawn or reported, and the target keeps its old contents. The previous render target is not
// restored.
void RasRenRenderChain::renderPostQuad(const std::string& technique, qo::RefNoCount<Texture> source,
                                       qo::RefNoCount<ras::RenderTarget> target, qo::Vec4<float> posAndScale,
                                       const PostSetup& setup) {
    // Effects may be loaded after the chain was made (the renderer's download chain).
    if (!mPostEffect) mPostEffect = mRenderer->getRasRenEffect("Post", false);
    if (!mPostEffect || !target || !mQuadMesh) return;
    const std::string name = technique.empty() ? std::string("Default") : technique;
    RasRenTechnique* t = mPostEffect->findTechnique(name);
    if (!t || !t->program()) return;
    mPostEffect->selectTechnique(name);
    mRasterizer->setRenderTarget(target);
    target->setViewport({0, 0, target->width(), target->height()});
    auto* quad = static_cast<RasMesh*>(mQuadMesh.get());
    mRasterizer->setIndices(quad->indexBuffer->deviceBuffer.get());
    mRasterizer->setStreamSource(quad->vertexBuffer.get());
    const MaterialGroup& g = quad->materialGroups.front();
    // Runs after the technique is selected, so the callback can set values on the current one. The
    // source texture and position follow it and win over anything it put in those two slots.
    if (setup) setup(mPostEffect.get());
    t->program()->textureBlock->setTexture(mBindingSlots[SLOT_PostSourceTexture], source);
    t->program()->parameterBlock->setVector(mBindingSlots[SLOT_PosAndScale], posAndScale);
    t->begin();
    mRasterizer->drawIndexedPrimitive(g.primType, 0, 0, quad->vertexBuffer->vertexCount, g.first, g.count);
    t->end();
}

// [SECTION] Frame download

void RasRenRenderChain::enableDownloadTarget(bool enable, int width, int height) {
    if (!enable) {
        mDownloadEnabled = false;
        mDownloadTargets[0] = nullptr;
        mDownloadTargets[1] = nullptr;
    } else {
        // A destination sized for the new size must never receive the old size's bytes.
        if (mDownloadTargets[0] && (width != mDownloadWidth || height != mDownloadHeight)) {
            mDownloadTargets[0] = nullptr;
            mDownloadTargets[1] = nullptr;
        }
        if (!mDownloadTargets[0]) {
            mDownloadWidth = width;
            mDownloadHeight = height;
            for (auto& target : mDownloadTargets) {
                TextureFormat format = TF_A8B8G8R8;
                // sRGB storage: the copy then keeps the back buffer's encoded bytes, as the
                // window shows them.
                bool srgb = true;
                target = mRasterizer->createRenderTarget(1, &format, &srgb, TF_D0, width, height, 1, TF_AllLinear);
            }
        }
        mDownloadEnabled = true;
    }
    // Every enabling call starts over at target 0 with both targets cleared to black, even when
    // the size is unchanged.
    mDownloadIndex = 0;
    if (!mDownloadEnabled) return;
    qo::Ref<ras::RenderTarget> previous;
    for (auto& target : mDownloadTargets) {
        qo::Ref<ras::RenderTarget> was = mRasterizer->setRenderTarget(target.get());
        // On the second pass setRenderTarget returns the first download target, so only the first
        // result is kept as the one to restore.
        if (!previous) previous = was;
        mRasterizer->clear(ras::CLEAR_Color | ras::CLEAR_Depth | ras::CLEAR_Stencil, qo::Color4f(0, 0, 0, 1), 1.0f, 0);
    }
    if (previous) mRasterizer->setRenderTarget(previous.get());
}

void RasRenRenderChain::doDownloadTargetCopy() {
    if (!mDownloadEnabled || !mDownloadTargets[0] || !mResultTarget) return;
    renderPostQuad("DefaultFlipped", mResultTarget->getTexture(0), mDownloadTargets[mDownloadIndex].get(), kWhole);
    // The presenter shows what the result target holds; leave it current as it was.
    mRasterizer->setRenderTarget(mResultTarget.get());
    // Now points at the older of the two copies, which is both the next to be read and the next to
    // be overwritten.
    mDownloadIndex = (mDownloadIndex + 1) % 2;
}

// After the first copy the index is 1 and this reads target 1, still black; after the second it is
// 0 and this reads the first copy. The download target stays current on return.
void RasRenRenderChain::downloadTarget(void* destination) {
    if (!mDownloadTargets[0]) return;
    ras::RenderTarget* target = mDownloadTargets[mDownloadIndex].get();
    mRasterizer->setRenderTarget(target);
    target->prepareAsyncDownload(0);
    // The destination must hold this many bytes, with rows packed without padding: 1280 x 720
    // needs 3,686,400.
    const size_t bytes = size_t(target->width()) * size_t(target->height()) * 4;
    target->processAsyncDownload(0, [&](const void* pixels) { std::memcpy(destination, pixels, bytes); });
}

} // namespace tesk
