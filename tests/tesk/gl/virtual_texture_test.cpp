// Virtual textures and the engine's bookkeeping on the real device: page maps, virtual materials,
// texture identifiers, dirty regions, the two page scans, feedback and its read-back, the bias and
// the choice of cache slots.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "tesk/gl_rasterizer_private/gl_ras_hal_parameter_block.h"
#include "tesk/gl_rasterizer_private/gl_ras_hal_texture_block.h"
#include "tesk/gl_rasterizer_private/gl_texture.h"
#include "tesk/rasren_private/rasren_draw_call.h"
#include "tesk/rasren_private/rasren_virtual_texture.h"
#include "tesk/rasren_private/rasren_virtual_texture_engine.h"
#include "tests/tesk/gl/scene_fixture.h"

namespace gltest {
namespace {

using Block = RasRenVirtualTextureEngine::Block;
using Lock = std::lock_guard<qo::SharedMutex>;

constexpr uint32_t kNone = 0xFFFFFFFFu;

// A feedback texel: page (x, y) of level mip carries its level-0 coordinates.
uint32_t feedbackTexel(uint32_t x, uint32_t y, uint32_t mip, uint32_t texture) {
    const uint32_t column = x << mip, row = y << mip;
    return (column & 0xFF) | ((row & 0xFF) << 8) | (((column >> 8) & 0xF) << 16) | (((row >> 8) & 0xF) << 20) |
           (mip << 24) | (texture << 28);
}

// The clear colour that a BGRA read-back of an A8B8G8R8 target returns as value.
qo::Color4f feedbackColour(uint32_t value) {
    return {float((value >> 16) & 0xFF) / 255.0f, float((value >> 8) & 0xFF) / 255.0f, float(value & 0xFF) / 255.0f,
            float(value >> 24) / 255.0f};
}

// The renderer's engine over a cache of 4 x 4 slots of 128 texels, on a fixture Base.
template <class Base> class EngineTest : public Base {
protected:
    void SetUp() override {
        Base::SetUp();
        if (this->HasFatalFailure()) return;
        engine = static_cast<RasRenVirtualTextureEngine*>(this->ren->getVirtualTextureEngine());
        engine->setCacheSize(512, 512, 128);
    }
    Block* find(uint16_t x, uint16_t y, uint8_t mip, uint8_t texture) {
        Block key;
        key.x = x;
        key.y = y;
        key.mip = mip;
        key.texture = texture;
        auto it = engine->blocks().find(&key);
        return it == engine->blocks().end() ? nullptr : *it;
    }

    RasRenVirtualTextureEngine* engine = nullptr;
};

class VirtualTextureTest : public EngineTest<RendererTest> {
protected:

