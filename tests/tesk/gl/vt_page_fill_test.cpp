// Page filling over the real device, for both engines: a 512 x 512 cache of 128-texel pages (16
// slots), pages asked for by feedback texels written straight into the feedback target, and a
// page mapper that draws each page as four coloured quadrants with the page's coordinates coded
// into the material layer. The fill budget's clock is the test's own, advanced by the mapper, so
// no outcome depends on how fast the machine is. Last, a scene viewport's frame samples the pages
// its feedback asked for.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "tesk/rasren_private/rasren_virtual_texture.h"
#include "tesk/rasren_private/rasren_virtual_texture_engine.h"
#include "tesk/rasren_private/rasren_virtual_texture_fill.h"
#include "tests/support/vt_page_quad.h"
#include "tests/tesk/gl/scene_fixture.h"

namespace gltest {
namespace {

constexpr int kCache = 512;
constexpr int kPage = 128;
constexpr int kColumns = kCache / kPage;
constexpr int kBorder = 2;

// Layer 0 takes "Color"; layer 1 the first two bytes of "Code"; layer 2 "Code".
const char* const kEffectFile = R"({"effects": [{"name": "vtfill_page", "transparent": false, "hdr": false,
  "lit": false, "techniques": [{"name": "RenderVTPage", "vertex": "vtfill_page.vs", "pixel": "vtfill_page.ps",
  "depth": {"read": false, "write": false, "compare": "always"}, "rast": {"cullmode": "none"}}]}]})";
const char* const kVertexShader = R"(#version 120
attribute vec2 a_TexCoord;
uniform mat4 u_WorldViewProjTransform;
void main() { gl_Position = u_WorldViewProjTransform * vec4(a_TexCoord, 0.0, 1.0); }
)";
const char* const kPixelShader = R"(#version 120
uniform vec4 u_Color;
uniform vec4 u_Code;
void main() {
    gl_FragData[0] = u_Color;
    gl_FragData[1] = vec4(u_Code.xy, 0.0, 1.0);
    gl_FragData[2] = u_Code;
}
)";

using Rgba = std::array<int, 4>;

// Quadrant q of a page (bit 0: the right half in u, bit 1: the upper half in v) is drawn in
// kQuadrantColour[q].
const Rgba kQuadrantColour[4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 255, 255}};
const Rgba kClearDiffuse{0, 0, 0, 0}, kClearNormal{128, 128, 0, 255}, kClearMaterial{0, 0, 0, 0};

// The page's code in the material layer: column, row, level and texture, quadrant.
Rgba code(uint32_t x, uint32_t y, uint32_t mip, uint32_t texture, int quadrant, int generation = 0) {
    return {int(x), int(y), int(mip | texture << 4), quadrant + 16 * generation};
}

struct Page {
    uint32_t x, y, mip;
};

class ColourMapper : public ren::VTPageMapper {
public:
    enum Mode { Draw, NoVertices, Decline };

    explicit ColourMapper(RasRen* ren) : mRen(ren) {}

    bool mapPage(ren::VTPageInfo& page, unsigned long baseVertex,
                 std::function<void(unsigned long, unsigned long&, ren::VTPageDrawData&)> allocate) override {
        ++mapped;
        mappedPages.push_back({page.x, page.y, page.mip});
        if (onMap) onMap();
        if (mode == Decline) return false;
        if (mode == NoVertices) return true;
        unsigned long io = 24;
        ren::VTPageDrawData out;
        allocate(24, io, out);
        // No vertex memory left this frame: stop here, the page is asked for again.
        if (!out.vertices || !out.groups) return false;
        auto* v = static_cast<float*>(out.vertices);
        const qo::Rect<float>& r = page.rectangle;
        const float mu = (r.x0 + r.x1) / 2, mv = (r.y0 + r.y1) / 2;
        // grow, in texels of the 124-texel inner cell, pushes the outer edges over the border.
        const float gu = (r.x1 - r.x0) * grow / 124.0f, gv = (r.y1 - r.y0) * grow / 124.0f;
        for (int q = 0; q < 4; ++q) {
            const float u0 = (q & 1) ? mu : r.x0 - gu, u1 = (q & 1) ? r.x1 + gu : mu;
            const float v0 = (q & 2) ? mv : r.y0 - gv, v1 = (q & 2) ? r.y1 + gv : mv;
            const float corners[6][2] = {{u0, v0}, {u1, v0}, {u1, v1}, {u0, v0}, {u1, v1}, {u0, v1}};
            for (const auto& c : corners) {
                *v++ = c[0];
                *v++ = c[1];
                *v++ = 0;
                *v++ = 0;
            }
            Material m(mRen->materialLibrary(), "vtfill_page");
            const Rgba& col = kQuadrantColour[q];
            m.setVec("Color", {col[0] / 255.0f, col[1] / 255.0f, col[2] / 255.0f, col[3] / 255.0f});
            const Rgba c = code(page.x, page.y, page.mip, page.texture, q, generation);
            m.setVec("Code", {c[0] / 255.0f, c[1] / 255.0f, c[2] / 255.0f, c[3] / 255.0f});
            out.groups->push_back({m, uint64_t(baseVertex) + uint64_t(q) * 6, 6});
        }
        return true;
    }
    void finishPage(ren::VTPageInfo&) override { ++finished; }

