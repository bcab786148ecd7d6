// What a scene viewport keeps from one frame for the next, on the real device: the quad pass's
// atlases and the draw materials over them (reused while textures and texels stay, uploaded again
// or made anew when they change), and the sorted order of a still scene.
#include <gtest/gtest.h>

#include <functional>

#include "tesk/rasren_private/rasren_char_bitmap_cache.h"
#include "tesk/rasren_private/rasren_ui_quad_instance.h"
#include "tests/tesk/gl/font_fixture.h"
#include "tests/tesk/gl/scene_fixture.h"

namespace gltest {
namespace {

class FrameReuseTest : public SceneTest {
protected:
    void SetUp() override {
        SceneTest::SetUp();
        if (HasFatalFailure()) return;
        viewport = orthoViewport({0, 0, W, H}, scene.get());
        ren->addViewport(viewport.get());
    }
    void TearDown() override {
        viewport = nullptr;
        SceneTest::TearDown();
    }

    // size x size texels of one colour, kept for packing (linear, 8-bit, small).
    qo::Ref<Texture> solidTexture(int size, uint8_t r, uint8_t g, uint8_t b) {
        qo::Ref<Texture> t = ren->createTexture(TF_A8R8G8B8, size, size, 1, TF_AllLinear, false, 0);
        fill(t, size, r, g, b);
        return t;
    }
    static void fill(const qo::Ref<Texture>& t, int size, uint8_t r, uint8_t g, uint8_t b) {
        std::vector<uint8_t> px;
        for (int i = 0; i < size * size; ++i) px.insert(px.end(), {r, g, b, 255});
        t->setBits(0, px.data(), 0, TCF_PositiveX);
    }
    // The texture over the band x0 to x1, the full height.
    qo::Ref<ren::UIQuadInstance> band(const qo::Ref<Texture>& t, float x0, float x1) {
        const qo::Color4b c(255, 255, 255, 255);
        return scene->addUIQuad({{x0, 0, 0}, c, {0, 1}}, {{x1, 0, 0}, c, {1, 1}}, {{x1, float(H), 0}, c, {1, 0}},
                                {{x0, float(H), 0}, c, {0, 0}}, t.get(), qo::Mat4x4f::identity(), ren::TK_World);
    }
    const RasRenTextureAtlasBuilder::Cache& atlases() { return impl(viewport)->quadCache().atlases(); }

    qo::Ref<ren::SceneViewport> viewport;
};

TEST_F(FrameReuseTest, AStillPageKeepsItsAtlasAndDrawMaterialsAndItsPixels) {
    std::unique_ptr<FontEngine> fonts = makeDejaVuEngine();
    qo::Ref<const Font> sans = fonts->createFont({"sansserif", 16});
    qo::Ref<ren::TextInstance> text = scene->addText({2, 20, 0}, {1, 0, 0}, {0, 1, 0}, "Hello, page", sans.get(),
                                                     {1, 1, 1, 1}, qo::Mat4x4f::identity(), ren::TK_World);
    frame();
    std::vector<Rgb> first;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) first.push_back(at(x, y));
    // The draw calls' parameters come from the same draw material frame after frame.
    std::vector<RasRenDrawCall> calls;
    std::unordered_set<Material, MaterialHashFunctor> materials;
    impl(viewport)->genQuadDrawCalls(calls, materials);
    ASSERT_EQ(1u, calls.size());
    const BoundParameterBlock* params = calls[0].parameterBlock.get();
    calls.clear();
    materials.clear();
    frame();
    frame();
    impl(viewport)->genQuadDrawCalls(calls, materials);
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(params, calls[0].parameterBlock.get());
    EXPECT_EQ(1, atlases().bakes());
    EXPECT_EQ(0, atlases().reuploads());
    EXPECT_EQ(1u, atlases().size());
    std::vector<Rgb> last;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) last.push_back(at(x, y));
    EXPECT_EQ(first, last);
    EXPECT_NE(std::count(first.begin(), first.end(), kBlack), ptrdiff_t(first.size()));  // the text is there

