// The virtual texture engine the renderer owns: one page cache shared by up to 16 virtual
// textures, page feedback read back without stalling, the bookkeeping of which pages are wanted,
// resident or dirty, the choice of the next page to draw and of the cache slot to give it, the
// automatic level bias, and the parameters that let virtual-textured effects sample the cache.
// Drawing page content belongs to the two variants (rasren_virtual_texture_fill).
//
// Feedback texel (as read back): bits 0-7 level-0 page column low byte, 8-15 level-0 page row
// low byte, 16-19 column bits 8-11, 20-23 row bits 8-11, 24-27 level, 28-31 texture;
// 0xFFFFFFFF: no page.
//
// Threads: the render thread (the one holding the OpenGL context) drives feedback and filling;
// textures may be created, released, given mappers and invalidated from any thread, and the cache
// may be resized from any thread. Nothing but the render thread's own calls (getFeedbackBuffer,
// downloadFeedbackBuffer, fillPages, bindEffect and the page-mapping callback) reaches the device:
// a release or a resize elsewhere only changes the bookkeeping and queues the device work, which
// the render thread's next call carries out.
//
// Locks: one recursive qo::SharedMutex, shared with every texture, taken by every public
// operation; the internal operations expect the caller to hold it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "qo/counted.h"
#include "qo/rect.h"
#include "qo/timer.h"
#include "qo/vecmath.h"
#include "tesk/material.h"
#include "tesk/rasren_private/rasren_virtual_texture_owner.h"
#include "tesk/renderer.h"
#include "tesk/texture_format.h"

namespace tesk {

class RasRen;
class RasRenEffect;
class RasRenVirtualTexture;
struct RasRenDrawCall;
namespace ras {
class RenderTarget;
class Fence;
}

class RasRenVirtualTextureEngine : public ren::VirtualTextureEngine, public RasRenVirtualTextureOwner {
public:
    static constexpr int kMaxTextures = 16;
    static constexpr int kLevels = 14;  // feedback levels 14 and 15 are ignored
    static constexpr uint32_t kNoPage = 0xFFFFFFFFu;
    static constexpr int kFeedbackShift = 2;
    static constexpr int kFeedbackMaxWidth = 320;
    static constexpr int kFeedbackMaxHeight = 240;

    // One page known to the engine: texture, level and page coordinates.
    struct Block {
        uint16_t x = 0;
        uint16_t y = 0;
        uint8_t mip = 0;
        uint8_t texture = 0;
        uint8_t considered = 0;  // in this frame's wanted lists
        uint8_t dirty = 0;       // resident, to be drawn again; in the dirty lists
        uint64_t lastSeen = 0;   // frame counter when feedback last showed it (or its child)
        uint64_t cachedHash = 0;  // 0: not computed yet
        int64_t slot = -1;       // cache slot, -1 not resident

        Block() = default;
        // Copies the identity, lastSeen and hash; flags clear, not resident.
        Block(const Block& o);
        Block& operator=(const Block&) = delete;
        explicit Block(const ren::VTPageInfo& request);
        bool operator==(const Block& o) const {
            return x == o.x && y == o.y && mip == o.mip && texture == o.texture;
        }
        // 64-bit FNV-1a over x, y (little endian) and mip from the state after one zero byte,
        // then XOR with the texture; never 0.
        uint64_t hash();
        // Level-0 coordinates and level of a feedback texel; x and y shifted down to the level.
        void decodeAddress(uint32_t value);
        // The block's own x and y (not shifted), level and texture in the feedback layout.
        uint32_t encodeAddress() const;
    };
    struct BlockHashFunctor {
        size_t operator()(Block* b) const { return size_t(b->hash()); }
    };
    struct BlockEqualFunctor {
        bool operator()(const Block* a, const Block* b) const { return *a == *b; }
    };
    using BlockSet = std::unordered_set<Block*, BlockHashFunctor, BlockEqualFunctor>;

    // One feedback read-back in flight.
    struct FeedbackItem {
        qo::Ref<ras::Fence> fence;  // null until the frame's fence is added
        qo::Ref<ras::RenderTarget> target;
    };

    // The cache layers: diffuse (sRGB), normal, material.
    static const TextureFormat sCacheTextureFormat[3];
    static const bool sCacheTextureSRGB[3];
    static const char* const renderVTPageName;  // "RenderVTPage"

