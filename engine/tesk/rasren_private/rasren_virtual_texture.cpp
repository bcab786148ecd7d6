#include "tesk/rasren_private/rasren_virtual_texture.h"

#include "tesk/rasren_private/rasren_virtual_texture_engine.h"

namespace tesk {

RasRenVirtualTexture::RasRenVirtualTexture(RasRenVirtualTextureEngine* engine, int id, int pagesWide, int pagesHigh,
                                           int mips)
    : mEngine(engine), mId(id), mPagesWide(pagesWide), mPagesHigh(pagesHigh), mMipCount(mips), mMaxMip(0) {}

RasRenVirtualTexture::~RasRenVirtualTexture() = default;

void RasRenVirtualTexture::setPageMapper(qo::RefNoCount<ren::VTPageMapper> mapper) { mPageMapper = mapper.get(); }

Material RasRenVirtualTexture::getVirtualMaterial(Material base) { return base; }

void RasRenVirtualTexture::invalidateRegions(const std::vector<qo::Rect<float>>& regions) {
    mDirtyRegions.insert(mDirtyRegions.end(), regions.begin(), regions.end());
}

qo::RefNoCount<ren::Scene> RasRenVirtualTexture::getScene() { return mScene.get(); }

void RasRenVirtualTexture::initPageMap() {}

void RasRenVirtualTexture::resetPageMap() {}

void RasRenVirtualTexture::getDirtyRegions(std::vector<qo::Rect<float>>& out) { out.swap(mDirtyRegions); }

void RasRenVirtualTexture::orphan() { mEngine = nullptr; }

void RasRenVirtualTexture::updatePageMap(int mip, int x, int y, uint32_t value) {
    (void)mip;
    (void)x;
    (void)y;
    (void)value;
}

int RasRenVirtualTexture::getLayer(int slot, const RasRenDrawCall& call) {
    (void)slot;
    (void)call;
    return -1;
}

bool RasRenVirtualTexture::mapPage(ren::VTPageInfo& page, RasVertexBucketPool* pool,
                                   std::vector<ren::VTPageMaterialGroup>& groups,
                                   qo::RefNoCount<RasMeshVertexBuffer>& buffer) {
    (void)page;
    (void)pool;
    (void)groups;
    (void)buffer;
    return false;
}

bool RasRenVirtualTexture::mapPage(ren::VTPageInfo& page, RasVertexPool* pool,
                                   std::vector<ren::VTPageMaterialGroup>& groups, unsigned long& baseVertex) {
    (void)page;
    (void)pool;
    (void)groups;
    baseVertex = 0;
    return false;
}

void RasRenVirtualTexture::finishPage(ren::VTPageInfo& page) { (void)page; }

} // namespace tesk
