/*
 * Keeps one cache of equal page cells for up to 16 virtual textures and decides which page is
 * drawn next and which cell it gets. In a frame getFeedbackBuffer queues a small target, and
 * downloadFeedbackBuffer later reads a queued one back; updateActivePages turns its texels into
 * Blocks, wanted lists and a new automatic bias. getNextRequestedPage then hands out wanted and
 * dirty pages, allocatePageSlot finds a cell and mapPage writes the page-map texel. mBlocks owns
 * the Blocks, while mSlots and the wanted and dirty lists hold bare pointers to them, so a Block
 * has to leave those before it is deleted.
 */
#include "tesk/rasren_private/rasren_virtual_texture_engine.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "qo/die.h"
#include "tesk/parameterblock.h"
#include "tesk/rasren.h"
#include "tesk/rasren_private/rasren_effect.h"
#include "tesk/rasren_private/rasren_virtual_texture.h"
#include "tesk/rasterizer.h"

namespace tesk {

const TextureFormat RasRenVirtualTextureEngine::sCacheTextureFormat[3] = {TF_A8R8G8B8, TF_R8G8, TF_A8R8G8B8};
const bool RasRenVirtualTextureEngine::sCacheTextureSRGB[3] = {true, false, false};
const char* const RasRenVirtualTextureEngine::renderVTPageName = "RenderVTPage";
// Same order as the BindingSlot enum: updateBindingSlots looks the names up by enum value, so a
// new entry must go at the same place in both.
const char* const RasRenVirtualTextureEngine::sBindingSlotNames[SLOT_Count] = {
    "VTDiffuse",     "VTNormal",          "VTMaterial",        "VT_CACHE_PARAMS",        "VT_UV_PARAMS",
    "VT_SAMPLE_ADJ", "VT_MIP_PARAMS",     "ViewProjTransform", "WorldViewProjTransform", "WorldTransform"};

namespace {

using Lock = std::lock_guard<qo::SharedMutex>;

constexpr uint64_t kFnvPrime = 0x100000001B3ull;
// The FNV-1a state after one zero byte from the standard offset basis 0xCBF29CE484222325.
constexpr uint64_t kFnvStart = 0xAF63BD4C8601B7DFull;

// Strict on all four sides: rectangles that only touch do not overlap.
bool overlaps(const qo::Rect<float>& a, const qo::Rect<float>& b) {
    // A dirty region that exactly covers the page from 0.25 to 0.5 therefore leaves the pages
    // ending at 0.25 or starting at 0.5 alone.
    return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
}

} // namespace

// [SECTION] Pages

RasRenVirtualTextureEngine::Block::Block(const Block& o)
    : x(o.x), y(o.y), mip(o.mip), texture(o.texture), lastSeen(o.lastSeen), cachedHash(o.cachedHash) {}

RasRenVirtualTextureEngine::Block::Block(const ren::VTPageInfo& request)
    : x(uint16_t(request.x)), y(uint16_t(request.y)), mip(uint8_t(request.mip)), texture(uint8_t(request.texture)) {}

// The result is kept, so x, y, mip and texture must not change once a block has been hashed, least
// of all while it sits in mBlocks. A computed 0 becomes 1 because 0 marks a hash not computed yet.
uint64_t RasRenVirtualTextureEngine::Block::hash() {
    if (cachedHash) return cachedHash;
    const uint8_t bytes[5] = {uint8_t(x), uint8_t(x >> 8), uint8_t(y), uint8_t(y >> 8), mip};
    uint64_t h = kFnvStart;
    for (uint8_t b : bytes) h = (h ^ b) * kFnvPrime;
    h ^= texture;
    cachedHash = h ? h : 1;
    return cachedHash;
}

// Example: 0x12010305 holds texture 1, level 2, column 0x105 = 261 and row 3, which gives x = 261
// >> 2 = 65 and y = 3 >> 2 = 0. The stored hash is cleared because the identity has changed.
void RasRenVirtualTextureEngine::Block::decodeAddress(uint32_t value) {
    mip = uint8_t((value >> 24) & 0xF);
    texture = uint8_t(value >> 28);
    const uint32_t column = (value & 0xFF) | ((value >> 8) & 0xF00);
    const uint32_t row = ((value >> 8) & 0xFF) | ((value >> 12) & 0xF00);
    x = uint16_t(column >> mip);
    y = uint16_t(row >> mip);
    cachedHash = 0;
}

// Inverse of decodeAddress at level 0 only. A block with x = 65 at level 2 is written as column
// 65, which decodeAddress would shift down to 16.
uint32_t RasRenVirtualTextureEngine::Block::encodeAddress() const {
    return (uint32_t(x) & 0xFF) | ((uint32_t(y) & 0xFF) << 8) | (((uint32_t(x) >> 8) & 0xF) << 16) |
           (((uint32_t(y) >> 8) & 0xF) << 20) | ((uint32_t(mip) & 0xF) << 24) | ((uint32_t(texture) & 0xF) << 28);
}

// [SECTION] Construction and destruction

RasRenVirtualTextureEngine::RasRenVirtualTextureEngine(RasRen* renderer)
    : mRenderer(renderer),
      mMutex(new qo::SharedMutex(qo::SharedMutex::Recursive)),
      mConsideredPages(kLevels),
      mDirtyPages(kLevels) {
    mBlocks.max_load_factor(1.0f);
    updateBindingSlots();
}

RasRenVirtualTextureEngine::~RasRenVirtualTextureEngine() {
    {
        Lock lock(*mMutex);
        for (RasRenVirtualTexture* t : mTextures)
            if (t) t->orphan();
        // With the table empty, runQueuedWork below finds no texture to apply a reset to, and
        // texture() returns null for every identifier.
        mTextures.clear();
        mFreeTextureIds.clear();
        mRenderThread = std::thread::id();  // the renderer goes on the thread that owns the device
    }
    // Runs before the cache and pages go, so that downloads still in flight among the retired
    // items are cancelled; clearing mRenderThread lets its thread check pass.
    runQueuedWork();
    mCacheTarget = nullptr;
    mFeedbackItems.clear();
    mFeedbackPool.clear();
    for (auto& level : mConsideredPages) level.clear();
    for (auto& level : mDirtyPages) level.clear();
    mSlots.clear();
    mFreeSlots.clear();
    // The lists and the slot table were emptied first, so no bare pointer to a deleted block
    // remains in them.
    for (Block* b : mBlocks) delete b;
    mBlocks.clear();
}

void RasRenVirtualTextureEngine::updateBindingSlots() {
    MaterialBindingTable* table = mRenderer->rasterizer()->getBindingTable();
    for (int i = 0; i < SLOT_Count; ++i) mBindingSlots[i] = table->getSlot(sBindingSlotNames[i]);
    // Kept apart from the array because it is not set by bindEffect; pageMappingCall uses it to
    // read a texture identifier out of a draw call.
    mVtIdSlot = table->getSlot("VT_ID");
}

// [SECTION] ren::VirtualTextureEngine

void RasRenVirtualTextureEngine::setCacheSize(int width, int height, int pageSize) {
    Lock lock(*mMutex);
    mCacheWidth = width;
    mCacheHeight = height;
    mPageSize = pageSize;
    init();
}

void RasRenVirtualTextureEngine::init() {
    // Every page leaves the cache. The page maps are reset as a whole by the render thread rather
    // than texel by texel here, so that a resize on another thread reaches no device call.
    // Pages of textures already released leave too, whatever their identifier.
    for (Block* b : mSlots)
        if (b) flushBlock(b, false);
    for (RasRenVirtualTexture* t : mTextures)
        if (t) t->resetPageMap();
    // Must follow the flushBlock loop: with no slot held any more, this deletes every page, so
    // none carries an index from the old slot table into the new one.
    clearOldPages();
    flushDownloads();
    initCacheTexture();
    // The bias was tuned to the old number of slots, so it starts again from zero.
    mAutoMipBias = 0.0f;
}

void RasRenVirtualTextureEngine::setCacheMipBias(float bias) {
    // Locked too: bindEffect reads the bias on the render thread.
    Lock lock(*mMutex);
    // Reaches the shaders at the next bindEffect, which adds it to the automatic bias.
    mMipBias = bias;
}

qo::Ref<ren::VirtualTexture> RasRenVirtualTextureEngine::createVirtualTexture(int width, int height, int mips) {
    Lock lock(*mMutex);
    // The page size divides the texture size below, so it has to be positive.
    if (mPageSize <= 0) qo::die("createVirtualTexture: the cache size must be set first (setCacheSize)");
    if (!mCacheTarget) init();
    int id;
    // A released identifier is reused before the table grows, so the limit of 16, all that the
    // four texture bits of a feedback texel can name, is only checked when there is none to reuse.
    if (!mFreeTextureIds.empty()) {
        id = int(mFreeTextureIds.back());
        mFreeTextureIds.pop_back();
    } else {
        if (mTextures.size() >= size_t(kMaxTextures)) qo::die("Too many virtual textures allocated");
        id = int(mTextures.size());
        mTextures.push_back(nullptr);
    }
    // The size is passed in whole pages and a remainder is dropped: 1000 texels with 128-texel
    // pages give 7. The engine's table holds just a bare pointer, and removeTexture takes it out
    // again.
    auto* t = new RasRenVirtualTexture(this, id, width / mPageSize, height / mPageSize, mips);
    mTextures[size_t(id)] = t;
    // When a synchronous read-back is already due, the first feedback arrives without delay and
    // the texture need not be watched for its first draw.
    if (!mSynchronousDownload) mAwaitingFirstDraw.push_back(uint32_t(id));
    return qo::Ref<ren::VirtualTexture>(t);
}

// [SECTION] Texture identifiers

RasRenVirtualTexture* RasRenVirtualTextureEngine::texture(int id) const {
    return id >= 0 && size_t(id) < mTextures.size() ? mTextures[size_t(id)] : nullptr;
}

void RasRenVirtualTextureEngine::removeTexture(int id) {
    Lock lock(*mMutex);
    if (id < 0 || size_t(id) >= mTextures.size()) return;
    // The last entry is popped and any other leaves a null whose identifier goes on the free list.
    // Each null entry thus has one free identifier, which isActive relies on.
    if (size_t(id) + 1 == mTextures.size()) {
        mTextures.pop_back();
    } else {
        mTextures[size_t(id)] = nullptr;
        mFreeTextureIds.push_back(uint32_t(id));
    }
    mAwaitingFirstDraw.erase(std::remove(mAwaitingFirstDraw.begin(), mAwaitingFirstDraw.end(), uint32_t(id)),
                             mAwaitingFirstDraw.end());
    // The texture's resident pages stay in their slots until the next read-back, when
    // updateActivePages calls processPendingFlushes.
    mPendingFlushes.push_back(uint32_t(id));
    // Read-backs in flight may still name this identifier; dropping them keeps old requests from
    // being taken for those of a new texture that reuses it.
    flushDownloads();
}

// A shader called "rock" becomes "vrock"; an undefined material gives an empty name.
std::string RasRenVirtualTextureEngine::getVirtualMaterialShader(const Material& material) const {
    return material.defined() ? "v" + material.shader() : std::string();
}

void RasRenVirtualTextureEngine::retireScene(qo::Ref<ren::Scene> scene) {
    if (!scene) return;
    Lock lock(*mMutex);
    mRetiredScenes.push_back(std::move(scene));
}

bool RasRenVirtualTextureEngine::isActive() const {
    Lock lock(*mMutex);
    // Null entries are exactly the free identifiers, so the difference is the number of live
    // textures.
    return mTextures.size() > mFreeTextureIds.size();
}

void RasRenVirtualTextureEngine::processPendingFlushes() {
    std::vector<uint32_t> pending;
    {
        Lock lock(*mMutex);
        pending.swap(mPendingFlushes);
    }
    // The page map is left alone because the released texture is gone and its identifier may
    // already belong to a new one. An identifier queued twice does no harm, since the second pass
    // finds no slots left to free.
    for (auto it = pending.rbegin(); it != pending.rend(); ++it) flushCacheLayer(int(*it), true);
}

void RasRenVirtualTextureEngine::flushCacheLayer(int id, bool keepMap) {
    // flushBlock nulls the entry in place and does not resize mSlots, so the index stays valid
    // while pages are being freed.
    for (size_t s = 0; s < mSlots.size(); ++s) {
        Block* b = mSlots[s];
        if (!b || b->texture != id) continue;
        flushBlock(b, !keepMap);
    }
}

void RasRenVirtualTextureEngine::checkRenderThread(const char* what) const {
    const std::thread::id renderThread = mRenderThread.load();
    if (renderThread != std::thread::id() && renderThread != std::this_thread::get_id())
        qo::dief("Virtual texture engine: %s off the render thread", what);
}

void RasRenVirtualTextureEngine::runQueuedWork() {
    checkRenderThread("queued device work");
    // The queues are swapped into these locals so that the device work, and the release of the
    // references when the function returns, happen after this function has let go of the lock.
    std::vector<FeedbackItem> items;
    std::vector<qo::Ref<ras::RenderTarget>> targets;
    std::vector<qo::Ref<ren::Scene>> scenes;
    {
        Lock lock(*mMutex);
        items.swap(mRetiredItems);
        targets.swap(mRetiredTargets);
        scenes.swap(mRetiredScenes);
        for (RasRenVirtualTexture* t : mTextures)
            if (t) t->applyPendingReset();
    }
    // A fence is added only after prepareAsyncDownload, so an item without one has no download to
    // cancel.
    for (FeedbackItem& item : items)
        if (item.fence) item.target->cancelAsyncDownload(0);
}

// [SECTION] The cache

void RasRenVirtualTextureEngine::initCacheTexture() {
    TextureFormat formats[3] = {sCacheTextureFormat[0], sCacheTextureFormat[1], sCacheTextureFormat[2]};
    bool srgb[3] = {sCacheTextureSRGB[0], sCacheTextureSRGB[1], sCacheTextureSRGB[2]};
    mCacheTarget = mRenderer->rasterizer()->createRenderTarget(3, formats, srgb, TF_D0, mCacheWidth, mCacheHeight, 1,
                                                               TF_AllLinear);
    mCacheCleared = false;
    // Only whole cells count: a 1000 x 600 cache with 128-texel pages has 7 columns and 4 rows,
    // hence 28 slots, and the strips left at the edges are unused. A page size of 0 gives no
    // slots.
    mCacheColumns = mPageSize > 0 ? mCacheWidth / mPageSize : 0;
    mCacheRows = mPageSize > 0 ? mCacheHeight / mPageSize : 0;
    mSlotCount = mCacheColumns * mCacheRows;
    // Every page left the cache before this; the slots start free, slot 0 handed out first.
    mSlots.assign(size_t(mSlotCount), nullptr);
    mFreeSlots.resize(size_t(mSlotCount));
    // Slots are taken from the back, so four slots are stored as 3, 2, 1, 0.
    for (int i = 0; i < mSlotCount; ++i) mFreeSlots[size_t(i)] = uint32_t(mSlotCount - 1 - i);
}

// Leaves the effect untouched when it has no current technique or program, or when no page size is
// set, as the parameters divide by it.
void RasRenVirtualTextureEngine::bindEffect(qo::RefNoCount<RasRenEffect> effect) {
    Lock lock(*mMutex);
    RasRenTechnique* t = effect ? effect->currentTechnique() : nullptr;
    if (!t || !t->program() || mPageSize <= 0) return;
    if (mCacheTarget) {
        ras::HalTextureBlock* textures = t->program()->textureBlock.get();
        textures->setTexture(mBindingSlots[SLOT_VTDiffuse], mCacheTarget->getTexture(0));
        textures->setTexture(mBindingSlots[SLOT_VTNormal], mCacheTarget->getTexture(1));
        textures->setTexture(mBindingSlots[SLOT_VTMaterial], mCacheTarget->getTexture(2));
    }
    const float ps = float(mPageSize), cw = float(mCacheWidth), ch = float(mCacheHeight);
    ras::HalParameterBlock* params = t->program()->parameterBlock.get();
    // For a 4096 x 2048 cache with 128-texel pages this is (4096, 2048, 128, 7).
    params->setVector(mBindingSlots[SLOT_VT_CACHE_PARAMS], {cw, ch, ps, float(ceilLog2(mPageSize))});
    // Scale and offset that keep samples off the 2-texel border, then the size of a cell in cache
    // UV. With the same numbers they are 0.96875, 0.015625, 0.03125 and 0.0625, so page
    // coordinates 0 to 1 land on texels 2 to 126.
    params->setVector(mBindingSlots[SLOT_VT_UV_PARAMS], {1.0f - 4.0f / ps, 2.0f / ps, ps / cw, ps / ch});
    params->setVector(mBindingSlots[SLOT_VT_SAMPLE_ADJ], {1.0f / cw, 1.0f / ch, 0.5f / cw, 0.5f / ch});
    // The automatic and the user's bias are summed here, so the upper limit in nextAutoMipBias
    // does not bound what the shader gets.
    params->setVector(mBindingSlots[SLOT_VT_MIP_PARAMS], {mAutoMipBias + mMipBias, 0.0f, 0.0f, 0.0f});
}

// [SECTION] Feedback

void RasRenVirtualTextureEngine::feedbackSize(int backWidth, int backHeight, int& width, int& height) {
    int w = backWidth >> kFeedbackShift, h = backHeight >> kFeedbackShift;
    if (w <= 0 || h <= 0) {
        width = height = 0;
        return;
    }
    // The cap keeps the aspect ratio: the longer side decides.
    if (w > kFeedbackMaxWidth || h > kFeedbackMaxHeight) {
        // Cross-multiplied to compare the aspect ratios without division. A 1920 x 1080 back
        // buffer shifts to 480 x 270 and becomes 320 x 180; 1080 x 1920 shifts to 270 x 480 and
        // becomes 135 x 240. The side that is scaled must be computed before the other is
        // overwritten.
        if (w * kFeedbackMaxHeight < h * kFeedbackMaxWidth) {
            w = std::max(1, w * kFeedbackMaxHeight / h);
            h = kFeedbackMaxHeight;
        } else {
            h = std::max(1, h * kFeedbackMaxWidth / w);
            w = kFeedbackMaxWidth;
        }
    }
    width = w;
    height = h;
}

qo::RefNoCount<ras::RenderTarget> RasRenVirtualTextureEngine::getFeedbackBuffer() {
    // Whichever thread takes the frame step becomes the render thread; this has to come before
    // runQueuedWork, which checks it.
    mRenderThread = std::this_thread::get_id();
    runQueuedWork();
    Lock lock(*mMutex);
    ras::Rasterizer* device = mRenderer->rasterizer();
    int bw = 0, bh = 0;
    device->getBackbufferSize(bw, bh);
    // Pooled targets have the size derived from the old back buffer, so they must go before one is
    // reused below.
    if (bw != mFeedbackWidth || bh != mFeedbackHeight) {
        flushDownloads();
        mFeedbackWidth = bw;
        mFeedbackHeight = bh;
    }
    qo::Ref<ras::RenderTarget> target;
    if (!mFeedbackPool.empty()) {
        target = std::move(mFeedbackPool.back());
        mFeedbackPool.pop_back();
    } else {
        int w = 0, h = 0;
        feedbackSize(bw, bh, w, h);
        if (w == 0 || h == 0) return nullptr;
        TextureFormat format = TF_A8B8G8R8;
        bool srgb = false;
        target = device->createRenderTarget(1, &format, &srgb, TF_D24S8, w, h, 1, TF_AllLinear);
    }
    // Queued without a fence, as nothing has been drawn or read yet; the queue's reference keeps
    // the target alive for the caller.
    mFeedbackItems.push_back({nullptr, target});
    return target.get();
}

void RasRenVirtualTextureEngine::flushDownloads() {
    Lock lock(*mMutex);
    // The device work (cancelling the downloads, deleting the fences) waits for the render thread.
    for (FeedbackItem& item : mFeedbackItems) mRetiredItems.push_back(std::move(item));
    for (auto& target : mFeedbackPool) mRetiredTargets.push_back(std::move(target));
    mFeedbackItems.clear();
    mFeedbackPool.clear();
    // The queue is now empty, so there is no older read-back to fall back on; reading the next one
    // at once avoids a gap in the feedback.
    mSynchronousDownload = true;
}

void RasRenVirtualTextureEngine::readNow(FeedbackItem item) {
    ras::Rasterizer* device = mRenderer->rasterizer();
    ras::RenderTarget* target = item.target.get();
    // Back to the pool even if the read fails. It cannot be handed out before this returns,
    // because getFeedbackBuffer needs the mutex the caller holds.
    mFeedbackPool.push_back(item.target);
    std::vector<unsigned int> texels(size_t(target->width()) * size_t(target->height()));
    // The read-back reads the current target.
    qo::Ref<ras::RenderTarget> previous = device->setRenderTarget(target);
    const bool read = target->downloadTextureData(0, texels.data());
    if (previous && previous.get() != target) device->setRenderTarget(previous.get());
    // After a failed read the frame counter, the wanted lists and the bias stay as the last good
    // read-back left them.
    if (read) updateActivePages(texels.data(), int(texels.size()));
}

void RasRenVirtualTextureEngine::downloadFeedbackBuffer() {
    mRenderThread = std::this_thread::get_id();
    runQueuedWork();
    Lock lock(*mMutex);
    // Comes before the empty-queue return, so invalidated regions are collected even in a frame
    // without feedback.
    updateDirtyPages();
    if (mFeedbackItems.empty()) return;
    if (mSynchronousDownload) {
        FeedbackItem item = std::move(mFeedbackItems.front());
        mFeedbackItems.pop_front();
        readNow(std::move(item));
        mSynchronousDownload = false;
        return;
    }
    ras::Rasterizer* device = mRenderer->rasterizer();
    FeedbackItem& newest = mFeedbackItems.back();
    // The download starts from the current target: the frame's feedback target, normally.
    qo::Ref<ras::RenderTarget> previous = device->setRenderTarget(newest.target.get());
    newest.target->prepareAsyncDownload(0);
    if (previous && previous.get() != newest.target.get()) device->setRenderTarget(previous.get());
    // After the read into the pixel buffer, so that a ready fence means mapping it will not wait.
    newest.fence = device->addFence();
    // At most one item leaves the queue per call. If the oldest fence is not ready the call
    // returns without waiting, and the queue is one target longer until a later frame.
    FeedbackItem& oldest = mFeedbackItems.front();
    // No fence means no download was started, which happens when getFeedbackBuffer ran twice
    // before this call: only the newest item gets one. Such an item is read directly.
    if (!oldest.fence) {
        FeedbackItem item = std::move(oldest);
        mFeedbackItems.pop_front();
        readNow(std::move(item));
    } else if (oldest.fence->isReady()) {
        FeedbackItem item = std::move(oldest);
        mFeedbackItems.pop_front();
        mFeedbackPool.push_back(item.target);
        const int count = item.target->width() * item.target->height();
        item.target->processAsyncDownload(
            0, [this, count](const void* data) { updateActivePages(static_cast<const unsigned int*>(data), count); });
    }
}

std::function<void(const RasRenDrawCall&)> RasRenVirtualTextureEngine::peekPageMappingCalls() {
    Lock lock(*mMutex);
    // The choice is made when the callback is fetched, so a pass with no new textures does not
    // take the lock for each draw call. The other callback captures the engine and must not
    // outlive it.
    if (mAwaitingFirstDraw.empty()) return [](const RasRenDrawCall&) {};
    return [this](const RasRenDrawCall& call) { pageMappingCall(call); };
}

void RasRenVirtualTextureEngine::pageMappingCall(const RasRenDrawCall& call) {
    Lock lock(*mMutex);
    if (mAwaitingFirstDraw.empty()) return;
    const int id = RasRenVirtualTexture::getLayer(mVtIdSlot, call);
    auto it = std::find(mAwaitingFirstDraw.begin(), mAwaitingFirstDraw.end(), uint32_t(id));
    if (id < 0 || it == mAwaitingFirstDraw.end()) return;
    // Removed at the first draw carrying its identifier, so a texture forces the synchronous read
    // only once.
    mAwaitingFirstDraw.erase(it);
    // This frame's read-back is dropped too; the next one is read at once, so the new texture's
    // pages are asked for without waiting for the fenced queue.
    flushDownloads();
}

// [SECTION] Dirty regions

qo::Rect<float> RasRenVirtualTextureEngine::calculatePageRect(Block* block) const {
    RasRenVirtualTexture* t = texture(block->texture);
    if (!t) return qo::Rect<float>::noBounds();
    // The page count halves per level but stays at least 1. On a texture of 8 x 4 pages, level 2
    // has 2 x 1 pages, and page (1, 0) covers u 0.5 to 1 and v 0 to 1.
    const float across = float(std::max(1, t->pagesWide() >> block->mip));
    const float down = float(std::max(1, t->pagesHigh() >> block->mip));
    const float x0 = float(block->x) / across, y0 = float(block->y) / down;
    return {x0, y0, x0 + 1.0f / across, y0 + 1.0f / down};
}

// The flag mirrors membership of the list, so a page is listed once however many regions touch it.
// Lowering mDirtyLevel makes nextDirty look at this level again after its scan has moved past it.
void RasRenVirtualTextureEngine::markDirty(Block* block) {
    if (block->dirty) return;
    block->dirty = 1;
    mDirtyLevel = std::min<uint64_t>(mDirtyLevel, block->mip);
    mDirtyPages[block->mip].push_back(block);
}

void RasRenVirtualTextureEngine::updateDirtyPages() {
    std::vector<qo::Rect<float>> regions;
    for (size_t id = 0; id < mTextures.size(); ++id) {
        RasRenVirtualTexture* t = mTextures[id];
        if (!t) continue;
        regions.clear();
        t->getDirtyRegions(regions);
        if (regions.empty()) continue;
        // The union of the regions rejects most distant pages with one test before the regions are
        // tried one by one.
        qo::Rect<float> bounds = qo::Rect<float>::noBounds();
        for (const auto& r : regions) {
            bounds.x0 = std::min(bounds.x0, r.x0);
            bounds.y0 = std::min(bounds.y0, r.y0);
            bounds.x1 = std::max(bounds.x1, r.x1);
            bounds.y1 = std::max(bounds.y1, r.y1);
        }
        uint32_t touched = 0;  // levels whose dirty lists grew
        for (Block* b : mSlots) {
            if (!b || b->texture != id || b->dirty) continue;
            const qo::Rect<float> page = calculatePageRect(b);
            if (!overlaps(page, bounds)) continue;
            if (std::none_of(regions.begin(), regions.end(), [&](const auto& r) { return overlaps(r, page); }))
                continue;
            markDirty(b);
            touched |= 1u << b->mip;
        }
        // nextDirty takes pages from the back, so sorting by rising lastSeen hands out the most
        // recently seen page of a level first.
        for (int level = 0; level < kLevels; ++level) {
            if (!(touched & (1u << level))) continue;
            auto& list = mDirtyPages[size_t(level)];
            std::stable_sort(list.begin(), list.end(),
                             [](const Block* a, const Block* b) { return a->lastSeen < b->lastSeen; });
        }
    }
}

// [SECTION] Page activity

RasRenVirtualTextureEngine::Block* RasRenVirtualTextureEngine::findOrCreateBlock(const Block& key) {
    // A copy on the stack, because hash() stores its result in the block and key is const; the set
    // compares contents, not pointers.
    Block probe(key);
    auto it = mBlocks.find(&probe);
    if (it != mBlocks.end()) return *it;
    auto* b = new Block(key);
    // The copy brought the key's lastSeen along. With 0 the page does not look already counted in
    // updateActivePages, where mFrame is at least 1.
    b->lastSeen = 0;
    mBlocks.insert(b);
    return b;
}

void RasRenVirtualTextureEngine::considerPage(Block* block, int& newlyConsidered) {
    // A page that is resident and clean needs no drawing. The flag keeps a page that is both seen
    // and the parent of several seen pages from being listed twice.
    if (block->considered || !(block->dirty || block->slot < 0)) return;
    block->considered = 1;
    ++newlyConsidered;
    mConsideredPages[block->mip].push_back(block);
}

// 128 gives 7, 100 also gives 7, and 1 gives 0.
int RasRenVirtualTextureEngine::ceilLog2(int pageSize) {
    if (pageSize <= 0) return -1;
    int k = 0;
    while ((1ll << k) < pageSize) ++k;
    return k;
}

// Worked with 512 slots: more than 682 newly wanted pages add 3.0 while the bias is under 1.5;
// otherwise more than 512 seen add 0.1, and 128 seen add (0.25 - 1) * 0.1 = -0.075. From 256 to
// 512 seen the bias holds, which keeps it from swinging. With 128-texel pages the result stays
// within -0.5 and 6. With 0 slots the division is not reached, since seen is not negative.
float RasRenVirtualTextureEngine::nextAutoMipBias(float bias, int seen, int newlyConsidered, int slotCount,
                                                  int pageSize) {
    float delta = 0.0f;
    if (bias < 1.5f && newlyConsidered > slotCount * 4 / 3)
        delta = 3.0f;
    else if (seen > slotCount)
        delta = 0.1f;
    else if (seen < slotCount / 2)
        delta = (float(seen) / float(slotCount) - 1.0f) * 0.1f;
    return std::min(float(ceilLog2(pageSize) - 1), std::max(-0.5f, bias + delta));
}

void RasRenVirtualTextureEngine::updateActivePages(const unsigned int* texels, int count) {
    ++mFrame;
    // Before clearOldPages, so the pages of released textures have lost their slots and are
    // deleted by it.
    processPendingFlushes();
    clearOldPages();
    int seen = 0, newlyConsidered = 0;
    uint32_t previous = kNoPage;
    for (int i = 0; i < count; ++i) {
        const uint32_t v = texels[i];
        // Neighbouring texels often show the same page, so a run of equal values costs one lookup.
        if (v == previous) continue;
        previous = v;
        if (v == kNoPage) continue;
        Block key;
        key.decodeAddress(v);
        // The lists have kLevels entries and are indexed by level.
        if (key.mip >= kLevels) continue;
        Block* b = findOrCreateBlock(key);
        // Counts a page once per read-back. A page already marked as the parent of a seen one is
        // skipped here too and is not added to seen.
        if (b->lastSeen == mFrame) continue;
        b->lastSeen = mFrame;
        ++seen;
        considerPage(b, newlyConsidered);
        // The next coarser page is wanted as well: page (65, 3) at level 2 brings in (32, 1) at
        // level 3. Parents add to newlyConsidered but not to seen, and may lie beyond the
        // texture's last level, which the nextConsidered and nextDirty checks filter out.
        if (key.mip + 1 < kLevels) {
            Block parentKey;
            parentKey.x = uint16_t(key.x >> 1);
            parentKey.y = uint16_t(key.y >> 1);
            parentKey.mip = uint8_t(key.mip + 1);
            parentKey.texture = key.texture;
            Block* parent = findOrCreateBlock(parentKey);
            parent->lastSeen = mFrame;
            considerPage(parent, newlyConsidered);
        }
    }
    mAutoMipBias = nextAutoMipBias(mAutoMipBias, seen, newlyConsidered, mSlotCount, mPageSize);
    mConsideredLevel = kLevels - 1;
    mConsideredIndex = 0;
}

void RasRenVirtualTextureEngine::flushConsideredPages() {
    for (auto& level : mConsideredPages) {
        for (Block* b : level) b->considered = 0;
        level.clear();
    }
}

// Searches the dirty list only, so the wanted lists must have been emptied by flushConsideredPages
// and the block must hold no slot.
void RasRenVirtualTextureEngine::deleteBlock(Block* block) {
    if (block->dirty) {
        auto& list = mDirtyPages[block->mip];
        list.erase(std::remove(list.begin(), list.end(), block), list.end());
    }
    delete block;
}

void RasRenVirtualTextureEngine::clearOldPages() {
    flushConsideredPages();
    for (auto it = mBlocks.begin(); it != mBlocks.end();) {
        Block* b = *it;
        if (b->slot >= 0) {
            ++it;
            continue;
        }
        // Erased before it is deleted, because the set's hash and equality functors read the block
        // itself.
        it = mBlocks.erase(it);
        deleteBlock(b);
    }
}

// [SECTION] The next page

void RasRenVirtualTextureEngine::yieldPage(Block* block, ren::VTPageInfo* out) const {
    out->rectangle = calculatePageRect(block);
    out->x = block->x;
    out->y = block->y;
    out->mip = block->mip;
    out->texture = block->texture;
}

bool RasRenVirtualTextureEngine::nextConsidered(ren::VTPageInfo* out) {
    // The cursor is kept between calls and set back to the coarsest level by updateActivePages, so
    // coarser levels are handed out before finer ones.
    while (mConsideredLevel >= 0) {
        const auto& list = mConsideredPages[size_t(mConsideredLevel)];
        if (size_t(mConsideredIndex) >= list.size()) {
            mConsideredIndex = 0;
            --mConsideredLevel;
            continue;
        }
        Block* b = list[size_t(mConsideredIndex++)];
        RasRenVirtualTexture* t = texture(b->texture);
        if ((b->slot < 0 || b->dirty) && t && b->mip < t->mipCount()) {
            yieldPage(b, out);
            return true;
        }
        mConsideredIndex = 0;
        --mConsideredLevel;
    }
    return false;
}

bool RasRenVirtualTextureEngine::nextDirty(ren::VTPageInfo* out) {
    while (mDirtyLevel < uint64_t(kLevels)) {
        auto& list = mDirtyPages[size_t(mDirtyLevel)];
        if (list.empty()) {
            ++mDirtyLevel;
            continue;
        }
        // Taken off the list, so every pass makes progress.
        Block* b = list.back();
        list.pop_back();
        // Cleared together with the removal so that flag and list agree. A resident page handed
        // out but not drawn keeps its old content until it is marked again.
        b->dirty = 0;
        RasRenVirtualTexture* t = texture(b->texture);
        // A page evicted since it was marked is dropped unless the feedback still wants it.
        if ((!b->considered && b->slot < 0) || !t || b->mip >= t->mipCount()) continue;
        yieldPage(b, out);
        return true;
    }
    return false;
}

bool RasRenVirtualTextureEngine::getNextRequestedPage(ren::VTPageInfo* out) {
    Lock lock(*mMutex);
    if (mTextures.empty()) return false;
    // The frame counter moves once per read-back, so the two kinds of work take turns at going
    // first and neither holds back the other for good.
    if (mFrame % 2 == 0) return nextConsidered(out) || nextDirty(out);
    return nextDirty(out) || nextConsidered(out);
}

// [SECTION] Cache slots

uint64_t RasRenVirtualTextureEngine::evictionScore(uint64_t frame, uint64_t lastSeen, int level) {
    // lastSeen must not exceed frame, or the unsigned difference wraps. At frame 100 a page last
    // seen at 98 scores 2; one seen at 95 scores 5 | 16384 = 16389 at level 0 but 5 | 2048 = 2053
    // at level 3, so stale fine pages leave before coarse ones.
    uint64_t age = frame - lastSeen;
    if (age >= 3) age |= uint64_t(1) << (14 - level);
    return age;
}

// The block must not hold a slot yet, or its old entry would go on pointing at it. On failure
// block->slot stays -1, which the caller has to check.
void RasRenVirtualTextureEngine::allocatePageSlot(Block* block, const ren::VTPageInfo& request) {
    (void)request;
    int64_t chosen = -1;
    if (!mFreeSlots.empty()) {
        chosen = mFreeSlots.back();
        mFreeSlots.pop_back();
    } else {
        // Starting at 0 with a strict comparison protects clean pages seen in the current frame,
        // whose score is 0.
        uint64_t bestScore = 0;
        int64_t lastDirty = -1;
        for (size_t s = 0; s < mSlots.size(); ++s) {
            const Block* b = mSlots[s];
            if (!b) continue;
            if (b->dirty) {
                lastDirty = int64_t(s);
                continue;
            }
            const uint64_t score = evictionScore(mFrame, b->lastSeen, b->mip);
            if (score > bestScore) {
                bestScore = score;
                chosen = int64_t(s);
            }
        }
        // Dirty pages are a last resort, taken whatever their age; of several, the one in the
        // highest slot goes.
        if (chosen < 0) chosen = lastDirty;
        if (chosen < 0) return;
    }
    // The evicted page's texel is cleared before its cell is given away, so the map does not point
    // at another page's content. The block itself lives on in mBlocks until clearOldPages. As
    // mapPage writes to the device, eviction belongs on the render thread.
    if (Block* old = mSlots[size_t(chosen)]) {
        old->slot = -1;
        mapPage(old, ~0ul);
    }
    // Only the bookkeeping changes here; the new page's own map texel is written by a separate
    // mapPage call.
    block->slot = chosen;
    mSlots[size_t(chosen)] = block;
}

void RasRenVirtualTextureEngine::mapPage(Block* block, unsigned long slot) {
    RasRenVirtualTexture* t = texture(block->texture);
    if (!t) return;
    checkRenderThread("a page-map write");
    uint32_t value = kNoPage;
    if (slot != ~0ul && mCacheColumns > 0) {
        // With 32 columns, slot 70 is column 6, row 2. For a texture whose maxMip() is 5, a page
        // at level 2 then gets 5 - 2 = 3 in the top byte, and the texel is 0x03000206.
        const uint32_t column = uint32_t(slot % unsigned(mCacheColumns)), row = uint32_t(slot / unsigned(mCacheColumns));
        value = (column & 0xFF) | ((row & 0xFF) << 8) | (((column >> 8) & 0xF) << 16) | (((row >> 8) & 0xF) << 20) |
                ((uint32_t(t->maxMip() - block->mip) & 0xFF) << 24);
    }
    t->updatePageMap(block->mip, block->x, block->y, value);
}

// A page without a slot is left as it is, so a repeated call cannot put a slot on the free list
// twice. The block stays in mBlocks, and its dirty flag and list entries are untouched.
void RasRenVirtualTextureEngine::flushBlock(Block* block, bool updateMap) {
    if (block->slot < 0) return;
    const int64_t s = block->slot;
    block->slot = -1;
    mSlots[size_t(s)] = nullptr;
    mFreeSlots.push_back(uint32_t(s));
    if (updateMap) mapPage(block, ~0ul);
}

} // namespace tesk