    static RasRenVirtualTexture* impl(const qo::Ref<ren::VirtualTexture>& t) {
        return static_cast<RasRenVirtualTexture*>(t.get());
    }
    void feed(const std::vector<uint32_t>& texels) {
        Lock lock(*engine->mutex());
        engine->updateActivePages(texels.data(), int(texels.size()));
    }
    // The page made resident in a cache slot, with its page-map texel written.
    Block* resident(uint16_t x, uint16_t y, uint8_t mip, uint8_t texture) {
        Lock lock(*engine->mutex());
        Block key;
        key.x = x;
        key.y = y;
        key.mip = mip;
        key.texture = texture;
        Block* b = engine->findOrCreateBlock(key);
        engine->allocatePageSlot(b, ren::VTPageInfo{});
        if (b->slot >= 0) engine->mapPage(b, (unsigned long)b->slot);
        return b;
    }
    void updateDirty() {
        Lock lock(*engine->mutex());
        engine->updateDirtyPages();
    }
    std::vector<ren::VTPageInfo> drain() {
        std::vector<ren::VTPageInfo> pages;
        ren::VTPageInfo p;
        while (engine->getNextRequestedPage(&p)) {
            pages.push_back(p);
            if (pages.size() > 1000) break;  // an endless scan fails below instead of hanging
        }
        return pages;
    }
    // Level mip of the page map as 32-bit texels (bytes r, g, b, a from the low end).
    std::vector<uint32_t> pageMapLevel(RasRenVirtualTexture* t, int mip) {
        qo::RefNoCount<Texture> d = static_cast<RasRenTexture*>(t->pageMap().get())->rasterizerTexture();
        // Bound afresh, so that levels staged since the last bind are uploaded.
        device->setTexture(0, nullptr, false);
        device->setTexture(0, d, true);
        const int w = std::max(1, t->pagesWide() >> mip), h = std::max(1, t->pagesHigh() >> mip);
        std::vector<uint32_t> out(size_t(w * h), 0xCDCDCDCDu);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, static_cast<GLTexture*>(d.get())->glName());
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glGetTexImage(GL_TEXTURE_2D, mip, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        return out;
    }
    uint32_t pageMapTexel(RasRenVirtualTexture* t, int mip, int x, int y) {
        const int w = std::max(1, t->pagesWide() >> mip);
        return pageMapLevel(t, mip)[size_t(y * w + x)];
    }
    // One frame's feedback pass whose every texel is value.
    void feedbackFrame(uint32_t value) {
        ASSERT_TRUE(device->beginScene());
        qo::RefNoCount<ras::RenderTarget> target = engine->getFeedbackBuffer();
        ASSERT_TRUE(target);
        qo::Ref<ras::RenderTarget> previous = device->setRenderTarget(target);
        device->clear(CLEAR_Color | CLEAR_Depth, feedbackColour(value), 1.0f, 0);
        engine->downloadFeedbackBuffer();
        if (previous) device->setRenderTarget(previous.get());
        device->endScene();
    }
};

// [SECTION] Virtual textures

TEST_F(VirtualTextureTest, PageCountsLevelsAndAnEmptyPageMap) {
    struct Row {
        int width, height, mips;
        int pagesWide, pagesHigh, maxMip, mipCount;
    };
    const Row rows[] = {
        {1000, 600, 8, 7, 4, 2, 2},    // levels of 7 x 4 and 3 x 2 pages
        {1024, 1024, 8, 8, 8, 3, 3},   // 8, 4 and 2 across: never the single page of everything
        {1024, 1024, 1, 8, 8, 3, 1},
        {128, 4096, 20, 1, 32, 5, 5},
        {128, 128, 4, 1, 1, 0, 0},     // a single page has no levels
        {100, 60, 4, 1, 1, 0, 0},      // smaller than a page: still one page, not log2(0)
        {512, 512, -3, 4, 4, 2, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.width) + " x " + std::to_string(r.height));
        qo::Ref<ren::VirtualTexture> v = engine->createVirtualTexture(r.width, r.height, r.mips);
        RasRenVirtualTexture* t = impl(v);
        EXPECT_EQ(r.pagesWide, t->pagesWide());
        EXPECT_EQ(r.pagesHigh, t->pagesHigh());
        EXPECT_EQ(r.maxMip, t->maxMip());
        EXPECT_EQ(r.mipCount, t->mipCount());
        ASSERT_TRUE(t->pageMap());
        EXPECT_EQ(r.pagesWide, t->pageMap()->width());
        EXPECT_EQ(r.pagesHigh, t->pageMap()->height());
        EXPECT_TRUE(v->getScene());
        for (int m = 0; m < t->mipCount(); ++m) {
            const std::vector<uint32_t> level = pageMapLevel(t, m);
            EXPECT_TRUE(std::all_of(level.begin(), level.end(), [](uint32_t x) { return x == kNone; })) << m;
        }
    }
}

TEST_F(VirtualTextureTest, TheVirtualMaterialDrawsThroughThePageMap) {
    qo::Ref<ren::VirtualTexture> v = engine->createVirtualTexture(1000, 600, 8);
    qo::Ref<ren::VirtualTexture> w = engine->createVirtualTexture(256, 256, 1);
    Material base(ren->materialLibrary(), "lit");
    base.setVec("Color", {1, 0, 0, 1});
    const Material m = w->getVirtualMaterial(base);
    EXPECT_TRUE(m.frozen());
    EXPECT_EQ("vlit", m.shader());
    EXPECT_EQ(impl(w)->pageMap().get(), m.textureParam("PageMap", nullptr).get());
    const qo::Vec4<float> pages = m.vecParam("VT_PAGEMAP_PARAMS", {});
    EXPECT_EQ((qo::Vec4<float>{2, 2, 0, 0}), pages);
    EXPECT_EQ((qo::Vec4<float>{1, 0, 0, 0}), m.vecParam("VT_ID", {}));
    EXPECT_EQ((qo::Vec4<float>{1, 0, 0, 1}), m.vecParam("Color", {}));
    EXPECT_EQ("lit", base.shader());  // the base is left alone
    EXPECT_EQ((qo::Vec4<float>{7, 4, 0, 1}), v->getVirtualMaterial(base).vecParam("VT_PAGEMAP_PARAMS", {}));
    EXPECT_EQ("", engine->getVirtualMaterialShader(Material()));
    EXPECT_FALSE(v->getVirtualMaterial(Material()).defined());

    // The draw call of that material names its texture; others name none.
    RasRenDrawCall call;
    EXPECT_EQ(-1, RasRenVirtualTexture::getLayer(engine->vtIdSlot(), call));
    call.parameterBlock = m.getBoundParameterBlock(table);
    EXPECT_EQ(1, RasRenVirtualTexture::getLayer(engine->vtIdSlot(), call));
    call.parameterBlock = base.getBoundParameterBlock(table);
    EXPECT_EQ(-1, RasRenVirtualTexture::getLayer(engine->vtIdSlot(), call));
}

TEST_F(VirtualTextureTest, AnOrphanedTextureKeepsWorkingAsAPlainObject) {
    qo::Ref<ren::VirtualTexture> v = engine->createVirtualTexture(512, 512, 2);
    Material base(ren->materialLibrary(), "lit");
    base.setVec("Color", {0, 1, 0, 1});
    ren.reset();  // the engine goes first
    const Material m = v->getVirtualMaterial(base);
    EXPECT_EQ(base.data(), m.data());
    EXPECT_EQ(nullptr, impl(v)->engine());
    EXPECT_EQ(nullptr, impl(v)->pageMap().get());
    v->setPageMapper(nullptr);
    v->invalidateRegions({{0, 0, 1, 1}});
    v = nullptr;
}

// [SECTION] Identifiers

TEST_F(VirtualTextureTest, SixteenTexturesLiveAtOnceAndIdentifiersAreReused) {
    EXPECT_FALSE(engine->isActive());
    std::vector<qo::Ref<ren::VirtualTexture>> t;
    for (int i = 0; i < 5; ++i) t.push_back(engine->createVirtualTexture(256, 256, 1));
    EXPECT_TRUE(engine->isActive());
    t[3] = nullptr;
    EXPECT_EQ(nullptr, engine->texture(3));
    EXPECT_EQ(5u, engine->textures().size());
    t[3] = engine->createVirtualTexture(256, 256, 1);
    EXPECT_EQ(3, impl(t[3])->id());
    t[4] = nullptr;  // the last entry: the table shrinks
    EXPECT_EQ(4u, engine->textures().size());
    t[4] = engine->createVirtualTexture(256, 256, 1);
    EXPECT_EQ(4, impl(t[4])->id());
    while (t.size() < 16) t.push_back(engine->createVirtualTexture(256, 256, 1));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(i, impl(t[size_t(i)])->id());
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // llvmpipe runs threads of its own
    EXPECT_DEATH(engine->createVirtualTexture(256, 256, 1), "Too many virtual textures allocated");
    t.clear();
    EXPECT_FALSE(engine->isActive());
}

// [SECTION] Feedback and the page lists

TEST_F(VirtualTextureTest, AFeedbackTexelMarksItsPageAndItsParent) {
    feed({0x32014523u});
    EXPECT_EQ(1u, engine->frame());
    Block* page = find(72, 17, 2, 3);
    Block* parent = find(36, 8, 3, 3);
    ASSERT_TRUE(page);
    ASSERT_TRUE(parent);
    EXPECT_EQ(1u, page->lastSeen);
    EXPECT_EQ(1u, parent->lastSeen);
    EXPECT_TRUE(page->considered);
    EXPECT_TRUE(parent->considered);
    EXPECT_EQ(1u, engine->consideredPages()[2].size());
    EXPECT_EQ(1u, engine->consideredPages()[3].size());
    // Runs of one value count once; levels 14 and 15 and "no page" are ignored.
    feed({kNone, feedbackTexel(1, 1, 0, 0), feedbackTexel(1, 1, 0, 0), 0x0E000000u, 0x0F000000u, kNone});
    EXPECT_EQ(2u, engine->blocks().size());  // (1, 1) and its parent; last frame's pages are gone
    EXPECT_TRUE(find(1, 1, 0, 0));
    EXPECT_TRUE(find(0, 0, 1, 0));
}

TEST_F(VirtualTextureTest, EmptyFeedbackLowersTheBiasToItsFloor) {
    const std::vector<uint32_t> nothing(64, kNone);
    const float expected[] = {-0.1f, -0.2f, -0.3f, -0.4f, -0.5f, -0.5f};
    for (float e : expected) {
        feed(nothing);
        EXPECT_NEAR(e, engine->autoMipBias(), 1e-5f);
    }
    engine->setCacheSize(512, 512, 128);
    EXPECT_EQ(0.0f, engine->autoMipBias());
}

TEST_F(VirtualTextureTest, ARegionDirtiesAPageOnlyWhenItOverlapsStrictly) {
    qo::Ref<ren::VirtualTexture> v = engine->createVirtualTexture(1024, 1024, 3);  // 8 x 8 pages
    struct Row {
        qo::Rect<float> region;
        bool dirty;
    };
    // Page (2, 2) of level 0 covers 0.25 to 0.375 on both axes.
    const Row rows[] = {
        {{0.375f, 0.25f, 0.5f, 0.375f}, false},   // touches the right edge
        {{0.0f, 0.0f, 0.25f, 0.25f}, false},      // touches the top-left corner
        {{0.25f, 0.375f, 0.375f, 0.5f}, false},   // touches the bottom edge
        {{0.374f, 0.25f, 0.5f, 0.375f}, true},    // overlaps by a little
        {{0.3f, 0.3f, 0.31f, 0.31f}, true},       // inside
        {{0.0f, 0.0f, 1.0f, 1.0f}, true},         // everything
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.region);
        Block* b = resident(2, 2, 0, 0);
        ASSERT_GE(b->slot, 0);
        v->invalidateRegions({r.region});
        updateDirty();
        EXPECT_EQ(r.dirty, bool(b->dirty));
        EXPECT_EQ(r.dirty ? 1u : 0u, engine->dirtyPages()[0].size());
        drain();  // takes the dirty page off its list
        EXPECT_TRUE(engine->dirtyPages()[0].empty());
        EXPECT_FALSE(b->dirty);
    }
    // Two calls before a read-back accumulate, and the bounds of both decide which pages to test.
    Block* left = resident(0, 5, 0, 0);
    Block* right = resident(7, 5, 0, 0);
    Block* between = resident(4, 5, 0, 0);
    v->invalidateRegions({{0.0f, 0.7f, 0.1f, 0.71f}});
    v->invalidateRegions({{0.9f, 0.7f, 1.0f, 0.71f}});
    updateDirty();
    EXPECT_TRUE(left->dirty);
    EXPECT_TRUE(right->dirty);
    EXPECT_FALSE(between->dirty);
    std::vector<qo::Rect<float>> out;
    impl(v)->getDirtyRegions(out);
    EXPECT_TRUE(out.empty());  // collected by the engine
}

