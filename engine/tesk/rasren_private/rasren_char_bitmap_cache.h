// Glyphs as textures: one small texture, material and quad per (font, character), and the cache
// the renderer keeps them in. The renderer prunes the cache once per presented frame: a glyph
// not asked for in five prunes is freed, in bulk, by rotating five generation lists.
//
// Glyph textures are A8R8G8B8, white with alpha = coverage and a one-texel empty border, one
// level, linear filtering: at most 64 x 64 texels, they are the kind the quad builder packs
// into atlases. Their texels are written once, when the glyph is made, and never again (an atlas
// of glyphs need not compare them from frame to frame). Render thread only.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "qo/counted.h"
#include "qo/dlist.h"
#include "tesk/font.h"
#include "tesk/material.h"
#include "tesk/texture_format.h"

namespace tesk {

// Font units: relative to the pen on the baseline, x along it, y upwards. Texture coordinates
// have v = 0 at the texture's top row.
struct CharBitmap {
    CharBitmap(qo::RefNoCount<const Font> font, unsigned codePoint, TextureFactory* textureFactory,
               MaterialLibrary* materialLibrary);

    qo::Ref<Texture> texture;
    Material material;  // "textured_unlit_transparent_nohdr", "Texture" = texture, frozen
    float box[4];       // lower-left x, y, then width, height
    float uvRect[4];    // left u, bottom v, right u, top v
    float advance;
};

class CharBitmapCache {
public:
    static constexpr int kGenerations = 5;

    CharBitmapCache(TextureFactory* factory, MaterialLibrary* library) : mFactory(factory), mLibrary(library) {}
    ~CharBitmapCache();
    CharBitmapCache(const CharBitmapCache&) = delete;
    CharBitmapCache& operator=(const CharBitmapCache&) = delete;

    // Made on first request; valid until pruned or the cache goes. Keyed by the font's serial,
    // so a later font at the address of a freed one never gets the freed one's glyphs.
    const CharBitmap* getBitmap(qo::RefNoCount<const Font> font, unsigned codePoint);
    // Ages every glyph by one generation and frees those that reach the fifth.
    void prune();

    size_t size() const { return mEntries.size(); }
    // The texture of one of the cache's glyphs (whose texels never change).
    bool isGlyphTexture(const Texture* texture) const { return mTextures.count(texture) != 0; }
    int pruneCount() const { return mPrunes; }
    TextureFactory* factory() const { return mFactory; }
    MaterialLibrary* library() const { return mLibrary; }

private:
    using Key = std::pair<uint64_t, unsigned>;
    struct KeyHash {
        size_t operator()(const Key& k) const { return size_t((k.first * 0x9E3779B97F4A7C15ull) ^ k.second); }
    };
    struct LruEntry : qo::DListItem<LruEntry> {
        LruEntry(qo::RefNoCount<const Font> font, unsigned cp, TextureFactory* f, MaterialLibrary* l)
            : bitmap(font, cp, f, l), key(font->serial(), cp) {}
        CharBitmap bitmap;
        Key key;
    };
    qo::DList<LruEntry>& generation(int k) { return mGenerations[(mBase + k) % kGenerations]; }
    void freeGeneration(qo::DList<LruEntry>& list);

    TextureFactory* mFactory;
    MaterialLibrary* mLibrary;
    qo::DList<LruEntry> mGenerations[kGenerations];
    int mBase = 0;  // list index of generation 0
    std::unordered_map<Key, LruEntry*, KeyHash> mEntries;  // asked for per glyph drawn
    std::unordered_set<const Texture*> mTextures;          // of the entries
    int mPrunes = 0;
};

} // namespace tesk
