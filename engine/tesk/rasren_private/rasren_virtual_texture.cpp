/*
 * Connects an application's page mapper and materials to the engine's page cache through a
 * page-map texture. The constructor sizes the map and stages it as not resident; later the render
 * thread writes single texels as pages move. Resets and invalidated regions are only recorded when
 * they are requested, and are picked up later by the engine's side. Page filling runs the mapper
 * under the shared mutex and gives it a callback that supplies vertex memory from one of two
 * pools. Once orphaned, the object stays usable but has no engine or page map.
 */
#include "tesk/rasren_private/rasren_virtual_texture.h"

#include <algorithm>
#include <bit>
#include <mutex>

#include "tesk/rasmesh.h"
#include "tesk/rasren.h"
#include "tesk/rasren_private/rasren_draw_call.h"
#include "tesk/rasren_private/rasren_vertex_pool.h"
#include "tesk/rasren_private/rasren_virtual_texture_owner.h"
#include "tesk/rasterizer.h"

namespace tesk {

namespace {

// floor(log2(n)) for n >= 1.
int floorLog2(int n) { return int(std::bit_width(unsigned(n))) - 1; }

// Above this many vertices a page mapper may be granted a shorter range of the streaming pool.
constexpr unsigned long kPartialRangeMinimum = 524288;

} // namespace

RasRenVirtualTexture::RasRenVirtualTexture(RasRenVirtualTextureOwner* engine, int id, int pagesWide, int pagesHigh,
                                           int mips)
    : mEngine(engine),
      mMutex(engine->mutex()),
      mId(id),
      // A texture smaller than a page still has one page.
      mPagesWide(std::max(1, pagesWide)),
      mPagesHigh(std::max(1, pagesHigh)) {
    // 12 x 5 pages give floor(log2(12)) = 3, so a request for 10 levels is cut to 3, levels 0 to
    // 2. A single page gives 0 for both values, and the page-map writes are then skipped.
    mMaxMip = floorLog2(std::max(mPagesWide, mPagesHigh));
    mMipCount = std::clamp(mips, 0, mMaxMip);
    mScene = engine->renderer()->createScene();
    initPageMap();
}

RasRenVirtualTexture::~RasRenVirtualTexture() {
    // Declared before the guard because locals are destroyed in reverse order: these references
    // are released only after the mutex is.
    qo::Ref<ren::VTPageMapper> mapper;
    qo::Ref<Texture> pageMap;
    qo::Ref<ren::Scene> scene;
    {
        std::lock_guard<qo::SharedMutex> lock(*mMutex);
        // An orphaned texture has no engine to unregister from, and only its own references remain
        // to be dropped.
        if (mEngine && mId >= 0) {
            mEngine->removeTexture(mId);
            // The scene leaves the renderer's list, which the render thread uses.
            mEngine->retireScene(std::move(mScene));
        }
        mapper = std::move(mPageMapper);
        pageMap = std::move(mPageMap);
        scene = std::move(mScene);
    }
    // Dropped outside the lock: the mapper is the application's and may do anything.
}

// [SECTION] ren::VirtualTexture

void RasRenVirtualTexture::setPageMapper(qo::RefNoCount<ren::VTPageMapper> mapper) {
    // Outlives the guard below, so the old mapper's destructor, if this was its last reference,
    // runs without the mutex held.
    qo::Ref<ren::VTPageMapper> previous;
    std::lock_guard<qo::SharedMutex> lock(*mMutex);
    if (!mEngine) return;
    previous = std::move(mPageMapper);
    mPageMapper = mapper.get();
}

Material RasRenVirtualTexture::getVirtualMaterial(Material base) {
    std::lock_guard<qo::SharedMutex> lock(*mMutex);
    if (!mEngine || !base.defined()) return base;
    Material m = base;
    m.setShader(mEngine->getVirtualMaterialShader(base));
    m.setTexture("PageMap", mPageMap);
    // 12 x 5 pages with 3 levels give (12, 5, 0, 2); the last component is the index of the
    // coarsest level.
    m.setVec("VT_PAGEMAP_PARAMS", {float(mPagesWide), float(mPagesHigh), 0.0f, float(mMipCount - 1)});
    m.setVec("VT_ID", {float(mId), 0.0f, 0.0f, 0.0f});
    m.freeze();
    return m;
}

void RasRenVirtualTexture::invalidateRegions(const std::vector<qo::Rect<float>>& regions) {
    // Regions pile up in order, with duplicates and overlaps kept, until getDirtyRegions takes
    // them.
    std::lock_guard<qo::SharedMutex> lock(*mMutex);
    mDirtyRegions.insert(mDirtyRegions.end(), regions.begin(), regions.end());
}

qo::RefNoCount<ren::Scene> RasRenVirtualTexture::getScene() { return mScene.get(); }

// [SECTION] For the engine

void RasRenVirtualTexture::initPageMap() {
    mPageMap = mEngine->renderer()->createTexture(TF_A8R8G8B8, mPagesWide, mPagesHigh, mMipCount, TF_AllNearest,
                                                  false, ras::MEM_VirtualTexturePageMap);
    if (!mPageMap || mMipCount <= 0) return;
    // Staged: the device texture is made from these levels at its first bind, on any thread.
    const std::vector<uint32_t> empty(size_t(mPagesWide) * size_t(mPagesHigh), kNotResident);
    for (int m = 0; m < mMipCount; ++m) mPageMap->setBits(m, empty.data(), 0, TextureCubeFace(0));
}

void RasRenVirtualTexture::resetPageMap() { mResetPending = true; }

void RasRenVirtualTexture::applyPendingReset() {
    if (!mResetPending) return;
    // Cleared first, so one request leads to at most one pass over the levels.
    mResetPending = false;
    if (!mPageMap || mMipCount <= 0) return;
    qo::RefNoCount<Texture> device = static_cast<RasRenTexture*>(mPageMap.get())->rasterizerTexture();
    if (!device) return;
    const std::vector<uint32_t> empty(size_t(mPagesWide) * size_t(mPagesHigh), kNotResident);
    // Each level's size is halved and rounded down but kept at 1 or more: 12 x 5 pages become 6 x
    // 2, then 3 x 1.
    for (int m = 0; m < mMipCount; ++m)
        device->updateBits(m, 0, 0, size_t(std::max(1, mPagesWide >> m)), size_t(std::max(1, mPagesHigh >> m)),
                           empty.data(), TextureCubeFace(0));
}

void RasRenVirtualTexture::getDirtyRegions(std::vector<qo::Rect<float>>& out) {
    std::lock_guard<qo::SharedMutex> lock(*mMutex);
    out.swap(mDirtyRegions);
}

void RasRenVirtualTexture::orphan() {
    // From here on setPageMapper ignores its argument, getVirtualMaterial returns the base
    // unchanged and updatePageMap writes nothing. The mapper and scene stay held until
    // destruction.
    mPageMap = nullptr;
    mEngine = nullptr;
}

void RasRenVirtualTexture::updatePageMap(int mip, int x, int y, uint32_t value) {
    // A noted reset must go first; carried out after this write, it would wipe the new texel.
    applyPendingReset();
    if (!mPageMap || mip < 0 || mip >= mMipCount) return;
    qo::RefNoCount<Texture> device = static_cast<RasRenTexture*>(mPageMap.get())->rasterizerTexture();
    if (device) device->updateBits(mip, x, y, 1, 1, &value, TextureCubeFace(0));
}

int RasRenVirtualTexture::getLayer(int slot, const RasRenDrawCall& call) {
    if (!call.parameterBlock) return -1;
    for (const auto& [s, v] : call.parameterBlock->vectors)
        if (s == slot) return int(v.x);
    return -1;
}

// [SECTION] For page filling

bool RasRenVirtualTexture::mapPage(ren::VTPageInfo& page, RasVertexBucketPool* pool,
                                   std::vector<ren::VTPageMaterialGroup>& groups,
                                   qo::RefNoCount<RasMeshVertexBuffer>& buffer) {
    std::lock_guard<qo::SharedMutex> lock(*mMutex);
    if (!mPageMapper) return false;
    auto allocate = [&](unsigned long count, unsigned long& io, ren::VTPageDrawData& out) {
        // A second request replaces the first buffer, which must not stay mapped.
        if (buffer && buffer->isMapped()) buffer->unmap();
        size_t capacity = 0;
        // The whole bucket size is reported back, so a request for 600 vertices returns 1024 in
        // io.
        buffer = pool->getBuffer(count, capacity);
        io = capacity;
        out.vertices = buffer ? buffer->map() : nullptr;
        out.groups = &groups;
    };
    // The mapper runs with the mutex held. As the mutex is recursive, it may call back into this
    // texture on the same thread, for example to invalidate regions.
    const bool result = mPageMapper->mapPage(page, 0, allocate);
    // Done whether or not the mapper accepted the page, so no buffer is left mapped.
    if (buffer && buffer->isMapped()) buffer->unmap();
    return result;
}

bool RasRenVirtualTexture::mapPage(ren::VTPageInfo& page, RasVertexPool* pool,
                                   std::vector<ren::VTPageMaterialGroup>& groups, unsigned long& baseVertex) {
    std::lock_guard<qo::SharedMutex> lock(*mMutex);
    if (!mPageMapper) return false;
    // Read before the mapper asks for anything, because mapRange moves the fill level; the first
    // range granted starts here.
    baseVertex = pool->used();
    auto allocate = [&](unsigned long count, unsigned long& io, ren::VTPageDrawData& out) {
        // The pool remembers one range only, so an earlier one is uploaded before mapRange
        // overwrites its offset and length.
        if (pool->mapped()) pool->unmap();
        // The value of io on entry selects the policy: at 524288 or less it is all or nothing,
        // while at 600000 a shorter range is accepted if it holds at least 524288 vertices. On
        // return io holds the number granted, 0 on refusal.
        const size_t minimum = io > kPartialRangeMinimum ? kPartialRangeMinimum : 0;
        size_t granted = 0;
        out.vertices = pool->mapRange(count, granted, minimum);
        io = granted;
        out.groups = &groups;
    };
    const bool result = mPageMapper->mapPage(page, baseVertex, allocate);
    if (pool->mapped()) pool->unmap();
    return result;
}

void RasRenVirtualTexture::finishPage(ren::VTPageInfo& page) {
    std::lock_guard<qo::SharedMutex> lock(*mMutex);
    if (mPageMapper) mPageMapper->finishPage(page);
}

} // namespace tesk
