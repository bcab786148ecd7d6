/*
 * Packs the glyphs of a font into one texture and turns characters into textured quads. The
 * constructor applies one placement rule twice, first on the box sizes alone to find the atlas
 * dimensions, then again while copying pixels, so both passes must visit the same glyphs in the
 * same order. charInfo converts the stored texel rectangles to quads, flipping the y axis, and the
 * memo builds an atlas the first time a font is asked for.
 */
#include "tesk/rasren_private/rasren_font_bitmap_memo.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "tesk/rasterizer.h"

namespace tesk {

namespace {

// Pen x, the current row's top and the next row's top of the placement rule.
struct Pen {
    int x = 1, rowTop = 1, nextRowTop = 1;

    // Moves to a new row when the glyph does not fit the current one; returns its top-left.
    void place(int w, int h, int width, int& gx, int& gy) {
        // With width 16 and x at 9, a glyph 5 wide stays (9 + 5 + 1 = 15), while one 6 wide
        // reaches 16 and wraps.
        if (x + w + 1 >= width) {
            x = 1;
            rowTop = nextRowTop;
        }
        gx = x;
        gy = rowTop;
        x += w + 1;
        // The next row starts below the tallest glyph so far: heights 5 and 8 in a row at 1 give
        // 7, then 10.
        nextRowTop = std::max(nextRowTop, rowTop + h + 1);
    }
};

[[noreturn]] void tooLarge(const Font& font) {
    throw std::runtime_error("Font texture too large for " + font.spec().family + " " +
                             std::to_string(font.spec().size) + " (more than 1024 texels a side)");
}

} // namespace

FontBitmap::FontBitmap(qo::RefNoCount<const Font> font, TextureFactory* textureFactory,
                       MaterialLibrary* materialLibrary) {
    BitmapBox boxes[kCharCount];
    for (int i = 0; i < kCharCount; ++i) boxes[i] = font->getBitmapBox(kFirstChar + i);

    // Sizing: lay everything out without drawing, doubling and starting again on overflow.
    int maxW = 0, maxH = 0;
    // Each enlargement restarts the layout, since a new width changes where rows break. The pass
    // that finally completes has seen every glyph, so maxW and maxH cover them all.
    for (bool restart = true; restart;) {
        restart = false;
        Pen pen;
        for (int i = 0; i < kCharCount && !restart; ++i) {
            const int w = boxes[i].w, h = boxes[i].h;
            maxW = std::max(maxW, w);
            maxH = std::max(maxH, h);
            int* grow = nullptr;
            // A glyph needs an empty texel on both sides; one that is too wide or too tall by
            // itself can only be helped by growing that dimension.
            if (w + 2 > mWidth) {
                grow = &mWidth;
            } else if (h + 2 > mHeight) {
                grow = &mHeight;
            } else {
                Pen trial = pen;
                int gx = 0, gy = 0;
                trial.place(w, h, mWidth, gx, gy);
                // When the rows run out of height, the smaller side doubles, width first on a tie:
                // 16x16, 32x16, 32x32, 64x32.
                if (gy + h + 1 >= mHeight)
                    grow = mWidth <= mHeight ? &mWidth : &mHeight;
                else
                    pen = trial;
            }
            if (grow) {
                *grow *= 2;
                if (*grow > kMaxSize) tooLarge(*font);
                restart = true;
            }
        }
    }

    mTexture = textureFactory->createTexture(TF_A8R8G8B8, mWidth, mHeight, 1, TF_AllLinear, false,
                                             ras::MEM_CharacterBitmap);
    std::vector<unsigned char> image(size_t(mWidth) * size_t(mHeight) * 4, 0);
    // At least one byte, so the buffer is not empty when no glyph has any pixels.
    std::vector<unsigned char> scratch(size_t(std::max(maxW, 1)) * size_t(std::max(maxH, 1)), 0);
    Pen pen;
    for (int i = 0; i < kCharCount; ++i) {
        const BitmapBox& b = boxes[i];
        int x = 0, y = 0;
        pen.place(b.w, b.h, mWidth, x, y);
        if (b.w > 0 && b.h > 0) {
            font->rasterizeBitmap(kFirstChar + i, scratch.data(), b.w, b.h, b.w);
            for (int r = 0; r < b.h; ++r) {
                for (int c = 0; c < b.w; ++c) {
                    unsigned char* t = &image[(size_t(y + r) * size_t(mWidth) + size_t(x + c)) * 4];
                    // Colour is white throughout and the glyph's coverage goes into alpha alone.
                    t[0] = t[1] = t[2] = 255;
                    t[3] = scratch[size_t(r) * size_t(b.w) + size_t(c)];
                }
            }
        }
        mChars[i] = {uint16_t(x), uint16_t(y), uint16_t(x + b.w), uint16_t(y + b.h), int16_t(b.x0), int16_t(b.y0)};
    }
    mTexture->setBits(0, image.data(), size_t(mWidth) * 4, TCF_PositiveX);
    mMaterial = Material(materialLibrary, "textured_unlit_transparent_nohdr");
    mMaterial.setTexture("Texture", mTexture);
    mMaterial.freeze();
}

FontBitmap::CharQuad FontBitmap::charInfo(char c) const {
    const int code = static_cast<unsigned char>(c);
    if (code < kFirstChar || code >= kFirstChar + kCharCount) return {};
    const CharEntry& e = mChars[code - kFirstChar];
    const float w = float(e.x1 - e.x0), h = float(e.y1 - e.y0);
    CharQuad q;
    q.x0 = float(e.offsetX);
    // Offsets count downwards and quads upwards, hence the negation. With offsetY -10 and height
    // 12, the quad runs from -2 to 10. The lower edge therefore takes its texture coordinate from
    // e.y1, the bottom row in the atlas.
    q.y0 = float(-e.offsetY) - h;
    q.s0 = float(e.x0) / float(mWidth);
    q.t0 = float(e.y1) / float(mHeight);
    q.x1 = float(e.offsetX) + w;
    q.y1 = float(-e.offsetY);
    q.s1 = float(e.x1) / float(mWidth);
    q.t1 = float(e.y0) / float(mHeight);
    return q;
}

FontBitmap* FontBitmapMemo::getOrCreateBitmap(qo::RefNoCount<const Font> font) {
    qo::Ref<const Font> key(font);
    auto it = mBitmaps.find(key);
    if (it != mBitmaps.end()) return it->second.get();
    // Built before the map is touched, so a constructor that throws leaves no entry behind.
    auto bitmap = std::make_unique<FontBitmap>(font, mFactory, mLibrary);
    return mBitmaps.emplace(std::move(key), std::move(bitmap)).first->second.get();
}

} // namespace tesk
