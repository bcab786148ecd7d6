#include "tesk/rasren_private/rasren_virtual_texture_fill.h"

#include <algorithm>
#include <mutex>

#include "tesk/rasren.h"
#include "tesk/rasren_private/rasren_effect.h"
#include "tesk/rasren_private/rasren_virtual_texture.h"
#include "tesk/rasterizer.h"

namespace tesk {

namespace {

// Page content: vertex format "TexCoord4".
constexpr VertexFormat kPageVertexFormat = VF_TexCoord4;

// Layers 0 and 2 (diffuse, material) clear to transparent black, layer 1 (normals) to the
// flat normal.
void clearCacheLayers(ras::RenderTarget* cache, ras::Rasterizer* device) {
    const auto all = ras::ClearFlags(ras::CLEAR_Color | ras::CLEAR_Depth | ras::CLEAR_Stencil);
    cache->setDrawMask(5);
    device->clear(all, {0, 0, 0, 0}, 1.0f, 0);
    cache->setDrawMask(2);
    device->clear(all, {0.5f, 0.5f, 0.5f, 1.0f}, 1.0f, 0);
    cache->setDrawMask(-1);
}

} // namespace

// [SECTION] Common to both engines

struct VTFill {
    using Block = RasRenVirtualTextureEngine::Block;

    template <class Engine>
    static double elapsedMs(const Engine& engine) {
        return engine.mBudget.clock ? engine.mBudget.clock() : qo::cyclesToMilliseconds(engine.mTimer.elapsedCycles());
    }

    // The filling loop. Engine supplies requestPage (asks the texture for the page's vertices into
    // its PageVertices), forcePageResident and poolNextFrame.
    template <class Engine>
    static void fillPages(Engine& engine) {
        std::lock_guard<qo::SharedMutex> lock(*engine.mMutex);
        // No cache before the first setCacheSize: nothing to fill into.
        if (!engine.mCacheTarget || engine.mSlotCount <= 0) return;
        const double start = elapsedMs(engine);
        ras::Rasterizer* device = engine.mRenderer->rasterizer();
        qo::Ref<ras::RenderTarget> previous = device->setRenderTarget(engine.mCacheTarget.get());
        if (!engine.mCacheCleared) {
            clearCacheLayers(engine.mCacheTarget.get(), device);
            engine.mCacheCleared = true;
        }
        // The budget is tested before the next page is taken: a page taken and not served would
        // be lost until the next read-back, and a dirty one would lose its invalidation.
        bool inBudget = true;
        ren::VTPageInfo request;
        while (inBudget && engine.getNextRequestedPage(&request)) {
            RasRenVirtualTexture* t = engine.texture(int(request.texture));
            if (!t) continue;
            engine.mPageGroups.clear();
            typename Engine::PageVertices vertices;
            if (!engine.requestPage(*t, request, vertices)) {
                keepDirty(engine, request);
                break;
            }
            const bool resident = engine.forcePageResident(request, vertices);
            if (!resident) engine.mAutoMipBias += 0.5f;
            t->finishPage(request);
            if (!resident) break;
            // In double: in single precision the engine's running time loses the budget after hours.
            inBudget = elapsedMs(engine) - start <= VTFillBudget::kBudgetMs;
        }
        engine.poolNextFrame();
        if (previous) device->setRenderTarget(previous.get());
    }

    // Finds or makes the page's record, gives it a slot, draws it and points the page map at it.
    template <class Engine, class... Vertices>
    static bool forcePageResident(Engine& engine, const ren::VTPageInfo& request, Vertices... vertices) {
        std::lock_guard<qo::SharedMutex> lock(*engine.mMutex);
        Block* block = engine.findOrCreateBlock(Block(request));
        if (block->slot < 0) engine.allocatePageSlot(block, request);
        if (block->slot < 0) return false;
        engine.renderPage(request, int(block->slot), vertices...);
        engine.mapPage(block, (unsigned long)block->slot);
        block->dirty = false;
        return true;
    }

    // The dirty scan clears the flag of the page it hands out; a resident page that is not
    // dirty now came from there, and must be drawn again once the mapper agrees.
    template <class Engine>
    static void keepDirty(Engine& engine, const ren::VTPageInfo& request) {
        Block key(request);
        auto it = engine.mBlocks.find(&key);
        if (it == engine.mBlocks.end()) return;
        Block* block = *it;
        if (block->slot >= 0 && !block->dirty) engine.markDirty(block);
    }