    Mode mode = Draw;
    float grow = 0;
    int generation = 0;
    int mapped = 0, finished = 0;
    std::vector<Page> mappedPages;
    std::function<void()> onMap;

private:
    RasRen* mRen;
};

// The feedback texel that asks for a page: level-0 coordinates, level, texture.
uint32_t feedbackTexel(const Page& p, uint32_t texture) {
    const uint32_t column = p.x << p.mip, row = p.y << p.mip;
    return (column & 0xFF) | (row & 0xFF) << 8 | ((column >> 8) & 0xF) << 16 | ((row >> 8) & 0xF) << 20 |
           p.mip << 24 | texture << 28;
}

template <class Engine>
class PageFillTest : public RendererTest {
protected:
    static constexpr int kBack = 64;  // feedback of 16 x 16

    void SetUp() override {
        RendererTest::SetUp();
        if (HasFatalFailure()) return;
        write("vtfill_page.json", kEffectFile);
        write("vtfill_page.vs", kVertexShader);
        write("vtfill_page.ps", kPixelShader);
        ren->loadEffects("/shaders/vtfill_page.json");
        device->resize(kBack, kBack);
        engine = std::make_unique<Engine>(ren.get());
        engine->setCacheSize(kCache, kCache, kPage);
        engine->fillBudget().clock = [this] { return clockMs; };
        mapper = new ColourMapper(ren.get());
    }
    void TearDown() override {
        textures.clear();
        mapper = nullptr;
        engine.reset();
        RendererTest::TearDown();
    }

    // A texture of 8 x 8 pages with only level 0, drawn by the mapper.
    ren::VirtualTexture* addTexture(int mips = 1) {
        textures.push_back(engine->createVirtualTexture(8 * kPage, 8 * kPage, mips));
        textures.back()->setPageMapper(mapper.get());
        return textures.back().get();
    }

    // One frame: the feedback target shows pages (of texture 0, in this order), is read back at
    // once, and the pages are filled.
    void frame(const std::vector<Page>& pages, uint32_t texture = 0) {
        ASSERT_TRUE(device->beginScene());
        // A read-back waiting on a fence would make the outcome depend on the device's timing.
        engine->flushDownloads();
        qo::RefNoCount<RenderTarget> feedback = engine->getFeedbackBuffer();
        ASSERT_TRUE(feedback);
        const int w = feedback->width(), h = feedback->height();
        ASSERT_LE(pages.size(), size_t(w * h));
        qo::Ref<RenderTarget> previous = device->setRenderTarget(feedback);
        feedback->setViewport({0, 0, w, h});
        device->clear(CLEAR_Color, {1, 1, 1, 1}, 1.0f, 0);
        for (size_t i = 0; i < pages.size(); ++i) {
            const uint32_t t = feedbackTexel(pages[i], texture);
            // Read back as blue, green, red, alpha from the low byte up.
            const qo::Color4f c{float((t >> 16) & 0xFF) / 255.0f, float((t >> 8) & 0xFF) / 255.0f,
                                float(t & 0xFF) / 255.0f, float(t >> 24) / 255.0f};
            // Along the top row first, so that read-back order (bottom row first) keeps theirs.
            const int x = int(i) % w, y = int(i) / w;
            feedback->setViewport({x, y, x + 1, y + 1});
            device->clear(CLEAR_Color, c, 1.0f, 0);
        }
        feedback->setViewport({0, 0, w, h});
        engine->downloadFeedbackBuffer();
        if (previous) device->setRenderTarget(previous.get());
        engine->fillPages();
        device->endScene();
    }
    void fill() {
        ASSERT_TRUE(device->beginScene());
        engine->fillPages();
        device->endScene();
    }