TEST_F(VirtualTextureTest, EvenFramesServeMissingPagesFirstOddFramesDirtyOnes) {
    qo::Ref<ren::VirtualTexture> v = engine->createVirtualTexture(1024, 1024, 3);
    Block* dirtyPage = resident(6, 6, 0, 0);
    auto dirty = [&] {
        v->invalidateRegions({{0.76f, 0.76f, 0.8f, 0.8f}});
        updateDirty();
        ASSERT_TRUE(dirtyPage->dirty);
    };
    for (int frame = 1; frame <= 4; ++frame) {
        SCOPED_TRACE(frame);
        feed({feedbackTexel(1, 1, 1, 0)});  // a missing page of level 1 (and its parent)
        ASSERT_EQ(uint64_t(frame), engine->frame());
        dirty();
        const std::vector<ren::VTPageInfo> pages = drain();
        ASSERT_EQ(3u, pages.size());
        // The considered scan goes from coarse to fine.
        const int missingFirst = frame % 2 == 0 ? 0 : 1;
        EXPECT_EQ(2u, pages[size_t(missingFirst)].mip);
        EXPECT_EQ(1u, pages[size_t(missingFirst + 1)].mip);
        const ren::VTPageInfo& d = pages[frame % 2 == 0 ? 2 : 0];
        EXPECT_EQ(6u, d.x);
        EXPECT_EQ(6u, d.y);
        EXPECT_EQ(0u, d.mip);
        EXPECT_EQ(0.75f, d.rectangle.x0);
        EXPECT_EQ(0.875f, d.rectangle.x1);
        EXPECT_FALSE(dirtyPage->dirty);
    }
}