    // Draws the page's groups into the prepared cell from the current stream source; a group
    // whose effect has no page technique, or whose vertices lie outside the buffer, is skipped.
    template <class Engine>
    static void renderGroups(Engine& engine, const qo::Mat4x4f& transform, size_t vertexLimit) {
        RasRen* ren = engine.mRenderer;
        ras::Rasterizer* device = ren->rasterizer();
        MaterialBindingTable* table = device->getBindingTable();
        for (const ren::VTPageMaterialGroup& g : engine.mPageGroups) {
            if (g.vertexCount < 3 || g.firstVertex > vertexLimit || g.vertexCount > vertexLimit - g.firstVertex)
                continue;
            qo::Ref<RasRenEffect> effect = ren->getRasRenEffect(g.material.shader(), false);
            if (!effect || !effect->findTechnique(RasRenVirtualTextureEngine::renderVTPageName)) continue;
            RasRenTechnique* t = effect->selectTechnique(RasRenVirtualTextureEngine::renderVTPageName);
            if (!t->program()) continue;
            using E = RasRenVirtualTextureEngine;
            ras::HalParameterBlock* params = t->program()->parameterBlock.get();
            params->setMatrix(engine.mBindingSlots[E::SLOT_ViewProjTransform], transform);
            params->setMatrix(engine.mBindingSlots[E::SLOT_WorldViewProjTransform], transform);
            params->setMatrix(engine.mBindingSlots[E::SLOT_WorldTransform], qo::Mat4x4f::identity());
            const Material drawn = ren->getRasterizerMaterial(g.material);
            t->setParameters(drawn.getBoundParameterBlock(table).get(), true, true);
            t->begin();
            // The groups count vertices; the device counts triangles.
            device->drawPrimitive(PRIM_Triangles, int(g.firstVertex), int(g.vertexCount / 3));
            t->end();
        }
    }
};

void RasRenVirtualTextureEngine::renderPageInit(const ren::VTPageInfo& request, int slot, qo::Mat4x4f& transform) {
    ras::Rasterizer* device = mRenderer->rasterizer();
    const int column = slot % mCacheColumns;
    // The viewport counts rows from the top; on a bottom-left device that puts slot 0 at the
    // start of the cache image, where the page map's row 0 reads it.
    const int row = device->hasBottomLeftOrigin() ? mCacheRows - 1 - slot / mCacheColumns : slot / mCacheColumns;
    const int p = mPageSize;
    mCacheTarget->setViewport({column * p, row * p, column * p + p, row * p + p});
    clearCacheLayers(mCacheTarget.get(), device);

    RasRenVirtualTexture* t = texture(int(request.texture));
    // At least one page across: a level of a long texture can be less than one page high, and its
    // page rectangle (calculatePageRect) is then the whole height.
    const float across = t ? float(std::max(1, t->pagesWide() >> request.mip)) : 1.0f;
    const float down = t ? float(std::max(1, t->pagesHigh() >> request.mip)) : 1.0f;
    // A border of 2 texels on each side takes what the geometry draws just outside the page.
    const float inner = 1.0f - 4.0f / float(p);
    const float offset = (device->needHalfPixelOffset() ? 2.5f : 2.0f) / float(p);
    const qo::Mat4x4f a = qo::Mat4x4f::scaleTranslation({across, down, 1}, {-float(request.x), -float(request.y), 0});
    const qo::Mat4x4f b = qo::Mat4x4f::scaleTranslation({inner, inner, 1}, {offset, offset, 0});
    const qo::Mat4x4f c = qo::Mat4x4f::scaleTranslation({2, 2, 1}, {-1, -1, 0});
    transform = qo::mul(c, qo::mul(b, a));
}

// [SECTION] Downlevel: one pooled buffer per page

RasRenVirtualTextureEngineDownlevel::RasRenVirtualTextureEngineDownlevel(RasRen* renderer)
    : RasRenVirtualTextureEngine(renderer), mBucketPool(new RasVertexBucketPool(renderer, kPageVertexFormat)) {}

RasRenVirtualTextureEngineDownlevel::~RasRenVirtualTextureEngineDownlevel() = default;

void RasRenVirtualTextureEngineDownlevel::fillPages() { VTFill::fillPages(*this); }

bool RasRenVirtualTextureEngineDownlevel::requestPage(RasRenVirtualTexture& texture, ren::VTPageInfo& request,
                                                  PageVertices& vertices) {
    return texture.mapPage(request, mBucketPool.get(), mPageGroups, vertices.buffer);
}

bool RasRenVirtualTextureEngineDownlevel::forcePageResident(const ren::VTPageInfo& request,
                                                            qo::RefNoCount<RasMeshVertexBuffer> buffer) {
    return VTFill::forcePageResident(*this, request, buffer);
}

void RasRenVirtualTextureEngineDownlevel::renderPage(const ren::VTPageInfo& request, int slot,
                                                     qo::RefNoCount<RasMeshVertexBuffer> buffer) {
    // Without vertices the cell is still cleared: the page map must not point at what the
    // slot's previous page left there.
    qo::Mat4x4f transform;
    renderPageInit(request, slot, transform);
    if (!buffer) return;
    mRenderer->rasterizer()->setStreamSource(buffer.get());
    VTFill::renderGroups(*this, transform, size_t(buffer->vertexCount));
}

// [SECTION] Advanced: every page of a frame in one streaming buffer

RasRenVirtualTextureEngineAdvanced::RasRenVirtualTextureEngineAdvanced(RasRen* renderer)
    : RasRenVirtualTextureEngine(renderer),
      mVertexPool(new RasVertexPool(renderer, kPageVertexFormat, kPoolVertices)) {}

RasRenVirtualTextureEngineAdvanced::~RasRenVirtualTextureEngineAdvanced() = default;

void RasRenVirtualTextureEngineAdvanced::fillPages() { VTFill::fillPages(*this); }

bool RasRenVirtualTextureEngineAdvanced::requestPage(RasRenVirtualTexture& texture, ren::VTPageInfo& request,
                                                 PageVertices&) {
    return texture.mapPage(request, mVertexPool.get(), mPageGroups, mBaseVertex);
}

bool RasRenVirtualTextureEngineAdvanced::forcePageResident(const ren::VTPageInfo& request) {
    return VTFill::forcePageResident(*this, request);
}

void RasRenVirtualTextureEngineAdvanced::renderPage(const ren::VTPageInfo& request, int slot) {
    qo::Mat4x4f transform;
    renderPageInit(request, slot, transform);
    mRenderer->rasterizer()->setStreamSource(mVertexPool->buffer().get());
    VTFill::renderGroups(*this, transform, mVertexPool->used());
}

} // namespace tesk
