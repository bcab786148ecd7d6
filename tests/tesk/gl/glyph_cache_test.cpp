// Glyph textures, the five-generation glyph cache and the ASCII font atlases, made through the
// renderer's texture factory on the real device and with the real DejaVu faces.
#include <gtest/gtest.h>

#include <algorithm>

#include "tesk/rasren_private/rasren_char_bitmap_cache.h"
#include "tesk/rasren_private/rasren_font_bitmap_memo.h"
#include "tests/tesk/gl/font_fixture.h"
#include "tests/tesk/gl/renderer_fixture.h"

namespace gltest {
namespace {

// Adds a DejaVu font engine to the renderer fixture. Tests build glyphs, caches and atlases
// directly on ren and its material library, so the counts they check belong to their own local
// cache or memo.
class GlyphTest : public RendererTest {
protected:
    void SetUp() override {
        RendererTest::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone, so the failure has
        // to be looked up here before going on.
        if (HasFatalFailure()) return;
        fonts = makeDejaVuEngine();
    }
    void TearDown() override {
        // Teardown runs in the reverse order of SetUp: the engine goes first, then the renderer.
        fonts.reset();
        RendererTest::TearDown();
    }
    qo::Ref<const Font> font(const char* family, float size) { return fonts->createFont({family, size}); }
    // The cast is unchecked: t must really hold a RasRenTexture, as the textures made through ren
    // do here.
    static const RasRenTexture& texels(const qo::Ref<Texture>& t) { return *static_cast<const RasRenTexture*>(t.get()); }

    std::unique_ptr<FontEngine> fonts;
};

// Each side is the smallest power of two that holds the glyph plus one border texel at either end:
// 14 + 2 = 16 stays 16, 15 + 2 = 17 goes to 32, and an empty glyph still gets 0 + 2 = 2.
TEST_F(GlyphTest, TextureSizeIsThePowerOfTwoAroundTheGlyphAndItsBorder) {
    struct Case {
        int w, h, tw, th;
    };
    for (const Case& c : {Case{14, 14, 16, 16}, Case{15, 14, 32, 16}, Case{6, 14, 8, 16}, Case{0, 0, 2, 2},
                          Case{1, 62, 4, 64}, Case{62, 63, 64, 128}}) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        // For the 0 x 0 case 'x' is also listed as inkless, so the font returns a default box
        // instead of one with an offset.
        qo::Ref<const Font> f(new BoxFont(c.w, c.h, c.w == 0 ? std::vector<int>{'x'} : std::vector<int>{}));
        CharBitmap g(f.get(), 'x', ren.get(), ren->materialLibrary());
        EXPECT_EQ(c.tw, g.texture->width());
        EXPECT_EQ(c.th, g.texture->height());
        // Both sides must be at most 64 for packing: 1 x 62 gives 4 x 64 and qualifies, while 62 x
        // 63 gives 64 x 128 and does not, because of its height alone.
        EXPECT_EQ(c.tw <= 64 && c.th <= 64, texels(g.texture).autoAtlased());
        EXPECT_EQ("textured_unlit_transparent_nohdr", g.material.shader());
        EXPECT_TRUE(g.material.frozen());
        EXPECT_EQ(g.texture.get(), g.material.textureParam("Texture", nullptr).get());
    }
}

TEST_F(GlyphTest, GlyphTexelsAreWhiteCoverageInsideAnEmptyBorder) {
    qo::Ref<const Font> sans = font("sansserif", 16);
    CharBitmap g(sans.get(), 'A', ren.get(), ren->materialLibrary());
    // 'A' of sansserif 16 is 10 x 11 with its top-left corner at (0, -11): it sits on the baseline.
    ASSERT_EQ(16, g.texture->width());
    ASSERT_EQ(16, g.texture->height());
    // The box is relative to the pen with y upwards, so a top edge at -11 in the font's downward y
    // becomes 0 to 11 here.
    EXPECT_FLOAT_EQ(0, g.box[0]);
    EXPECT_FLOAT_EQ(0, g.box[1]);
    EXPECT_FLOAT_EQ(10, g.box[2]);
    EXPECT_FLOAT_EQ(11, g.box[3]);
    // The v coordinates run against the box's y: the bottom edge (index 1) lies after the border
    // and 11 rows, at 12/16, and the top edge (index 3) at 1/16. Horizontally the glyph spans
    // texels 1 to 10, hence 1/16 to 11/16.
    EXPECT_FLOAT_EQ(1.0f / 16, g.uvRect[0]);
    EXPECT_FLOAT_EQ(12.0f / 16, g.uvRect[1]);
    EXPECT_FLOAT_EQ(11.0f / 16, g.uvRect[2]);
    EXPECT_FLOAT_EQ(1.0f / 16, g.uvRect[3]);
    EXPECT_NEAR(9.4027, g.advance, 1e-3);

    // The font rasterizes the same glyph into a tight 10 x 11 buffer, which serves as the
    // reference for the alpha channel.
    std::vector<unsigned char> coverage(10 * 11);
    sans->rasterizeBitmap('A', coverage.data(), 10, 11, 10);
    const std::vector<unsigned char>& t = texels(g.texture).cpuLevel0();
    ASSERT_EQ(16u * 16 * 4, t.size());
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            const unsigned char* p = &t[size_t(y * 16 + x) * 4];
            const bool inside = x >= 1 && x <= 10 && y >= 1 && y <= 11;
            // The border shifts the glyph by one texel each way: texel (1, 1) matches coverage[0]
            // and texel (10, 11) matches coverage[109], the last one.
            const int alpha = inside ? coverage[size_t((y - 1) * 10 + x - 1)] : 0;
            ASSERT_EQ(alpha, p[3]) << x << "," << y;
            // Inside the glyph's box the colour is 255 even where coverage is 0; shape is carried
            // by alpha alone. The border is 0 in colour too.
            ASSERT_EQ(inside ? 255 : 0, p[0]) << x << "," << y;
        }
    }
}