TEST_F(VirtualTextureTest, NoPageOfADestroyedTextureOrBeyondTheLevelsIsServed) {
    qo::Ref<ren::VirtualTexture> v = engine->createVirtualTexture(512, 512, 1);  // 4 x 4, level 0 only
    // Level 1 of texture 0 (beyond its levels), level 0 of texture 0, texture 5 (none). A page
    // that cannot be served ends the scan of its level.
    feed({feedbackTexel(0, 0, 1, 0), feedbackTexel(3, 2, 0, 0), feedbackTexel(1, 1, 0, 5)});
    const std::vector<ren::VTPageInfo> pages = drain();
    ASSERT_EQ(1u, pages.size());
    EXPECT_EQ(3u, pages[0].x);
    EXPECT_EQ(2u, pages[0].y);
    EXPECT_EQ((qo::Rect<float>{0.75f, 0.5f, 1.0f, 0.75f}), pages[0].rectangle);
    v = nullptr;
    feed({feedbackTexel(3, 2, 0, 0)});
    EXPECT_TRUE(drain().empty());
}

// [SECTION] Cache slots

TEST_F(VirtualTextureTest, SlotsGoFreeFirstThenToTheOldestCoarsestCleanPage) {
    qo::Ref<ren::VirtualTexture> v = engine->createVirtualTexture(2048, 2048, 4);  // 16 x 16 pages
    RasRenVirtualTexture* t = impl(v);
    feed({kNone});  // frame 1
    std::vector<Block*> pages;
    for (uint16_t i = 0; i < 16; ++i) {
        Block* b = resident(i, 0, 0, 0);
        ASSERT_EQ(int64_t(i), b->slot);  // slot 0 first
        b->lastSeen = engine->frame();
        pages.push_back(b);
    }
    // Slot 5: column 1, row 1 of the 4 x 4 cache; level 0 of a texture whose maxMip is 4.
    EXPECT_EQ(0x04000101u, pageMapTexel(t, 0, 5, 0));
    EXPECT_EQ(0x04000000u, pageMapTexel(t, 0, 0, 0));

    // Everything seen this frame and nothing dirty: no slot.
    Block* extra = resident(0, 1, 0, 0);
    EXPECT_EQ(-1, extra->slot);

    // Clean pages unseen for a while win over the dirty candidate; the oldest coarse-weighted one
    // first, and the first in slot order on a tie.
    pages[3]->dirty = 1;
    for (int f = 0; f < 3; ++f) feed({kNone});  // frame 4: every page is 3 frames old now
    for (Block* b : pages) b->lastSeen = engine->frame();
    pages[7]->lastSeen = engine->frame() - 3;   // score 16387
    pages[11]->lastSeen = engine->frame() - 3;  // the same score, later slot
    pages[2]->lastSeen = engine->frame() - 2;   // score 2
    extra = resident(0, 1, 0, 0);
    EXPECT_EQ(7, extra->slot);
    EXPECT_EQ(-1, pages[7]->slot);
    EXPECT_EQ(kNone, pageMapTexel(t, 0, 7, 0));  // the evicted page leaves the page map
    EXPECT_EQ(0x04000103u, pageMapTexel(t, 0, 0, 1));

    // With only current clean pages left, the last dirty one goes.
    for (Block* b : engine->slots()) b->lastSeen = engine->frame();
    Block* another = resident(1, 1, 0, 0);
    EXPECT_EQ(3, another->slot);
    pages[3]->dirty = 0;
}