    enum BindingSlot {
        SLOT_VTDiffuse,
        SLOT_VTNormal,
        SLOT_VTMaterial,
        SLOT_VT_CACHE_PARAMS,
        SLOT_VT_UV_PARAMS,
        SLOT_VT_SAMPLE_ADJ,
        SLOT_VT_MIP_PARAMS,
        SLOT_ViewProjTransform,
        SLOT_WorldViewProjTransform,
        SLOT_WorldTransform,
        SLOT_Count
    };
    static const char* const sBindingSlotNames[SLOT_Count];

    explicit RasRenVirtualTextureEngine(RasRen* renderer);
    // Orphans every live texture, then releases the cache, the feedback targets and the pages.
    ~RasRenVirtualTextureEngine() override;
    RasRenVirtualTextureEngine(const RasRenVirtualTextureEngine&) = delete;
    RasRenVirtualTextureEngine& operator=(const RasRenVirtualTextureEngine&) = delete;

    // [SECTION] ren::VirtualTextureEngine
    void setCacheSize(int width, int height, int pageSize) override;
    void setCacheMipBias(float bias) override;
    qo::Ref<ren::VirtualTexture> createVirtualTexture(int width, int height, int mips) override;
    // Draws the requested pages into the cache within the frame's budget (render thread).
    virtual void fillPages() = 0;
    virtual bool advanced() const = 0;

    // [SECTION] What the scene viewport frame asks (render thread)
    // True while at least one virtual texture is alive.
    bool isActive() const;
    // This frame's feedback target, queued for read-back; null (nothing queued) when the back
    // buffer is under 4 pixels on a side.
    qo::RefNoCount<ras::RenderTarget> getFeedbackBuffer();
    // Collects the dirty regions and reads page feedback back (synchronously after a change,
    // otherwise the oldest read-back whose fence is ready).
    void downloadFeedbackBuffer();
    // Drops every read-back in flight and the target pool; the next read-back is synchronous.
    void flushDownloads();
    // The per-draw-call callback of the page-mapping pass.
    std::function<void(const RasRenDrawCall&)> peekPageMappingCalls();
    // What that callback does for one draw call.
    void pageMappingCall(const RasRenDrawCall& call);
    // The cache textures and parameters on the effect's current technique.
    void bindEffect(qo::RefNoCount<RasRenEffect> effect);
    // The steps of setCacheSize after storing the sizes (caller holds the mutex).
    void init();
    void updateBindingSlots();

    // [SECTION] For the virtual textures
    void removeTexture(int id) override;
    std::string getVirtualMaterialShader(const Material& material) const override;
    void retireScene(qo::Ref<ren::Scene> scene) override;
    qo::RefNoCount<qo::SharedMutex> mutex() const override { return mMutex.get(); }
    RasRen* renderer() const override { return mRenderer; }

    // [SECTION] For page filling (caller holds the mutex unless said otherwise)
    // The next page to draw, under the mutex; false when none.
    bool getNextRequestedPage(ren::VTPageInfo* out);
    // Finds the page of a request, or makes it (flags clear, lastSeen 0, not resident).
    Block* findOrCreateBlock(const Block& key);
    // Gives block a cache slot if one can be had: a free one, else the best eviction candidate.
    void allocatePageSlot(Block* block, const ren::VTPageInfo& request);
    // The block's page-map texel for slot (all ones: not resident); nothing when its texture is
    // gone.
    void mapPage(Block* block, unsigned long slot);
    // The block's UV rectangle; qo::Rect::noBounds() when its texture is gone.
    qo::Rect<float> calculatePageRect(Block* block) const;
    // Puts a page that is not dirty yet on the dirty list of its level (it is drawn again).
    void markDirty(Block* block);
    // Frees a resident block's slot and, with updateMap, clears its page-map texel.
    void flushBlock(Block* block, bool updateMap);
    // Clears the slot's cache cell and computes the page transform (page UV rectangle to the
    // cell, 2-texel border, clip space).
    void renderPageInit(const ren::VTPageInfo& request, int slot, qo::Mat4x4f& transform);

    // [SECTION] Internal (caller holds the mutex)
    void updateActivePages(const unsigned int* texels, int count);
    void processPendingFlushes();
    void clearOldPages();
    void flushConsideredPages();
    void updateDirtyPages();
    void flushCacheLayer(int id, bool keepMap);
    void initCacheTexture();
    // The device work queued by other threads' releases and resizes (render thread).
    void runQueuedWork();
    // Device work on a thread other than the one of the last frame step (feedback target,
    // read-back) is a broken invariant and stops the program. Before the first frame step any
    // thread may do it.
    void checkRenderThread(const char* what) const;

