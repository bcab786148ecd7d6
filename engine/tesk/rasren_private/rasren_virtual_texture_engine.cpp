#include "tesk/rasren_private/rasren_virtual_texture_engine.h"

#include "tesk/rasren_private/rasren_virtual_texture.h"
#include "tesk/rasterizer.h"

namespace tesk {

const TextureFormat RasRenVirtualTextureEngine::sCacheTextureFormat[3] = {TF_A8R8G8B8, TF_R8G8, TF_A8R8G8B8};
const bool RasRenVirtualTextureEngine::sCacheTextureSRGB[3] = {true, false, false};
const char* const RasRenVirtualTextureEngine::renderVTPageName = "RenderVTPage";
const char* const RasRenVirtualTextureEngine::sBindingSlotNames[SLOT_Count] = {
    "VTDiffuse",     "VTNormal",          "VTMaterial",        "VT_CACHE_PARAMS",        "VT_UV_PARAMS",
    "VT_SAMPLE_ADJ", "VT_MIP_PARAMS",     "ViewProjTransform", "WorldViewProjTransform", "WorldTransform"};

RasRenVirtualTextureEngine::Block::Block(const Block& o)
    : x(o.x), y(o.y), mip(o.mip), texture(o.texture), lastSeen(o.lastSeen), cachedHash(o.cachedHash) {}

RasRenVirtualTextureEngine::Block::Block(const ren::VTPageInfo& request)
    : x(uint16_t(request.x)), y(uint16_t(request.y)), mip(uint8_t(request.mip)), texture(uint8_t(request.texture)) {}

uint64_t RasRenVirtualTextureEngine::Block::hash() { return cachedHash; }

void RasRenVirtualTextureEngine::Block::decodeAddress(uint32_t value) { (void)value; }

uint32_t RasRenVirtualTextureEngine::Block::encodeAddress() const { return 0; }

RasRenVirtualTextureEngine::RasRenVirtualTextureEngine(RasRen* renderer)
    : mRenderer(renderer), mMutex(new qo::SharedMutex(qo::SharedMutex::Recursive)) {}

RasRenVirtualTextureEngine::~RasRenVirtualTextureEngine() = default;

void RasRenVirtualTextureEngine::setCacheSize(int width, int height, int pageSize) {
    mCacheWidth = width;
    mCacheHeight = height;
    mPageSize = pageSize;
}

void RasRenVirtualTextureEngine::setCacheMipBias(float bias) { mMipBias = bias; }

qo::Ref<ren::VirtualTexture> RasRenVirtualTextureEngine::createVirtualTexture(int width, int height, int mips) {
    (void)width;
    (void)height;
    (void)mips;
    return nullptr;
}

bool RasRenVirtualTextureEngine::isActive() const { return false; }
qo::RefNoCount<ras::RenderTarget> RasRenVirtualTextureEngine::getFeedbackBuffer() { return nullptr; }
void RasRenVirtualTextureEngine::downloadFeedbackBuffer() {}
void RasRenVirtualTextureEngine::flushDownloads() {}
std::function<void(const RasRenDrawCall&)> RasRenVirtualTextureEngine::peekPageMappingCalls() {
    return [](const RasRenDrawCall&) {};
}
void RasRenVirtualTextureEngine::pageMappingCall(const RasRenDrawCall& call) { (void)call; }
void RasRenVirtualTextureEngine::bindEffect(qo::RefNoCount<RasRenEffect> effect) { (void)effect; }
void RasRenVirtualTextureEngine::init() {}
void RasRenVirtualTextureEngine::updateBindingSlots() {}
void RasRenVirtualTextureEngine::removeTexture(int id) { (void)id; }
std::string RasRenVirtualTextureEngine::getVirtualMaterialShader(const Material& material) const {
    return material.defined() ? "v" + material.shader() : std::string();
}
void RasRenVirtualTextureEngine::retireScene(qo::Ref<ren::Scene> scene) { mRetiredScenes.push_back(scene); }
bool RasRenVirtualTextureEngine::getNextRequestedPage(ren::VTPageInfo* out) {
    (void)out;
    return false;
}
RasRenVirtualTextureEngine::Block* RasRenVirtualTextureEngine::findOrCreateBlock(const Block& key) {
    (void)key;
    return nullptr;
}
void RasRenVirtualTextureEngine::allocatePageSlot(Block* block, const ren::VTPageInfo& request) {
    (void)block;
    (void)request;
}
void RasRenVirtualTextureEngine::mapPage(Block* block, unsigned long slot) {
    (void)block;
    (void)slot;
}
qo::Rect<float> RasRenVirtualTextureEngine::calculatePageRect(Block* block) const {
    (void)block;
    return qo::Rect<float>::noBounds();
}
void RasRenVirtualTextureEngine::flushBlock(Block* block, bool updateMap) {
    (void)block;
    (void)updateMap;
}
void RasRenVirtualTextureEngine::updateActivePages(const unsigned int* texels, int count) {
    (void)texels;
    (void)count;
}
void RasRenVirtualTextureEngine::processPendingFlushes() {}
void RasRenVirtualTextureEngine::clearOldPages() {}
void RasRenVirtualTextureEngine::flushConsideredPages() {}
void RasRenVirtualTextureEngine::updateDirtyPages() {}
void RasRenVirtualTextureEngine::flushCacheLayer(int id, bool keepMap) {
    (void)id;
    (void)keepMap;
}
void RasRenVirtualTextureEngine::initCacheTexture() {}
void RasRenVirtualTextureEngine::runQueuedWork() {}
uint64_t RasRenVirtualTextureEngine::evictionScore(uint64_t frame, uint64_t lastSeen, int level) {
    (void)frame;
    (void)lastSeen;
    (void)level;
    return 0;
}
float RasRenVirtualTextureEngine::nextAutoMipBias(float bias, int seen, int newlyConsidered, int slotCount,
                                                  int pageSize) {
    (void)seen;
    (void)newlyConsidered;
    (void)slotCount;
    (void)pageSize;
    return bias;
}
int RasRenVirtualTextureEngine::ceilLog2(int pageSize) {
    (void)pageSize;
    return 0;
}
void RasRenVirtualTextureEngine::feedbackSize(int backWidth, int backHeight, int& width, int& height) {
    width = backWidth;
    height = backHeight;
}
RasRenVirtualTexture* RasRenVirtualTextureEngine::texture(int id) const {
    return id >= 0 && size_t(id) < mTextures.size() ? mTextures[size_t(id)] : nullptr;
}
void RasRenVirtualTextureEngine::readNow(FeedbackItem item) { (void)item; }
bool RasRenVirtualTextureEngine::nextConsidered(ren::VTPageInfo* out) {
    (void)out;
    return false;
}
bool RasRenVirtualTextureEngine::nextDirty(ren::VTPageInfo* out) {
    (void)out;
    return false;
}
void RasRenVirtualTextureEngine::yieldPage(Block* block, ren::VTPageInfo* out) const {
    (void)block;
    (void)out;
}
void RasRenVirtualTextureEngine::considerPage(Block* block, int& newlyConsidered) {
    (void)block;
    (void)newlyConsidered;
}
void RasRenVirtualTextureEngine::deleteBlock(Block* block) { delete block; }

} // namespace tesk
