/*
 * Renders font glyphs into textures with a matching material and quad, and caches them by font
 * serial and character. A request finds or makes an entry and moves it to the newest generation
 * list; each prune rotates the lists and frees the oldest. The lists own the entries, the map and
 * texture set only refer to them.
 */
#include "tesk/rasren_private/rasren_char_bitmap_cache.h"

#include <vector>

#include "tesk/rasterizer.h"

namespace tesk {

namespace {
int powerOfTwoAtLeast(int n) {
    int size = 2;
    while (size < n) size *= 2;
    return size;
}
} // namespace

// [SECTION] One glyph

CharBitmap::CharBitmap(qo::RefNoCount<const Font> font, unsigned codePoint, TextureFactory* textureFactory,
                       MaterialLibrary* materialLibrary) {
    const int cp = int(codePoint);
    const BitmapBox b = font->getBitmapBox(cp);
    // Two extra texels per axis hold the border: a 9 x 14 box needs 11 x 16 and gets 16 x 16, an
    // empty box gets 2 x 2.
    const int tw = powerOfTwoAtLeast(b.w + 2), th = powerOfTwoAtLeast(b.h + 2);
    std::vector<unsigned char> coverage(size_t(tw) * size_t(th), 0);
    if (b.w > 0 && b.h > 0) font->rasterizeBitmap(cp, coverage.data(), b.w, b.h, tw);
    texture = textureFactory->createTexture(TF_A8R8G8B8, tw, th, 1, TF_AllLinear, false, ras::MEM_CharacterBitmap);
    std::vector<unsigned char> image(size_t(tw) * size_t(th) * 4, 0);
    if (b.w > 0 && b.h > 0) {
        for (int r = 0; r < b.h; ++r) {
            for (int c = 0; c < b.w; ++c) {
                // Coverage starts at texel (0, 0); the shift by one makes the border.
                unsigned char* t = &image[(size_t(r + 1) * size_t(tw) + size_t(c + 1)) * 4];
                t[0] = t[1] = t[2] = 255;
                t[3] = coverage[size_t(r) * size_t(tw) + size_t(c)];
            }
        }
    }
    texture->setBits(0, image.data(), size_t(tw) * 4, TCF_PositiveX);
    material = Material(materialLibrary, "textured_unlit_transparent_nohdr");
    material.setTexture("Texture", texture);
    material.freeze();
    box[0] = float(b.x0);
    // Box y runs downwards, so the lower edge is negated: y0 = -14 with h = 14 puts the bottom at
    // 0, on the baseline.
    box[1] = float(-(b.y0 + b.h));
    box[2] = float(b.w);
    box[3] = float(b.h);
    uvRect[0] = 1.0f / float(tw);
    uvRect[1] = float(b.h + 1) / float(th);
    uvRect[2] = float(b.w + 1) / float(tw);
    uvRect[3] = 1.0f / float(th);
    advance = font->getAdvance(cp);
}

// [SECTION] The cache

CharBitmapCache::~CharBitmapCache() {
    for (auto& list : mGenerations) freeGeneration(list);
}

const CharBitmap* CharBitmapCache::getBitmap(qo::RefNoCount<const Font> font, unsigned codePoint) {
    const Key key(font->serial(), codePoint);
    auto it = mEntries.find(key);
    LruEntry* entry;
    if (it == mEntries.end()) {
        entry = new LruEntry(font, codePoint, mFactory, mLibrary);
        mEntries.emplace(key, entry);
        mTextures.insert(entry->bitmap.texture.get());
    } else {
        entry = it->second;
    }
    // Unlinked first: prepending the list's own front item in place would leave it self-linked.
    qo::DList<LruEntry>::remove(entry);
    generation(0).prepend(entry);
    return &entry->bitmap;
}

void CharBitmapCache::prune() {
    ++mPrunes;
    // Generation k + 1 takes generation k's list, so the oldest list becomes generation 0.
    mBase = (mBase + kGenerations - 1) % kGenerations;
    // If mBase was 0 it is now 4, so list 4, until now generation 4, is emptied to take new
    // glyphs.
    freeGeneration(generation(0));
}

void CharBitmapCache::freeGeneration(qo::DList<LruEntry>& list) {
    while (LruEntry* e = list.front()) {
        list.remove(e);
        // Key and texture pointer are read from the entry, so both erasures precede the delete.
        mEntries.erase(e->key);
        mTextures.erase(e->bitmap.texture.get());
        delete e;
    }
}

} // namespace tesk
