// Texts and user-interface quads in a scene, drawn through the scene viewport's quad pass on the
// real device with the real DejaVu faces: glyph pixels against the glyphs' own coverage and a
// golden image, layout, colour, atlases, and the instances' life in and out of their scene.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include "tesk/rasren_private/rasren_char_bitmap_cache.h"
#include "tesk/rasren_private/rasren_text_instance.h"
#include "tesk/rasren_private/rasren_ui_quad_instance.h"
#include "tests/tesk/gl/font_fixture.h"
#include "tests/tesk/gl/scene_fixture.h"

namespace gltest {
namespace {

// The back buffer is sRGB: a linear coverage a reads back encoded.
int srgbByte(double linear) {
    const double c = linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
    return int(std::lround(std::clamp(c, 0.0, 1.0) * 255));
}

class TextTest : public SceneTest {
protected:
    void SetUp() override {
        SceneTest::SetUp();
        if (HasFatalFailure()) return;
        fonts = makeDejaVuEngine();
        sans32 = fonts->createFont({"sansserif", 32});
    }
    void TearDown() override {
        sans32 = nullptr;
        fonts.reset();
        SceneTest::TearDown();
    }
    void show(int w, int h) {
        resizeBackBuffer(w, h);
        viewport = orthoViewport({0, 0, w, h}, scene.get());
        ren->addViewport(viewport.get());
    }
    qo::Ref<ren::TextInstance> text(const std::string& s, qo::Vec3<float> origin, qo::RefNoCount<const Font> font,
                                    qo::Color4f colour = {1, 1, 1, 1}, qo::Vec3<float> baseline = {1, 0, 0}) {
        return scene->addText(origin, baseline, {0, 1, 0}, s, font, colour, qo::Mat4x4f::identity(), ren::TK_World);
    }
    // Grey level (red channel) of every pixel of the last frame, top row first.
    std::vector<int> grey(int w, int h) const {
        std::vector<int> out;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) out.push_back(at(x, y)[0]);
        return out;
    }
    size_t quadDrawCalls() {
        std::vector<RasRenDrawCall> calls;
        std::unordered_set<Material, MaterialHashFunctor> materials;
        impl(viewport)->genQuadDrawCalls(calls, materials);
        return calls.size();
    }

    std::unique_ptr<FontEngine> fonts;
    qo::Ref<const Font> sans32;
    qo::Ref<ren::SceneViewport> viewport;
};

// P2 grey image files: width, height, 255, then the values row by row from the top.
bool readPgm(const std::string& path, int& w, int& h, std::vector<int>& v) {
    std::ifstream in(path);
    std::string magic;
    int max = 0;
    if (!(in >> magic >> w >> h >> max) || magic != "P2") return false;
    v.resize(size_t(w * h));
    for (int& p : v)
        if (!(in >> p)) return false;
    return true;
}
std::string writePgm(const std::string& name, int w, int h, const std::vector<int>& v) {
    const std::string path = std::string(::testing::TempDir()) + name;
    std::ofstream out(path);
    out << "P2\n" << w << " " << h << "\n255\n";
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) out << v[size_t(y * w + x)] << (x + 1 < w ? " " : "\n");
    }
    return path;
}

TEST_F(TextTest, HiInSansSerif32MatchesTheGoldenImageAndItsStems) {
    show(64, 48);
    text("Hi", {4, 12, 0}, sans32.get());
    frame();
    const std::vector<int> actual = grey(64, 48);

    // 'H' sits on integer pixels: its box is 16 x 21 at (2, -21) from the pen at (4, 12) with y
    // up, so bitmap row r is row 15 + r from the top and column c is column 6 + c.
    const BitmapBox hb = sans32->getBitmapBox('H');
    std::vector<unsigned char> h(size_t(hb.w * hb.h));
    sans32->rasterizeBitmap('H', h.data(), hb.w, hb.h, hb.w);
    for (int r = 0; r < hb.h; ++r)
        for (int c = 0; c < hb.w; ++c)
            ASSERT_NEAR(srgbByte(h[size_t(r * hb.w + c)] / 255.0), actual[size_t((15 + r) * 64 + 6 + c)], 2)
                << "H texel " << c << "," << r;
    // Inside both stems of the H and the stem of the i (its box starts two thirds into pixel
    // 26, below the dot and the gap): full white; between the stems off the bar: black.
    for (int y : {18, 25, 33}) {
        EXPECT_EQ(kWhite, at(7, y)) << y;
        EXPECT_EQ(kWhite, at(20, y)) << y;
    }
    EXPECT_EQ(kWhite, at(28, 25));
    EXPECT_EQ(kWhite, at(28, 33));
    EXPECT_EQ(kBlack, at(13, 18));
    EXPECT_EQ(kBlack, at(13, 30));
    EXPECT_EQ(kWhite, at(13, 25));  // the bar
    EXPECT_EQ(kBlack, at(24, 25));  // between H and i
    EXPECT_EQ(kBlack, at(2, 2));

    int gw = 0, gh = 0;
    std::vector<int> golden;
    const std::string goldenPath = VORN_SOURCE_DIR "/tests/tesk/gl/golden/hi_sansserif_32.pgm";
    const bool read = readPgm(goldenPath, gw, gh, golden);
    int worst = 0;
    if (read && gw == 64 && gh == 48)
        for (size_t i = 0; i < actual.size(); ++i) worst = std::max(worst, std::abs(actual[i] - golden[i]));
    if (!read || gw != 64 || gh != 48 || worst > 3)
        ADD_FAILURE() << "differs from " << goldenPath << " by up to " << worst << " (or unreadable); drawn: "
                      << writePgm("hi_sansserif_32.actual.pgm", 64, 48, actual);
}