TEST_F(GlyphTest, ASpaceIsATransparentTwoByTwoWithTheFontsAdvance) {
    qo::Ref<const Font> sans = font("sansserif", 16);
    CharBitmap g(sans.get(), ' ', ren.get(), ren->materialLibrary());
    EXPECT_EQ(2, g.texture->width());
    EXPECT_EQ(2, g.texture->height());
    for (unsigned char b : texels(g.texture).cpuLevel0()) EXPECT_EQ(0, b);
    EXPECT_FLOAT_EQ(0, g.box[2]);
    EXPECT_FLOAT_EQ(0, g.box[3]);
    EXPECT_NEAR(4.3691, g.advance, 1e-3);
}

TEST_F(GlyphTest, CacheHandsOutOneGlyphPerFontAndCharacter) {
    CharBitmapCache cache(ren.get(), ren->materialLibrary());
    qo::Ref<const Font> sans = font("sansserif", 16), serif = font("serif", 16);
    const CharBitmap* a = cache.getBitmap(sans.get(), 'A');
    EXPECT_EQ(a, cache.getBitmap(sans.get(), 'A'));  // the front entry, asked for again
    const CharBitmap* b = cache.getBitmap(serif.get(), 'A');
    EXPECT_NE(a, b);
    EXPECT_FLOAT_EQ(12, b->box[2]);  // serif's 'A' is wider
    EXPECT_NE(a, cache.getBitmap(sans.get(), 'B'));
    // The three are sans 'A', serif 'A' and sans 'B'; the repeated request added nothing.
    EXPECT_EQ(3u, cache.size());
    // Every glyph, however often it was asked for, is still in a generation and is pruned.
    for (int prune = 0; prune < 5; ++prune) cache.prune();
    EXPECT_EQ(0u, cache.size());
}