TEST_F(VirtualTextureTest, ReleasingATextureFreesItsSlotsAtTheNextReadBack) {
    qo::Ref<ren::VirtualTexture> a = engine->createVirtualTexture(512, 512, 1);
    qo::Ref<ren::VirtualTexture> b = engine->createVirtualTexture(512, 512, 1);
    resident(0, 0, 0, 0);
    resident(1, 0, 0, 1);
    resident(2, 0, 0, 1);
    feedbackFrame(kNone);  // a synchronous read: the next is fenced
    EXPECT_FALSE(engine->synchronousDownload());
    EXPECT_EQ(13u, engine->freeSlots().size());
    b = nullptr;
    EXPECT_TRUE(engine->synchronousDownload());  // the read-backs in flight are dropped
    EXPECT_EQ(0u, engine->feedbackItemCount());
    EXPECT_EQ(13u, engine->freeSlots().size());  // not yet
    feed({feedbackTexel(3, 3, 0, 0)});
    EXPECT_EQ(15u, engine->freeSlots().size());
    for (const Block* s : engine->slots())
        if (s) {
            EXPECT_EQ(0, s->texture);
        }
    EXPECT_FALSE(find(1, 0, 0, 1));  // deleted once non-resident
    EXPECT_TRUE(find(3, 3, 0, 0));
}

TEST_F(VirtualTextureTest, ACacheResizeDropsEveryPageAndClearsThePageMaps) {
    qo::Ref<ren::VirtualTexture> a = engine->createVirtualTexture(512, 512, 2);
    qo::Ref<ren::VirtualTexture> b = engine->createVirtualTexture(512, 512, 2);
    resident(1, 2, 0, 0);
    resident(0, 0, 1, 0);
    resident(3, 3, 0, 1);
    resident(2, 2, 0, 1);
    b = nullptr;  // its pages wait for the next read-back, which the resize comes before
    ASSERT_NE(kNone, pageMapTexel(impl(a), 0, 1, 2));
    ASSERT_NE(kNone, pageMapTexel(impl(a), 1, 0, 0));
    engine->setCacheSize(1024, 512, 128);
    // The page maps are written by the render thread's next step.
    EXPECT_NE(kNone, pageMapTexel(impl(a), 0, 1, 2));
    ASSERT_TRUE(device->beginScene());
    engine->downloadFeedbackBuffer();
    device->endScene();
    EXPECT_EQ(8, engine->cacheColumns());
    EXPECT_EQ(4, engine->cacheRows());
    EXPECT_EQ(32u, engine->freeSlots().size());
    EXPECT_EQ(0u, engine->freeSlots().back());
    EXPECT_TRUE(engine->blocks().empty());
    EXPECT_EQ(1024, engine->cacheTarget()->width());
    EXPECT_EQ(3, engine->cacheTarget()->numTextures());
    EXPECT_EQ(kNone, pageMapTexel(impl(a), 0, 1, 2));
    EXPECT_EQ(kNone, pageMapTexel(impl(a), 1, 0, 0));
    // A page mapped afterwards lands in the new geometry: slot 0, maxMip 2 - level 0.
    resident(1, 1, 0, 0);
    EXPECT_EQ(0x02000000u, pageMapTexel(impl(a), 0, 1, 1));
    // A page-map write after a resize carries the reset out first, so it is not lost to it.
    engine->setCacheSize(512, 512, 128);
    resident(2, 3, 0, 0);
    EXPECT_EQ(kNone, pageMapTexel(impl(a), 0, 1, 1));
    EXPECT_EQ(0x02000000u, pageMapTexel(impl(a), 0, 2, 3));
    ASSERT_TRUE(device->beginScene());
    engine->downloadFeedbackBuffer();
    device->endScene();
    EXPECT_EQ(0x02000000u, pageMapTexel(impl(a), 0, 2, 3));
}