TEST_F(TextTest, AnEmptyTextDrawsNothing) {
    show(64, 48);
    text("", {4, 12, 0}, sans32.get());
    counters();
    EXPECT_EQ(0u, quadDrawCalls());
    frame();
    for (int v : grey(64, 48)) ASSERT_EQ(0, v);
    EXPECT_EQ(0, counters()["quads"]);
}

// Two layouts that must draw the same pixels.
TEST_F(TextTest, LayoutFollowsTheBaselineByEachGlyphsAdvance) {
    struct Layout {
        std::vector<std::pair<std::string, float>> texts;  // text and pen x
    };
    const float advH = sans32->getAdvance('H');
    const std::pair<Layout, Layout> cases[] = {
        {{{{"Hi", 4}}}, {{{"H", 4}, {"i", 4 + advH}}}},
        // Not UTF-8: each bad byte draws as U+FFFD, and the frame goes on.
        {{{{"\xFF" "A\xC3", 2}}}, {{{"\xEF\xBF\xBD" "A\xEF\xBF\xBD", 2}}}},
    };
    for (const auto& [a, b] : cases) {
        std::vector<int> drawn[2];
        int i = 0;
        for (const Layout* l : {&a, &b}) {
            scene->clear();
            show(96, 48);
            for (const auto& [s, x] : l->texts) text(s, {x, 12, 0}, sans32.get());
            frame();
            drawn[i++] = grey(96, 48);
            ren->removeViewport(viewport.get());
        }
        EXPECT_EQ(drawn[0], drawn[1]) << a.texts[0].first;
        EXPECT_NE(std::vector<int>(drawn[0].size(), 0), drawn[0]);
    }
}

TEST_F(TextTest, GlyphsAreWhiteCoverageTimesTheTextColour) {
    show(64, 48);
    qo::Ref<ren::TextInstance> t = text("H", {4, 12, 0}, sans32.get(), {1, 0, 0, 1});
    frame();
    EXPECT_EQ(kRed, at(7, 25));
    EXPECT_EQ(kBlack, at(13, 18));
    t->setColor({0, 1, 1, 1});
    frame();
    EXPECT_EQ((Rgb{0, 255, 255}), at(7, 25));
    // Half the alpha covers half: linear 0.5 reads back sRGB-encoded.
    t->setColor({1, 1, 1, 0.5f});
    frame();
    EXPECT_NEAR(srgbByte(128 / 255.0), at(7, 25)[0], 2);
}

// Fifty different characters, each at an integer place of a grid: few draw calls (their glyph
// textures share an atlas), and every glyph's pixels are its own coverage.
TEST_F(TextTest, FiftyDistinctGlyphsShareAnAtlasAndKeepTheirOwnTexels) {
    qo::Ref<const Font> sans16 = fonts->createFont({"sansserif", 16});
    show(200, 100);
    const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwx";
    ASSERT_EQ(50u, chars.size());
    for (size_t i = 0; i < chars.size(); ++i)
        text(std::string(1, chars[i]), {float(20 * (i % 10) + 2), float(100 - 20 * (i / 10) - 16), 0}, sans16.get());
    EXPECT_LE(quadDrawCalls(), 2u);
    frame();
    for (size_t i = 0; i < chars.size(); ++i) {
        const int cp = chars[i];
        const BitmapBox b = sans16->getBitmapBox(cp);
        std::vector<unsigned char> cov(size_t(b.w * b.h));
        sans16->rasterizeBitmap(cp, cov.data(), b.w, b.h, b.w);
        // Pen (px, py) with y up; the bitmap's top-left texel is at (px + x0, py - y0 - 1) y up.
        const int px = int(20 * (i % 10) + 2), py = int(100 - 20 * (i / 10) - 16);
        for (int r = 0; r < b.h; ++r) {
            for (int c = 0; c < b.w; ++c) {
                const int x = px + b.x0 + c, yUp = py - b.y0 - 1 - r;
                ASSERT_NEAR(srgbByte(cov[size_t(r * b.w + c)] / 255.0), at(x, 99 - yUp)[0], 2)
                    << "'" << chars[i] << "' texel " << c << "," << r;
            }
        }
    }
}