TEST_F(GlyphTest, AnUnusedGlyphIsFreedByTheFifthPrune) {
    CharBitmapCache cache(ren.get(), ren->materialLibrary());
    qo::Ref<const Font> sans = font("sansserif", 16);
    const size_t texturesBefore = ren->textureCount();
    cache.getBitmap(sans.get(), 'x');  // frame 0 only
    // 'x' was requested before prune 1 and never again in this loop, so it survives prunes 1 to 4
    // and goes with prune 5. 'k' is requested before each prune and therefore stays.
    for (int prune = 1; prune <= 6; ++prune) {
        cache.getBitmap(sans.get(), 'k');  // every frame
        cache.prune();
        SCOPED_TRACE(prune);
        EXPECT_EQ(prune < 5 ? 2u : 1u, cache.size());
    }
    // Dropping the glyph must release its texture as well, which leaves the one of 'k'.
    EXPECT_EQ(texturesBefore + 1, ren->textureCount());
    // Asked for again, a freed glyph is made anew and starts its five prunes again; 'k', last
    // asked for before prune 6, goes with prune 10.
    const CharBitmap* x = cache.getBitmap(sans.get(), 'x');
    for (int prune = 7; prune <= 10; ++prune) cache.prune();
    ASSERT_EQ(1u, cache.size());
    // 'x' has been through four prunes, 7 to 10, and is still the same object. This request starts
    // its count again, so prunes 11 to 15 are the five that free it.
    EXPECT_EQ(x, cache.getBitmap(sans.get(), 'x'));
    for (int prune = 11; prune <= 15; ++prune) cache.prune();
    EXPECT_EQ(0u, cache.size());
}

// The cache keeps no reference to fonts: a font made after another was freed may take its
// address, and must still get glyphs of its own.
TEST_F(GlyphTest, ANewFontAtAFreedFontsAddressGetsItsOwnGlyphs) {
    CharBitmapCache cache(ren.get(), ren->materialLibrary());
    const void* oldAddress;
    {
        qo::Ref<const Font> small = font("sansserif", 16);
        // Kept as a bare address for comparison; it must not be dereferenced once the scope ends
        // and the font's reference is dropped.
        oldAddress = small.get();
        EXPECT_FLOAT_EQ(10, cache.getBitmap(small.get(), 'A')->box[2]);
    }
    // Holding the fonts made so far keeps their addresses occupied, so each further attempt gets a
    // different one and may land on the old address.
    std::vector<qo::Ref<const Font>> fontsMade;
    bool reused = false;
    for (int i = 0; i < 8 && !reused; ++i) {
        fontsMade.push_back(font("sansserif", 32));
        reused = fontsMade.back().get() == oldAddress;
        const CharBitmap* g = cache.getBitmap(fontsMade.back().get(), 'A');
        // At size 32 'A' is 19 x 21, against a width of 10 at size 16, so a leftover glyph of the
        // freed font would show in the box.
        EXPECT_FLOAT_EQ(19, g->box[2]) << i;
        EXPECT_FLOAT_EQ(21, g->box[3]) << i;
    }
    // Address reuse is up to the allocator, so its absence is logged and does not fail the test.
    if (!reused) GTEST_LOG_(INFO) << "the allocator did not reuse the address; the keys were checked all the same";
}

// The atlas rule: glyphs in reading order, one empty texel between them and around the edge.
void expectLaidOut(const FontBitmap& atlas, const Font& f) {
    // Boxes of the inked glyphs seen so far; each new one is compared with all of them.
    std::vector<qo::Rect<int>> rects;
    for (int c = FontBitmap::kFirstChar; c < FontBitmap::kFirstChar + FontBitmap::kCharCount; ++c) {
        const FontBitmap::CharEntry& e = atlas.entry(c);
        const BitmapBox b = f.getBitmapBox(c);
        // An ASSERT here leaves this helper only; the calling test carries on with its next
        // statement.
        ASSERT_EQ(b.w, e.x1 - e.x0) << c;
        ASSERT_EQ(b.h, e.y1 - e.y0) << c;
        EXPECT_EQ(b.x0, e.offsetX);
        EXPECT_EQ(b.y0, e.offsetY);
        EXPECT_GE(e.x0, 1);
        EXPECT_GE(e.y0, 1);
        // x1 and y1 are exclusive, so a value below the atlas size leaves at least one free texel
        // at the right and bottom edges, as the minimum of 1 does at the left and top.
        EXPECT_LT(e.x1, atlas.width()) << c;
        EXPECT_LT(e.y1, atlas.height()) << c;
        // Growing one box by a texel turns the gap rule into an overlap test. If an earlier glyph
        // ends at x1 = 5, a new one at x0 = 6 grows to 5 and is apart, while one at x0 = 5 grows
        // to 4 and overlaps.
        const qo::Rect<int> grown{e.x0 - 1, e.y0 - 1, e.x1 + 1, e.y1 + 1};
        // Inkless glyphs cover no texels, so they are left out of the spacing check, though their
        // entries must still lie within the edges.
        if (b.w > 0 && b.h > 0) {
            for (const qo::Rect<int>& r : rects) {
                const bool apart = grown.x1 <= r.x0 || r.x1 <= grown.x0 || grown.y1 <= r.y0 || r.y1 <= grown.y0;
                EXPECT_TRUE(apart) << "glyph " << c << " touches an earlier one";
            }
            rects.push_back({e.x0, e.y0, e.x1, e.y1});
        }
    }
}