TEST_F(VirtualTextureTest, DeviceWorkOffTheRenderThreadIsFatal) {
    qo::Ref<ren::VirtualTexture> v = engine->createVirtualTexture(512, 512, 1);
    Block* b = resident(0, 0, 0, 0);  // before any frame step, any thread may
    feedbackFrame(kNone);             // this thread is the render thread now
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            std::thread other([&] {
                Lock lock(*engine->mutex());
                engine->mapPage(b, 0);
            });
            other.join();
        },
        "a page-map write off the render thread");
    // Bookkeeping from other threads is fine.
    std::thread other([&] {
        engine->setCacheSize(512, 512, 128);
        v = nullptr;
    });
    other.join();
    feedbackFrame(kNone);
    EXPECT_FALSE(engine->isActive());
}

// [SECTION] Read-back

TEST_F(VirtualTextureTest, TheFirstReadBackIsSynchronousThenFenced) {
    qo::Ref<ren::VirtualTexture> v = engine->createVirtualTexture(1024, 1024, 3);
    EXPECT_TRUE(engine->synchronousDownload());
    feedbackFrame(feedbackTexel(5, 6, 0, 0));
    EXPECT_EQ(1u, engine->frame());  // read at once
    EXPECT_FALSE(engine->synchronousDownload());
    EXPECT_TRUE(find(5, 6, 0, 0));
    EXPECT_EQ(1u, engine->feedbackPoolSize());
    // Then fenced: a read-back completes once its fence is ready, at the latest in the frame after
    // the device has finished (one read-back per frame, oldest first).
    feedbackFrame(feedbackTexel(4, 6, 0, 0));
    EXPECT_GE(engine->feedbackItemCount() + engine->frame(), 2u);
    glFinish();
    feedbackFrame(feedbackTexel(3, 6, 0, 0));
    ASSERT_GE(engine->frame(), 2u);
    ASSERT_LE(engine->frame(), 3u);
    if (engine->frame() == 2) {
        EXPECT_TRUE(find(4, 6, 0, 0));
        EXPECT_EQ(1u, engine->feedbackItemCount());
    } else {
        EXPECT_TRUE(find(3, 6, 0, 0));
        EXPECT_EQ(0u, engine->feedbackItemCount());
    }
    EXPECT_FALSE(find(5, 6, 0, 0));  // the first frame's page was never made resident
    EXPECT_FALSE(engine->synchronousDownload());
    EXPECT_LE(engine->feedbackPoolSize(), 2u);  // targets are reused, not made per frame
}

TEST_F(VirtualTextureTest, ABackBufferResizeMakesTheNextReadBackSynchronous) {
    qo::Ref<ren::VirtualTexture> v = engine->createVirtualTexture(1024, 1024, 3);
    feedbackFrame(kNone);
    feedbackFrame(kNone);
    ASSERT_FALSE(engine->synchronousDownload());
    const uint64_t before = engine->frame();
    device->resize(64, 32);
    ASSERT_TRUE(device->beginScene());
    qo::RefNoCount<ras::RenderTarget> target = engine->getFeedbackBuffer();
    ASSERT_TRUE(target);
    EXPECT_TRUE(engine->synchronousDownload());
    EXPECT_EQ(1u, engine->feedbackItemCount());  // only this frame's
    EXPECT_EQ(0u, engine->feedbackPoolSize());
    EXPECT_EQ(16, target->width());
    EXPECT_EQ(8, target->height());
    qo::Ref<ras::RenderTarget> previous = device->setRenderTarget(target);
    device->clear(CLEAR_Color | CLEAR_Depth, feedbackColour(feedbackTexel(2, 3, 1, 0)), 1.0f, 0);
    engine->downloadFeedbackBuffer();
    if (previous) device->setRenderTarget(previous.get());
    device->endScene();
    EXPECT_EQ(before + 1, engine->frame());  // this frame's feedback, read at once
    EXPECT_TRUE(find(2, 3, 1, 0));
    EXPECT_FALSE(engine->synchronousDownload());
    // A cache resize does the same.
    feedbackFrame(kNone);
    engine->setCacheSize(512, 512, 128);
    EXPECT_TRUE(engine->synchronousDownload());
    EXPECT_EQ(0u, engine->feedbackItemCount());
}

