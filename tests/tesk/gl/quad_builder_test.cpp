// The quad builder on the real renderer: batches of 85 quads, merging of equal setups, the
// order of draw calls, atlas-able glyph materials and the quad counter.
#include <gtest/gtest.h>

#include <cmath>

#include "tesk/rasren_private/rasren_char_bitmap_cache.h"
#include "tesk/rasren_private/rasren_font_bitmap_memo.h"
#include "tesk/rasren_private/rasren_quad_builder.h"
#include "tests/tesk/gl/font_fixture.h"
#include "tests/tesk/gl/scene_fixture.h"

namespace gltest {
namespace {

using Calls = std::vector<RasRenDrawCall>;
using Materials = std::unordered_set<Material, MaterialHashFunctor>;

// Supplies a material, a unit quad and a transform to the tests. Materials from plain() with the
// same effect share one texture, which lets separately built setups compare equal and merge.
class QuadBuilderTest : public SceneTest {
protected:
    // A material whose texture is too large to be packed: its quads are never atlas-able.
    Material plain(const char* effect = "textured_unlit_transparent_nohdr") {
        // Created on the first call and kept for the rest of the test; a new texture per call
        // would make every material different.
        if (!bigTexture) {
            bigTexture = ren->createTexture(TF_A8R8G8B8, 128, 128, 1, TF_AllLinear, false, 0);
            std::vector<unsigned char> white(128 * 128 * 4, 255);
            bigTexture->setBits(0, white.data(), 0, TCF_PositiveX);
        }
        Material m(ren->materialLibrary(), effect);
        m.setTexture("Texture", bigTexture);
        return m;
    }
    // Corners run counter-clockwise from (x, y) seen from +z, and the texture's v falls from 1 to
    // 0 as y rises.
    static void quadAt(RasRenQuadBuilder& b, float x, float y) {
        const qo::Color4b white(255, 255, 255, 255);
        const VertexP3C4bT2 v[4] = {{{x, y, 0}, white, {0, 1}},
                                    {{x + 1, y, 0}, white, {1, 1}},
                                    {{x + 1, y + 1, 0}, white, {1, 0}},
                                    {{x, y + 1, 0}, white, {0, 0}}};
        b.addQuad(v);
    }

