// A virtual texture of the renderer's engine: its page map (one texel per page and level saying
// where the page sits in the cache), its virtual material, the regions invalidated since the
// engine last collected them, and the two ways page filling asks the application's page mapper
// for a page. The engine's texture table holds a plain pointer; the application's reference owns
// the texture.
//
// Page-map texel: bits 0-7 cache column low byte, 8-15 cache row low byte, 16-19 column bits
// 8-11, 20-23 row bits 8-11, 24-31 maxMip - level; 0xFFFFFFFF: not resident.
//
// Locks: every operation but getScene and orphan takes the engine's recursive mutex, which the
// texture shares so that it outlives the engine.
#pragma once

#include <cstdint>
#include <vector>

#include "qo/counted.h"
#include "qo/rect.h"
#include "tesk/material.h"
#include "tesk/renderer.h"

namespace tesk {

class RasRenVirtualTextureOwner;
class RasVertexBucketPool;
class RasVertexPool;
class RasMeshVertexBuffer;
struct RasRenDrawCall;

class RasRenVirtualTexture : public ren::VirtualTexture {
public:
    static constexpr uint32_t kNotResident = 0xFFFFFFFFu;

    // Made only by the engine's createVirtualTexture, with the texel size divided by the page size.
    RasRenVirtualTexture(RasRenVirtualTextureOwner* engine, int id, int pagesWide, int pagesHigh, int mips);
    ~RasRenVirtualTexture() override;

    // [SECTION] ren::VirtualTexture
    void setPageMapper(qo::RefNoCount<ren::VTPageMapper> mapper) override;
    Material getVirtualMaterial(Material base) override;
    void invalidateRegions(const std::vector<qo::Rect<float>>& regions) override;
    qo::RefNoCount<ren::Scene> getScene() override;

    // [SECTION] For the engine
    // Creates the page map and sets every texel of every level to kNotResident.
    void initPageMap();
    // Every texel of every level back to kNotResident. Only noted here (any thread); the render
    // thread writes the levels at its next page-map write or queued-work step.
    void resetPageMap();
    // Carries out a noted reset (render thread, engine mutex held).
    void applyPendingReset();
    // Swaps the invalidated regions with out (pass an empty vector).
    void getDirtyRegions(std::vector<qo::Rect<float>>& out);
    // The engine goes first: drop the page map and forget the engine.
    void orphan();
    // One texel of the page map's device texture. Render thread, engine mutex held.
    void updatePageMap(int mip, int x, int y, uint32_t value);
    // The virtual texture identifier of a draw call: the first component of the vector bound at
    // slot (the slot of "VT_ID"), truncated; -1 without a parameter block or such a vector.
    static int getLayer(int slot, const RasRenDrawCall& call);

    // [SECTION] For page filling
    // Asks the mapper for the page with vertices in a buffer of the bucket pool (stored in
    // buffer, null when none was had). False without a mapper or when the mapper declines.
    bool mapPage(ren::VTPageInfo& page, RasVertexBucketPool* pool, std::vector<ren::VTPageMaterialGroup>& groups,
                 qo::RefNoCount<RasMeshVertexBuffer>& buffer);
    // Asks the mapper for the page with vertices in a range of the streaming pool; baseVertex
    // receives the pool's fill level before the page.
    bool mapPage(ren::VTPageInfo& page, RasVertexPool* pool, std::vector<ren::VTPageMaterialGroup>& groups,
                 unsigned long& baseVertex);
    // The mapper's finishPage, when a mapper is set.
    void finishPage(ren::VTPageInfo& page);

    // [SECTION] State
    int id() const { return mId; }
    int pagesWide() const { return mPagesWide; }
    int pagesHigh() const { return mPagesHigh; }
    int mipCount() const { return mMipCount; }
    int maxMip() const { return mMaxMip; }
    qo::RefNoCount<Texture> pageMap() const { return mPageMap.get(); }
    RasRenVirtualTextureOwner* engine() const { return mEngine; }
    qo::RefNoCount<ren::VTPageMapper> pageMapper() const { return mPageMapper.get(); }

private:
    RasRenVirtualTextureOwner* mEngine;  // null once orphaned
    qo::Ref<qo::SharedMutex> mMutex;      // the engine's
    int mId;
    qo::Ref<Texture> mPageMap;
    int mPagesWide;
    int mPagesHigh;
    int mMipCount;
    int mMaxMip;
    qo::Ref<ren::VTPageMapper> mPageMapper;
    qo::Ref<ren::Scene> mScene;
    std::vector<qo::Rect<float>> mDirtyRegions;
    bool mResetPending = false;
};

} // namespace tesk