    // [SECTION] Pure rules, for the tables of known values
    // Eviction score of a clean page: its age, with 1 << (14 - level) when it is 3 or more.
    static uint64_t evictionScore(uint64_t frame, uint64_t lastSeen, int level);
    // The automatic bias after one read-back.
    static float nextAutoMipBias(float bias, int seen, int newlyConsidered, int slotCount, int pageSize);
    // Smallest k with 2^k >= pageSize; -1 for 0.
    static int ceilLog2(int pageSize);
    // Feedback target size for a back buffer (0 x 0 when a side shifts to 0).
    static void feedbackSize(int backWidth, int backHeight, int& width, int& height);

    // [SECTION] State, for the variants and the tests
    int cacheWidth() const { return mCacheWidth; }
    int cacheHeight() const { return mCacheHeight; }
    int pageSize() const { return mPageSize; }
    int cacheColumns() const { return mCacheColumns; }
    int cacheRows() const { return mCacheRows; }
    int slotCount() const { return mSlotCount; }
    uint64_t frame() const { return mFrame; }
    float autoMipBias() const { return mAutoMipBias; }
    float mipBias() const { return mMipBias; }
    bool synchronousDownload() const { return mSynchronousDownload; }
    size_t feedbackItemCount() const { return mFeedbackItems.size(); }
    size_t feedbackPoolSize() const { return mFeedbackPool.size(); }
    qo::RefNoCount<ras::RenderTarget> cacheTarget() const { return mCacheTarget.get(); }
    const BlockSet& blocks() const { return mBlocks; }
    const std::vector<std::vector<Block*>>& consideredPages() const { return mConsideredPages; }
    const std::vector<std::vector<Block*>>& dirtyPages() const { return mDirtyPages; }
    const std::vector<Block*>& slots() const { return mSlots; }
    const std::vector<uint32_t>& freeSlots() const { return mFreeSlots; }
    const std::vector<RasRenVirtualTexture*>& textures() const { return mTextures; }
    const std::vector<uint32_t>& awaitingFirstDraw() const { return mAwaitingFirstDraw; }
    int vtIdSlot() const { return mVtIdSlot; }
    const int* bindingSlots() const { return mBindingSlots; }
    // The texture of an identifier, null when there is none.
    RasRenVirtualTexture* texture(int id) const;

protected:
    RasRen* mRenderer;
    qo::Ref<qo::SharedMutex> mMutex;
    int mPageSize = 0;
    uint64_t mFrame = 0;
    std::deque<FeedbackItem> mFeedbackItems;  // oldest first
    std::vector<qo::Ref<ras::RenderTarget>> mFeedbackPool;
    int mFeedbackShift = kFeedbackShift;
    int mFeedbackWidth = 0, mFeedbackHeight = 0;
    bool mSynchronousDownload = true;
    int mCacheWidth = 0, mCacheHeight = 0;
    int mCacheColumns = 0, mCacheRows = 0, mSlotCount = 0;
    qo::Ref<ras::RenderTarget> mCacheTarget;
    bool mCacheCleared = false;
    BlockSet mBlocks;
    std::vector<std::vector<Block*>> mConsideredPages;
    int mConsideredLevel = kLevels - 1, mConsideredIndex = 0;
    std::vector<std::vector<Block*>> mDirtyPages;
    uint64_t mDirtyLevel = kLevels;
    std::vector<Block*> mSlots;
    std::vector<uint32_t> mFreeSlots;
    std::vector<RasRenVirtualTexture*> mTextures;
    std::vector<uint32_t> mFreeTextureIds;
    std::vector<uint32_t> mPendingFlushes;
    std::vector<uint32_t> mAwaitingFirstDraw;
    float mAutoMipBias = 0.0f;
    float mMipBias = 0.0f;
    int mVtIdSlot = -1;
    std::vector<ren::VTPageMaterialGroup> mPageGroups;
    qo::Timer mTimer;
    int mBindingSlots[SLOT_Count] = {};

    // Device work for the render thread: read-backs dropped elsewhere (their downloads to cancel,
    // their fences to delete), released textures' scenes.
    std::vector<FeedbackItem> mRetiredItems;
    std::vector<qo::Ref<ras::RenderTarget>> mRetiredTargets;
    std::vector<qo::Ref<ren::Scene>> mRetiredScenes;
    std::atomic<std::thread::id> mRenderThread{};

private:
    // Reads one read-back at once and hands its texels to updateActivePages.
    void readNow(FeedbackItem item);
    bool nextConsidered(ren::VTPageInfo* out);
    bool nextDirty(ren::VTPageInfo* out);
    void yieldPage(Block* block, ren::VTPageInfo* out) const;
    void considerPage(Block* block, int& newlyConsidered);
    void deleteBlock(Block* block);
};

} // namespace tesk