    qo::Ref<Texture> bigTexture;
    // Draw calls store the address of the transform, not a copy, so it is a member that outlives
    // the builders and the call lists.
    const qo::Mat4x4f identity = qo::Mat4x4f::identity();
};

TEST_F(QuadBuilderTest, EightyFiveQuadsMakeOneDrawCallAndTheNextStartsANewBatch) {
    counters();
    Calls calls;
    Materials materials;
    {
        // The inner block matters: the quads queued after the explicit flush are emitted when the
        // builder is destroyed, and the full list is read only after that.
        RasRenQuadBuilder b(ren.get(), calls, materials);
        b.setup(plain(), &identity, ren::TK_World, 0);
        for (int i = 0; i < 85; ++i) quadAt(b, float(i), 0);
        b.flush();
        ASSERT_EQ(1u, calls.size());
        EXPECT_EQ(0, calls[0].start);
        // The count is in triangles: 85 quads * 2 = 170.
        EXPECT_EQ(170, calls[0].count);
        EXPECT_EQ(PRIM_Triangles, calls[0].primitive);
        EXPECT_EQ(&identity, calls[0].transforms);
        EXPECT_EQ(1, calls[0].transformCount);
        ASSERT_TRUE(calls[0].effect);
        EXPECT_EQ("textured_unlit_transparent_nohdr", calls[0].effect->name());
        EXPECT_TRUE(std::isinf(calls[0].sortDistance));
        EXPECT_EQ(0, calls[0].batchCount);
        // The setup survives the flush.
        for (int i = 0; i < 86; ++i) quadAt(b, float(i), 1);
    }
    // The second round of 86 quads splits into 85 + 1, so it adds a call of 170 triangles and one
    // of 2. The last starts at 0 again because a new batch has its own vertex and index buffers.
    ASSERT_EQ(3u, calls.size());
    EXPECT_EQ(170, calls[1].count);
    EXPECT_EQ(0, calls[2].start);
    EXPECT_EQ(2, calls[2].count);
    EXPECT_NE(calls[0].vertexBuffer, calls[1].vertexBuffer);
    EXPECT_NE(calls[1].vertexBuffer, calls[2].vertexBuffer);
    EXPECT_NE(calls[1].indexBuffer, calls[2].indexBuffer);
    // Three draw calls, but one material: the set holds equal materials once.
    EXPECT_EQ(1u, materials.size());
    // The counter adds up over both flushes, the explicit one and the destructor's: 171.
    EXPECT_EQ(85 + 86, counters()["quads"]);
}

TEST_F(QuadBuilderTest, EqualSetupsMergeAndDifferentOnesDoNot) {
    const qo::Mat4x4f a = qo::Mat4x4f::scaleTranslation({1, 1, 1}, {1, 2, 3}), sameAsA = qo::Mat4x4f::scaleTranslation({1, 1, 1}, {1, 2, 3}),
                      other = qo::Mat4x4f::scaleTranslation({1, 1, 1}, {1, 2, 4});
    // NaN is unequal even to itself, so two matrices holding it never match by value. The same
    // matrix passed twice still merges, which shows that an equal address is enough without
    // comparing the elements.
    qo::Mat4x4f nan1 = identity, nan2 = identity;
    nan1.m[5] = nan2.m[5] = NAN;
    struct Case {
        const char* name;
        const qo::Mat4x4f *first, *second;
        ren::TransformKind secondKind;
        int secondOrder;
        size_t calls;
    };
    // The last two numbers of a case are the draw order of the second setup and the expected
    // number of draw calls. The first setup is TK_World with order 0 throughout, so a case differs
    // from it in matrix, kind or order alone.
    const Case cases[] = {
        {"equal values in two matrices", &a, &sameAsA, ren::TK_World, 0, 1},
        {"different values", &a, &other, ren::TK_World, 0, 2},
        {"not-a-number never matches", &nan1, &nan2, ren::TK_World, 0, 2},
        {"the same NaN matrix is one setup", &nan1, &nan1, ren::TK_World, 0, 1},
        {"different kind", &a, &sameAsA, ren::TK_Sky, 0, 2},
        {"different draw order", &a, &sameAsA, ren::TK_World, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Calls calls;
        Materials materials;
        {
            RasRenQuadBuilder b(ren.get(), calls, materials);
            b.setup(plain(), c.first, ren::TK_World, 0);
            quadAt(b, 0, 0);
            b.setup(plain(), c.second, c.secondKind, c.secondOrder);
            // One quad under the first setup and two under the second: 3 * 2 = 6 triangles in
            // total, merged or not.
            quadAt(b, 1, 0);
            quadAt(b, 2, 0);
        }
        ASSERT_EQ(c.calls, calls.size());
        if (c.calls == 1) {
            EXPECT_EQ(6, calls[0].count);
            // The merged call points to the first setup's matrix, although the second had an equal
            // one at another address.
            EXPECT_EQ(c.first, calls[0].transforms);
        } else {
            int total = 0;
            for (const RasRenDrawCall& d : calls) total += d.count;
            EXPECT_EQ(6, total);
            // Each draw call's indices follow the one before it in the shared batch buffers.
            EXPECT_EQ(calls[0].vertexBuffer, calls[1].vertexBuffer);
            // The start is in indices and the count in triangles, hence the factor 3. If the
            // single quad is drawn first, its 2 triangles put the next start at 6; if the pair
            // comes first, 4 triangles put it at 12.
            EXPECT_EQ(calls[0].count * 3, calls[1].start);
        }
    }
}

// The setups are queued in the reverse of the expected order: plain in order 1, glyph in order 0,
// plain in order 0. The flush therefore has to sort by draw order first and then put plain quads
// ahead of atlas-able ones.
TEST_F(QuadBuilderTest, DrawOrderThenPlainBeforeAtlasable) {
    CharBitmapCache cache(ren.get(), ren->materialLibrary());
    std::unique_ptr<FontEngine> fonts = makeDejaVuEngine();
    qo::Ref<const Font> sans = fonts->createFont({"sansserif", 16});
    const CharBitmap* glyph = cache.getBitmap(sans.get(), 'A');
    Calls calls;
    Materials materials;
    {
        RasRenQuadBuilder b(ren.get(), calls, materials);
        b.setup(plain(), &identity, ren::TK_World, 1);
        quadAt(b, 0, 0);
        b.setup(glyph->material, &identity, ren::TK_World, 0);
        b.addChar(glyph, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, qo::Color4b(255, 255, 255, 255));
        b.setup(plain(), &identity, ren::TK_World, 0);
        quadAt(b, 1, 0);
    }
    ASSERT_EQ(3u, calls.size());
    EXPECT_EQ(0, calls[0].drawOrder);
    EXPECT_EQ(0, calls[1].drawOrder);
    EXPECT_EQ(1, calls[2].drawOrder);
    // In order 0, the plain quad comes first; the glyph's lone texture is drawn as its own.
    const Material plainDrawn = ren->getRasterizerMaterial(plain());
    // Comparing addresses identifies the material here, because binding an equal material against
    // the same table yields the same block.
    EXPECT_EQ(plainDrawn.getBoundParameterBlock(table).get(), calls[0].parameterBlock.get());
    EXPECT_NE(calls[0].parameterBlock.get(), calls[1].parameterBlock.get());
    EXPECT_EQ(2u, materials.size());  // one plain material serves both plain draw calls
}

// The two addChar overloads differ on blanks: the atlas one looks the character up and queues
// nothing for an empty cell, while the single-glyph one queues a quad even for a space.
TEST_F(QuadBuilderTest, BlanksOfAnAtlasAddNothingAndGlyphsAlwaysAddOne) {
    std::unique_ptr<FontEngine> fonts = makeDejaVuEngine();
    qo::Ref<const Font> sans = fonts->createFont({"sansserif", 16});
    FontBitmapMemo memo(ren.get(), ren->materialLibrary());
    CharBitmapCache cache(ren.get(), ren->materialLibrary());
    const FontBitmap* atlas = memo.getOrCreateBitmap(sans.get());
    Calls calls;
    Materials materials;
    // Declared after the caches, calls and materials, so it is destroyed before them and its
    // closing flush can still write to both lists.
    RasRenQuadBuilder b(ren.get(), calls, materials);
    b.setup(atlas->material(), &identity, ren::TK_World, 0);
    const qo::Color4b c(10, 20, 30, 40);
    b.addChar(atlas, ' ', {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, c);
    b.addChar(atlas, '\t', {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, c);  // outside the atlas: empty
    EXPECT_EQ(0u, b.queuedQuads());
    b.addChar(atlas, 'A', {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, c);
    EXPECT_EQ(1u, b.queuedQuads());
    const CharBitmap* space = cache.getBitmap(sans.get(), ' ');
    b.setup(space->material, &identity, ren::TK_World, 0);
    b.addChar(space, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, c);
    // The count spans setups: the atlas 'A' and the single-glyph space are both still waiting for
    // a flush.
    EXPECT_EQ(2u, b.queuedQuads());
}

TEST_F(QuadBuilderTest, AFlushWithoutQuadsEmitsNothingAndCountsZero) {
    counters();
    Calls calls;
    Materials materials;
    {
        RasRenQuadBuilder b(ren.get(), calls, materials);
        b.setup(plain(), &identity, ren::TK_World, 0);
    }
    EXPECT_TRUE(calls.empty());
    const auto c = counters();
    // The counter must be reported even when it is zero, so its presence is checked apart from its
    // value; this also stops the test before at() could throw.
    ASSERT_TRUE(c.count("quads"));
    EXPECT_EQ(0, c.at("quads"));
}

// A missing effect does not drop the quads: the call is still emitted, with a null effect and a
// logged error, so code that walks the calls has to check the pointer.
TEST_F(QuadBuilderTest, UnknownEffectGivesADrawCallWithoutEffect) {
    Calls calls;
    Materials materials;
    {
        RasRenQuadBuilder b(ren.get(), calls, materials);
        b.setup(plain("no_such_effect"), &identity, ren::TK_World, 0);
        quadAt(b, 0, 0);
    }
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(nullptr, calls[0].effect);
    EXPECT_TRUE(logged("Error! Failed to find effect no_such_effect"));
}

TEST_F(QuadBuilderTest, AQuadBeforeAnySetupStopsWithAMessage) {
    // In this style the child process runs the test again from its start instead of continuing
    // from a fork, which would not carry over the other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // llvmpipe runs threads of its own
    EXPECT_DEATH(
        {
            Calls calls;
            Materials materials;
            RasRenQuadBuilder b(ren.get(), calls, materials);
            quadAt(b, 0, 0);
        },
        "queued before the first setup");
}

} // namespace
} // namespace gltest
