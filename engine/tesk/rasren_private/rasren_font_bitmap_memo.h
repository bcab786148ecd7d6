// Whole-font glyph atlases: the printable ASCII codes 32 to 127 of one font packed into one
// texture (FontBitmap), and the memo that keeps one atlas per font (FontBitmapMemo). Glyphs are
// separated by at least one empty texel; the first row and column stay empty. Render thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "qo/counted.h"
#include "tesk/font.h"
#include "tesk/material.h"
#include "tesk/texture_format.h"

namespace tesk {

class FontBitmap {
public:
    static constexpr int kFirstChar = 32;
    static constexpr int kCharCount = 96;
    static constexpr int kMaxSize = 1024;

    // A glyph's texel rectangle in the atlas (x1, y1 exclusive) and the font's offset of its
    // top-left corner from the pen (y downwards).
    struct CharEntry {
        uint16_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        int16_t offsetX = 0, offsetY = 0;
    };
    // A glyph quad in font units (y upwards): lower-left corner (x0, y0) with texture coordinate
    // (s0, t0), upper-right corner (x1, y1) with (s1, t1).
    struct CharQuad {
        float x0 = 0, y0 = 0, s0 = 0, t0 = 0, x1 = 0, y1 = 0, s1 = 0, t1 = 0;
    };

    // Throws std::runtime_error "Font texture too large" when the glyphs need more than
    // 1024 texels in either direction.
    FontBitmap(qo::RefNoCount<const Font> font, TextureFactory* textureFactory, MaterialLibrary* materialLibrary);

    // An empty quad (all zero) for codes outside 32 to 127.
    CharQuad charInfo(char c) const;

    const qo::Ref<Texture>& texture() const { return mTexture; }
    int width() const { return mWidth; }
    int height() const { return mHeight; }
    const Material& material() const { return mMaterial; }
    const CharEntry& entry(int code) const { return mChars[code - kFirstChar]; }

private:
    qo::Ref<Texture> mTexture;
    int mWidth = 16, mHeight = 16;
    Material mMaterial;
    CharEntry mChars[kCharCount];
};

class FontBitmapMemo {
public:
    FontBitmapMemo(TextureFactory* factory, MaterialLibrary* library) : mFactory(factory), mLibrary(library) {}

    // Built on first request and kept, with a reference to the font, until the memo goes. A
    // font too large for an atlas throws (see FontBitmap) and is not remembered.
    FontBitmap* getOrCreateBitmap(qo::RefNoCount<const Font> font);

    size_t size() const { return mBitmaps.size(); }
    TextureFactory* factory() const { return mFactory; }
    MaterialLibrary* library() const { return mLibrary; }

private:
    struct ByAddress {
        bool operator()(const qo::Ref<const Font>& a, const qo::Ref<const Font>& b) const {
            return a.get() < b.get();
        }
    };
    TextureFactory* mFactory;
    MaterialLibrary* mLibrary;
    std::map<qo::Ref<const Font>, std::unique_ptr<FontBitmap>, ByAddress> mBitmaps;
};

} // namespace tesk