TEST_F(VirtualTextureTest, ABackBufferUnderFourPixelsGivesNoFeedbackStep) {
    qo::Ref<ren::VirtualTexture> v = engine->createVirtualTexture(1024, 1024, 3);
    device->resize(3, 40);
    ASSERT_TRUE(device->beginScene());
    EXPECT_EQ(nullptr, engine->getFeedbackBuffer().get());
    EXPECT_EQ(0u, engine->feedbackItemCount());
    engine->downloadFeedbackBuffer();  // nothing queued: nothing read
    EXPECT_EQ(0u, engine->frame());
    device->endScene();
}

TEST_F(VirtualTextureTest, ANewTexturesFirstPageMappingDrawMakesTheNextReadBackSynchronous) {
    qo::Ref<ren::VirtualTexture> first = engine->createVirtualTexture(512, 512, 1);
    EXPECT_TRUE(engine->awaitingFirstDraw().empty());  // made while read-backs were synchronous
    feedbackFrame(kNone);
    ASSERT_FALSE(engine->synchronousDownload());
    qo::Ref<ren::VirtualTexture> second = engine->createVirtualTexture(512, 512, 1);
    ASSERT_EQ(1u, engine->awaitingFirstDraw().size());
    EXPECT_EQ(1u, engine->awaitingFirstDraw()[0]);

    Material base(ren->materialLibrary(), "lit");
    RasRenDrawCall ofFirst, ofSecond;
    ofFirst.parameterBlock = first->getVirtualMaterial(base).getBoundParameterBlock(table);
    ofSecond.parameterBlock = second->getVirtualMaterial(base).getBoundParameterBlock(table);
    ASSERT_TRUE(device->beginScene());
    qo::RefNoCount<ras::RenderTarget> target = engine->getFeedbackBuffer();
    ASSERT_TRUE(target);
    qo::Ref<ras::RenderTarget> previous = device->setRenderTarget(target);
    device->clear(CLEAR_Color | CLEAR_Depth, feedbackColour(kNone), 1.0f, 0);
    const auto perCall = engine->peekPageMappingCalls();
    perCall(ofFirst);
    EXPECT_FALSE(engine->synchronousDownload());
    perCall(ofSecond);
    EXPECT_TRUE(engine->awaitingFirstDraw().empty());
    EXPECT_TRUE(engine->synchronousDownload());
    const uint64_t before = engine->frame();
    engine->downloadFeedbackBuffer();
    EXPECT_EQ(before, engine->frame());  // this frame's read-back was dropped
    if (previous) device->setRenderTarget(previous.get());
    device->endScene();
    feedbackFrame(kNone);
    EXPECT_EQ(before + 1, engine->frame());  // the next one is read at once
}

TEST_F(VirtualTextureTest, BindEffectHandsTheCacheToTheVirtualEffect) {
    loadAllEffects();
    qo::Ref<RasRenEffect> effect = ren->getRasRenEffect("vlit", false);
    ASSERT_TRUE(effect);
    EXPECT_TRUE(effect->virtualTextured());
    RasRenTechnique* t = effect->selectTechnique("Prelight");
    ASSERT_TRUE(t);
    engine->setCacheMipBias(0.25f);
    feed(std::vector<uint32_t>(4, kNone));  // the automatic bias goes to -0.1
    engine->bindEffect(effect.get());
    const int* slot = engine->bindingSlots();
    const auto& params = static_cast<GlHalParameterBlock*>(t->program()->parameterBlock.get())->parameters();
    auto vec = [&](int index) {
        const auto& p = params.at(size_t(slot[index]));
        return qo::Vec4<float>{p.vec[0], p.vec[1], p.vec[2], p.vec[3]};
    };
    using E = RasRenVirtualTextureEngine;
    EXPECT_EQ((qo::Vec4<float>{512, 512, 128, 7}), vec(E::SLOT_VT_CACHE_PARAMS));
    EXPECT_EQ((qo::Vec4<float>{1.0f - 4.0f / 128, 2.0f / 128, 0.25f, 0.25f}), vec(E::SLOT_VT_UV_PARAMS));
    const qo::Vec4<float> bias = vec(E::SLOT_VT_MIP_PARAMS);
    EXPECT_NEAR(0.15f, bias.x, 1e-6f);
    const auto& textures = static_cast<GlHalTextureBlock*>(t->program()->textureBlock.get())->textures();
    EXPECT_EQ(engine->cacheTarget()->getTexture(0).get(), textures.at(size_t(slot[E::SLOT_VTDiffuse])).texture.get());
    EXPECT_EQ(engine->cacheTarget()->getTexture(1).get(), textures.at(size_t(slot[E::SLOT_VTNormal])).texture.get());
}

