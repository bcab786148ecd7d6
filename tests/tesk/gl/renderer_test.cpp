// The renderer over the real device: the launcher's frame drawn as a textured quad through its
// effect and presented, the viewport stack's coverage rules, quad buffer pools, the unit quad,
// effect lookup, rasterizer materials, renderer textures and orphaning.
#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <string>
#include <vector>

#include "tesk/gl_rasterizer_private/gl_texture.h"
#include "tesk/rasren_private/rasren_char_bitmap_cache.h"
#include "tesk/rasren_private/rasren_font_bitmap_memo.h"
#include "tesk/rasren_private/rasren_lighting_engine.h"
#include "tesk/rasren_private/rasren_scene.h"
#include "tesk/rasren_private/rasren_virtual_texture_engine.h"
#include "tests/tesk/gl/renderer_fixture.h"

namespace gltest {
namespace {

using Pixel = std::array<int, 4>;

// Runs a renderer over a live OpenGL device and judges it by pixels read back, counters and the
// identity of the objects it hands out. The drawing tests share one path: a texture is filled with
// setBits, shown by a viewport on the renderer's stack, and present draws that stack into the
// window, where the pixels are read. Small linear textures stay in CPU memory until something asks
// for their device texture, so the order of setBits, rasterizerTexture and present decides what
// each check sees. The tests cast interface pointers to the renderer's own classes to reach that
// state. Renderer, device, file system and log are shared through the fixture, and a loop that
// reuses them has to undo its viewports before the next case.
TEST_F(RendererTest, TheLaunchersFrameIsATexturedQuadInBgraByteOrder) {
    loadAllEffects();
    struct Case {
        const char* name;
        int width, height;
        TextureFilter filter;
        bool atlased;
        bool uniform;  // one colour everywhere (exact under linear filtering)
    };
    // The first two cases lie on either side of the atlas limit: 65 texels is one more than the
    // widest texture that is atlased. The third is small enough but not linear, which alone gives
    // it a device texture from the start.
    const Case cases[] = {
        {"small, linear: kept on the CPU until drawn", 2, 2, TF_AllLinear, true, true},
        {"window-sized, linear: a device texture at once", 65, 3, TF_AllLinear, false, true},
        {"nearest: four texels in their quadrants", 2, 2, TF_AllNearest, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qo::Ref<Texture> tex = ren->getTextureFactory()->createTexture(TF_A8R8G8B8, c.width, c.height, 1, c.filter,
                                                                      true, 0);
        tex->setDynamic(true);
        auto* own = static_cast<RasRenTexture*>(tex.get());
        // Whether a texture is atlased is settled when it is created, from its size, format,
        // levels and filter; setting it dynamic just before does not change that.
        EXPECT_EQ(c.atlased, own->autoAtlased());
        // Blue, green, red, alpha bytes, rows from the top.
        std::vector<uint8_t> texels;
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) {
                const uint8_t quad[4][4] = {{37, 128, 200, 255}, {255, 0, 0, 255}, {0, 0, 255, 255}, {10, 250, 90, 255}};
                // The index is the quadrant: 2 for the later half of the rows plus 1 for the right
                // half of the columns. For the 2 by 2 texture, x = 1 and y = 0 gives entry 1, the
                // bytes 255, 0, 0, 255, which is blue in this byte order.
                const uint8_t* t = c.uniform ? quad[0] : quad[(y >= c.height / 2 ? 2 : 0) + (x >= c.width / 2 ? 1 : 0)];
                texels.insert(texels.end(), t, t + 4);
            }
        tex->setBits(0, texels.data(), 0, TCF_PositiveX);
        // An atlased texture has merely stored the bytes by now. The device texture appears during
        // present, when the quad needs it, as the check after the frame shows.
        EXPECT_EQ(!c.atlased, own->hasDeviceTexture());

        qo::Ref<QuadViewport> v = addLauncherQuad(tex.get());
        ren->present();
        EXPECT_EQ(1, v->renders);
        EXPECT_TRUE(own->hasDeviceTexture());
        // Window rows go bottom up; texture row 0 is at v = 0, the bottom of the unit quad.
        EXPECT_EQ((Pixel{200, 128, 37, 255}), windowPixel(1, 1));
        // With one colour everywhere, linear filtering returns that colour at the very corners
        // too, so an exact comparison holds. The four-colour case reads two pixels inside the
        // edges, well within each quadrant.
        if (c.uniform) {
            EXPECT_EQ((Pixel{200, 128, 37, 255}), windowPixel(kWidth - 1, kHeight - 1));
        } else {
            // Entry 1 of the texel table lands bottom right: bytes 255, 0, 0 are blue, green, red,
            // and the window gives them back as red 0, green 0, blue 255. Entries 2 and 3 are in
            // the upper half, because the later texture rows are higher in the window.
            EXPECT_EQ((Pixel{0, 0, 255, 255}), windowPixel(kWidth - 2, 2));
            EXPECT_EQ((Pixel{255, 0, 0, 255}), windowPixel(2, kHeight - 2));
            EXPECT_EQ((Pixel{90, 250, 10, 255}), windowPixel(kWidth - 2, kHeight - 2));
        }
        // The viewport has to leave the stack, or the next case would present this quad as well as
        // its own.
        ren->removeViewport(v.get());
    }
}

// A viewport that only records whether it was drawn and what the back buffer held then.
class RecordingViewport : public RasRenViewport {
public:
    // The order vector is held by reference and shared by the viewports of one case, so it must be
    // alive whenever one of them is rendered.
    RecordingViewport(const qo::Rect<int>& rect, bool opaque, std::vector<char>& order, char id)
        : RasRenViewport(rect), mOpaque(opaque), mOrder(order), mId(id) {}
    bool getOpaque() const override { return mOpaque; }
    // Draws nothing, so the pixel it reads is what the frame began with: black after a clear, or
    // the red left there beforehand. The later viewports of a frame therefore see the same value
    // as the first.
    void render() override {
        mOrder.push_back(mId);
        uint8_t p[4] = {};
        glReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
        seen = {p[0], p[1], p[2], p[3]};
    }
    // No byte read back can be -1, so a viewport that was never rendered cannot match an expected
    // colour.
    Pixel seen{-1, -1, -1, -1};

private:
    bool mOpaque;
    std::vector<char>& mOrder;
    char mId;
};

TEST_F(RendererTest, PresentDrawsTheVisibleViewportsBottomUpAndClearsOnlyWhenUncovered) {
    const int W = kWidth, H = kHeight;
    struct V {
        qo::Rect<int> rect;
        bool opaque;
    };
    struct Case {
        const char* name;
        std::vector<V> stack;  // bottom first; ids 'a', 'b', ...
        std::string rendered;
        bool cleared;
    };
    // The stack is visited from the top down until opaque rectangles cover the whole back buffer,
    // and what was found is then drawn from the bottom up. With two halves, 'c' covers the right
    // and 'b' the left, so 'a' is never reached and the result is "bc" with no clear. In the last
    // case 'b' hides 'a' but covers just 8 rows, so the rest of the buffer still needs clearing.
    const Case cases[] = {
        {"empty stack", {}, "", true},
        {"one opaque viewport over everything hides the one below", {{{0, 0, W, H}, false}, {{0, 0, W, H}, true}}, "b",
         false},
        {"outside the back buffer", {{{W, 0, W + 10, H}, true}}, "", true},
        {"a see-through viewport does not stop the visit",
         {{{0, 0, W, H}, true}, {{0, 0, W / 2, H}, false}}, "ab", false},
        {"two opaque halves cover everything; the visit stops after the second",
         {{{0, 0, W, H}, true}, {{0, 0, W / 2, H}, true}, {{W / 2, 0, W, H}, true}}, "bc", false},
        {"wholly under an opaque viewport", {{{0, 0, 4, 4}, false}, {{0, 0, W, 8}, true}}, "b", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Leave red in the back buffer, so that a frame without a clear shows it.
        ASSERT_TRUE(device->beginScene());
        clearColour(1, 0, 0, 1);
        device->endScene();
        std::vector<char> order;
        std::vector<qo::Ref<RecordingViewport>> views;
        // The stack still holds the viewports of the previous case, and the order vector they
        // refer to ended with that pass of the loop. They must be gone before present could render
        // them.
        ren->clearViewportStack();
        for (const V& v : c.stack) {
            // The id is worked out before the new element is added, so the size is still its
            // index: the first viewport gets 'a', the second 'b'. The lookup by order.front()
            // below depends on this.
            views.emplace_back(new RecordingViewport(v.rect, v.opaque, order, char('a' + views.size())));
            ren->addViewport(views.back().get());
        }
        const int prunes = ren->charBitmapCache()->pruneCount();
        ren->present();
        EXPECT_EQ(c.rendered, std::string(order.begin(), order.end()));
        // The bitmap cache is pruned once per present, whatever the stack holds; the empty stack
        // counts as a frame too.
        EXPECT_EQ(prunes + 1, ren->charBitmapCache()->pruneCount());
        // The back buffer has no alpha channel: it reads back as 255.
        const Pixel expect = c.cleared ? Pixel{0, 0, 0, 255} : Pixel{255, 0, 0, 255};
        // The front of the order is the lowest viewport drawn, the first to look at the back
        // buffer in this frame. Subtracting 'a' turns its id back into an index into views.
        if (!order.empty()) {
            EXPECT_EQ(expect, views[size_t(order.front() - 'a')]->seen);
        }
        // With an empty stack nothing can look at the buffer from inside the frame, so the window
        // is read after present instead.
        if (c.stack.empty()) {
            EXPECT_EQ(expect, windowPixel(0, 0));
        }
    }
}

TEST_F(RendererTest, AddingAViewportAgainMovesItToTheTop) {
    std::vector<char> order;
    qo::Ref<RecordingViewport> a(new RecordingViewport({0, 0, 4, 4}, false, order, 'a'));
    qo::Ref<RecordingViewport> b(new RecordingViewport({0, 0, 4, 4}, false, order, 'b'));
    ren->addViewport(a.get());
    ren->addViewport(b.get());
    // The stack holds a viewport at most once: adding 'a' again takes it from the bottom and puts
    // it above 'b', leaving two entries rather than three.
    ren->addViewport(a.get());
    ASSERT_EQ(2u, ren->viewportStack().size());
    EXPECT_EQ(a.get(), ren->viewportStack().back().get());
    qo::Ref<RecordingViewport> absent(new RecordingViewport({0, 0, 4, 4}, false, order, 'c'));
    // Removing a viewport that is not on the stack, or null, changes nothing, so a caller need not
    // check first.
    ren->removeViewport(absent.get());
    ren->removeViewport(nullptr);
    ren->addViewport(nullptr);  // never an empty entry
    EXPECT_EQ(2u, ren->viewportStack().size());
    ren->removeViewport(b.get());
    ASSERT_EQ(1u, ren->viewportStack().size());
    EXPECT_EQ(a.get(), ren->viewportStack().front().get());
    // A scene viewport of this renderer goes on the stack like any other.
    qo::Ref<ren::SceneViewport> sv = ren->createSceneViewport({0, 0, 8, 8}, nullptr);
    ren->addViewport(sv.get());
    EXPECT_EQ(2u, ren->viewportStack().size());
    ren->clearViewportStack();
    EXPECT_TRUE(ren->viewportStack().empty());
}

// A buffer fetched during a frame stays taken until present, which returns them all to the free
// lists. This is what lets quads be written without overwriting others of the same frame.
TEST_F(RendererTest, QuadBuffersAreReusedAcrossFramesLastFreedFirst) {
    std::vector<RasMeshVertexBuffer*> first;
    std::vector<RasMeshIndexBuffer*> firstIndices;
    for (int i = 0; i < 3; ++i) {
        // The reference returned is dropped at once and a plain pointer kept. That works because
        // the renderer holds its buffers itself, across present as well; the pointers are used
        // below to recognise them.
        first.push_back(ren->getQuadVertexBuffer().get());
        firstIndices.push_back(ren->getQuadIndexBuffer().get());
    }
    EXPECT_EQ(340, first[0]->vertexCount);
    EXPECT_EQ(VF_Position3Color4bTexCoord2, first[0]->format);
    EXPECT_EQ(0u, ren->freeQuadBufferCount());
    ren->present();
    EXPECT_EQ(3u, ren->freeQuadBufferCount());
    // The free list is a stack: after present it holds buffers 0, 1, 2, so 2 comes out first and
    // then 1. Index buffers have a list of their own, which is why the first one asked for is
    // again number 2.
    EXPECT_EQ(first[2], ren->getQuadVertexBuffer().get());
    EXPECT_EQ(first[1], ren->getQuadVertexBuffer().get());
    EXPECT_EQ(firstIndices[2], ren->getQuadIndexBuffer().get());
    // The count follows the vertex buffers: three were free and two have been taken, leaving one.
    // The single index buffer taken does not enter into it.
    EXPECT_EQ(1u, ren->freeQuadBufferCount());
}

TEST_F(RendererTest, TheUnitQuadMeshHasFourVerticesAndOneGroup) {
    qo::Ref<Mesh> m = ren->getQuadMesh();
    // The mesh is made once and handed out again, so a change to it would reach everyone who draws
    // with it.
    EXPECT_EQ(m.get(), ren->getQuadMesh().get());
    auto* mesh = static_cast<RasMesh*>(m.get());
    EXPECT_EQ(4, mesh->vertexBuffer->vertexCount);
    ASSERT_EQ(1u, mesh->materialGroups.size());
    const MaterialGroup& g = mesh->materialGroups[0];
    EXPECT_EQ(0, g.first);
    // The group counts primitives, not vertices or indices: two triangles over the four vertices.
    // It has no material of its own, so whoever draws the quad has to supply one.
    EXPECT_EQ(2, g.count);
    EXPECT_EQ(PRIM_Triangles, g.primType);
    EXPECT_FALSE(g.material.defined());
    EXPECT_EQ(0.0f, mesh->vertexBuffer->boundsMin.x);
    EXPECT_EQ(1.0f, mesh->vertexBuffer->boundsMax.y);
}

TEST_F(RendererTest, EffectLookupReadsTheSkinnedKeyAndLogsAMiss) {
    loadAllEffects();
    EXPECT_TRUE(ren->getRasRenEffect(kLauncherEffect, false));
    // Loading and the successful lookup may have logged something; emptying the log leaves the
    // message of the failed lookup as the one that counts.
    log.clear();
    // Asking for the skinned variant puts "skinned_" before the effect's name to form the key. A
    // miss returns an empty result and a log line, without falling back to the plain effect.
    EXPECT_FALSE(ren->getRasRenEffect(kLauncherEffect, true));
    EXPECT_TRUE(logged(std::string("Error! Failed to find effect skinned_") + kLauncherEffect));
}

TEST_F(RendererTest, RasterizerMaterialsCarryDeviceTextures) {
    qo::Ref<Texture> own = ren->createTexture(TF_A8R8G8B8, 8, 8, 1, TF_AllLinear, true, 0);
    qo::Ref<Texture> dev = device->getTextureFactory()->createTexture(TF_A8R8G8B8, 8, 8, 1, TF_AllLinear, true, 0);
    Material m(ren->materialLibrary(), kLauncherEffect);
    // One parameter for each way a texture can go through the conversion: the renderer's own is
    // replaced by its device texture, one made by the device is kept as it is, and a null one
    // stays as a parameter, which makes three in the result.
    m.setTexture("A", own).setTexture("B", dev).setTexture("C", nullptr);
    Material r = ren->getRasterizerMaterial(m);
    // The conversion gives back a frozen material and leaves the source open to changes, so m can
    // still be edited afterwards.
    EXPECT_TRUE(r.frozen());
    EXPECT_FALSE(m.frozen());
    EXPECT_EQ(static_cast<RasRenTexture*>(own.get())->rasterizerTexture().get(), r.textureParam("A", nullptr).get());
    EXPECT_EQ(dev.get(), r.textureParam("B", nullptr).get());
    EXPECT_EQ(3u, r.textureParams().size());
    // Both calls end at the same data block, so converting an unchanged material again does not
    // produce a second copy.
    EXPECT_EQ(r.data(), ren->optimizeMaterial(m).data());
    EXPECT_EQ(nullptr, ren->getRasterizerTexture(nullptr).get());
    EXPECT_EQ(dev.get(), ren->getRasterizerTexture(dev.get()).get());
}

TEST_F(RendererTest, ATextureOfAnotherRendererIsFatalInAMaterial) {
    // In this style the child process starts the test program again and runs this test from the
    // top to the statement expected to die, instead of forking while other threads may hold locks.
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // llvmpipe runs threads of its own
    // A second renderer on the same device, presenter and file system: sharing the device does not
    // make its textures acceptable to the first one.
    RasRen other(device.get(), device->getPresenter(), fs.get(), profiler);
    qo::Ref<Texture> foreign = other.createTexture(TF_A8R8G8B8, 8, 8, 1, TF_AllLinear, true, 0);
    Material m(ren->materialLibrary(), kLauncherEffect);
    m.setTexture("Texture", foreign);
    EXPECT_DEATH(ren->getRasterizerMaterial(m), "Texture didn't originate with this renderer");
    // The texture passes through the texture lookup unchanged.
    EXPECT_EQ(foreign.get(), ren->getRasterizerTexture(foreign.get()).get());
}

TEST_F(RendererTest, SmallLinearEightBitTexturesAreAutoAtlased) {
    struct Case {
        TextureFormat format;
        int width, height, mips;
        TextureFilter filter;
        bool atlased;
    };
    // A texture is atlased when it has one of the two eight-bit colour formats, one level, no side
    // above 64 and a filter that qualifies. The first two rows meet this, the second at exactly 64
    // by 64; each row after them breaks one condition, so a failure points at the rule concerned.
    const Case cases[] = {
        {TF_A8R8G8B8, 32, 32, 1, TF_AllLinear, true},
        {TF_X8R8G8B8, 64, 64, 1, TF_MagLinear, true},
        {TF_A8R8G8B8, 32, 32, 1, TextureFilter(6), false},
        {TF_A8R8G8B8, 32, 32, 2, TF_AllLinear, false},
        {TF_A8R8G8B8, 65, 32, 1, TF_AllLinear, false},
        {TF_A8R8G8B8, 32, 65, 1, TF_AllLinear, false},
        {TF_R8, 32, 32, 1, TF_AllLinear, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.format << " " << c.width << "x" << c.height << " mips " << c.mips
                                          << " filter " << int(c.filter));
        qo::Ref<Texture> t = ren->createTexture(c.format, c.width, c.height, c.mips, c.filter, false, 0);
        auto* own = static_cast<RasRenTexture*>(t.get());
        EXPECT_EQ(c.atlased, own->autoAtlased());
        // A texture that is not atlased has its device texture from creation, before any texels
        // are set.
        EXPECT_EQ(!c.atlased, own->hasDeviceTexture());
        EXPECT_EQ(ren->getTextureFactory(), t->factory());
        EXPECT_EQ(c.width, t->width());
    }
}

TEST_F(RendererTest, SetBitsOnAnAtlasedTextureReplacesItsDeviceTexture) {
    qo::Ref<Texture> t = ren->createTexture(TF_A8R8G8B8, 2, 1, 1, TF_AllLinear, false, 0);
    auto* own = static_cast<RasRenTexture*>(t.get());
    const uint8_t a[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // A pitch wider than the row: only the row's bytes are kept.
    const uint8_t padded[12] = {9, 9, 9, 9, 8, 8, 8, 8, 0, 0, 0, 0};
    t->updateBits(0, 0, 0, 1, 1, a, TCF_PositiveX);  // no device texture: nothing happens
    EXPECT_FALSE(own->hasDeviceTexture());
    // A pitch of 0 means tightly packed rows, here 2 texels of 4 bytes, so all 8 bytes are kept.
    t->setBits(0, a, 0, TCF_PositiveX);
    EXPECT_EQ(std::vector<unsigned char>(a, a + 8), own->cpuLevel0());
    // The first request builds the device texture from the CPU copy, and the next request returns
    // the same one. The plain pointer adds no reference.
    Texture* first = own->rasterizerTexture().get();
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(first, own->rasterizerTexture().get());
    t->setBits(0, padded, 12, TCF_PositiveX);
    // New texels drop the device texture instead of updating it, so first may no longer be used
    // from here on. The next request makes another from the new bytes.
    EXPECT_FALSE(own->hasDeviceTexture());
    EXPECT_EQ(std::vector<unsigned char>(padded, padded + 8), own->cpuLevel0());
    EXPECT_TRUE(own->rasterizerTexture());
}

TEST_F(RendererTest, RectanglesDescriptorsAndMipsReachTheDeviceTextureWhenThereIsOne) {
    struct Case {
        const char* name;
        int mips;
        bool drawnSingly;  // rasterizerTexture asked before the writes
        bool device;
    };
    const Case cases[] = {
        {"plain, two levels", 2, false, true},
        {"auto-atlased, drawn singly", 1, true, true},
        {"auto-atlased, never drawn singly", 1, false, false},
    };
    // Texels A, B over C, D, given in rows of three texels (the third never read).
    const uint8_t a[4] = {10, 20, 30, 40}, b[4] = {50, 60, 70, 80}, c[4] = {90, 100, 110, 120},
                  d[4] = {130, 140, 150, 160}, x[4] = {255, 255, 255, 255};
    std::vector<uint8_t> rows, packed;
    // Each row is 12 bytes, two texels and the filler x, against 8 bytes in the packed form. A
    // wrong row length would bring 255s into the result.
    for (const uint8_t* t : {a, b, x, c, d, x}) rows.insert(rows.end(), t, t + 4);
    for (const uint8_t* t : {a, b, c, d}) packed.insert(packed.end(), t, t + 4);
    const std::vector<uint8_t> grey(16, 200);
    const unsigned long long descriptor = makeResourceDescriptor(9, RT_Texture2D);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        qo::Ref<Texture> t = ren->createTexture(TF_A8R8G8B8, 2, 2, k.mips, TF_AllLinear, false, 0);
        auto* own = static_cast<RasRenTexture*>(t.get());
        t->setBits(0, grey.data(), 0, TCF_PositiveX);
        // Asking once creates the device texture, and that gives the writes below somewhere to go.
        // Without it updateBits on an atlased texture does nothing.
        if (k.drawnSingly) own->rasterizerTexture();
        t->updateBits(0, 0, 0, 2, 2, 3, rows.data(), TCF_PositiveX);
        t->setDescriptor(descriptor);
        // The levels have to be generated after updateBits, or level 1 would still be the average
        // of the grey texels, 200.
        t->generateMips();
        ASSERT_EQ(k.device, own->hasDeviceTexture());
        // The CPU copy of an auto-atlased texture keeps the texels of its last setBits.
        if (own->autoAtlased()) {
            EXPECT_EQ(grey, own->cpuLevel0());
        }
        // Leaves before rasterizerTexture is called, because the call itself would create the
        // device texture whose absence was just checked.
        if (!k.device) continue;
        auto* gl = static_cast<GLTexture*>(own->rasterizerTexture().get());
        EXPECT_EQ(descriptor, gl->descriptor());
        // glGetTexImage reads whatever texture is bound, so this one must be bound before the
        // helper below is used.
        device->setTexture(0, gl, true);
        auto level = [&](int mip, size_t bytes) {
            std::vector<uint8_t> out(bytes);
            glPixelStorei(GL_PACK_ALIGNMENT, 1);
            glGetTexImage(GL_TEXTURE_2D, mip, gl->glClientFormat(), gl->glClientType(), out.data());
            glPixelStorei(GL_PACK_ALIGNMENT, 4);
            return out;
        };
        EXPECT_EQ(packed, level(0, 16));
        if (k.mips == 2) {
            // The first byte is (10 + 50 + 90 + 130) / 4 = 70, and each following channel is 10
            // higher.
            EXPECT_EQ((std::vector<uint8_t>{70, 80, 90, 100}), level(1, 4));  // the mean of the four
        }
    }
}

TEST_F(RendererTest, TextureMisuseIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The size, format, filter and single level would make this an atlased texture if it were
    // flat. A cube map cannot be atlased, so creation stops the program.
    EXPECT_DEATH(ren->createCubeTexture(TF_A8R8G8B8, 16, 16, 1, TF_AllLinear, false, 0),
                 "Auto atlased cube textures are not supported");
    qo::Ref<Texture> t = ren->createTexture(TF_A8R8G8B8, 16, 16, 1, TF_AllLinear, false, 0);
    const uint8_t texels[16 * 16 * 4] = {};
    EXPECT_DEATH(t->setBits(1, texels, 0, TCF_PositiveX), "invalid mip level 1, must be less than 1");
    // A row of 16 texels takes 64 bytes, so a pitch of 8 cannot hold one. With 0 as the pitch the
    // same array would be accepted, as it is exactly 16 rows of 64 bytes.
    EXPECT_DEATH(t->setBits(0, texels, 8, TCF_PositiveX), "pitch too small for copyTextureData");
}

TEST_F(RendererTest, TexturesAndScenesOutliveTheRendererOrphaned) {
    // At 128 texels wide this one has a device texture, while the 8 by 8 one lives on the CPU:
    // both kinds have to survive the renderer.
    qo::Ref<Texture> plain = ren->createTexture(TF_A8R8G8B8, 128, 8, 1, TF_AllLinear, false, 0);
    qo::Ref<Texture> atlased = ren->createTexture(TF_A8R8G8B8, 8, 8, 1, TF_AllLinear, false, 0);
    {
        qo::Ref<Texture> shortLived = ren->createTexture(TF_A8R8G8B8, 8, 8, 1, TF_AllLinear, false, 0);
        EXPECT_EQ(3u, ren->textureCount());
    }
    // A texture leaves the renderer's count when its last reference goes, so the count covers
    // living textures, not those ever made.
    EXPECT_EQ(2u, ren->textureCount());
    qo::Ref<ren::Scene> scene = ren->createScene();
    EXPECT_EQ(1u, ren->sceneCount());
    // The renderer goes while textures and a scene are still referenced. It clears their pointers
    // back to it, so that their later release does not reach into a destroyed object.
    ren.reset();
    EXPECT_EQ(nullptr, plain->factory());
    EXPECT_EQ(nullptr, static_cast<RasRenScene*>(scene.get())->renderer());
    // Still usable as far as they can be without a renderer.
    const uint8_t texels[8 * 8 * 4] = {};
    atlased->setBits(0, texels, 0, TCF_PositiveX);
    // Setting texels still works since it needs only the CPU copy, but there is no renderer left
    // to make a device texture, so the request returns null.
    EXPECT_EQ(nullptr, static_cast<RasRenTexture*>(atlased.get())->rasterizerTexture().get());
    plain = nullptr;
    atlased = nullptr;
    scene = nullptr;
}

TEST_F(RendererTest, ConstructionMakesTheEnginesTheRendererOwns) {
    EXPECT_EQ(ren.get(), ren->lightingEngine()->renderer());
    ASSERT_NE(nullptr, ren->materialLibrary());
    EXPECT_EQ(ren->materialLibrary(), ren->charBitmapCache()->library());
    EXPECT_EQ(ren->getTextureFactory(), ren->fontBitmapMemo()->factory());
    auto* vt = static_cast<RasRenVirtualTextureEngine*>(ren->getVirtualTextureEngine());
    EXPECT_FALSE(vt->advanced());  // the OpenGL device never offers the advanced kind
    EXPECT_EQ(4096, vt->cacheWidth());
    EXPECT_EQ(4096, vt->cacheHeight());
    EXPECT_EQ(128, vt->pageSize());
    EXPECT_EQ(qo::CLIP_OpenGL, ren->getClipSpaceConvention());
    EXPECT_EQ(ren::RQ_Normal, ren->renderQuality());
    EXPECT_EQ(nullptr, ren->createTextureBuffer(TF_A8R8G8B8, 16, false, 0).get());
}

} // namespace
} // namespace gltest

namespace gltest {
namespace {

TEST_F(RendererTest, TexturesMadeAndReleasedOnOtherThreadsLeaveTheListIntact) {
    const size_t before = ren->textureCount();
    std::vector<std::thread> threads;
    // Sized before the threads start, so each writes its own slot and the vector never reallocates
    // under them; no lock is needed here.
    std::vector<qo::Ref<Texture>> kept(4);
    for (int k = 0; k < 4; ++k) {
        threads.emplace_back([&, k] {
            const uint8_t texels[16 * 16 * 4] = {};
            for (int i = 0; i < 50; ++i) {
                qo::Ref<Texture> t = ren->createTexture(TF_A8R8G8B8, 16, 16, 1, TF_AllLinear, true, 0);
                // At 16 by 16, linear and with one level the texture is atlased, so this copies
                // bytes on the CPU and makes no OpenGL call. That matters, as these threads have
                // no current context.
                t->setBits(0, texels, 0, TCF_PositiveX);
                if (i == 49) kept[size_t(k)] = t;
            }
        });
    }
    for (auto& t : threads) t.join();
    // Of the 200 textures made, each thread keeps its fiftieth, so four remain. The joins above
    // ensure the count and the slots are read after the last write.
    EXPECT_EQ(before + 4, ren->textureCount());
    kept.clear();
    EXPECT_EQ(before, ren->textureCount());
}

// What the platform and the launcher call, through the renderer interface only.
TEST_F(RendererTest, ThePlatformAndLauncherCallsThroughTheInterface) {
    std::unique_ptr<ren::Renderer> r(createRasterRenderer(device.get(), device->getPresenter(), fs.get(), profiler));
    for (const char* f : kEffectFiles) r->loadEffects(f);
    EXPECT_EQ(qo::CLIP_OpenGL, r->getClipSpaceConvention());
    qo::Ref<Texture> frame = r->getTextureFactory()->createTexture(TF_A8R8G8B8, 100, 40, 1, TF_AllLinear, true, 0);
    EXPECT_EQ(100, frame->width());
    EXPECT_EQ(40, frame->height());
    frame->setDynamic(true);
    std::vector<uint8_t> zero(100 * 40 * 4, 0);
    frame->setBits(0, zero.data(), 0, TCF_PositiveX);
    // The library is created by hand and must outlive the materials made from it. The inner block
    // ends the material and the viewport first, and the library is released last.
    MaterialLibrary* library = createMaterialLibrary();
    {
        Material ui = Material(library, kLauncherEffect).setTexture("Texture", frame.get());
        EXPECT_EQ(frame.get(), ui.textureParam("Texture", nullptr).get());
        qo::Ref<ren::SceneViewport> v = r->createSceneViewport({0, 0, kWidth, kHeight}, r->createScene().get());
        // Left 0, right the width, bottom the height, top 0: positions are in window pixels with y
        // growing downwards.
        v->setProjectionMatrix(qo::Mat4x4f::orthographicOpenGL(0, float(kWidth), float(kHeight), 0, -1, 1));
        v->setRect({0, 0, kWidth, kHeight});
        r->addViewport(v.get());
        r->present();
        EXPECT_EQ((Pixel{0, 0, 0, 255}), windowPixel(0, 0));
    }
    // The frame texture is still referenced here and so outlives the renderer that made it.
    r.reset();
    releaseMaterialLibrary(library);
}

} // namespace
} // namespace gltest

namespace gltest {
namespace {

TEST_F(RendererTest, FrameDownloadReadsTheFrameBeforeTheLatestTopRowFirst) {
    loadAllEffects();
    // Four texels, one per quadrant, given as blue, green, red, alpha bytes, bottom row first.
    const uint8_t texels[16] = {37, 128, 200, 255, 255, 0, 0, 255, 0, 0, 255, 255, 10, 250, 90, 255};
    qo::Ref<Texture> tex = ren->createTexture(TF_A8R8G8B8, 2, 2, 1, TF_AllNearest, true, 0);
    tex->setBits(0, texels, 0, TCF_PositiveX);
    qo::Ref<QuadViewport> v = addLauncherQuad(tex.get());

    // Filled with 7 so that a download that writes nothing can be told from one that writes black.
    std::vector<uint8_t> out(size_t(kWidth * kHeight * 4), 7);
    ren->downloadTarget(out.data());  // off: nothing happens
    EXPECT_EQ(7, out[0]);
    ren->enableDownloadTarget(true, kWidth, kHeight);
    ren->downloadTarget(out.data());  // enabled, nothing copied yet: the cleared target
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 255}), std::vector<uint8_t>(out.begin(), out.begin() + 4));
    // A download returns the frame before the latest, so after a single present the quad would not
    // be in it yet. The second present makes the first one's picture readable.
    ren->present();
    ren->present();
    ren->downloadTarget(out.data());
    auto at = [&](int x, int row) {
        const uint8_t* p = &out[size_t((row * kWidth + x) * 4)];
        return std::vector<uint8_t>(p, p + 4);
    };
    // Bytes b, g, r, a; row 0 is the top of the frame.
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 255, 255}), at(0, 0));                    // top left: red
    // The download puts the top row first, while the texture's first row is at the bottom of the
    // window. The first texel, 37, 128, 200, is therefore found in the last row.
    EXPECT_EQ((std::vector<uint8_t>{37, 128, 200, 255}), at(0, kHeight - 1));       // bottom left
    EXPECT_EQ((std::vector<uint8_t>{10, 250, 90, 255}), at(kWidth - 1, 0));         // top right
    EXPECT_EQ((std::vector<uint8_t>{255, 0, 0, 255}), at(kWidth - 1, kHeight - 1));  // bottom right: blue

    // Another size makes new targets of that size, as does switching off and on.
    ren->enableDownloadTarget(true, 4, 4);
    std::vector<uint8_t> small(4 * 4 * 4);
    ren->present();
    ren->present();
    ren->downloadTarget(out.data());
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 255, 255}), at(0, 0));
    ren->enableDownloadTarget(false, 0, 0);
    ren->enableDownloadTarget(true, 4, 4);
    ren->present();
    ren->present();
    // The vector holds exactly 4 by 4 texels of 4 bytes and starts as zeros, so the red found
    // below was written by this download.
    ren->downloadTarget(small.data());
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 255, 255}), std::vector<uint8_t>(small.begin(), small.begin() + 4));
}

} // namespace
} // namespace gltest