    // A page with nothing to pack lets its atlases go.
    text->remove();
    frame();
    EXPECT_EQ(0u, atlases().size());
    EXPECT_EQ(0u, impl(viewport)->quadCache().drawMaterialCount());
}

// A page of texts that did not change draws last frame's calls again: whatever changed must
// show at the next frame.
TEST_F(FrameReuseTest, EveryChangeOfAStillPageShowsAtTheNextFrame) {
    std::unique_ptr<FontEngine> fonts = makeDejaVuEngine();
    qo::Ref<const Font> sans = fonts->createFont({"sansserif", 24});
    struct Case {
        const char* name;
        std::function<void(ren::TextInstance&)> change;
    } cases[] = {
        {"colour", [](ren::TextInstance& t) { t.setColor({1, 0, 0, 1}); }},
        {"origin", [](ren::TextInstance& t) { t.setOrigin({20, 20, 0}); }},
        {"baseline", [](ren::TextInstance& t) { t.setBaseline({2, 0, 0}); }},
        {"up", [](ren::TextInstance& t) { t.setUp({0, 2, 0}); }},
        {"text", [](ren::TextInstance& t) { t.setText("HHH"); }},
        {"font", [&](ren::TextInstance& t) { t.setFont(fonts->createFont({"mono", 24}).get()); }},
        {"transform", [](ren::TextInstance& t) { t.setTransform(qo::Mat4x4f::scaleTranslation({1, 1, 1}, {9, 0, 0})); }},
        {"kind", [](ren::TextInstance& t) { t.setTransformKind(ren::TK_NotDrawn); }},
        {"removed", [](ren::TextInstance& t) { t.remove(); }},
    };
    auto image = [&] {
        std::vector<Rgb> out;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) out.push_back(at(x, y));
        return out;
    };
    for (const Case& c : cases) {
        qo::Ref<ren::TextInstance> t = scene->addText({4, 12, 0}, {1, 0, 0}, {0, 1, 0}, "Hm", sans.get(), {1, 1, 1, 1},
                                                      qo::Mat4x4f::identity(), ren::TK_World);
        counters();
        frame();
        frame();  // drawn again from the remembered calls
        const std::vector<Rgb> still = image();
        EXPECT_EQ(4, counters()["quads"]) << c.name;  // two frames of two glyphs
        c.change(*t);
        frame();
        EXPECT_NE(still, image()) << c.name;
        t->remove();
    }
}

// Glyphs that left the glyph cache while the viewport was not drawn are made again.
TEST_F(FrameReuseTest, AStillPageAsksForItsGlyphsEveryFrame) {
    std::unique_ptr<FontEngine> fonts = makeDejaVuEngine();
    qo::Ref<const Font> sans = fonts->createFont({"sansserif", 24});
    qo::Ref<ren::TextInstance> t = scene->addText({4, 12, 0}, {1, 0, 0}, {0, 1, 0}, "Hm", sans.get(), {1, 1, 1, 1},
                                                  qo::Mat4x4f::identity(), ren::TK_World);
    CharBitmapCache* glyphs = ren->charBitmapCache();
    frame();
    std::vector<Rgb> first;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) first.push_back(at(x, y));
    for (int k = 0; k < 2 * CharBitmapCache::kGenerations; ++k) frame();
    EXPECT_EQ(2u, glyphs->size());  // kept by the frames that drew them again
    ren->removeViewport(viewport.get());
    for (int k = 0; k < 2 * CharBitmapCache::kGenerations; ++k) frame();
    EXPECT_EQ(0u, glyphs->size());
    ren->addViewport(viewport.get());
    frame();
    EXPECT_EQ(2u, glyphs->size());
    std::vector<Rgb> again;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) again.push_back(at(x, y));
    EXPECT_EQ(first, again);
}

