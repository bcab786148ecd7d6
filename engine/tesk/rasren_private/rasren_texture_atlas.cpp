#include "tesk/rasren_private/rasren_texture_atlas.h"

#include <algorithm>

#include "tesk/rasren.h"
#include "tesk/rasterizer.h"

namespace tesk {

namespace {

constexpr std::array<float, 6> kIdentity = {1, 0, 0, 0, 1, 0};
// The memory category of atlas textures.
constexpr unsigned kAtlasCategory = 1;

// The smallest i with 2^i >= n.
int sizeClass(int n) {
    int i = 0;
    while ((1 << i) < n) ++i;
    return i;
}

} // namespace

// [SECTION] Helper

RasRenTextureAtlasBuilder::Helper::Helper(RasRen* renderer, TextureFormat format, bool srgb)
    : mRenderer(renderer), mFormat(format), mSrgb(srgb) {
    reset();
}

void RasRenTextureAtlasBuilder::Helper::reset() {
    mPlaced.clear();
    for (auto& row : mFreeCells)
        for (auto& list : row) list.clear();
    mWidth = mHeight = kMaxCell;
    mFreeCells[kCellClasses - 1][kCellClasses - 1].push_back({0, 0, kMaxCell, kMaxCell});
}

void RasRenTextureAtlasBuilder::Helper::addTexture(RasRenTexture* texture, TextureRecord* record) {
    qo::Rect<int> cell{};
    if (!findRect(texture->width(), texture->height(), cell)) {
        flush();
        findRect(texture->width(), texture->height(), cell);
    }
    mPlaced.push_back({texture, cell, record});
}

bool RasRenTextureAtlasBuilder::Helper::findRect(int w, int h, qo::Rect<int>& cell) {
    // A texture without texels still takes the smallest cell.
    w = std::max(w, 1);
    h = std::max(h, 1);
    const int i0 = sizeClass(w), j0 = sizeClass(h);
    if (i0 >= kCellClasses || j0 >= kCellClasses) return false;
    for (int j = j0; j < kCellClasses; ++j)
        for (int i = i0; i < kCellClasses; ++i) {
            auto& list = mFreeCells[i][j];
            if (list.empty()) continue;
            cell = list.front();
            list.pop_front();
            split(cell, i, j, w, h);
            return true;
        }
    if (!grow()) return false;
    auto& largest = mFreeCells[kCellClasses - 1][kCellClasses - 1];
    cell = largest.front();
    largest.pop_front();
    split(cell, kCellClasses - 1, kCellClasses - 1, w, h);
    return true;
}

// Halves r down to the request, keeping its corner; each other half goes to its free list.
void RasRenTextureAtlasBuilder::Helper::split(qo::Rect<int>& r, int i, int j, int w, int h) {
    while (r.height() / 2 >= h) {
        const int half = r.height() / 2;
        --j;
        mFreeCells[i][j].push_back({r.x0, r.y0 + half, r.x1, r.y1});
        r.y1 = r.y0 + half;
    }
    while (r.width() / 2 >= w) {
        const int half = r.width() / 2;
        --i;
        mFreeCells[i][j].push_back({r.x0 + half, r.y0, r.x1, r.y1});
        r.x1 = r.x0 + half;
    }
}

// Doubles the height when it is below the width, else the width, adding the new area as
// largest cells row by row; false at the largest size.
bool RasRenTextureAtlasBuilder::Helper::grow() {
    auto& largest = mFreeCells[kCellClasses - 1][kCellClasses - 1];
    if (mHeight < mWidth) {
        const int old = mHeight;
        mHeight *= 2;
        for (int y = old; y < mHeight; y += kMaxCell)
            for (int x = 0; x < mWidth; x += kMaxCell) largest.push_back({x, y, x + kMaxCell, y + kMaxCell});
        return true;
    }
    if (mWidth >= kMaxSize) return false;
    const int old = mWidth;
    mWidth *= 2;
    for (int y = 0; y < mHeight; y += kMaxCell)
        for (int x = old; x < mWidth; x += kMaxCell) largest.push_back({x, y, x + kMaxCell, y + kMaxCell});
    return true;
}

void RasRenTextureAtlasBuilder::Helper::flush() {
    if (mPlaced.size() == 1) {
        TextureRecord& r = *mPlaced[0].record;
        r.texture = mPlaced[0].texture->rasterizerTexture().get();
        r.m = kIdentity;
    } else if (mPlaced.size() > 1) {
        // Read as sRGB exactly when the textures in it are, so that they look as drawn alone.
        qo::Ref<Texture> atlas = mRenderer->rasterizer()->getTextureFactory()->createTexture(
            mFormat, mWidth, mHeight, 1, TF_AllLinear, mSrgb, kAtlasCategory);
        const TextureFormatInfo& info = getTextureFormatInfo(mFormat);
        const size_t pitch = textureRowBytes(info, size_t(mWidth));
        std::vector<unsigned char> image(pitch * textureRowCount(info, size_t(mHeight)), 0);
        const float w = float(mWidth), h = float(mHeight);
        for (const PlacedTexture& p : mPlaced) {
            const size_t at = size_t(p.rect.y0) / info.blockHeight * pitch +
                              size_t(p.rect.x0) / info.blockWidth * info.bytesPerBlock;
            p.texture->copyCpuLevel0(image.data() + at, pitch);
            TextureRecord& r = *p.record;
            r.texture = atlas;
            // The texture's own size, not the cell's.
            r.m = {float(p.texture->width()) / w, 0, float(p.rect.x0) / w,
                   0, float(p.texture->height()) / h, float(p.rect.y0) / h};
        }
        atlas->setBits(0, image.data(), pitch, TCF_PositiveX);
    }
    reset();
}

// [SECTION] Builder

RasRenTextureAtlasBuilder::RasRenTextureAtlasBuilder(RasRen* renderer) : mRenderer(renderer) {
    mRecords.max_load_factor(1.0f);
}

RasRenTextureAtlasBuilder::~RasRenTextureAtlasBuilder() = default;

void RasRenTextureAtlasBuilder::addTexture(qo::RefNoCount<const RasRenTexture> texture) {
    auto [it, added] = mRecords.try_emplace(texture.get());
    if (!added) return;
    // Drawing needs the texture's device texture, which it makes on request.
    auto* own = const_cast<RasRenTexture*>(texture.get());
    TextureRecord& record = it->second;
    record.source = own;
    if (!own->autoAtlased()) {
        record.texture = own->rasterizerTexture().get();
        record.m = kIdentity;
        return;
    }
    std::unique_ptr<Helper>& helper = mHelpers[own->format()][own->srgb() ? 1 : 0];
    if (!helper) helper = std::make_unique<Helper>(mRenderer, own->format(), own->srgb());
    helper->addTexture(own, &record);
}

void RasRenTextureAtlasBuilder::bakeTextures() {
    for (auto& byColourSpace : mHelpers)
        for (auto& helper : byColourSpace)
            if (helper) {
                helper->flush();
                helper.reset();
            }
}

const RasRenTextureAtlasBuilder::TextureRecord& RasRenTextureAtlasBuilder::findTexturePlacement(
    qo::RefNoCount<const RasRenTexture> texture) const {
    static const TextureRecord kNone;
    auto it = mRecords.find(texture.get());
    return it != mRecords.end() ? it->second : kNone;
}

} // namespace tesk
