// The virtual texture engine's rules as tables of known values (no device), and a ThreadSanitizer
// run in which other threads release textures, resize the cache and invalidate regions while the
// render thread draws frames on the real device.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "tesk/rasren_private/rasren_virtual_texture.h"
#include "tesk/rasren_private/rasren_virtual_texture_engine.h"
#include "tests/tesk/gl/renderer_fixture.h"

// Mesa's software rasterizer synchronises its own worker threads in ways the sanitizer cannot see
// (the driver is not instrumented). This process's device tests run it on the calling thread
// instead, set before the process's context is made, so that every thread reported is ours.
const bool kSingleThreadedRasterizer = [] { return setenv("LP_NUM_THREADS", "0", 1) == 0; }();

namespace {

using tesk::RasRenVirtualTextureEngine;
using Block = RasRenVirtualTextureEngine::Block;

// [SECTION] Tables of known values

TEST(VirtualTextureRules, PageHashIsFnv1aOverCoordinatesAndLevelThenTheTexture) {
    struct Row {
        uint16_t x, y;
        uint8_t mip, texture;
        uint64_t hash;
    };
    // The first row is the known value; the others are FNV-1a from the same start, worked out by
    // hand from the byte sequence, to show that x, y, mip and texture each take part.
    auto fnv = [](const uint8_t (&bytes)[5], uint8_t texture) {
        uint64_t h = 0xAF63BD4C8601B7DFull;
        for (uint8_t b : bytes) h = (h ^ b) * 0x100000001B3ull;
        return h ^ texture;
    };
    const Row rows[] = {
        {5, 7, 1, 2, 0xB276FD25C5C8579Eull},
        {0, 0, 0, 0, fnv({0, 0, 0, 0, 0}, 0)},
        {0x123, 0x456, 3, 15, fnv({0x23, 0x01, 0x56, 0x04, 3}, 15)},
        {5, 7, 1, 3, fnv({5, 0, 7, 0, 1}, 3)},
    };
    for (const Row& r : rows) {
        Block b;
        b.x = r.x;
        b.y = r.y;
        b.mip = r.mip;
        b.texture = r.texture;
        EXPECT_EQ(r.hash, b.hash()) << r.x << "," << r.y << " level " << int(r.mip);
        EXPECT_EQ(r.hash, b.cachedHash);
        // A copy carries the hash and the identity, not the state.
        b.slot = 4;
        b.dirty = 1;
        Block copy(b);
        EXPECT_EQ(r.hash, copy.cachedHash);
        EXPECT_TRUE(copy == b);
        EXPECT_EQ(-1, copy.slot);
        EXPECT_EQ(0, copy.dirty);
    }
    EXPECT_EQ(0xB276FD25C5C8579Eull, rows[0].hash);
}

TEST(VirtualTextureRules, FeedbackTexelsDecodeToPagesOfTheirLevel) {
    struct Row {
        uint32_t value;
        uint16_t x, y;
        uint8_t mip, texture;
    };
    const Row rows[] = {
        {0x32014523u, 72, 17, 2, 3},   // column 0x123, row 0x045 at level 2
        {0x00000000u, 0, 0, 0, 0},
        {0x0FFFFFFFu, 0, 0, 15, 0},  // level 15 is decoded (and then ignored by the engine)
        {0xF1A30201u, 0x301 >> 1, 0xA02 >> 1, 1, 15},
    };
    for (const Row& r : rows) {
        Block b;
        b.decodeAddress(r.value);
        EXPECT_EQ(r.x, b.x) << std::hex << r.value;
        EXPECT_EQ(r.y, b.y) << std::hex << r.value;
        EXPECT_EQ(r.mip, b.mip) << std::hex << r.value;
        EXPECT_EQ(r.texture, b.texture) << std::hex << r.value;
    }
    // Encoding packs the block's own coordinates, not shifted.
    Block b;
    b.x = 0x123;
    b.y = 0x045;
    b.mip = 2;
    b.texture = 3;
    EXPECT_EQ(0x32014523u, b.encodeAddress());
    b.decodeAddress(b.encodeAddress());
    EXPECT_EQ(0x123 >> 2, b.x);
    EXPECT_EQ(0x045 >> 2, b.y);
}

TEST(VirtualTextureRules, AutomaticBiasSteps) {
    struct Row {
        float bias;
        int seen, newlyConsidered;
        float expected;
    };
    // 1024 slots, 128-texel pages: the bias stays within -0.5 and ceil(log2(128)) - 1 = 6.
    const Row rows[] = {
        {0.0f, 0, 1366, 3.0f},        // more than 4/3 of the slots newly wanted: a jump
        {0.0f, 0, 1365, -0.1f},       // exactly 4/3 (integer division) is no jump
        {1.5f, 0, 1366, 1.4f},        // no jump at 1.5 or more
        {0.0f, 1025, 0, 0.1f},        // more visible than slots
        {0.0f, 300, 0, -0.0707031f},  // (300 / 1024 - 1) x 0.1
        {0.0f, 512, 0, 0.0f},         // half the slots: steady
        {0.0f, 1024, 0, 0.0f},
        {-0.45f, 0, 0, -0.5f},        // floor
        {5.95f, 1025, 0, 6.0f},       // ceiling
        {1.0f, 0, 2000, 4.0f},
    };
    for (const Row& r : rows)
        EXPECT_NEAR(r.expected, RasRenVirtualTextureEngine::nextAutoMipBias(r.bias, r.seen, r.newlyConsidered, 1024, 128),
                    1e-6f)
            << r.bias << " seen " << r.seen << " new " << r.newlyConsidered;
    const std::pair<int, int> logs[] = {{0, -1}, {1, 0}, {2, 1}, {3, 2}, {128, 7}, {129, 8}, {256, 8}};
    for (const auto& [size, k] : logs) EXPECT_EQ(k, RasRenVirtualTextureEngine::ceilLog2(size)) << size;
}

TEST(VirtualTextureRules, EvictionScores) {
    struct Row {
        uint64_t frame, lastSeen;
        int level;
        uint64_t score;
    };
    const Row rows[] = {
        {10, 7, 0, 16387},  // level 0, unseen for 3 frames
        {10, 7, 1, 8195},
        {10, 7, 13, 3},
        {10, 8, 0, 2},      // 2 frames: the age only
        {10, 10, 0, 0},     // seen this frame
        {100, 0, 2, 100 | 4096},
    };
    for (const Row& r : rows)
        EXPECT_EQ(r.score, RasRenVirtualTextureEngine::evictionScore(r.frame, r.lastSeen, r.level))
            << r.frame << " " << r.lastSeen << " level " << r.level;
}

TEST(VirtualTextureRules, FeedbackTargetIsAQuarterCappedKeepingTheAspect) {
    struct Row {
        int backWidth, backHeight, width, height;
    };
    const Row rows[] = {
        {1920, 1080, 320, 180}, {1024, 768, 256, 192}, {768, 1024, 180, 240},
        {1200, 1040, 276, 240},  // the longer side decides: not 320 x 277
        {4000, 100, 320, 8},     {960, 580, 240, 145}, {4, 4, 1, 1},
        {3, 400, 0, 0},          {400, 3, 0, 0},       {0, 0, 0, 0},
    };
    for (const Row& r : rows) {
        int w = -1, h = -1;
        RasRenVirtualTextureEngine::feedbackSize(r.backWidth, r.backHeight, w, h);
        EXPECT_EQ(r.width, w) << r.backWidth << " x " << r.backHeight;
        EXPECT_EQ(r.height, h) << r.backWidth << " x " << r.backHeight;
        EXPECT_LE(w, 320);
        EXPECT_LE(h, 240);
    }
}

// [SECTION] Threads

using namespace gltest;

// Draws nothing; counts what the engine asked of it.
class CountingMapper : public ren::VTPageMapper {
public:
    bool mapPage(ren::VTPageInfo&, unsigned long,
                 std::function<void(unsigned long, unsigned long&, ren::VTPageDrawData&)>) override {
        ++mapped;
        return true;
    }
    void finishPage(ren::VTPageInfo&) override { ++finished; }
    std::atomic<int> mapped{0}, finished{0};
};

class VirtualTextureThreadsTest : public RendererTest {};

// The render thread (this one) draws frames through the whole feedback and filling path while a
// worker releases the textures handed to it, gives them mappers, invalidates them and resizes
// the cache. Under ThreadSanitizer any access to the engine's or the device's state outside the
// engine's discipline is a reported race.
TEST_F(VirtualTextureThreadsTest, TexturesReleasedAndTheCacheResizedOnAnotherThreadDuringFrames) {
    EXPECT_TRUE(kSingleThreadedRasterizer);
    loadAllEffects();
    auto* engine = static_cast<RasRenVirtualTextureEngine*>(ren->getVirtualTextureEngine());
    engine->setCacheSize(512, 512, 128);
    qo::Ref<RasRenEffect> vlit = ren->getRasRenEffect("vlit", false);
    ASSERT_TRUE(vlit);

    std::mutex m;
    std::condition_variable cv;
    std::deque<qo::Ref<ren::VirtualTexture>> handed;
    bool done = false;
    std::atomic<int> released{0};
    qo::Ref<CountingMapper> mapper(new CountingMapper);
    Material base(ren->materialLibrary(), "lit");

    std::thread worker([&] {
        int n = 0;
        for (;;) {
            qo::Ref<ren::VirtualTexture> t;
            {
                std::unique_lock<std::mutex> lock(m);
                cv.wait(lock, [&] { return done || !handed.empty(); });
                if (handed.empty()) return;
                t = std::move(handed.front());
                handed.pop_front();
            }
            cv.notify_all();
            t->setPageMapper(mapper.get());
            t->invalidateRegions({{0.0f, 0.0f, 0.5f, 0.5f}});
            Material v = t->getVirtualMaterial(base);
            EXPECT_EQ("vlit", v.shader());
            if (++n % 7 == 0) engine->setCacheSize(512, 512, 128);
            t = nullptr;  // the last reference: the texture goes on this thread
            ++released;
        }
    });

    qo::Ref<ren::VirtualTexture> kept = engine->createVirtualTexture(1024, 1024, 4);
    kept->setPageMapper(mapper.get());
    // One frame whose feedback has the kept texture (identifier 0) ask for its page (texel, 0)
    // of level 0 everywhere.
    auto drawFrame = [&](uint32_t texel) {
        ASSERT_TRUE(device->beginScene());
        qo::RefNoCount<ras::RenderTarget> feedback = engine->getFeedbackBuffer();
        ASSERT_TRUE(feedback);
        qo::Ref<ras::RenderTarget> previous = device->setRenderTarget(feedback);
        device->clear(ras::CLEAR_Color | ras::CLEAR_Depth,
                      {float((texel >> 16) & 0xFF) / 255.0f, float((texel >> 8) & 0xFF) / 255.0f,
                       float(texel & 0xFF) / 255.0f, float(texel >> 24) / 255.0f},
                      1.0f, 0);
        engine->downloadFeedbackBuffer();
        if (previous) device->setRenderTarget(previous.get());
        engine->fillPages();
        vlit->selectTechnique("Prelight");
        engine->bindEffect(vlit.get());
        EXPECT_TRUE(engine->isActive());
        device->endScene();
    };
    const int kFrames = 60;
    for (int frame = 0; frame < kFrames; ++frame) {
        {
            // At most 3 waiting and 1 being released: far from the limit of 16.
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return handed.empty(); });
            for (int i = 0; i < 3; ++i) handed.push_back(engine->createVirtualTexture(512, 256, 2));
        }
        cv.notify_all();
        drawFrame(uint32_t(frame % 8));
    }
    {
        std::lock_guard<std::mutex> lock(m);
        done = true;
    }
    cv.notify_all();
    worker.join();
    EXPECT_EQ(3 * kFrames, released.load());
    // How many of the kept texture's pages were filled in those frames is not checked: a resize
    // that lands between a frame's read-back and its filling empties the requests, and where the
    // other thread's resizes land is up to the scheduler (on a loaded machine as few as 2 of the
    // 60 frames were seen to fill a page). The kept texture's pages are filled between resizes instead: each resize made on
    // another thread while the frames go on empties the cache, and the next frame fills the one
    // page it keeps asking for again (a page still resident would not be filled).
    for (int round = 0; round < 8; ++round) {
        std::thread([&] { engine->setCacheSize(512, 512, 128); }).join();
        const int before = mapper->mapped.load();
        drawFrame(0);
        EXPECT_GT(mapper->mapped.load(), before) << "no page of the kept texture filled after resize " << round;
    }
    // Only the kept texture is left; the released ones' slots and scenes are gone at the next
    // frame's read-back.
    ASSERT_TRUE(device->beginScene());
    qo::RefNoCount<ras::RenderTarget> feedback = engine->getFeedbackBuffer();
    ASSERT_TRUE(feedback);
    qo::Ref<ras::RenderTarget> previous = device->setRenderTarget(feedback);
    device->clear(ras::CLEAR_Color | ras::CLEAR_Depth, {1, 1, 1, 1}, 1.0f, 0);
    engine->downloadFeedbackBuffer();
    if (previous) device->setRenderTarget(previous.get());
    device->endScene();
    EXPECT_EQ(1, std::count_if(engine->textures().begin(), engine->textures().end(), [](auto* t) { return t; }));
    for (const Block* b : engine->slots())
        if (b) {
            EXPECT_EQ(0, b->texture);
        }
    EXPECT_EQ(1u, ren->sceneCount());  // the kept texture's scene, none of the released ones'
    kept = nullptr;
    EXPECT_FALSE(engine->isActive());
}

} // namespace
