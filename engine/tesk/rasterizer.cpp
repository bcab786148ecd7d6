/*
 * Holds the API-neutral part of the drawing device: byte accounting per resource descriptor, and a
 * cache of scratch render targets sized from the back buffer. Additions and removals adjust
 * running totals, which the dump joins with category and type names into readable lines. Scratch
 * targets are made on first request through the virtual createRenderTarget and then shared by
 * later callers.
 */
#include "tesk/rasterizer.h"

namespace tesk::ras {

RasterizerResourceMemoryTracker::RasterizerResourceMemoryTracker() {
    // The position in this list is the category number, so the order must follow MemoryCategory.
    static const char* const names[] = {"Uncategorized",       "Virtual Texture Atlas", "Virtual Texture PageMap",
                                        "Shadow Map",          "Render Target",         "Depth Buffer",
                                        "Character Bitmap",    "PNG-sourced texture",   "Batch Transform",
                                        "Batch Transform Index"};
    for (unsigned i = 0; i < sizeof names / sizeof names[0]; ++i) mCategoryNames[i] = names[i];
}

void RasterizerResourceMemoryTracker::setCategoryName(unsigned category, const std::string& name) {
    mCategoryNames[category] = name;
}

void RasterizerResourceMemoryTracker::addResource(unsigned long long descriptor, unsigned bytes) {
    // emplace leaves an existing total untouched, so the bytes are added exactly once: 100 and
    // then 50 give 150.
    auto [it, added] = mTotals.emplace(descriptor, bytes);
    if (!added) it->second += bytes;
}

void RasterizerResourceMemoryTracker::removeResource(unsigned long long descriptor, unsigned bytes) {
    auto it = mTotals.find(descriptor);
    if (it != mTotals.end()) it->second -= bytes;
}

const char* RasterizerResourceMemoryTracker::getNameFromType(ResourceType type) {
    switch (type) {
    case RT_Texture2D: return "2D Texture";
    case RT_Cubemap: return "Cubemap";
    case RT_Texture3D: return "3D Texture";
    case RT_VertexBuffer: return "Vertex Buffer";
    case RT_IndexBuffer: return "Index Buffer";
    case RT_CompressedTexture2D: return "Compressed 2D Texture";
    case RT_CompressedCubemap: return "Compressed Cubemap";
    default: return "Unknown";
    }
}

const std::vector<RasterizerResourceMemoryTracker::AllocationDump>&
RasterizerResourceMemoryTracker::dumpAllocationList() {
    mDump.clear();
    for (const auto& [descriptor, bytes] : mTotals) {
        const unsigned category = unsigned(descriptor >> 32);
        // The cast keeps the low half: 0x180000000 splits into category 1 and type 0x80000000,
        // giving "Virtual Texture Atlas : Compressed 2D Texture".
        const char* type = getNameFromType(ResourceType(uint32_t(descriptor)));
        auto name = mCategoryNames.find(category);
        std::string line = name != mCategoryNames.end() ? name->second + " : " + type
                                                        : std::string("Unnamed Category : ") + type;
        mDump.push_back({std::move(line), bytes});
    }
    // The next call rewrites this list, so callers must not keep the reference across calls.
    return mDump;
}

uint32_t RasterizerResourceMemoryTracker::total(unsigned long long descriptor) const {
    auto it = mTotals.find(descriptor);
    return it == mTotals.end() ? 0 : it->second;
}

Rasterizer::Rasterizer() = default;
Rasterizer::~Rasterizer() = default;

qo::Ref<RenderTarget> Rasterizer::getBackBufferScratchTarget(int index, int shift) {
    // Index 1 with shift 2 gives key 258. A hit returns before the size is read, so
    // clearScratchTargets must run when the back buffer changes size.
    const int32_t key = index * 256 + shift;
    auto it = mScratchTargets.find(key);
    if (it != mScratchTargets.end()) return it->second;
    int width = 0, height = 0;
    getBackbufferSize(width, height);
    width >>= shift;
    height >>= shift;
    if (width <= 0 || height <= 0) return nullptr;
    TextureFormat format = TF_X8R8G8B8;
    bool srgb = true;
    qo::Ref<RenderTarget> target = createRenderTarget(1, &format, &srgb, TF_D24S8, width, height, 1, TF_AllLinear);
    // A failed creation is not stored, so the next request tries again.
    if (target) mScratchTargets[key] = target;
    return target;
}

} // namespace tesk::ras