// Glyph textures of a pass share one atlas material: a long text needs ceil(quads / 85) calls.
TEST_F(TextTest, ALongTextTakesOneDrawCallPerEightyFiveGlyphs) {
    show(64, 48);
    std::string page;
    for (int i = 0; i < 1000; ++i) page += char('!' + (i * 7) % 90);
    text(page, {0, 12, 0}, fonts->createFont({"sansserif", 12}).get());
    counters();
    EXPECT_EQ(12u, quadDrawCalls());  // ceil(1000 / 85)
    EXPECT_EQ(1000, counters()["quads"]);
}

TEST_F(TextTest, ChangesShowAtTheNextFrame) {
    show(64, 48);
    qo::Ref<ren::TextInstance> t = text("H", {4, 12, 0}, sans32.get());
    frame();
    EXPECT_EQ(kWhite, at(7, 25));
    t->setTransform(qo::Mat4x4f::scaleTranslation({1, 1, 1}, {30, 0, 0}));
    frame();
    EXPECT_EQ(kBlack, at(7, 25));
    EXPECT_EQ(kWhite, at(37, 25));
    t->setTransformKind(ren::TK_NotDrawn);
    frame();
    EXPECT_EQ(kBlack, at(37, 25));
    t->setTransformKind(ren::TK_World);
    t->setOrigin({4, 12, 0});
    t->setTransform(qo::Mat4x4f::identity());
    t->setText("i");
    frame();
    EXPECT_EQ(kBlack, at(13, 25));  // no bar of an H
    EXPECT_EQ(kWhite, at(8, 25));   // the i's stem
    const std::vector<int> sans = grey(64, 48);
    t->setFont(fonts->createFont({"mono", 32}).get());
    frame();
    EXPECT_NE(sans, grey(64, 48));
}