TEST_F(FrameReuseTest, NewTexelsShowAtTheNextFrameInAnAtlasAndAlone) {
    struct Case {
        const char* name;
        bool shared;  // a second texture shares the atlas
        int bakes, reuploads;
    } cases[] = {{"in an atlas: uploaded again", true, 1, 1}, {"alone: its own device texture", false, 0, 0}};
    for (const Case& c : cases) {
        const int bakes = atlases().bakes(), reuploads = atlases().reuploads();
        qo::Ref<Texture> left = solidTexture(8, 255, 0, 0), right = solidTexture(8, 0, 255, 0);
        qo::Ref<ren::UIQuadInstance> a = band(left, 0, W / 2), b;
        if (c.shared) b = band(right, W / 2, W);
        frame();
        EXPECT_EQ(kRed, at(W / 4, H / 2)) << c.name;
        EXPECT_EQ(c.shared ? kGreen : kBlack, at(3 * W / 4, H / 2)) << c.name;
        fill(left, 8, 0, 0, 255);
        frame();
        EXPECT_EQ(kBlue, at(W / 4, H / 2)) << c.name;
        EXPECT_EQ(c.shared ? kGreen : kBlack, at(3 * W / 4, H / 2)) << c.name;
        frame();  // unchanged again: nothing more goes up
        EXPECT_EQ(kBlue, at(W / 4, H / 2)) << c.name;
        EXPECT_EQ(c.bakes, atlases().bakes() - bakes) << c.name;
        EXPECT_EQ(c.reuploads, atlases().reuploads() - reuploads) << c.name;
        a->remove();
        if (b) b->remove();
        frame();
    }
}

TEST_F(FrameReuseTest, DrawMaterialsFollowTheirTexturesIntoANewAtlas) {
    qo::Ref<Texture> red = solidTexture(8, 255, 0, 0), green = solidTexture(8, 0, 255, 0);
    const float third = float(W) / 3;
    qo::Ref<ren::UIQuadInstance> a = band(red, 0, third), b = band(green, 2 * third, float(W));
    frame();
    EXPECT_EQ(kRed, at(W / 6, H / 2));
    EXPECT_EQ(kGreen, at(5 * W / 6, H / 2));
    // A larger texture is placed first: the others move to other cells of a new atlas, and the
    // materials reused from the last frame must draw from that one.
    qo::Ref<Texture> yellow = solidTexture(16, 255, 255, 0);
    qo::Ref<ren::UIQuadInstance> c = band(yellow, third, 2 * third);
    frame();
    EXPECT_EQ(kRed, at(W / 6, H / 2));
    EXPECT_EQ(kYellow, at(W / 2, H / 2));
    EXPECT_EQ(kGreen, at(5 * W / 6, H / 2));
    EXPECT_EQ(2, atlases().bakes());
    // A quad given another texture draws it.
    b->setTexture(solidTexture(8, 0, 0, 255).get());
    c->remove();
    frame();
    EXPECT_EQ(kRed, at(W / 6, H / 2));
    EXPECT_EQ(kBlack, at(W / 2, H / 2));
    EXPECT_EQ(kBlue, at(5 * W / 6, H / 2));
    EXPECT_EQ(2u, impl(viewport)->quadCache().drawMaterialCount());
}

TEST_F(FrameReuseTest, AStillSceneKeepsItsSortedOrderUntilADrawOrderChanges) {
    qo::Ref<ren::MeshInstance> red = add(quad(solid(1, 0, 0), 0, 0, float(W), float(H)));
    qo::Ref<ren::MeshInstance> green = add(quad(solid(0, 1, 0), 0, 0, float(W), float(H)));
    red->setDrawOrder(1);
    const DrawCallSorter& sorter = impl(viewport)->sorter();
    frame();
    EXPECT_EQ(kRed, at(W / 2, H / 2));  // drawn last, on top
    const int sorts = sorter.sorts();
    frame();
    EXPECT_EQ(kRed, at(W / 2, H / 2));
    EXPECT_EQ(sorts, sorter.sorts());
    EXPECT_GE(sorter.reuses(), 1);
    green->setDrawOrder(2);
    frame();
    EXPECT_EQ(kGreen, at(W / 2, H / 2));
    EXPECT_EQ(sorts + 1, sorter.sorts());
    green->remove();
    frame();
    EXPECT_EQ(kRed, at(W / 2, H / 2));
}

} // namespace
} // namespace gltest
