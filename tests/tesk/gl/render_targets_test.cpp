/*
 * Checks render targets against the real OpenGL state. Targets are created through the device, and
 * their framebuffer and textures are made later, at the first bind or when a texture is asked for.
 * Most checks therefore bind a target, clear it, and then query OpenGL or read pixels back. The
 * later tests cover copies, downloads through a fence, and the end of life, where released objects
 * wait for the end of the scene or go with the device.
 */
#include <gtest/gtest.h>

#include <vector>

#include "tesk/gl_rasterizer_private/gl_render_target.h"
#include "tesk/gl_rasterizer_private/gl_texture.h"
#include "tests/tesk/gl/device_fixture.h"

namespace gltest {
namespace {

class RenderTargetTest : public DeviceTest {
protected:
    // An empty format list gives a depth-only target. The sRGB flags live in a plain array because
    // std::vector<bool> packs its bits and cannot supply a bool pointer; the extra entry keeps the
    // array non-empty.
    qo::Ref<RenderTarget> make(std::vector<TextureFormat> formats, TextureFormat depth, int w, int h,
                               bool srgb = false) {
        std::unique_ptr<bool[]> flags(new bool[formats.size() + 1]);
        for (size_t i = 0; i < formats.size(); ++i) flags[i] = srgb;
        return device->createRenderTarget(int(formats.size()), formats.data(), flags.get(), depth, w, h, 1,
                                          TF_AllNearest);
    }
    static GLRenderTarget* glrt(const qo::Ref<RenderTarget>& t) { return static_cast<GLRenderTarget*>(t.get()); }
    static GLTexture* glt(qo::RefNoCount<Texture> t) { return static_cast<GLTexture*>(t.get()); }
    // Reads the state of the framebuffer that is bound for drawing, so the target in question has
    // to be current. The same goes for attachment below.
    static std::vector<GLint> drawBuffers(int n) {
        std::vector<GLint> out;
        for (int i = 0; i < n; ++i) out.push_back(getInt(GLenum(GL_DRAW_BUFFER0 + i)));
        return out;
    }
    static GLint attachment(GLenum which, GLenum what) {
        GLint v = 0;
        glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, which, what, &v);
        return v;
    }
};

TEST_F(RenderTargetTest, FramebufferAndTexturesAreMadeAtTheFirstBind) {
    qo::Ref<RenderTarget> t = make({TF_A8R8G8B8}, TF_D24S8, 8, 8);
    EXPECT_EQ(0u, glrt(t)->framebuffer());
    EXPECT_FALSE(glrt(t)->isBound());
    RasterizerResourceMemoryTracker& tracker = device->memoryTracker();
    // Memory is counted apart for colour and depth. Both textures take 8 * 8 * 4 = 256 bytes, and
    // the totals must not grow before the first bind.
    const unsigned colourBefore = tracker.total(makeResourceDescriptor(MEM_RenderTarget, RT_Texture2D));
    const unsigned depthBefore = tracker.total(makeResourceDescriptor(MEM_DepthBuffer, RT_Texture2D));
    device->setRenderTarget(t);
    ASSERT_NE(0u, glrt(t)->framebuffer());
    EXPECT_EQ(GLint(glrt(t)->framebuffer()), getInt(GL_DRAW_FRAMEBUFFER_BINDING));
    EXPECT_EQ(GLint(GL_FRAMEBUFFER_COMPLETE), GLint(glCheckFramebufferStatus(GL_FRAMEBUFFER)));
    EXPECT_EQ(colourBefore + 256, tracker.total(makeResourceDescriptor(MEM_RenderTarget, RT_Texture2D)));
    EXPECT_EQ(depthBefore + 256, tracker.total(makeResourceDescriptor(MEM_DepthBuffer, RT_Texture2D)));
    // D24S8 keeps depth and stencil in one texture, so the same name has to appear at both
    // attachment points.
    EXPECT_EQ(GLint(glt(t->getDepthTexture())->glName()),
              attachment(GL_DEPTH_ATTACHMENT, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME));
    EXPECT_EQ(GLint(glt(t->getDepthTexture())->glName()),
              attachment(GL_STENCIL_ATTACHMENT, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME));
    EXPECT_EQ(GLint(glt(t->getTexture(0))->glName()),
              attachment(GL_COLOR_ATTACHMENT0, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME));
    // An index outside the colour textures gives null on either side of the range.
    EXPECT_EQ(nullptr, t->getTexture(1).get());
    EXPECT_EQ(nullptr, t->getTexture(-1).get());
}

TEST_F(RenderTargetTest, DepthOnlyTargetsDrawAndReadNoColour) {
    qo::Ref<RenderTarget> t = make({}, TF_D16, 8, 8);
    device->setRenderTarget(t);
    // Without a colour attachment both buffers must be GL_NONE; some drivers would otherwise
    // report the framebuffer as incomplete.
    EXPECT_EQ(GL_NONE, getInt(GL_DRAW_BUFFER0));
    EXPECT_EQ(GL_NONE, getInt(GL_READ_BUFFER));
    // D16 has no stencil bits, so nothing may be attached there. TF_D0 below means no depth
    // texture at all.
    EXPECT_EQ(0, attachment(GL_STENCIL_ATTACHMENT, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE));
    EXPECT_EQ(GLint(GL_FRAMEBUFFER_COMPLETE), GLint(glCheckFramebufferStatus(GL_FRAMEBUFFER)));
    EXPECT_EQ(nullptr, make({TF_A8R8G8B8}, TF_D0, 4, 4)->getDepthTexture().get());
}

// The chosen attachments move to the front of the draw buffer list and GL_NONE fills the rest.
// Mask 5 is binary 101, so three textures give attachments 0 and 2 and then none: the second
// shader output lands in texture 2. Bits beyond the last texture are ignored, as with mask 7 on
// two textures.
TEST_F(RenderTargetTest, DrawMasks) {
    const GLint A0 = GL_COLOR_ATTACHMENT0, A1 = GL_COLOR_ATTACHMENT1, A2 = GL_COLOR_ATTACHMENT2, N = GL_NONE;
    struct Case {
        int textures;
        int mask;
        std::vector<GLint> buffers;
    } cases[] = {
        {3, -1, {A0, A1, A2}}, {3, 0, {N, N, N}},  {3, 3, {A0, A1, N}}, {3, 5, {A0, A2, N}},
        {3, 4, {A2, N, N}},    {3, 6, {A1, A2, N}}, {2, 3, {A0, A1}},    {2, 7, {A0, A1}},
        {1, 0, {A0}},  // a single texture ignores masks
    };
    for (const Case& c : cases) {
        qo::Ref<RenderTarget> t = make(std::vector<TextureFormat>(size_t(c.textures), TF_A8R8G8B8), TF_D0, 4, 4);
        t->setDrawMask(c.mask);  // not bound yet: only stored
        EXPECT_EQ(c.mask, glrt(t)->drawMask());
        device->setRenderTarget(t);
        EXPECT_EQ(c.buffers, drawBuffers(c.textures)) << c.textures << " textures, mask " << c.mask;
        device->setRenderTarget(device->getDefaultRenderTarget());
        device->setRenderTarget(t);  // the mask survives unbinding
        EXPECT_EQ(c.buffers, drawBuffers(c.textures)) << c.textures << " textures, mask " << c.mask;
        // Back to the window, so that t is not the current target when it is released at the end
        // of the pass.
        device->setRenderTarget(device->getDefaultRenderTarget());
    }
}

// Viewports are given from the top left, while OpenGL counts from the bottom left. In a target 200
// high the bottom edge 70 becomes y = 200 - 70 = 130, with size 110 - 10 by 70 - 20.
TEST_F(RenderTargetTest, ViewportIsFlippedIntoWindowCoordinates) {
    qo::Ref<RenderTarget> t = make({TF_A8R8G8B8}, TF_D0, 200, 200);
    // Set before the first bind, so binding has to apply the stored rectangle to both the viewport
    // and the scissor box.
    t->setViewport(qo::Rect<int>{10, 20, 110, 70});
    device->setRenderTarget(t);
    GLint vp[4], sc[4];
    glGetIntegerv(GL_VIEWPORT, vp);
    glGetIntegerv(GL_SCISSOR_BOX, sc);
    EXPECT_EQ((std::vector<GLint>{10, 130, 100, 50}), std::vector<GLint>(vp, vp + 4));
    EXPECT_EQ((std::vector<GLint>{10, 130, 100, 50}), std::vector<GLint>(sc, sc + 4));
    EXPECT_TRUE(glIsEnabled(GL_SCISSOR_TEST));
}

TEST_F(RenderTargetTest, TexturesOfAnUnmadeTargetDoNotDisturbTheCurrentTarget) {
    qo::Ref<RenderTarget> back = device->getDefaultRenderTarget();
    qo::Ref<RenderTarget> t = make({TF_A8R8G8B8}, TF_D24S8, 4, 4);
    // Asking for a texture creates it together with the framebuffer. That needs bindings of its
    // own, and both the draw and the read binding must be put back afterwards.
    ASSERT_TRUE(t->getTexture(0));
    ASSERT_TRUE(t->getDepthTexture());
    EXPECT_FALSE(glrt(t)->isBound());
    EXPECT_EQ(GLint(glrt(back)->framebuffer()), getInt(GL_DRAW_FRAMEBUFFER_BINDING));
    EXPECT_EQ(GLint(glrt(back)->framebuffer()), getInt(GL_READ_FRAMEBUFFER_BINDING));
    clearColour(0, 1, 0, 1);
    EXPECT_EQ(255, pixel(1, 1)[1]);  // the clear went to the back buffer
}

TEST_F(RenderTargetTest, SuperTargetsShareTextures) {
    qo::Ref<RenderTarget> t = make({TF_A8R8G8B8, TF_R32F}, TF_D24S8, 4, 4);
    TextureFormat formats[2] = {TF_R32F, TF_A8R8G8B8};
    bool srgb[2] = {false, false};
    // Each entry names the texture of t to reuse, and -1 asks for a new one. Texture 0 of the new
    // target is thus t's R32F texture, so the format lists have to agree at that place.
    int sources[2] = {1, -1};
    qo::Ref<RenderTarget> super = t->createSuperTarget(2, formats, srgb, sources, TF_D24S8, true);
    ASSERT_TRUE(super);
    EXPECT_NE(0u, glrt(t)->framebuffer());  // the source made its textures first
    EXPECT_EQ(t->getTexture(1).get(), super->getTexture(0).get());
    EXPECT_EQ(t->getDepthTexture().get(), super->getDepthTexture().get());
    ASSERT_TRUE(super->getTexture(1));
    EXPECT_NE(t->getTexture(0).get(), super->getTexture(1).get());
    EXPECT_EQ(4, super->width());
    // The shared texture outlives the first target.
    qo::Ref<Texture> shared = t->getTexture(1).get();
    // Dropping the first target and ending the scene deletes what nobody refers to any more. The
    // shared texture is still held here and by the super target.
    t = nullptr;
    device->endScene();
    EXPECT_NE(0u, glt(shared)->glName());
    EXPECT_TRUE(glIsTexture(glt(shared)->glName()));
}

TEST_F(RenderTargetTest, CopiesIntoTheWindowATargetAndATexture) {
    qo::Ref<RenderTarget> src = make({TF_A8R8G8B8}, TF_D0, 8, 8);
    qo::Ref<RenderTarget> back = device->getDefaultRenderTarget();
    device->setRenderTarget(src);
    device->clear(CLEAR_Color, qo::Color4f{1, 0, 0, 1}, 1, 0);
    src->setViewport(qo::Rect<int>{0, 0, 4, 4});  // its scissor must not cut the copies
    device->setRenderTarget(back);
    clearColour(0, 0, 1, 1);

    // Into a larger target, from the current one; drawing stays with the current target.
    qo::Ref<RenderTarget> big = make({TF_A8R8G8B8, TF_A8R8G8B8}, TF_D0, 16, 16);
    // Texture 0 goes to texture 1 of big, as an 8 x 8 block at (8, 8). The probes at (8, 8) and
    // (15, 15) are its opposite corners.
    src->copy(0, big, 1, CLEAR_Color, 0, 0, 8, 8, 8, 8, TF_AllLinear);
    EXPECT_EQ(back.get(), gl->currentRenderTarget());
    EXPECT_EQ(GLint(glrt(back)->framebuffer()), getInt(GL_DRAW_FRAMEBUFFER_BINDING));
    // The copy leaves the current target alone, so the test binds big for reading itself and
    // selects its second attachment.
    glBindFramebuffer(GL_READ_FRAMEBUFFER, glrt(big)->framebuffer());
    glReadBuffer(GL_COLOR_ATTACHMENT1);
    EXPECT_EQ((std::array<int, 4>{255, 0, 0, 255}), pixel(15, 15));
    EXPECT_EQ((std::array<int, 4>{255, 0, 0, 255}), pixel(8, 8));
    glBindFramebuffer(GL_READ_FRAMEBUFFER, glrt(back)->framebuffer());
    EXPECT_EQ(255, pixel(0, 0)[2]);

    // Into the window.
    src->copy(0, nullptr, 0, CLEAR_Color, 0, 0, 2, 3, 8, 8, TF_AllLinear);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    EXPECT_EQ(255, pixel(2, 3)[0]);
    EXPECT_EQ(255, pixel(9, 10)[0]);

    // Into a texture: the rectangle lands at the given place of level 0.
    qo::Ref<Texture> tex = device->getTextureFactory()->createTexture(TF_A8R8G8B8, 4, 4, 1, TF_AllNearest, false, 0);
    std::vector<uint8_t> zero(64, 0);
    // Clears the texture first, so the texels outside the copied rectangle have a known value.
    tex->setBits(0, zero.data(), 0, TCF_PositiveX);
    src->copy(0, tex, 0, 0, 0, 2, 2, 2, 2);
    std::vector<uint8_t> texels(64);
    glBindTexture(GL_TEXTURE_2D, glt(tex)->glName());
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    EXPECT_EQ(0, texels[0]);
    // Texel (x, y) starts at byte (y * 4 + x) * 4. The 2 x 2 block covers (2, 2) to (3, 3), so (2,
    // 1), one row before it, must still be zero.
    EXPECT_EQ(255, texels[(3 * 4 + 3) * 4]);
    EXPECT_EQ(255, texels[(2 * 4 + 2) * 4]);
    EXPECT_EQ(0, texels[(1 * 4 + 2) * 4]);
    EXPECT_EQ(back.get(), gl->currentRenderTarget());
}

// Clears two targets to linear 0.5. The sRGB one stores the encoded value, the plain one 0.5 * 255
// = 127.5, rounded to about 128.
TEST_F(RenderTargetTest, SrgbTargetStoresEncodedValues) {
    qo::Ref<RenderTarget> t = make({TF_A8R8G8B8}, TF_D0, 4, 4, true);
    qo::Ref<RenderTarget> linear = make({TF_A8R8G8B8}, TF_D0, 4, 4, false);
    device->setRenderTarget(t);
    clearColour(0.5f, 0.5f, 0.5f, 1);
    std::vector<uint8_t> px(4 * 4 * 4);
    ASSERT_TRUE(t->downloadTextureData(0, px.data()));
    EXPECT_NEAR(kSrgbHalf, px[0], 1);
    EXPECT_EQ(255, px[3]);
    device->setRenderTarget(linear);
    clearColour(0.5f, 0.5f, 0.5f, 1);
    ASSERT_TRUE(linear->downloadTextureData(0, px.data()));
    EXPECT_NEAR(128, px[0], 1);
}

TEST_F(RenderTargetTest, AsyncDownloadThroughAFence) {
    // Three one-byte texels make a 3-byte row. With OpenGL's default pack alignment of 4 the
    // second row would start at byte 4, so this size reveals padding.
    qo::Ref<RenderTarget> t = make({TF_R8, TF_R32F}, TF_D0, 3, 2);
    device->setRenderTarget(t);
    t->setDrawMask(-1);
    clearColour(0.25f, 0, 0, 0);
    // The transfers are started in the opposite order of the textures, since each one keeps its
    // own download state.
    t->prepareAsyncDownload(1);
    t->prepareAsyncDownload(0);
    // The fence comes after both transfers, so once it is ready their data can be fetched without
    // waiting. The loop is bounded to make a fence that never signals fail the test instead of
    // hanging it.
    qo::Ref<Fence> fence = device->addFence();
    bool ready = false;
    for (int i = 0; i < 1000 && !ready; ++i) ready = fence->isReady();
    ASSERT_TRUE(ready);
    // Counts the callbacks, because the checks inside them would pass unnoticed if they were never
    // called.
    int calls = 0;
    t->processAsyncDownload(1, [&calls](const void* p) {
        ++calls;
        const float* f = static_cast<const float*>(p);
        for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(0.25f, f[i]) << i;
    });
    EXPECT_EQ(1, calls);
    // Rows of 3 bytes, tightly packed.
    t->processAsyncDownload(0, [&calls](const void* p) {
        ++calls;
        const uint8_t* b = static_cast<const uint8_t*>(p);
        for (int i = 0; i < 6; ++i) EXPECT_NEAR(64, b[i], 1) << i;
    });
    EXPECT_EQ(2, calls);
    // A pack buffer left bound would make OpenGL treat the pointer of a later read-back as an
    // offset into that buffer.
    EXPECT_EQ(0, getInt(GL_PIXEL_PACK_BUFFER_BINDING));
    // A prepared download may also be dropped without reading it.
    t->prepareAsyncDownload(0);
    t->cancelAsyncDownload(0);
}

TEST_F(RenderTargetTest, ReleasedTargetsGoAtTheEndOfTheScene) {
    qo::Ref<RenderTarget> t = make({TF_A8R8G8B8}, TF_D24S8, 4, 4);
    device->setRenderTarget(t);
    const GLuint fb = glrt(t)->framebuffer();
    const GLuint colour = glt(t->getTexture(0))->glName();
    device->setRenderTarget(device->getDefaultRenderTarget());
    t = nullptr;
    // Dropping the last reference does not delete the framebuffer at once, as commands of the
    // running scene may still use it; endScene does that.
    EXPECT_TRUE(glIsFramebuffer(fb));
    device->endScene();
    EXPECT_FALSE(glIsFramebuffer(fb));
    // Its textures went to the trash with it and follow at the next end of scene.
    device->setTexture(0, nullptr, true);
    device->setTexture(1, nullptr, true);
    device->endScene();
    EXPECT_FALSE(glIsTexture(colour));
}

TEST_F(RenderTargetTest, TargetsOutliveTheirDevice) {
    qo::Ref<RenderTarget> t = make({TF_A8R8G8B8}, TF_D0, 4, 4);
    device->setRenderTarget(t);
    const GLuint fb = glrt(t)->framebuffer();
    qo::Ref<Texture> colour = t->getTexture(0).get();
    // Destroying the device frees the OpenGL objects even though t and colour are still
    // referenced. After that the calls must fail quietly: false, no effect, or null.
    device.reset();
    EXPECT_FALSE(glIsFramebuffer(fb));
    uint8_t out[64];
    EXPECT_FALSE(t->downloadTextureData(0, out));
    t->copy(0, nullptr, 0, CLEAR_Color, 0, 0, 0, 0, 4, 4, TF_AllNearest);  // does nothing
    EXPECT_EQ(nullptr, t->createSuperTarget(0, nullptr, nullptr, nullptr, TF_D0, false).get());
    // Releasing the last references must work as well, with no device left to take the objects.
    t = nullptr;
    colour = nullptr;
}

using RenderTargetDeathTest = RenderTargetTest;

// The DeathTest suffix makes googletest run this suite before the ordinary ones. The target has
// never been bound, so preparing must abort, and with nothing prepared so must processing and
// cancelling.
TEST_F(RenderTargetDeathTest, AsyncDownloadMisuse) {
    qo::Ref<RenderTarget> t = make({TF_A8R8G8B8}, TF_D0, 4, 4);
    EXPECT_DEATH(t->prepareAsyncDownload(0), "Render target must be bound to perform an async download");
    EXPECT_DEATH(t->processAsyncDownload(0, [](const void*) {}),
                 "Render target has not been prepared for async download");
    EXPECT_DEATH(t->cancelAsyncDownload(0), "Render target has not been prepared for async download");
}

} // namespace
} // namespace gltest