    // Layer of the cache, RGBA bytes, rows in the order they are stored (the page map's row 0
    // first).
    std::vector<uint8_t> layer(int index) {
        qo::Ref<RenderTarget> previous = device->setRenderTarget(engine->cacheTarget());
        glReadBuffer(GLenum(GL_COLOR_ATTACHMENT0 + index));
        std::vector<uint8_t> px = readPixels(0, 0, kCache, kCache);
        if (previous) device->setRenderTarget(previous.get());
        return px;
    }
    static Rgba at(const std::vector<uint8_t>& px, int x, int y) {
        const size_t i = (size_t(y) * kCache + size_t(x)) * 4;
        return {px[i], px[i + 1], px[i + 2], px[i + 3]};
    }
    // Junk in every layer of the whole cache.
    void paintCache() {
        ASSERT_TRUE(device->beginScene());
        qo::Ref<RenderTarget> previous = device->setRenderTarget(engine->cacheTarget());
        engine->cacheTarget()->setViewport({0, 0, kCache, kCache});
        device->clear(CLEAR_Color, {1, 0, 1, 1}, 1.0f, 0);
        if (previous) device->setRenderTarget(previous.get());
        device->endScene();
    }
    // The texels of slot's cell that differ from what expect(x, y) gives for layer index, at most
    // a few of them described.
    std::string cellMismatches(int index, int slot, const std::function<Rgba(int, int)>& expect) {
        const std::vector<uint8_t> px = layer(index);
        const int x0 = (slot % kColumns) * kPage, y0 = (slot / kColumns) * kPage;
        std::string out;
        int bad = 0;
        for (int y = 0; y < kPage; ++y)
            for (int x = 0; x < kPage; ++x) {
                const Rgba got = at(px, x0 + x, y0 + y), want = expect(x, y);
                if (got == want) continue;
                if (++bad <= 4) {
                    out += "(" + std::to_string(x) + "," + std::to_string(y) + ") got";
                    for (int c : got) out += " " + std::to_string(c);
                    out += " want";
                    for (int c : want) out += " " + std::to_string(c);
                    out += "; ";
                }
            }
        if (bad) out += std::to_string(bad) + " texels differ";
        return out;
    }
    static bool inBorder(int x, int y) {
        return x < kBorder || y < kBorder || x >= kPage - kBorder || y >= kPage - kBorder;
    }
    static int quadrant(int x, int y) { return (x >= kPage / 2 ? 1 : 0) | (y >= kPage / 2 ? 2 : 0); }

    std::unique_ptr<Engine> engine;
    qo::Ref<ColourMapper> mapper;
    std::vector<qo::Ref<ren::VirtualTexture>> textures;
    double clockMs = 1000.0;
};

using Engines = ::testing::Types<RasRenVirtualTextureEngineDownlevel, RasRenVirtualTextureEngineAdvanced>;
TYPED_TEST_SUITE(PageFillTest, Engines);

TYPED_TEST(PageFillTest, FirstFillClearsEveryLayerOnce) {
    this->addTexture();
    this->paintCache();
    this->fill();
    for (int slot : {0, 5, 15}) {
        EXPECT_EQ("", this->cellMismatches(0, slot, [](int, int) { return kClearDiffuse; })) << slot;
        EXPECT_EQ("", this->cellMismatches(1, slot, [](int, int) { return kClearNormal; })) << slot;
        EXPECT_EQ("", this->cellMismatches(2, slot, [](int, int) { return kClearMaterial; })) << slot;
    }
    // Later fills leave the cache alone.
    this->paintCache();
    this->fill();
    EXPECT_EQ(Rgba({255, 0, 255, 255}), this->at(this->layer(0), 300, 300));
}