TEST_F(GlyphTest, AtlasSizesAndLayoutOfTheRealFaces) {
    struct Case {
        const char* family;
        float size;
        int w, h;
    };
    FontBitmapMemo memo(ren.get(), ren->materialLibrary());
    for (const Case& c : {Case{"sansserif", 16, 128, 128}, Case{"serif", 12, 0, 0}, Case{"mono", 32, 0, 0},
                          Case{"sansserif", 100, 0, 0}}) {
        SCOPED_TRACE(std::string(c.family) + " " + std::to_string(c.size));
        qo::Ref<const Font> f = font(c.family, c.size);
        FontBitmap* atlas = memo.getOrCreateBitmap(f.get());
        ASSERT_TRUE(atlas);
        // A width of 0 in the table means that no exact size is pinned; the shape and layout
        // checks below still apply.
        if (c.w) {
            EXPECT_EQ(c.w, atlas->width());
            EXPECT_EQ(c.h, atlas->height());
        }
        // Square or twice as wide as high, powers of two.
        EXPECT_TRUE(atlas->width() == atlas->height() || atlas->width() == 2 * atlas->height() ||
                    atlas->height() == 2 * atlas->width());
        // A power of two has a single set bit, so 128 & 127 is 0, whereas 96 & 95 is not.
        EXPECT_EQ(0, atlas->width() & (atlas->width() - 1));
        EXPECT_EQ(0, atlas->height() & (atlas->height() - 1));
        EXPECT_EQ(atlas->texture()->width(), atlas->width());
        EXPECT_EQ("textured_unlit_transparent_nohdr", atlas->material().shader());
        expectLaidOut(*atlas, *f);
        EXPECT_EQ(atlas, memo.getOrCreateBitmap(f.get()));
    }
    // One atlas for each of the four family and size pairs, kept although the loop's own font
    // references are gone.
    EXPECT_EQ(4u, memo.size());
}

TEST_F(GlyphTest, AtlasGrowthRules) {
    struct Case {
        int w, h;
        std::vector<int> empty;  // codes without ink; the rest are w x h
        int aw, ah;
    };
    // Codes 32 to 127 without 'A', which leaves a single inked glyph to decide the atlas size.
    std::vector<int> allButA;
    for (int c = 32; c < 128; ++c)
        if (c != 'A') allButA.push_back(c);
    // The edge texels count on both sides: 15 + 2 = 17 exceeds 16, so that dimension alone doubles
    // to 32 and the other stays at 16.
    const Case cases[] = {
        {1, 1, std::vector<int>(allButA.begin(), allButA.end()), 16, 16},  // everything fits the smallest
        {15, 3, allButA, 32, 16},                                          // one glyph of width 15
        {3, 15, allButA, 16, 32},
    };
    FontBitmapMemo memo(ren.get(), ren->materialLibrary());
    for (const Case& c : cases) {
        qo::Ref<const Font> f(new BoxFont(c.w, c.h, c.empty));
        FontBitmap* atlas = memo.getOrCreateBitmap(f.get());
        EXPECT_EQ(c.aw, atlas->width()) << c.w << "x" << c.h;
        EXPECT_EQ(c.ah, atlas->height()) << c.w << "x" << c.h;
        expectLaidOut(*atlas, *f);
    }
    // Many rows of small glyphs: only vertical overflow grows the atlas, width first.
    qo::Ref<const Font> rows(new BoxFont(6, 6));
    FontBitmap* atlas = memo.getOrCreateBitmap(rows.get());
    // Each 6 x 6 box needs a 7 x 7 cell with its gap. A 64 x 64 atlas holds 9 rows of 9, or 81
    // glyphs, too few for the codes 32 to 127, so it has to grow further. Growing the width first
    // rules out an atlas higher than wide.
    EXPECT_EQ(atlas->width() == atlas->height() || atlas->width() == 2 * atlas->height(), true)
        << atlas->width() << "x" << atlas->height();
    expectLaidOut(*atlas, *rows);
}