// [SECTION] The effect data, end to end through a scene viewport

class VirtualTextureSceneTest : public EngineTest<SceneTest> {
protected:
    // Clears the cache cell of slot in all three layers; slot 0 is the top-left cell of the image.
    void clearCell(int slot, const qo::Color4f& colour) {
        ASSERT_TRUE(device->beginScene());
        qo::RefNoCount<ras::RenderTarget> cache = engine->cacheTarget();
        qo::Ref<ras::RenderTarget> previous = device->setRenderTarget(cache);
        const int ps = engine->pageSize(), column = slot % engine->cacheColumns(), row = slot / engine->cacheColumns();
        const int top = (engine->cacheRows() - 1 - row) * ps;  // the device counts viewports from the top
        cache->setViewport({column * ps, top, column * ps + ps, top + ps});
        device->clear(CLEAR_Color, colour, 1.0f, 0);
        cache->setViewport({0, 0, cache->width(), cache->height()});
        if (previous) device->setRenderTarget(previous.get());
        device->endScene();
    }
};

// A quad over the whole viewport drawn with a virtual material: the feedback pass asks for every
// page under it, and the G-buffer pass samples each page's cache cell through the page map.
TEST_F(VirtualTextureSceneTest, FeedbackAsksForThePagesSeenAndTheMeshSamplesTheirCells) {
    qo::Ref<ren::VirtualTexture> v = engine->createVirtualTexture(512, 512, 1);  // 4 x 4 pages, level 0
    const Material virtualMaterial = v->getVirtualMaterial(Material(ren->materialLibrary(), "lit"));
    // Under a white ambient light the G-buffer pass shows the cache's colours as they are.
    qo::Ref<ren::LightingEnvironment> env = scene->createLightingEnvironment();
    const qo::Color4f w = qo::Color4f::White;
    env->setAmbient({0, 0, 1}, {0, 0, 0}, env->createAmbientLookup(w, w, w, w).get());
    qo::Ref<ren::MeshInstance> instance = scene->addMesh(quad(virtualMaterial, 0, 0, float(W), float(H)).get(),
                                                         env.get(), qo::Mat4x4f::identity(), ren::TK_World);
    qo::Ref<ren::SceneViewport> viewport = orthoViewport({0, 0, W, H}, scene);
    ren->addViewport(viewport);
    EXPECT_TRUE(engine->isActive());
    frame();
    ASSERT_EQ(1u, engine->frame());  // the first read-back is synchronous
    for (uint16_t y = 0; y < 4; ++y)
        for (uint16_t x = 0; x < 4; ++x) {
            Block* b = find(x, y, 0, 0);
            ASSERT_TRUE(b) << x << "," << y;
            EXPECT_TRUE(b->considered);
        }
    EXPECT_TRUE(find(0, 0, 1, 0));  // a parent
    EXPECT_FALSE(find(0, 0, 0, 1));

    // Corner pages get cells of their own colour; every other page a black cell.
    const std::pair<std::array<uint16_t, 2>, qo::Color4f> corners[] = {
        {{0, 0}, {1, 0, 0, 1}}, {{3, 0}, {0, 1, 0, 1}}, {{0, 3}, {0, 0, 1, 1}}, {{3, 3}, {1, 1, 1, 1}}};
    std::map<std::pair<int, int>, qo::Color4f> colours;
    for (const auto& [page, colour] : corners) colours[{page[0], page[1]}] = colour;
    // In reverse, so that no page sits in the cell of its own position.
    for (int y = 3; y >= 0; --y)
        for (int x = 3; x >= 0; --x) {
            Block* b = find(uint16_t(x), uint16_t(y), 0, 0);
            {
                std::lock_guard<qo::SharedMutex> lock(*engine->mutex());
                engine->allocatePageSlot(b, ren::VTPageInfo{});
                ASSERT_GE(b->slot, 0);
                engine->mapPage(b, (unsigned long)b->slot);
            }
            auto it = colours.find({x, y});
            clearCell(int(b->slot), it == colours.end() ? qo::Color4f(0, 0, 0, 1) : it->second);
        }
    EXPECT_EQ(0, find(3, 3, 0, 0)->slot);
    EXPECT_EQ(3, find(0, 3, 0, 0)->slot);
    frame();
    // Texture v runs down the viewport: page row 0 is at the top.
    EXPECT_EQ(kRed, at(2, 2));
    EXPECT_EQ(kGreen, at(W - 3, 2));
    EXPECT_EQ(kBlue, at(2, H - 3));
    EXPECT_EQ(kWhite, at(W - 3, H - 3));
    EXPECT_EQ(kBlack, at(W / 2 - 8, H / 2 - 6));  // page (1, 1)
}

} // namespace
} // namespace gltest