TYPED_TEST(PageFillTest, PagesFillSlotsFromTheTopLeftInsideATwoTexelBorder) {
    this->addTexture();
    const std::vector<Page> pages = {{3, 5, 0}, {0, 0, 0}, {7, 7, 0}, {1, 6, 0}, {4, 2, 0}};
    this->frame(pages);
    ASSERT_EQ(5, this->mapper->mapped);
    EXPECT_EQ(5, this->mapper->finished);
    // Slot s holds the s-th page: slot 0 at the start of the image, slot 4 (= columns) below it.
    for (int slot = 0; slot < 5; ++slot) {
        SCOPED_TRACE(slot);
        const Page& p = this->mapper->mappedPages[size_t(slot)];
        EXPECT_EQ("", this->cellMismatches(0, slot, [&](int x, int y) {
            return this->inBorder(x, y) ? kClearDiffuse : kQuadrantColour[this->quadrant(x, y)];
        }));
        EXPECT_EQ("", this->cellMismatches(2, slot, [&](int x, int y) {
            return this->inBorder(x, y) ? kClearMaterial : code(p.x, p.y, p.mip, 0, this->quadrant(x, y));
        }));
        EXPECT_EQ("", this->cellMismatches(1, slot, [&](int x, int y) {
            if (this->inBorder(x, y)) return kClearNormal;
            const Rgba c = code(p.x, p.y, p.mip, 0, this->quadrant(x, y));
            return Rgba{c[0], c[1], 0, 255};
        }));
    }
}

TYPED_TEST(PageFillTest, TheBorderTakesWhatIsDrawnJustOutsideThePage) {
    this->addTexture();
    this->mapper->grow = 3;
    this->frame({{2, 2, 0}});
    ASSERT_EQ(1, this->mapper->mapped);
    EXPECT_EQ("", this->cellMismatches(0, 0, [&](int x, int y) { return kQuadrantColour[this->quadrant(x, y)]; }));
    // Nothing spills into the next cell.
    EXPECT_EQ("", this->cellMismatches(0, 1, [](int, int) { return kClearDiffuse; }));
}

TYPED_TEST(PageFillTest, ALevelUnderOnePageHighStillFillsTheCell) {
    // 8 x 2 pages: level 2 is 2 pages across and less than one high.
    this->textures.push_back(this->engine->createVirtualTexture(8 * kPage, 2 * kPage, 3));
    this->textures.back()->setPageMapper(this->mapper.get());
    this->frame({{1, 0, 2}});
    ASSERT_EQ(1, this->mapper->mapped);
    EXPECT_EQ("", this->cellMismatches(0, 0, [&](int x, int y) {
        return this->inBorder(x, y) ? kClearDiffuse : kQuadrantColour[this->quadrant(x, y)];
    }));
}

TYPED_TEST(PageFillTest, APageWithoutVerticesGetsAClearedCell) {
    this->addTexture();
    this->fill();
    this->paintCache();
    this->mapper->mode = ColourMapper::NoVertices;
    this->frame({{1, 1, 0}});
    ASSERT_EQ(1, this->mapper->mapped);
    EXPECT_EQ(1, this->mapper->finished);
    EXPECT_EQ("", this->cellMismatches(0, 0, [](int, int) { return kClearDiffuse; }));
    EXPECT_EQ("", this->cellMismatches(1, 0, [](int, int) { return kClearNormal; }));
    EXPECT_EQ("", this->cellMismatches(2, 0, [](int, int) { return kClearMaterial; }));
    // Only the page's own cell.
    EXPECT_EQ(Rgba({255, 0, 255, 255}), this->at(this->layer(0), kPage + 10, 10));
}