TEST_F(GlyphTest, AFontTooLargeForAnAtlasIsRefusedAndNotRemembered) {
    FontBitmapMemo memo(ren.get(), ren->materialLibrary());
    qo::Ref<const Font> huge = font("sansserif", 200);
    const size_t textures = ren->textureCount();
    // The second attempt must throw as well: a failed font may not leave an entry that a later
    // lookup would return.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            memo.getOrCreateBitmap(huge.get());
            // Reached only if the call above did not throw.
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(0, std::string(e.what()).find("Font texture too large")) << e.what();
        }
    }
    EXPECT_EQ(0u, memo.size());
    // A refused font must not leave a texture behind, and the memo must still serve a smaller font
    // afterwards.
    EXPECT_EQ(textures, ren->textureCount());
    EXPECT_TRUE(memo.getOrCreateBitmap(font("sansserif", 16).get()));
}

TEST_F(GlyphTest, CharInfoGivesTheQuadAndAnEmptyOneOutsideTheRange) {
    FontBitmapMemo memo(ren.get(), ren->materialLibrary());
    qo::Ref<const Font> sans = font("sansserif", 16);
    // Counted before the memo sees the font, so the difference shows the one reference the memo
    // takes.
    const long refs = long(sans->refCount());
    const FontBitmap* atlas = memo.getOrCreateBitmap(sans.get());
    EXPECT_EQ(refs + 1, long(sans->refCount()));  // the memo keeps the font
    const FontBitmap::CharEntry& e = atlas->entry('A');
    const FontBitmap::CharQuad a = atlas->charInfo('A');
    EXPECT_FLOAT_EQ(0, a.x0);
    EXPECT_FLOAT_EQ(0, a.y0);
    EXPECT_FLOAT_EQ(10, a.x1);
    EXPECT_FLOAT_EQ(11, a.y1);
    EXPECT_FLOAT_EQ(float(e.x0) / 128, a.s0);
    // t0 belongs to the quad's bottom edge and so comes from e.y1, the lower edge in the atlas,
    // whose rows run downwards. The divisor 128 is this font's atlas size.
    EXPECT_FLOAT_EQ(float(e.y1) / 128, a.t0);
    EXPECT_FLOAT_EQ(float(e.x1) / 128, a.s1);
    EXPECT_FLOAT_EQ(float(e.y0) / 128, a.t1);
    const FontBitmap::CharQuad g = atlas->charInfo('g');  // descends 3 below the baseline
    EXPECT_FLOAT_EQ(-3, g.y0);
    EXPECT_FLOAT_EQ(8, g.y1);
    const FontBitmap::CharQuad space = atlas->charInfo(' ');
    // A space gives a quad of no area, though its code lies within the range.
    EXPECT_EQ(space.x0, space.x1);
    EXPECT_EQ(space.y0, space.y1);
    // The codes straddle both ends of the range, 0x1f just below 32 and 0x80 just above 127. Where
    // char is signed, those from 0x80 up arrive as negative numbers (0x80 as -128) and must give
    // the empty quad too, not index before the table.
    for (char c : {'\0', '\x1f', char(0x80), char(0xE9), char(0xFF)}) {
        const FontBitmap::CharQuad q = atlas->charInfo(c);
        EXPECT_TRUE(q.x0 == 0 && q.x1 == 0 && q.y0 == 0 && q.y1 == 0 && q.s0 == 0 && q.s1 == 0 && q.t0 == 0 &&
                    q.t1 == 0)
            << int(c);
    }
}

} // namespace
} // namespace gltest