TEST_F(TextTest, BaselineAndUpSetAfterCreationStretchTheGlyphs) {
    // "H" from the pen at (4, 12): stems at columns 7 and 20 and the bar on row 25, rows 18 to
    // 33 from the top; stretched glyphs are filtered, so lit means nearly white.
    struct Case {
        const char* name;
        qo::Vec3<float> baseline, up;
        std::vector<std::pair<int, int>> lit, dark;  // pixels, rows from the top
    };
    const Case cases[] = {
        {"as made", {1, 0, 0}, {0, 1, 0}, {{7, 30}, {20, 30}, {7, 18}}, {{37, 30}, {13, 30}}},
        {"twice as wide", {2, 0, 0}, {0, 1, 0}, {{11, 30}, {37, 30}}, {{20, 30}, {7, 30}}},
        {"half as high", {1, 0, 0}, {0, 0.5f, 0}, {{7, 33}, {20, 33}}, {{7, 18}, {7, 24}, {20, 24}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scene->clear();
        show(64, 48);
        qo::Ref<ren::TextInstance> t = text("H", {4, 12, 0}, sans32.get());
        t->setBaseline(c.baseline);
        t->setUp(c.up);
        frame();
        for (const auto& [x, y] : c.lit) EXPECT_LE(240, at(x, y)[0]) << x << "," << y;
        for (const auto& [x, y] : c.dark) EXPECT_EQ(kBlack, at(x, y)) << x << "," << y;
        ren->removeViewport(viewport.get());
    }
}

TEST_F(TextTest, DrawOrderPutsLaterOrdersOnTop) {
    show(64, 48);
    qo::Ref<ren::TextInstance> red = text("H", {4, 12, 0}, sans32.get(), {1, 0, 0, 1});
    qo::Ref<ren::TextInstance> green = text("H", {4, 12, 0}, sans32.get(), {0, 1, 0, 1});
    frame();
    EXPECT_EQ(kGreen, at(7, 25));
    red->setDrawOrder(1);
    frame();
    EXPECT_EQ(kRed, at(7, 25));
}

TEST_F(TextTest, ColourIsPackedRoundedAndClamped) {
    qo::Ref<ren::TextInstance> t = text("x", {0, 0, 0}, sans32.get());
    t->setColor({1, 0.5f, 0, 2});
    const qo::Color4b c = static_cast<RasRenTextInstance*>(t.get())->color();
    EXPECT_EQ((std::array<int, 4>{255, 128, 0, 255}), (std::array<int, 4>{c.r, c.g, c.b, c.a}));
    t->setColor({-1, 0.001f, 0.999f, NAN});
    const qo::Color4b d = static_cast<RasRenTextInstance*>(t.get())->color();
    EXPECT_EQ((std::array<int, 4>{0, 0, 255, 0}), (std::array<int, 4>{d.r, d.g, d.b, d.a}));
}

TEST_F(TextTest, ATextWithoutAFontIsRefused) {
    EXPECT_THROW(text("x", {0, 0, 0}, nullptr), std::invalid_argument);
    EXPECT_TRUE(own->texts().empty());
    qo::Ref<ren::TextInstance> t = text("x", {0, 0, 0}, sans32.get());
    EXPECT_THROW(t->setFont(nullptr), std::invalid_argument);
    EXPECT_EQ(sans32.get(), static_cast<RasRenTextInstance*>(t.get())->font());
}

TEST_F(TextTest, InstancesLeaveTheirSceneOnceAndOutliveIt) {
    qo::Ref<Texture> tex = ren->createTexture(TF_A8R8G8B8, 2, 2, 1, TF_AllLinear, false, 0);
    const VertexP3C4bT2 v{{0, 0, 0}, qo::Color4b(255, 255, 255, 255), {0, 0}};
    qo::Ref<ren::TextInstance> t = text("x", {0, 0, 0}, sans32.get());
    qo::Ref<ren::UIQuadInstance> q = scene->addUIQuad(v, v, v, v, tex.get(), qo::Mat4x4f::identity(), ren::TK_World);
    qo::Ref<ren::TextInstance> kept = text("y", {0, 0, 0}, sans32.get());
    EXPECT_EQ(2u, own->texts().size());
    EXPECT_EQ(1u, own->uiQuads().size());
    t->remove();
    t->remove();
    q->remove();
    EXPECT_EQ(1u, own->texts().size());
    EXPECT_EQ(kept.get(), own->texts().front().get());
    EXPECT_TRUE(own->uiQuads().empty());
    // clear() lets go of the rest; remove() then finds nothing.
    scene->clear();
    EXPECT_TRUE(own->texts().empty());
    kept->remove();
    qo::Ref<ren::TextInstance> late = text("z", {0, 0, 0}, sans32.get());
    scene = nullptr;
    own = nullptr;
    // After the scene is gone, remove() does nothing for the removed, the cleared and the held.
    for (const auto& i : {t, kept, late}) {
        EXPECT_EQ(nullptr, static_cast<RasRenTextInstance*>(i.get())->scene());
        i->remove();
    }
    q->remove();
    late->setText("still usable");
    q->setTexture(tex.get());
}

class UIQuadTest : public TextTest {
protected:
    // A 2 x 2 texture: red, green on the top row, blue, white below.
    qo::Ref<Texture> quadrants(bool swap = false) {
        qo::Ref<Texture> t = ren->createTexture(TF_A8R8G8B8, 2, 2, 1, TF_AllNearest, false, 0);
        std::vector<unsigned char> px = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
        if (swap) std::swap_ranges(px.begin(), px.begin() + 8, px.begin() + 8);
        t->setBits(0, px.data(), 0, TCF_PositiveX);
        return t;
    }
    qo::Ref<ren::UIQuadInstance> quad(qo::RefNoCount<Texture> t, qo::Color4b c = {255, 255, 255, 255}) {
        // Over the whole 64 x 48 buffer, y up; texture row 0 at the top.
        return scene->addUIQuad({{0, 0, 0}, c, {0, 1}}, {{64, 0, 0}, c, {1, 1}}, {{64, 48, 0}, c, {1, 0}},
                                {{0, 48, 0}, c, {0, 0}}, t.get(), qo::Mat4x4f::identity(), ren::TK_World);
    }
};

TEST_F(UIQuadTest, DrawsItsTextureTimesTheVertexColour) {
    show(64, 48);
    qo::Ref<Texture> t = quadrants();
    qo::Ref<ren::UIQuadInstance> q = quad(t.get());
    frame();
    EXPECT_EQ(kRed, at(10, 10));
    EXPECT_EQ(kGreen, at(50, 10));
    EXPECT_EQ(kBlue, at(10, 40));
    EXPECT_EQ(kWhite, at(50, 40));
    q->setTexture(quadrants(true).get());
    frame();
    EXPECT_EQ(kBlue, at(10, 10));
    EXPECT_EQ(kRed, at(10, 40));
    const qo::Color4b yellow(255, 255, 0, 255);
    const VertexP3C4bT2 a{{0, 0, 0}, yellow, {0.75f, 0.25f}}, b{{64, 0, 0}, yellow, {0.75f, 0.25f}},
        c{{64, 48, 0}, yellow, {0.75f, 0.25f}}, d{{0, 48, 0}, yellow, {0.75f, 0.25f}};
    q->setVerts(a, b, c, d);  // every corner reads the swapped texture's top-right texel, white
    frame();
    EXPECT_EQ(kYellow, at(30, 30));
}

TEST_F(UIQuadTest, TransformKindAndDrawOrderEachShowAtTheNextFrame) {
    show(64, 48);
    qo::Ref<ren::UIQuadInstance> q = quad(quadrants().get());
    qo::Ref<ren::UIQuadInstance> swapped = quad(quadrants(true).get());
    swapped->setTransformKind(ren::TK_NotDrawn);
    struct Case {
        const char* name;
        std::function<void()> change;
        std::vector<std::pair<std::pair<int, int>, Rgb>> pixels;
    };
    const Case cases[] = {
        {"moved right by half the buffer",
         [&] { q->setTransform(qo::Mat4x4f::scaleTranslation({1, 1, 1}, {32, 0, 0})); },
         {{{10, 10}, kBlack}, {{50, 10}, kRed}, {{50, 40}, kBlue}}},
        {"never drawn", [&] { q->setTransformKind(ren::TK_NotDrawn); }, {{{50, 10}, kBlack}, {{10, 40}, kBlack}}},
        {"drawn again in place",
         [&] {
             q->setTransformKind(ren::TK_World);
             q->setTransform(qo::Mat4x4f::identity());
         },
         {{{10, 10}, kRed}, {{50, 10}, kGreen}}},
        {"the swapped one drawn, after the first",
         [&] {
             swapped->setTransformKind(ren::TK_World);
             q->setDrawOrder(0);
             swapped->setDrawOrder(1);
         },
         {{{10, 10}, kBlue}}},
        {"the first one's order raised above", [&] { q->setDrawOrder(2); }, {{{10, 10}, kRed}, {{10, 40}, kBlue}}},
        {"and lowered again", [&] { q->setDrawOrder(-1); }, {{{10, 10}, kBlue}, {{10, 40}, kRed}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        frame();
        for (const auto& [p, colour] : c.pixels) EXPECT_EQ(colour, at(p.first, p.second)) << p.first << "," << p.second;
    }
}

TEST_F(UIQuadTest, SettingTheSameTextureOnlyFreezesAgain) {
    qo::Ref<Texture> t = quadrants();
    qo::Ref<ren::UIQuadInstance> q = quad(t.get());
    auto* impl = static_cast<RasRenUIQuadInstance*>(q.get());
    const MaterialData* before = impl->material().data();
    q->setTexture(t.get());
    EXPECT_EQ(before, impl->material().data());
    EXPECT_TRUE(impl->material().frozen());
    EXPECT_EQ(t.get(), impl->material().textureParam("Texture", nullptr).get());
}

TEST_F(UIQuadTest, AQuadInASceneWhoseRendererHasGoneDoesNothing) {
    auto other = std::make_unique<RasRen>(device.get(), device->getPresenter(), fs.get(), profiler);
    qo::Ref<ren::Scene> orphaned = other->createScene();
    qo::Ref<Texture> t = quadrants();
    other.reset();
    EXPECT_EQ(nullptr, orphaned->getRenderer());
    const VertexP3C4bT2 v{{0, 0, 0}, qo::Color4b(255, 255, 255, 255), {0, 0}};
    qo::Ref<ren::UIQuadInstance> q = orphaned->addUIQuad(v, v, v, v, t.get(), qo::Mat4x4f::identity(), ren::TK_World);
    EXPECT_FALSE(static_cast<RasRenUIQuadInstance*>(q.get())->material().defined());
    q->setTexture(quadrants(true).get());
    q->remove();
    EXPECT_TRUE(static_cast<RasRenScene*>(orphaned.get())->uiQuads().empty());
}

} // namespace
} // namespace gltest