TYPED_TEST(PageFillTest, AnInvalidatedPageTheMapperDeclinesIsDrawnLater) {
    ren::VirtualTexture* texture = this->addTexture();
    this->frame({{2, 3, 0}});
    ASSERT_EQ(1, this->mapper->mapped);
    const auto drawnAs = [&](int generation) {
        return this->cellMismatches(2, 0, [&](int x, int y) {
            return this->inBorder(x, y) ? kClearMaterial : code(2, 3, 0, 0, this->quadrant(x, y), generation);
        });
    };
    ASSERT_EQ("", drawnAs(0));
    // The page's rectangle and more; it is no longer in view.
    texture->invalidateRegions({{0.2f, 0.3f, 0.4f, 0.5f}});
    this->mapper->mode = ColourMapper::Decline;
    this->frame({});
    EXPECT_EQ(2, this->mapper->mapped);
    EXPECT_EQ(1, this->mapper->finished);
    EXPECT_EQ("", drawnAs(0));
    this->mapper->mode = ColourMapper::Draw;
    this->mapper->generation = 1;
    this->frame({});
    EXPECT_EQ(3, this->mapper->mapped);
    EXPECT_EQ(2, this->mapper->finished);
    EXPECT_EQ("", drawnAs(1));
    // Drawn again, it is clean.
    this->frame({});
    EXPECT_EQ(3, this->mapper->mapped);
}

TYPED_TEST(PageFillTest, FillingStopsAtTheFirstCheckPastEightMilliseconds) {
    this->addTexture();
    struct Case {
        double msPerPage;
        std::vector<int> perFrame;
    };
    // 5 ms: the second page ends at 10 ms; 20 ms: one page still gets drawn; 4 ms: 8.0 is in.
    const Case cases[] = {{5.0, {2, 2, 2, 1}}, {20.0, {1, 1, 1, 1, 1, 1, 1}}, {4.0, {3, 3, 1}}, {0.0, {7}}};
    const std::vector<Page> pages = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}, {5, 0, 0}, {6, 0, 0}};
    uint32_t row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.msPerPage);
        this->mapper->onMap = [&] { this->clockMs += c.msPerPage; };
        // Pages not drawn yet, so that every one of them is wanted.
        std::vector<Page> wanted = pages;
        for (Page& p : wanted) p.y = row;
        ++row;
        std::vector<int> perFrame;
        int before = this->mapper->finished;
        this->frame(wanted);
        for (;;) {
            const int n = this->mapper->finished - before;
            if (n == 0) break;
            perFrame.push_back(n);
            before = this->mapper->finished;
            this->fill();
        }
        EXPECT_EQ(c.perFrame, perFrame);
    }
}

TYPED_TEST(PageFillTest, NoFreeSlotRaisesTheBiasByAHalfAndEndsTheFrame) {
    this->addTexture();
    // 17 pages in view, all seen this frame: the 17th finds no slot.
    std::vector<Page> pages;
    for (uint32_t i = 0; i < 17; ++i) pages.push_back({i % 8, i / 8, 0});
    float before = 0;
    this->mapper->onMap = [&] {
        if (this->mapper->mapped == 1) before = this->engine->autoMipBias();
    };
    this->frame(pages);
    EXPECT_EQ(17, this->mapper->mapped);
    EXPECT_EQ(17, this->mapper->finished);
    EXPECT_EQ(before + 0.5f, this->engine->autoMipBias());
    // The frame's filling ended there: the next fill finds nothing left.
    this->fill();
    EXPECT_EQ(17, this->mapper->mapped);
}

// [SECTION] Through a scene viewport

// A lit, virtual-textured effect that shows the cache's diffuse layer (magenta where no level is
// resident), and the bundle's page feedback.
const char* const kSceneEffectFile = R"({"effects": [{"name": "vfill_lit", "transparent": false, "hdr": false,
  "lit": true, "virtual_textured": true, "techniques": [
  {"name": "Prelight", "vertex": "vfill_mesh.vs", "pixel": "vfill_sample.ps",
   "depth": {"read": false, "write": false, "compare": "always"}, "rast": {"cullmode": "none"}},
  {"name": "PageMapping", "vertex": "vfill_mesh.vs", "pixel": "vt_page_mapping.ps",
   "depth": {"read": true, "write": true, "compare": "lessequals"}, "rast": {"cullmode": "none"}}]}]})";
