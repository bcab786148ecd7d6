/*
 * Packs textures of one format and colour space into shared atlases and records where each one
 * landed. The builder hands a texture to the helper for its format, or completes its record at
 * once when it is not to be atlased. The helper cuts cells from a growing area and fills in the
 * records when it flushes, which happens when the area is full and at bakeTextures, so placements
 * are complete only after that call. An optional cache, which must outlive the builder, gives an
 * atlas back when the same textures land in the same cells again.
 */
#include "tesk/rasren_private/rasren_texture_atlas.h"

#include <algorithm>
#include <cstring>

#include "tesk/rasren.h"
#include "tesk/rasterizer.h"

namespace tesk {

namespace {

constexpr std::array<float, 6> kIdentity = {1, 0, 0, 0, 1, 0};
// The memory category of atlas textures.
constexpr unsigned kAtlasCategory = 1;

// Where a cell's first texel block lies in an atlas image whose rows are pitch bytes apart.
size_t cellOffset(const TextureFormatInfo& info, size_t pitch, const qo::Rect<int>& cell) {
    // Counted in blocks, not texels: with 4 x 4 blocks of 8 bytes and a pitch of 512, the cell at
    // (64, 32) starts at 32 / 4 * 512 + 64 / 4 * 8 = 4224.
    return size_t(cell.y0) / info.blockHeight * pitch + size_t(cell.x0) / info.blockWidth * info.bytesPerBlock;
}

// The smallest i with 2^i >= n.
int sizeClass(int n) {
    // 100 gives 7, as 64 is too small and 128 is enough; 1 and below give 0.
    int i = 0;
    while ((1 << i) < n) ++i;
    return i;
}

} // namespace

// [SECTION] Helper

RasRenTextureAtlasBuilder::Helper::Helper(RasRen* renderer, TextureFormat format, bool srgb, Cache* cache)
    : mRenderer(renderer), mCache(cache), mFormat(format), mSrgb(srgb) {
    reset();
}

void RasRenTextureAtlasBuilder::Helper::reset() {
    mPlaced.clear();
    for (auto& row : mFreeCells)
        for (auto& list : row) list.clear();
    mWidth = mHeight = kMaxCell;
    // The free lists are indexed by width class, then height class; the area starts as one free
    // cell of the largest class.
    mFreeCells[kCellClasses - 1][kCellClasses - 1].push_back({0, 0, kMaxCell, kMaxCell});
}

void RasRenTextureAtlasBuilder::Helper::addTexture(RasRenTexture* texture, TextureRecord* record) {
    qo::Rect<int> cell{};
    if (!findRect(texture->width(), texture->height(), cell)) {
        // With the area full at its largest size, what is placed so far becomes an atlas and this
        // texture opens the next one.
        flush();
        findRect(texture->width(), texture->height(), cell);
    }
    // The record's address is kept until the flush fills it in, so the builder's map must not move
    // its records meanwhile.
    mPlaced.push_back({texture, cell, record});
}

bool RasRenTextureAtlasBuilder::Helper::findRect(int w, int h, qo::Rect<int>& cell) {
    // A texture without texels still takes the smallest cell.
    w = std::max(w, 1);
    h = std::max(h, 1);
    const int i0 = sizeClass(w), j0 = sizeClass(h);
    // No cell is larger than the last class, so growing would not help here.
    if (i0 >= kCellClasses || j0 >= kCellClasses) return false;
    // Goes through the widths within each height class, so a wide low cell is cut up before a
    // taller one is touched.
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
    // A successful grow has added at least one largest cell, so the list is not empty.
    auto& largest = mFreeCells[kCellClasses - 1][kCellClasses - 1];
    cell = largest.front();
    largest.pop_front();
    split(cell, kCellClasses - 1, kCellClasses - 1, w, h);
    return true;
}

// Halves r down to the request, keeping its corner; each other half goes to its free list.
void RasRenTextureAtlasBuilder::Helper::split(qo::Rect<int>& r, int i, int j, int w, int h) {
    // A 64 x 64 cell asked for 20 x 10 is halved in height to 32 and 16, then in width to 32. The
    // request gets 32 x 16, and 64 x 32, 64 x 16 and 32 x 16 go back as free cells.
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
    // From a square the width doubles first and the height catches up next, so the height never
    // exceeds the width and testing the width alone bounds both. Cells already placed keep their
    // texel positions.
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
    // A texture alone in its area is drawn from its own device texture, without an atlas or a
    // copy.
    if (mPlaced.size() == 1) {
        TextureRecord& r = *mPlaced[0].record;
        r.texture = mPlaced[0].texture->rasterizerTexture().get();
        r.m = kIdentity;
    } else if (mPlaced.size() > 1) {
        const TextureFormatInfo& info = getTextureFormatInfo(mFormat);
        const size_t pitch = textureRowBytes(info, size_t(mWidth));
        qo::Ref<Texture> atlas = reuse();
        if (!atlas) {
            // Read as sRGB exactly when the textures in it are, so that they look as drawn alone.
            atlas = mRenderer->rasterizer()->getTextureFactory()->createTexture(mFormat, mWidth, mHeight, 1,
                                                                                 TF_AllLinear, mSrgb, kAtlasCategory);
            std::vector<unsigned char> image(pitch * textureRowCount(info, size_t(mHeight)), 0);
            for (const PlacedTexture& p : mPlaced)
                p.texture->copyCpuLevel0(image.data() + cellOffset(info, pitch, p.rect), pitch);
            atlas->setBits(0, image.data(), pitch, TCF_PositiveX);
            if (mCache) {
                // The image is moved into the entry only after its upload; later frames compare
                // against it. The entry starts as used, so that this builder's sweep keeps it.
                Cache::Entry e{mFormat, mSrgb, mWidth, mHeight, {}, {}, atlas, std::move(image), true};
                for (const PlacedTexture& p : mPlaced) {
                    e.textures.push_back(p.texture);
                    e.cells.push_back(p.rect);
                }
                mCache->mEntries.push_back(std::move(e));
                ++mCache->mBakes;
            }
        }
        // Positions are scaled only now because the area may have grown since a texture was
        // placed. A 64 x 32 texture at (128, 0) in a 256 x 256 atlas gets {0.25, 0, 0.5, 0, 0.125,
        // 0}: its u from 0 to 1 becomes 0.5 to 0.75.
        const float w = float(mWidth), h = float(mHeight);
        for (const PlacedTexture& p : mPlaced) {
            TextureRecord& r = *p.record;
            r.texture = atlas;
            // The texture's own size, not the cell's.
            r.m = {float(p.texture->width()) / w, 0, float(p.rect.x0) / w,
                   0, float(p.texture->height()) / h, float(p.rect.y0) / h};
        }
    }
    reset();
}

qo::Ref<Texture> RasRenTextureAtlasBuilder::Helper::reuse() {
    if (!mCache) return nullptr;
    Cache::Entry* match = nullptr;
    for (Cache::Entry& e : mCache->mEntries) {
        // A used entry already serves another flush of this builder and is passed over.
        if (e.used || e.format != mFormat || e.srgb != mSrgb || e.width != mWidth || e.height != mHeight ||
            e.textures.size() != mPlaced.size())
            continue;
        bool same = true;
        // Order counts too: the same textures added in another order do not match and are baked
        // anew.
        for (size_t i = 0; i < mPlaced.size() && same; ++i)
            same = e.textures[i].get() == mPlaced[i].texture.get() && e.cells[i] == mPlaced[i].rect;
        if (same) {
            match = &e;
            break;
        }
    }
    if (!match) return nullptr;
    match->used = true;
    // The texels may have been replaced since the bake: compare each texture's with the atlas's
    // copy, and upload again only when one differs.
    const TextureFormatInfo& info = getTextureFormatInfo(mFormat);
    const size_t pitch = textureRowBytes(info, size_t(mWidth));
    bool changed = false;
    std::vector<unsigned char>& scratch = mCache->mScratch;
    for (const PlacedTexture& p : mPlaced) {
        // Textures the callback accepts are taken as unchanged, which spares copying and comparing
        // their texels.
        if (mCache->mWrittenOnce && mCache->mWrittenOnce(p.texture.get())) continue;
        const size_t rowBytes = textureRowBytes(info, size_t(p.texture->width()));
        const size_t rows = textureRowCount(info, size_t(p.texture->height()));
        scratch.resize(rowBytes * rows);
        p.texture->copyCpuLevel0(scratch.data(), rowBytes);
        unsigned char* at = match->image.data() + cellOffset(info, pitch, p.rect);
        // The scratch rows are tightly packed while the atlas rows are pitch bytes apart, so each
        // row is compared by itself and neighbouring cells stay untouched.
        for (size_t r = 0; r < rows; ++r) {
            unsigned char* dst = at + r * pitch;
            const unsigned char* src = scratch.data() + r * rowBytes;
            if (std::memcmp(dst, src, rowBytes) != 0) {
                std::memcpy(dst, src, rowBytes);
                changed = true;
            }
        }
    }
    if (changed) {
        // One upload of the whole image covers all the textures that changed.
        match->atlas->setBits(0, match->image.data(), pitch, TCF_PositiveX);
        ++mCache->mReuploads;
    }
    return match->atlas;
}

// [SECTION] Cache

void RasRenTextureAtlasBuilder::Cache::sweep() {
    // Drops the atlases not used since the last sweep, then clears the marks so that the next
    // builder can claim the rest.
    std::erase_if(mEntries, [](const Entry& e) { return !e.used; });
    for (Entry& e : mEntries) e.used = false;
}

// [SECTION] Builder

RasRenTextureAtlasBuilder::RasRenTextureAtlasBuilder(RasRen* renderer, Cache* cache)
    : mRenderer(renderer), mCache(cache) {
    mRecords.max_load_factor(1.0f);
}

RasRenTextureAtlasBuilder::~RasRenTextureAtlasBuilder() {
    // Each builder's end closes one round of the cache: an atlas it did not use is gone for the
    // next.
    if (mCache) mCache->sweep();
}

void RasRenTextureAtlasBuilder::addTexture(qo::RefNoCount<const RasRenTexture> texture) {
    auto [it, added] = mRecords.try_emplace(texture.get());
    // A texture added again keeps its first record and takes no second cell.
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
    // An atlas has a single format and colour space, so each pair gets its own helper, made on
    // first use.
    std::unique_ptr<Helper>& helper = mHelpers[own->format()][own->srgb() ? 1 : 0];
    if (!helper) helper = std::make_unique<Helper>(mRenderer, own->format(), own->srgb(), mCache);
    helper->addTexture(own, &record);
}

void RasRenTextureAtlasBuilder::bakeTextures() {
    for (auto& byColourSpace : mHelpers)
        for (auto& helper : byColourSpace)
            if (helper) {
                // Writes out what is still waiting in the area; a texture added afterwards starts
                // a new helper.
                helper->flush();
                helper.reset();
            }
}

const RasRenTextureAtlasBuilder::TextureRecord& RasRenTextureAtlasBuilder::findTexturePlacement(
    qo::RefNoCount<const RasRenTexture> texture) const {
    // Stands in for textures that were never added, so the returned reference is valid in either
    // case.
    static const TextureRecord kNone;
    auto it = mRecords.find(texture.get());
    return it != mRecords.end() ? it->second : kNone;
}

} // namespace tesk
