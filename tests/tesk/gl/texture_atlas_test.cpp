// The texture atlas builder over the real renderer and device: buddy cells and their free
// lists, atlas growth and the bake of a full atlas, lone and unatlased textures, a model check
// of random packings, baked texels read back from OpenGL, and atlases that keep the colour
// space of their textures.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "tesk/gl_rasterizer_private/gl_texture.h"
#include "tesk/rasren_private/rasren_texture_atlas.h"
#include "tests/tesk/gl/renderer_fixture.h"

namespace gltest {
namespace {

using Builder = RasRenTextureAtlasBuilder;
using Cell = qo::Rect<int>;
using Pixel = std::array<int, 4>;

// Cells are half-open, with x1 and y1 just past the last texel, so two that merely share an edge
// count as apart. {0, 0, 32, 32} and {32, 0, 64, 32} do not overlap, which the tiling check in the
// random packings relies on.
bool overlap(const Cell& a, const Cell& b) { return !qo::intersect(a, b).empty(); }

// Each test makes its own builder on the fixture's renderer, adds textures from texture(), and
// then looks at two stages: the helper's placed and free cells before bakeTextures(), and the
// texture records after it. bakedRect() and textureBytes() turn a record and its atlas back into
// texels that can be compared with the source.
class AtlasTest : public RendererTest {
protected:
    // An auto-atlased texture whose texels are filled with fill(x, y, byte).
    qo::Ref<RasRenTexture> texture(int w, int h, bool srgb = false, TextureFormat format = TF_A8R8G8B8,
                                   uint8_t seed = 0) {
        qo::Ref<Texture> t = ren->createTexture(format, w, h, 1, TF_AllLinear, srgb, 0);
        auto* own = static_cast<RasRenTexture*>(t.get());
        // The packing tests mean nothing for a texture that is not auto-atlased, since the builder
        // leaves such a texture to be drawn on its own. The linear filter flags above matter here:
        // the texture made with TF_AllNearest further down is not auto-atlased.
        EXPECT_TRUE(own->autoAtlased());
        std::vector<uint8_t> texels(size_t(w * h * 4));
        // Bytes within a texel step by 7 and neighbouring texels by 29, modulo 256, so a shifted
        // or swapped copy shows up. With seed 0 the first texel is 0, 7, 14, 21 and the second 29,
        // 36, 43, 50.
        for (size_t i = 0; i < texels.size(); ++i) texels[i] = uint8_t(seed + i * 7 + i / 4);
        // A 0 x 0 or 0 x 5 texture has no bytes to upload, and data() of an empty vector may be
        // null.
        if (!texels.empty()) t->setBits(0, texels.data(), 0, TCF_PositiveX);
        return own;
    }
    // The cell a baked record names, from its transform and atlas size.
    static Cell bakedRect(const Builder::TextureRecord& r) {
        // m holds two rows of three that map the texture's unit coordinates into the atlas: scale
        // in m[0] and m[4], offset in m[2] and m[5]. Times the atlas size they give texels: a 20
        // wide texture at x 32 of a 64 wide atlas has m[0] = 0.3125 and m[2] = 0.5, so x runs from
        // 32 to 52. Rounding absorbs the float error. The record must have a texture, so call this
        // after the bake.
        const float w = float(r.texture->width()), h = float(r.texture->height());
        const int x0 = int(std::lround(r.m[2] * w)), y0 = int(std::lround(r.m[5] * h));
        return {x0, y0, x0 + int(std::lround(r.m[0] * w)), y0 + int(std::lround(r.m[4] * h))};
    }
    // Reads level 0 of the texture bound to GL_TEXTURE_2D, hence the bind first. OpenGL does not
    // know the size of the destination, so the vector must already hold four bytes for every
    // texel.
    static std::vector<uint8_t> textureBytes(Texture* t) {
        auto* gl = static_cast<GLTexture*>(t);
        gl->bindTexture();
        std::vector<uint8_t> out(size_t(t->width() * t->height() * 4));
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
        // Pack alignment is state of the context, so it goes back to OpenGL's default of 4 for
        // later reads.
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        return out;
    }
};

// Sides round up to powers of two and a larger free cell is halved until it fits, height before
// width. The first 20 x 20 needs 32 x 32: the 64 x 64 atlas is cut to 64 x 32, then to 32 x 32 at
// the origin, and the other half at (32, 0) is an exact fit for the second.
TEST_F(AtlasTest, CellsAreSplitFromTheFreeListsKeepingTheirCorner) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> sizes;
        std::vector<Cell> cells;
    };
    const Case cases[] = {
        {"two 20 x 20 take the halves of the first split", {{20, 20}, {20, 20}}, {{0, 0, 32, 32}, {32, 0, 64, 32}}},
        {"a cell holds the whole texture", {{20, 36}}, {{0, 0, 32, 64}}},
        {"power-of-two sizes take their own size", {{64, 32}, {32, 32}, {32, 32}},
         {{0, 0, 64, 32}, {0, 32, 32, 64}, {32, 32, 64, 64}}},
        {"a texture without texels takes the smallest cell", {{0, 0}, {0, 5}}, {{0, 0, 1, 1}, {0, 8, 1, 16}}},
        {"height classes are searched before width classes", {{8, 8}, {16, 16}, {8, 8}},
         {{0, 0, 8, 8}, {0, 16, 16, 32}, {8, 0, 16, 8}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Builder builder(ren.get());
        std::vector<qo::Ref<RasRenTexture>> textures;
        for (auto [w, h] : c.sizes) {
            textures.push_back(texture(w, h));
            builder.addTexture(textures.back().get());
        }
        const Builder::Helper* helper = builder.helper(TF_A8R8G8B8, false);
        ASSERT_NE(nullptr, helper);
        ASSERT_EQ(c.cells.size(), helper->placed().size());
        // placed() keeps the order of adding, so index i of the expected cells belongs to the i-th
        // size of the case.
        for (size_t i = 0; i < c.cells.size(); ++i) EXPECT_EQ(c.cells[i], helper->placed()[i].rect) << i;
        // No case may grow the atlas, not even the one whose three cells fill 64 x 64 exactly.
        EXPECT_EQ(64, helper->width());
    }
}

// Going from 64 x 64 to 1 x 1 takes six halvings of the height and then six of the width, and each
// leaves one free half. Their areas run from 2048 down to 1 and add up to 4095, which with the
// placed texel makes the whole 4096.
TEST_F(AtlasTest, ATexelSizedTextureLeavesTwelveFreeCells) {
    Builder builder(ren.get());
    qo::Ref<RasRenTexture> t = texture(1, 1);
    builder.addTexture(t.get());
    builder.addTexture(t.get());  // placed once
    const Builder::Helper* helper = builder.helper(TF_A8R8G8B8, false);
    ASSERT_EQ(1u, helper->placed().size());
    EXPECT_EQ((Cell{0, 0, 1, 1}), helper->placed()[0].rect);
    std::vector<Cell> free;
    // The indices are exponents: freeCells(6, 5) holds the cells 64 wide and 32 high.
    for (int i = 0; i < Builder::Helper::kCellClasses; ++i)
        for (int j = 0; j < Builder::Helper::kCellClasses; ++j)
            for (const Cell& c : helper->freeCells(i, j)) {
                EXPECT_EQ(1 << i, c.width());
                EXPECT_EQ(1 << j, c.height());
                free.push_back(c);
            }
    // The free cells' areas all differ here, so sorting by area alone gives one definite order.
    std::sort(free.begin(), free.end(), [](const Cell& a, const Cell& b) { return a.width() * a.height() > b.width() * b.height(); });
    const std::vector<Cell> expected = {{0, 32, 64, 64}, {0, 16, 64, 32}, {0, 8, 64, 16}, {0, 4, 64, 8},
                                        {0, 2, 64, 4},   {0, 1, 64, 2},   {32, 0, 64, 1}, {16, 0, 32, 1},
                                        {8, 0, 16, 1},   {4, 0, 8, 1},    {2, 0, 4, 1},   {1, 0, 2, 1}};
    EXPECT_EQ(expected, free);
}

TEST_F(AtlasTest, AtlasesGrowAlternatelyToTheLargestSizeThenBakeAndStartOver) {
    Builder builder(ren.get());
    std::vector<qo::Ref<RasRenTexture>> textures;
    std::vector<std::pair<int, int>> sizes;
    // 1024 cells of 64 x 64 fill 2048 x 2048; the 1025th starts a new atlas.
    for (int n = 0; n < 1025; ++n) {
        textures.push_back(texture(64, 64, false, TF_A8R8G8B8, uint8_t(n)));
        builder.addTexture(textures.back().get());
        // Asked for anew each round, since the helper for this format is replaced once its atlas
        // is full.
        const Builder::Helper* helper = builder.helper(TF_A8R8G8B8, false);
        // Notes a size just when it changes. The final drop from 2048 x 2048 to 64 x 64 is how the
        // start of a new atlas shows up in the list.
        if (sizes.empty() || sizes.back() != std::make_pair(helper->width(), helper->height()))
            sizes.emplace_back(helper->width(), helper->height());
    }
    // Width doubles first, then height, in turn up to 2048 x 2048.
    const std::vector<std::pair<int, int>> expected = {
        {64, 64},     {128, 64},    {128, 128},   {256, 128},   {256, 256},   {512, 256},
        {512, 512},   {1024, 512},  {1024, 1024}, {2048, 1024}, {2048, 2048}, {64, 64}};
    EXPECT_EQ(expected, sizes);
    // The first five fit 256 x 128 in placing order.
    const Builder::TextureRecord& fifth = builder.findTexturePlacement(textures[4].get());
    ASSERT_TRUE(fifth.texture);  // baked with the full atlas
    EXPECT_EQ(2048, fifth.texture->width());
    // Four textures fill 128 x 128. The fifth makes the atlas grow to 256 x 128, and the new right
    // half is cut from its top-left corner, which puts the cell at (128, 0).
    EXPECT_EQ((Cell{128, 0, 192, 64}), bakedRect(fifth));
    // The last one is alone in the new atlas until the bake, which draws it with its own texture.
    EXPECT_FALSE(builder.findTexturePlacement(textures.back().get()).texture);
    builder.bakeTextures();
    EXPECT_EQ(nullptr, builder.helper(TF_A8R8G8B8, false));
    const Builder::TextureRecord& last = builder.findTexturePlacement(textures.back().get());
    EXPECT_EQ(textures.back()->rasterizerTexture().get(), last.texture.get());
    // The identity transform: the texture's own coordinates are used unchanged.
    EXPECT_EQ((std::array<float, 6>{1, 0, 0, 0, 1, 0}), last.m);
    for (size_t n = 0; n + 1 < textures.size(); ++n)
        ASSERT_EQ(fifth.texture.get(), builder.findTexturePlacement(textures[n].get()).texture.get()) << n;
}

// An atlas is not worth baking for a single texture, so the builder's record then points at the
// texture itself. Formats and colour spaces are counted apart, which is why two textures of
// different formats are both alone here.
TEST_F(AtlasTest, LoneAndUnatlasedTexturesAreDrawnWithTheirOwnTexture) {
    Builder builder(ren.get());
    qo::Ref<RasRenTexture> lone = texture(20, 20);
    qo::Ref<RasRenTexture> other = texture(8, 8, false, TF_X8R8G8B8);  // alone in its format
    qo::Ref<Texture> plain = ren->createTexture(TF_A8R8G8B8, 8, 8, 1, TF_AllNearest, false, 0);
    auto* plainOwn = static_cast<RasRenTexture*>(plain.get());
    ASSERT_FALSE(plainOwn->autoAtlased());
    qo::Ref<RasRenTexture> neverAdded = texture(4, 4);
    for (RasRenTexture* t : {lone.get(), other.get(), plainOwn}) builder.addTexture(t);
    EXPECT_EQ(nullptr, builder.helper(TF_A8R8G8B8, true));
    builder.bakeTextures();
    for (RasRenTexture* t : {lone.get(), other.get(), plainOwn}) {
        const Builder::TextureRecord& r = builder.findTexturePlacement(t);
        EXPECT_EQ(t->rasterizerTexture().get(), r.texture.get());
        EXPECT_EQ((std::array<float, 6>{1, 0, 0, 0, 1, 0}), r.m);
    }
    // Looking up a texture that was not added gives an empty record, with a null texture and a
    // transform of zeros, and does not create a device texture for it.
    const Builder::TextureRecord& none = builder.findTexturePlacement(neverAdded.get());
    EXPECT_FALSE(none.texture);
    EXPECT_EQ((std::array<float, 6>{}), none.m);
    EXPECT_FALSE(neverAdded->hasDeviceTexture());
}

TEST_F(AtlasTest, RandomPackingsNeverOverlapAndStayInside) {
    for (unsigned seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        // The seed fixes the sequence within one toolchain. The standard leaves the distributions'
        // algorithm and the order of the two side(rng) arguments open, so another library or
        // compiler may pack other sizes for the same seed.
        std::mt19937 rng(seed);
        const int maxSide = std::uniform_int_distribution<int>(1, 64)(rng);
        std::uniform_int_distribution<int> side(1, maxSide);
        // At least two textures, so that there is an atlas to bake. At most 400 cells of up to 64
        // x 64 stay below the 1024 that fill the largest atlas, so the helper still lists every
        // texture before the bake.
        const int count = std::uniform_int_distribution<int>(2, 400)(rng);
        Builder builder(ren.get());
        std::vector<qo::Ref<RasRenTexture>> textures;
        for (int n = 0; n < count; ++n) {
            textures.push_back(texture(side(rng), side(rng)));
            builder.addTexture(textures.back().get());
        }
        // Before the bake the placed cells and the free cells tile the atlas exactly.
        const Builder::Helper* helper = builder.helper(TF_A8R8G8B8, false);
        ASSERT_NE(nullptr, helper);
        std::vector<Cell> cells;
        for (const auto& p : helper->placed()) {
            ASSERT_GE(p.rect.width(), p.texture->width());
            ASSERT_GE(p.rect.height(), p.texture->height());
            // Together with the check above this admits one power of two: 33 must take 64, and 32
            // may not take 64. It needs sides of at least 1, as the distribution gives, because a
            // side of 0 still takes a cell of 1.
            ASSERT_LT(p.rect.width(), 2 * p.texture->width());  // the smallest power of two
            ASSERT_LT(p.rect.height(), 2 * p.texture->height());
            cells.push_back(p.rect);
        }
        for (int i = 0; i < Builder::Helper::kCellClasses; ++i)
            for (int j = 0; j < Builder::Helper::kCellClasses; ++j)
                cells.insert(cells.end(), helper->freeCells(i, j).begin(), helper->freeCells(i, j).end());
        long area = 0;
        for (size_t a = 0; a < cells.size(); ++a) {
            ASSERT_TRUE(cells[a].x0 >= 0 && cells[a].y0 >= 0 && cells[a].x1 <= helper->width() &&
                        cells[a].y1 <= helper->height())
                << cells[a];
            area += long(cells[a].width()) * cells[a].height();
            for (size_t b = a + 1; b < cells.size(); ++b) ASSERT_FALSE(overlap(cells[a], cells[b])) << cells[a] << cells[b];
        }
        // Cells that lie inside, do not overlap and add up to the full area leave no gap, so no
        // free cell was lost in a split or in growth.
        ASSERT_EQ(long(helper->width()) * helper->height(), area);

        // After it every record names the texture's own rectangle inside its atlas.
        builder.bakeTextures();
        std::map<Texture*, std::vector<Cell>> byAtlas;
        for (const auto& t : textures) {
            const Builder::TextureRecord& r = builder.findTexturePlacement(t.get());
            ASSERT_TRUE(r.texture);
            const Cell c = bakedRect(r);
            // The record covers the texture's own size and not its cell: 20 texels of a 32 wide
            // cell, or the padding would be drawn too.
            ASSERT_EQ(t->width(), c.width());
            ASSERT_EQ(t->height(), c.height());
            ASSERT_TRUE(c.x0 >= 0 && c.y0 >= 0 && c.x1 <= r.texture->width() && c.y1 <= r.texture->height()) << c;
            byAtlas[r.texture.get()].push_back(c);
        }
        for (const auto& [atlas, rects] : byAtlas)
            for (size_t a = 0; a < rects.size(); ++a)
                for (size_t b = a + 1; b < rects.size(); ++b) ASSERT_FALSE(overlap(rects[a], rects[b]));
    }
}

TEST_F(AtlasTest, BakedTexelsReadBackWhereTheRecordsSay) {
    for (TextureFormat format : {TF_A8R8G8B8, TF_X8R8G8B8}) {
        SCOPED_TRACE(format);
        Builder builder(ren.get());
        std::vector<qo::Ref<RasRenTexture>> textures;
        const std::pair<int, int> sizes[] = {{64, 64}, {33, 17}, {20, 20}, {5, 3}, {1, 1}, {0, 0}, {64, 7}, {13, 64}};
        uint8_t seed = 1;
        for (auto [w, h] : sizes) {
            // Every texture gets a different seed, wrapping past 255, so texels copied from the
            // wrong texture do not match.
            textures.push_back(texture(w, h, false, format, seed += 40));
            builder.addTexture(textures.back().get());
        }
        builder.bakeTextures();
        Texture* atlas = builder.findTexturePlacement(textures[0].get()).texture.get();
        ASSERT_NE(nullptr, atlas);
        // Packed textures cost no device texture of their own.
        for (const auto& t : textures) EXPECT_FALSE(t->hasDeviceTexture());
        const std::vector<uint8_t> bytes = textureBytes(atlas);
        std::vector<bool> covered(size_t(atlas->width() * atlas->height()), false);
        for (const auto& t : textures) {
            const Builder::TextureRecord& r = builder.findTexturePlacement(t.get());
            // The 0 x 0 texture is included: it has no texels to compare, yet its record must name
            // the shared atlas.
            ASSERT_EQ(atlas, r.texture.get());
            const Cell c = bakedRect(r);
            const std::vector<unsigned char>& src = t->cpuLevel0();
            for (int y = 0; y < t->height(); ++y)
                for (int x = 0; x < t->width(); ++x) {
                    const size_t at = size_t((c.y0 + y) * atlas->width() + c.x0 + x);
                    covered[at] = true;
                    // The fourth byte of TF_X8R8G8B8 carries no alpha, so it is left out of the
                    // comparison.
                    for (int k = 0; k < (format == TF_X8R8G8B8 ? 3 : 4); ++k)
                        ASSERT_EQ(src[size_t((y * t->width() + x) * 4 + k)], bytes[at * 4 + size_t(k)])
                            << "texel " << x << "," << y << " of " << t->width() << "x" << t->height();
                }
        }
        // Texels outside every texture are zero.
        for (size_t i = 0; i < covered.size(); ++i)
            if (!covered[i]) {
                ASSERT_EQ(0, bytes[i * 4]) << "texel " << i;
            }
    }
}

// Sampling an sRGB texture decodes its colours to linear, so an atlas must have the same colour
// space as its textures or they would change colour once batched. Uniform textures keep linear
// filtering from blending in different texels at the sampled points.
TEST_F(AtlasTest, AnSrgbTextureLooksTheSameBatchedAsDrawnAlone) {
    loadAllEffects();
    // Blue, green, red, alpha bytes, as the launcher's effect reads them.
    auto uniform = [this](const uint8_t (&bgra)[4], bool srgb) {
        qo::Ref<Texture> t = ren->createTexture(TF_A8R8G8B8, 20, 20, 1, TF_AllLinear, srgb, 0);
        std::vector<uint8_t> texels;
        for (int i = 0; i < 400; ++i) texels.insert(texels.end(), bgra, bgra + 4);
        t->setBits(0, texels.data(), 0, TCF_PositiveX);
        return qo::Ref<RasRenTexture>(static_cast<RasRenTexture*>(t.get()));
    };
    // Draws t over the whole window and reads the pixel at (x, y).
    auto drawn = [this](Texture* t, int x, int y) {
        qo::Ref<QuadViewport> v = addLauncherQuad(t);
        ren->present();
        ren->removeViewport(v.get());
        return windowPixel(x, y);
    };
    const uint8_t a[4] = {37, 128, 200, 255}, b[4] = {90, 20, 160, 255};
    for (bool srgb : {true, false}) {
        SCOPED_TRACE(srgb ? "sRGB" : "linear");
        qo::Ref<RasRenTexture> first = uniform(a, srgb), second = uniform(b, srgb);
        Builder builder(ren.get());
        builder.addTexture(first.get());
        builder.addTexture(second.get());
        builder.bakeTextures();
        Texture* atlas = builder.findTexturePlacement(first.get()).texture.get();
        ASSERT_EQ(atlas, builder.findTexturePlacement(second.get()).texture.get());
        // The pixels sampled below depend on this placement: 20 rounds up to a 32 wide cell, so
        // the second texture starts at x 32.
        ASSERT_EQ((Cell{32, 0, 52, 20}), bakedRect(builder.findTexturePlacement(second.get())));
        static_cast<GLTexture*>(atlas)->bindTexture();
        GLint internal = 0;
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &internal);
        EXPECT_EQ(srgb ? GL_SRGB8_ALPHA8 : GL_RGBA, internal);
        // The atlas over the window (32 x 16 of its 64 x 64 texels): pixel (1, 1) samples the
        // first texture, pixel (20, 1) the second.
        const Pixel alone1 = drawn(first.get(), 1, 1), alone2 = drawn(second.get(), 1, 1);
        EXPECT_EQ(alone1, drawn(atlas, 1, 1));
        EXPECT_EQ(alone2, drawn(atlas, 20, 1));
        if (srgb) {
            // Decoding on sampling and encoding on writing cancel out, so the bytes of a come back
            // in red, green, blue order. The linear case has no such round trip and is compared
            // with the atlas alone.
            EXPECT_EQ((Pixel{200, 128, 37, 255}), alone1);
        }
    }
    // Textures of one format but different colour spaces never share an atlas.
    Builder builder(ren.get());
    qo::Ref<RasRenTexture> s1 = uniform(a, true), s2 = uniform(a, true), l1 = uniform(b, false), l2 = uniform(b, false);
    // Added in turn, so the split must come from the colour space and not from the order. Two of
    // each are needed, because a lone texture is drawn with its own texture and the records would
    // differ anyway.
    for (RasRenTexture* t : {s1.get(), l1.get(), s2.get(), l2.get()}) builder.addTexture(t);
    ASSERT_NE(nullptr, builder.helper(TF_A8R8G8B8, true));
    EXPECT_EQ(2u, builder.helper(TF_A8R8G8B8, true)->placed().size());
    EXPECT_EQ(2u, builder.helper(TF_A8R8G8B8, false)->placed().size());
    builder.bakeTextures();
    EXPECT_NE(builder.findTexturePlacement(s1.get()).texture, builder.findTexturePlacement(l1.get()).texture);
    EXPECT_EQ(builder.findTexturePlacement(s1.get()).texture, builder.findTexturePlacement(s2.get()).texture);
}

} // namespace
} // namespace gltest