const char* const kMeshShader = R"(#version 120
attribute vec3 a_Position;
attribute vec2 a_TexCoord;
uniform mat4 u_WorldViewProjTransform;
varying vec2 v_TexCoord;
void main() {
    v_TexCoord = a_TexCoord;
    gl_Position = u_WorldViewProjTransform * vec4(a_Position, 1.0);
}
)";
const char* const kSampleShader = R"(#version 120
#include "vt_common.glsl"
varying vec2 v_TexCoord;
void main() {
    vec4 at = vtLookup(v_TexCoord, vtClampLevel(vtLevel(v_TexCoord, 0.0)));
    gl_FragColor = at.w > 0.5 ? texture2DLod(u_VTDiffuse, at.xy, 0.0) : vec4(1.0, 0.0, 1.0, 1.0);
}
)";

// Each page in one colour by the parity of its column and row, drawn over its border too.
class ParityMapper : public ren::VTPageMapper {
public:
    explicit ParityMapper(RasRen* ren) : mRen(ren) {}
    static Rgb colour(uint32_t x, uint32_t y) {
        const Rgb table[4] = {kRed, kGreen, kBlue, kWhite};
        return table[(x & 1) | (y & 1) << 1];
    }
    bool mapPage(ren::VTPageInfo& page, unsigned long baseVertex,
                 std::function<void(unsigned long, unsigned long&, ren::VTPageDrawData&)> allocate) override {
        Material m(mRen->materialLibrary(), "vt_page_solid");
        const Rgb c = colour(page.x, page.y);
        m.setVec("Color", {float(c[0]) / 255.0f, float(c[1]) / 255.0f, float(c[2]) / 255.0f, 1.0f});
        if (!testsupport::mapPageQuad(page, baseVertex, allocate, m)) return false;
        ++mapped;
        return true;
    }
    void finishPage(ren::VTPageInfo&) override {}

    int mapped = 0;

private:
    RasRen* mRen;
};

class VirtualSceneTest : public SceneTest {
protected:
    void loadEffectFiles() override {
        loadAllEffects();
        write("vfill_lit.json", kSceneEffectFile);
        write("vfill_mesh.vs", kMeshShader);
        write("vfill_sample.ps", kSampleShader);
        ren->loadEffects("/shaders/vfill_lit.json");
    }
};

TEST_F(VirtualSceneTest, TheFrameSamplesThePagesItAskedFor) {
    // The OpenGL device gets the down-level engine.
    auto* engine = dynamic_cast<RasRenVirtualTextureEngineDownlevel*>(ren->getVirtualTextureEngine());
    ASSERT_NE(nullptr, engine);
    engine->setCacheSize(kCache, kCache, kPage);
    // A clock that stands still: the first page (its program linked on first use) must not end
    // the frame's filling.
    engine->fillBudget().clock = [] { return 0.0; };
    // 8 x 8 pages, levels 0 to 2: the quad over the 64 x 48 frame wants level 2, 2 x 2 pages.
    qo::Ref<ren::VirtualTexture> texture = engine->createVirtualTexture(8 * kPage, 8 * kPage, 3);
    qo::Ref<ParityMapper> mapper = new ParityMapper(ren.get());
    texture->setPageMapper(mapper.get());
    const Material base(ren->materialLibrary(), "fill_lit");
    qo::Ref<ren::MeshInstance> m = add(quad(texture->getVirtualMaterial(base), 0, 0, float(W), float(H)));
    qo::Ref<ren::SceneViewport> v = orthoViewport({0, 0, W, H}, scene.get());
    ren->addViewport(v.get());
    // Texture v runs down the frame from its top edge.
    struct Probe {
        int x, y;
        Rgb expect;
    };
    const Probe probes[] = {{W / 4, H / 4, ParityMapper::colour(0, 0)},
                            {3 * W / 4, H / 4, ParityMapper::colour(1, 0)},
                            {W / 4, 3 * H / 4, ParityMapper::colour(0, 1)},
                            {3 * W / 4, 3 * H / 4, ParityMapper::colour(1, 1)}};
    for (int f = 0; f < 3; ++f) {
        SCOPED_TRACE(f);
        frame();
        EXPECT_EQ(4, mapper->mapped);
        for (const Probe& p : probes) EXPECT_EQ(p.expect, at(p.x, p.y)) << "at " << p.x << ", " << p.y;
    }
    m = nullptr;
    v = nullptr;
}

} // namespace
} // namespace gltest
