/*
 * Drives OpenGL devices on a headless context and checks them against OpenGL's own queries and
 * pixels read back. State setters and deferred texture changes only mark something dirty; a draw
 * or applyDirtyState sends it on, so tests do one of these before they query. State objects come
 * from a cache keyed by their description, and some records of OpenGL's state are static and
 * shared by every device in the process. The driver string, memory tracker and hash tests need no
 * device at all.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "qo/log.h"
#include "qo/logsink.h"
#include "tesk/gl_rasterizer_private/gl_check.h"
#include "tesk/gl_rasterizer_private/gl_render_target.h"
#include "tesk/gl_rasterizer_private/gl_states.h"
#include "tesk/gl_rasterizer_private/gl_texture.h"
#include "tesk/ras_private/rasterizer_impl.h"
#include "tests/tesk/gl/device_fixture.h"

namespace gltest {
namespace {

// [SECTION] Start-up

TEST(GLRasterizerCapabilities, GammaDecisionByDriverStrings) {
    // Either string can decide: the Apple row has a neutral vendor and loses the capability
    // through its renderer alone, while the llvmpipe row matches nothing and keeps it.
    struct Case {
        const char* vendor;
        const char* renderer;
        uint32_t caps;
    } cases[] = {
        {"Mesa/X.org", "llvmpipe (LLVM 15.0.6, 256 bits)", CAP_GammaCorrect},
        {"ATI Technologies Inc.", "AMD Radeon Pro 560", 0},
        {"Intel Inc.", "Intel(R) Iris(TM) Plus Graphics", 0},
        {"Apple", "Intel HD Graphics 4000", 0},
        {"NVIDIA Corporation", "NVIDIA GeForce GT 750M", CAP_GammaCorrect},
        {"ati technologies", "intel", CAP_GammaCorrect},  // the tests are case-sensitive
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.caps, GLRasterizer::capabilitiesFor(c.vendor, c.renderer)) << c.vendor << " / " << c.renderer;
}

// Stops short of DeviceTest on purpose: with no device made, resized or put in a scene beforehand,
// a test can watch creation itself and the state before the first resize.
class DeviceStartTest : public testsupport::GLTest {};

TEST_F(DeviceStartTest, InitLogsAndSwitchesTheGammaCorrectPipelineOn) {
    // The sink has to exist before the device does, because the messages checked below are logged
    // while the device is being created.
    qo::LogSinkMemory log(0);
    std::unique_ptr<Rasterizer> device = createGLRasterizer(testProfiler(), nullptr);
    std::vector<std::string> lines;
    for (const std::string& l : log.messages()) lines.push_back(l);
    // Looks for a part of a line, so whatever the log puts before or after the text does not
    // matter.
    auto has = [&lines](const std::string& text) {
        for (const std::string& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(has(" INFO HAL initializing..."));
    EXPECT_TRUE(has("OpenGL Vendor: Mesa"));
    EXPECT_TRUE(has("OpenGL Shader Language Version: "));
    EXPECT_TRUE(has("Gamma correct pipeline enabled."));
    EXPECT_TRUE(has("Buffer textures disabled."));
    // Compares the whole mask, so any further capability bit would fail here too.
    EXPECT_EQ(uint32_t(CAP_GammaCorrect), device->capabilities);
    EXPECT_TRUE(glIsEnabled(GL_FRAMEBUFFER_SRGB));
    EXPECT_EQ(qo::CLIP_OpenGL, device->getClipSpaceConvention());
    EXPECT_TRUE(device->hasBottomLeftOrigin());
    EXPECT_EQ(nullptr, device->getDefaultRenderTarget().get());
    EXPECT_FALSE(device->beginScene());  // no back buffer before the first resize
    // The factory itself exists even with buffer textures disabled; it answers a request with
    // null, which callers have to expect.
    EXPECT_EQ(nullptr, device->getTextureBufferFactory()->createTextureBuffer(TF_R32F, 16, false, 0).get());
}

// [SECTION] Memory tracker

TEST(RasterizerMemoryTracker, TotalsAndDumpOrder) {
    // Descriptors pair a category with a resource type. The dump is ordered by category and then
    // by type, not by insertion: the vertex buffers of category 0 come before its compressed
    // texture although that was added first, and category 4 comes before 12 although it was added
    // last.
    RasterizerResourceMemoryTracker t;
    t.addResource(makeResourceDescriptor(1, RT_Texture2D), 100);
    t.addResource(makeResourceDescriptor(0, RT_CompressedTexture2D), 7);
    t.addResource(makeResourceDescriptor(0, RT_VertexBuffer), 10);
    // The same descriptor again adds to the existing entry, 10 + 5 = 15 bytes, rather than making
    // a second one.
    t.addResource(makeResourceDescriptor(0, RT_VertexBuffer), 5);
    t.addResource(makeResourceDescriptor(12, RT_Texture3D), 1);
    // A type without a name is still tracked and is listed as "Unknown".
    t.addResource(makeResourceDescriptor(4, ResourceType(5)), 2);
    t.removeResource(makeResourceDescriptor(1, RT_Texture2D), 100);
    t.removeResource(makeResourceDescriptor(3, RT_Texture2D), 9);  // never added: ignored
    const auto& dump = t.dumpAllocationList();
    ASSERT_EQ(5u, dump.size());
    EXPECT_EQ("Uncategorized : Vertex Buffer", dump[0].name);
    EXPECT_EQ(15u, dump[0].bytes);
    EXPECT_EQ("Uncategorized : Compressed 2D Texture", dump[1].name);
    EXPECT_EQ("Virtual Texture Atlas : 2D Texture", dump[2].name);
    EXPECT_EQ(0u, dump[2].bytes);  // fell to zero, still listed
    EXPECT_EQ("Render Target : Unknown", dump[3].name);
    EXPECT_EQ("Unnamed Category : 3D Texture", dump[4].name);
    // Naming a category changes how existing entries are shown; the resources need not be added
    // again.
    t.setCategoryName(12, "Mine");
    EXPECT_EQ("Mine : 3D Texture", t.dumpAllocationList()[4].name);
    EXPECT_EQ(5u, t.dumpAllocationList().size());  // rebuilt, not appended
}

// [SECTION] Back buffer, scratch targets, clears and the presenter

class DeviceFrameTest : public DeviceTest {};

TEST_F(DeviceFrameTest, ClearIsSrgbEncodedAndPresentCopiesToTheWindow) {
    qo::Ref<RenderTarget> back = device->getDefaultRenderTarget();
    ASSERT_TRUE(back);
    EXPECT_EQ(kWidth, back->width());
    EXPECT_EQ(TF_D24S8, back->depthFormat());
    // With GL_FRAMEBUFFER_SRGB on, a clear colour is linear and is encoded when stored: 1.055 x
    // 0.5^(1/2.4) - 0.055 is about 0.735, or 188 of 255. The ends of the range, 0 and 1, come out
    // unchanged.
    clearColour(0.5f, 1.0f, 0.0f, 1.0f);
    auto* glBack = static_cast<GLRenderTarget*>(back.get());
    EXPECT_EQ(GLint(glBack->framebuffer()), getInt(GL_DRAW_FRAMEBUFFER_BINDING));
    std::array<int, 4> p = pixel(5, 5);
    EXPECT_NEAR(kSrgbHalf, p[0], 1);
    EXPECT_EQ(255, p[1]);
    EXPECT_EQ(0, p[2]);

    device->endScene();
    device->getPresenter()->present();
    EXPECT_EQ(0, getInt(GL_DRAW_FRAMEBUFFER_BINDING));
    // Binds the window for reading as well, since pixel() reads whichever framebuffer is bound for
    // that.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    p = pixel(kWidth - 1, kHeight - 1);
    // Still 188: the copy must not encode a second time, which would give about 223.
    EXPECT_NEAR(kSrgbHalf, p[0], 1);
    EXPECT_EQ(255, p[1]);
    // Outside the back buffer's size the window keeps what it had.
    glClearColor(0, 0, 1, 1);
    // glClear is cut off by the scissor box, and the blue has to reach x = 34, beyond the back
    // buffer's 32 columns.
    glDisable(GL_SCISSOR_TEST);
    glClear(GL_COLOR_BUFFER_BIT);
    // A scene without a clear: the back buffer keeps its earlier green, so presenting it again
    // shows which window pixels the copy covers.
    device->beginScene();
    device->endScene();
    device->getPresenter()->present();
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    EXPECT_EQ(255, pixel(kWidth + 2, 2)[2]);
    // Green can only have come from the back buffer, as the window had just been filled with pure
    // blue.
    EXPECT_EQ(255, pixel(2, 2)[1]);
}

// OpenGL's own clear takes no notice of the viewport, so the device has to set the limit itself.
// The colour mask, on the other hand, does apply to glClear.
TEST_F(DeviceFrameTest, ClearIsLimitedToTheViewportAndKeepsMaskedChannels) {
    // Black everywhere first, so a channel or pixel that the second clear leaves alone reads 0.
    clearColour(0, 0, 0, 1);
    qo::Ref<RenderTarget> back = device->getDefaultRenderTarget();
    back->setViewport(qo::Rect<int>{0, 0, 8, 8});  // top-left 8 x 8
    HalRasterizerState::Desc noRed;
    noRed.writeMask = HalRasterizerState::WRITE_Green | HalRasterizerState::WRITE_Blue | HalRasterizerState::WRITE_Alpha;
    qo::Ref<HalRasterizerState> state = device->createRasterizerState(noRed);
    device->setRasterizerState(state);
    // Setting the state only marks it dirty; this sends the colour mask to OpenGL before the clear
    // that is to obey it.
    gl->applyDirtyState();
    clearColour(1, 1, 1, 1);
    // Window coordinates: the top-left 8 x 8 is y 8 to 15.
    EXPECT_EQ((std::array<int, 4>{0, 255, 255, 255}), pixel(1, kHeight - 2));
    EXPECT_EQ(0, pixel(20, 2)[1]);
}

TEST_F(DeviceFrameTest, ScratchTargetsFollowTheBackBuffer) {
    // The second argument halves the back buffer's size that many times: 32 x 16 becomes 16 x 8
    // for 1 and is 8 wide for 2. The same pair of arguments gives the same object back until the
    // size changes.
    qo::Ref<RenderTarget> a = device->getBackBufferScratchTarget(0, 1);
    ASSERT_TRUE(a);
    EXPECT_EQ(kWidth / 2, a->width());
    EXPECT_EQ(kHeight / 2, a->height());
    EXPECT_EQ(a.get(), device->getBackBufferScratchTarget(0, 1).get());
    qo::Ref<RenderTarget> b = device->getBackBufferScratchTarget(0, 2);
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(kWidth / 4, b->width());
    // 16 >> 5 is 0: nothing made, nothing cached, asked again next time.
    EXPECT_EQ(nullptr, device->getBackBufferScratchTarget(1, 5).get());
    // Now 64 x 32. A shift of 6 still brings the height to 0, but 5 gives 2 x 1, so the request
    // that failed before succeeds.
    device->resize(kWidth * 2, kHeight * 2);
    EXPECT_EQ(nullptr, device->getBackBufferScratchTarget(1, 6).get());
    qo::Ref<RenderTarget> c = device->getBackBufferScratchTarget(1, 5);
    ASSERT_TRUE(c);
    EXPECT_EQ(2, c->width());
    qo::Ref<RenderTarget> d = device->getBackBufferScratchTarget(0, 1);
    // The test still holds the old target, so its address cannot have been used again and a
    // different pointer proves that a new one was made.
    EXPECT_NE(a.get(), d.get());
    EXPECT_EQ(kWidth, d->width());
}

TEST_F(DeviceFrameTest, ResizeWithTheSameSizeKeepsTheBackBuffer) {
    qo::Ref<RenderTarget> back = device->getDefaultRenderTarget();
    qo::Ref<RenderTarget> scratch = device->getBackBufferScratchTarget(0, 0);
    // Neither the back buffer nor the scratch targets made from it may be replaced when the size
    // stays the same; references held by callers stay current.
    device->resize(kWidth, kHeight);
    EXPECT_EQ(back.get(), device->getDefaultRenderTarget().get());
    EXPECT_EQ(scratch.get(), device->getBackBufferScratchTarget(0, 0).get());
    // One pixel in one direction is enough to remake the back buffer.
    device->resize(kWidth + 1, kHeight);
    EXPECT_NE(back.get(), device->getDefaultRenderTarget().get());
    EXPECT_EQ(back.get() == device->getBackBufferScratchTarget(0, 0).get(), false);
    int w = 0, h = 0;
    device->getBackbufferSize(w, h);
    EXPECT_EQ(kWidth + 1, w);
    EXPECT_EQ(kHeight, h);
}

TEST_F(DeviceFrameTest, SetRenderTargetReturnsThePreviousOne) {
    qo::Ref<RenderTarget> back = device->getDefaultRenderTarget();
    EXPECT_EQ(back.get(), device->setRenderTarget(back).get());  // already current: no change
    TextureFormat f = TF_A8R8G8B8;
    bool srgb = false;
    qo::Ref<RenderTarget> other = device->createRenderTarget(1, &f, &srgb, TF_D0, 4, 4, 1, TF_AllNearest);
    // The caller gets the previous target back so that it can restore it later, as is done below;
    // the switch also has to clear the old target's bound flag.
    EXPECT_EQ(back.get(), device->setRenderTarget(other).get());
    EXPECT_FALSE(static_cast<GLRenderTarget*>(back.get())->isBound());
    EXPECT_TRUE(static_cast<GLRenderTarget*>(other.get())->isBound());
    EXPECT_EQ(other.get(), device->setRenderTarget(back).get());
    // beginScene while another target is current leaves that one unbound.
    device->setRenderTarget(other);
    // A scene starts on the back buffer whatever target was current before, so a target set
    // earlier has to be set again after beginScene.
    device->beginScene();
    EXPECT_FALSE(static_cast<GLRenderTarget*>(other.get())->isBound());
    EXPECT_EQ(back.get(), gl->currentRenderTarget());
}

// [SECTION] State objects and the state cache

TEST_F(DeviceFrameTest, StateObjectsAreCachedPerDescription) {
    // Two separate descriptions with equal contents must lead to one object, and a single
    // differing field to another.
    HalDepthState::Desc a, b;
    EXPECT_EQ(device->createDepthState(a).get(), device->createDepthState(b).get());
    b.write = 0;
    EXPECT_NE(device->createDepthState(a).get(), device->createDepthState(b).get());
    HalBlendState::Desc ba, bb;
    bb.op = HalBlendState::BLENDOP_Max;
    EXPECT_NE(device->createBlendState(ba).get(), device->createBlendState(bb).get());
    // The default states come out of the same cache, so a default-constructed description finds
    // the default object.
    EXPECT_EQ(device->getDefaultState(Rasterizer::STATE_Blend).get(), device->createBlendState(ba).get());
    EXPECT_EQ(nullptr, device->getDefaultState(Rasterizer::STATE_ShaderProgram).get());
}

// The cache must compare whole descriptions after the hash matches. Otherwise a caller could be
// given an object with another description's settings.
TEST_F(DeviceFrameTest, StateCacheNeverSharesAnObjectOnAHashCollision) {
    // Two rasterizer descriptions with the same hash: pick the first word of the second, then
    // solve the hash step for its second word.
    HalRasterizerState::Desc a, b;
    a.cullMode = HalRasterizerState::CULL_Back;
    b.cullMode = HalRasterizerState::CULL_None;
    // The description is hashed as 64-bit words, so it is taken apart into words here; memcpy
    // reads them without breaking aliasing rules.
    uint64_t a0, a1, b0;
    std::memcpy(&a0, &a, 8);
    std::memcpy(&a1, reinterpret_cast<const char*>(&a) + 8, 8);
    std::memcpy(&b0, &b, 8);
    const uint64_t C = 0x9E3779B9ull;
    // The first hash step starts from 0, so its shifted terms vanish and only word + C is left.
    const uint64_t ha = a0 + C, hb = b0 + C;
    const uint64_t target = ha ^ (a1 + C + (ha << 6) + (ha >> 2));
    // Undoes the second step: with target = hb ^ (b1 + C + (hb << 6) + (hb >> 2)), the xor with hb
    // is applied again and the other terms are subtracted. Unsigned arithmetic wraps modulo 2^64
    // just as the hash does, so the result is exact.
    const uint64_t b1 = (target ^ hb) - C - (hb << 6) - (hb >> 2);
    // Overwrites the fields in the second word with whatever bits solve the equation; the cull
    // mode set above is in the first word and survives.
    std::memcpy(reinterpret_cast<char*>(&b) + 8, &b1, 8);
    // Both preconditions are asserted, since without equal hashes and different bytes the pointer
    // checks below would prove nothing.
    ASSERT_EQ(hash_memory(&a, sizeof a), hash_memory(&b, sizeof b));
    ASSERT_NE(0, std::memcmp(&a, &b, sizeof a));
    qo::Ref<HalRasterizerState> sa = device->createRasterizerState(a);
    qo::Ref<HalRasterizerState> sb = device->createRasterizerState(b);
    EXPECT_NE(sa.get(), sb.get());
    // Both entries must still be found after the collision; the second may not have replaced the
    // first.
    EXPECT_EQ(sa.get(), device->createRasterizerState(a).get());
    EXPECT_EQ(sb.get(), device->createRasterizerState(b).get());
}

// Nine bytes make one 8-byte word, which is 1 in little-endian order, and one left-over byte, 2.
// Both go through the same mixing step, and an empty input returns the starting value 0.
TEST(HashMemory, WordsThenBytes) {
    unsigned char bytes[9] = {1, 0, 0, 0, 0, 0, 0, 0, 2};
    const uint64_t C = 0x9E3779B9ull;
    uint64_t h = 0 ^ (1 + C);
    h ^= 2 + C + (h << 6) + (h >> 2);
    EXPECT_EQ(h, hash_memory(bytes, 9));
    EXPECT_EQ(0u, hash_memory(bytes, 0));
}

TEST_F(DeviceFrameTest, FirstDrawAppliesTheDefaultStates) {
    // OpenGL's initial state as the records assume it.
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    glEnable(GL_DITHER);
    // These records are static, so earlier devices have left their values in them. They must agree
    // with the OpenGL calls just made, or the new device could take a state as already set and
    // skip the call.
    GlHalDepthState::sDepthEnabled = false;
    GlHalRasterizerState::sCurrentCullEnabled = false;
    GlHalRasterizerState::sCurrentDither = true;
    std::unique_ptr<Rasterizer> fresh = createGLRasterizer(profiler, nullptr);
    fresh->resize(8, 8);
    fresh->beginScene();
    EXPECT_NE(0u, static_cast<GLRasterizer*>(fresh.get())->stateDirtyMask());
    // Zero primitives draw nothing, yet the call still applies all dirty state, which makes it a
    // handy flush in these tests.
    fresh->drawPrimitive(PRIM_Points, 0, 0);
    EXPECT_TRUE(glIsEnabled(GL_DEPTH_TEST));
    EXPECT_TRUE(glIsEnabled(GL_CULL_FACE));
    EXPECT_EQ(GL_BACK, getInt(GL_CULL_FACE_MODE));
    EXPECT_FALSE(glIsEnabled(GL_DITHER));
    EXPECT_EQ(GL_LESS, getInt(GL_DEPTH_FUNC));
    EXPECT_EQ(0u, static_cast<GLRasterizer*>(fresh.get())->stateDirtyMask());
}

TEST_F(DeviceFrameTest, StateConversions) {
    struct BlendCase {
        HalBlendState::Desc desc;
        GLint src, dst, eq;
        bool enabled;
    };
    HalBlendState::Desc alpha;
    alpha.enable = 1;
    alpha.src = HalBlendState::BLEND_SrcAlpha;
    alpha.dest = HalBlendState::BLEND_InvSrcAlpha;
    alpha.op = HalBlendState::BLENDOP_Subtract;
    // Runs second on purpose: the factors and equation of the enabled case are still in OpenGL, so
    // reading ONE, ZERO and ADD shows that they were really reset.
    HalBlendState::Desc disabled = alpha;
    disabled.enable = 0;
    const BlendCase blends[] = {
        {alpha, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_FUNC_SUBTRACT, true},
        {disabled, GL_ONE, GL_ZERO, GL_FUNC_ADD, false},  // disabled ignores the description
    };
    for (const BlendCase& c : blends) {
        device->setBlendState(device->createBlendState(c.desc));
        gl->applyDirtyState();
        EXPECT_EQ(c.enabled, bool(glIsEnabled(GL_BLEND)));
        EXPECT_EQ(c.src, getInt(GL_BLEND_SRC_RGB));
        EXPECT_EQ(c.dst, getInt(GL_BLEND_DST_RGB));
        EXPECT_EQ(c.eq, getInt(GL_BLEND_EQUATION_RGB));
    }
    // CULL_None follows CULL_Both, so the face has to change from GL_FRONT_AND_BACK to GL_BACK
    // even while culling is being turned off.
    struct CullCase {
        HalRasterizerState::CullMode mode;
        bool enabled;
        GLint face;
    } culls[] = {{HalRasterizerState::CULL_Front, true, GL_FRONT},
                 {HalRasterizerState::CULL_Both, true, GL_FRONT_AND_BACK},
                 {HalRasterizerState::CULL_None, false, GL_BACK},  // culling off, face set to back
                 {HalRasterizerState::CULL_Back, true, GL_BACK}};
    for (const CullCase& c : culls) {
        HalRasterizerState::Desc d;
        d.cullMode = c.mode;
        device->setRasterizerState(device->createRasterizerState(d));
        gl->applyDirtyState();
        EXPECT_EQ(c.enabled, bool(glIsEnabled(GL_CULL_FACE))) << c.mode;
        EXPECT_EQ(c.face, getInt(GL_CULL_FACE_MODE)) << c.mode;
    }
    // Each function differs from the one before it, so a conversion that failed to reach OpenGL
    // would leave the previous value and be seen.
    struct DepthCase {
        HalDepthState::ComparisonFunc func;
        GLint gl;
    } depths[] = {{HalDepthState::CMP_Equal, GL_EQUAL},          {HalDepthState::CMP_NotEqual, GL_NOTEQUAL},
                  {HalDepthState::CMP_LessEqual, GL_LEQUAL},     {HalDepthState::CMP_GreaterEqual, GL_GEQUAL},
                  {HalDepthState::CMP_Greater, GL_GREATER},      {HalDepthState::CMP_Never, GL_NEVER},
                  {HalDepthState::CMP_Always, GL_ALWAYS},        {HalDepthState::CMP_Less, GL_LESS}};
    for (const DepthCase& c : depths) {
        HalDepthState::Desc d;
        d.func = c.func;
        device->setDepthState(device->createDepthState(d));
        gl->applyDirtyState();
        EXPECT_EQ(c.gl, getInt(GL_DEPTH_FUNC));
    }
}

using DeviceFrameDeathTest = DeviceFrameTest;

TEST_F(DeviceFrameDeathTest, StateDescriptionsOutOfTheirRangesStopTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // llvmpipe runs threads of its own
    HalRasterizerState::Desc cull;
    cull.cullMode = HalRasterizerState::CullMode(4);
    EXPECT_DEATH(device->createRasterizerState(cull), "invalid cull mode 4");
    HalDepthState::Desc depth;
    depth.func = HalDepthState::ComparisonFunc(8);
    EXPECT_DEATH(device->createDepthState(depth), "invalid comparison function 8");
    HalBlendState::Desc blend;
    // Blending has to be enabled, because a disabled description's factors and operation are
    // ignored.
    blend.enable = 1;
    blend.dest = HalBlendState::Blend(10);
    EXPECT_DEATH(device->createBlendState(blend), "invalid blend factor 10");
    // Makes the factor valid again, so that only the operation is left to stop the program.
    blend.dest = HalBlendState::BLEND_Zero;
    blend.op = HalBlendState::BlendOp(-1);
    EXPECT_DEATH(device->createBlendState(blend), "invalid blend operation -1");
}

// Misuse that only OpenGL notices: where the checks are built in (debug and sanitizer builds)
// the program stops naming the call and the error; elsewhere the error is left to OpenGL.
TEST_F(DeviceFrameDeathTest, AnOpenGLErrorNamesTheCallAndTheErrorWhereChecksAreOn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // llvmpipe runs threads of its own
    qo::Ref<Texture> texture =
        device->getTextureFactory()->createTexture(TF_A8R8G8B8, 4, 4, 1, TF_AllNearest, false, 0);
    qo::Ref<VertexBuffer> buffer = device->createVertexBuffer(16, BU_Static, 0);
    uint8_t data[64] = {};
    // Each range starts inside its resource and ends beyond it: a 4 x 4 update at (2, 2) reaches 6
    // in a texture of 4, and 16 bytes from offset 8 reach 24 in a buffer of 16. The 64 source
    // bytes are enough for both, so only the destination is wrong.
    struct Case {
        std::function<void()> misuse;
        GLenum error;
        const char* message;
    } cases[] = {
        {[&] { texture->updateBits(0, 2, 2, 4, 4, data, TCF_PositiveX); }, GL_INVALID_VALUE,
         "OpenGL error GL_INVALID_VALUE after texture updateBits \\(glTexSubImage2D\\)"},
        {[&] { buffer->updateRange(8, 16, data); }, GL_INVALID_VALUE,
         "OpenGL error GL_INVALID_VALUE after glBufferSubData \\(vertex buffer updateRange\\)"},
    };
    for (const Case& c : cases) {
        if (gl::kChecks) {
            // The message is a regular expression, hence the escaped parentheses. The misuse
            // happens in the child process, so no error is left behind in this one.
            EXPECT_DEATH(c.misuse(), c.message);
        } else {
            c.misuse();
            // Reading the error also clears it, which TearDown relies on when it expects
            // GL_NO_ERROR.
            EXPECT_EQ(c.error, glGetError()) << c.message;
        }
    }
}

TEST_F(DeviceFrameTest, DepthBiasBecomesPolygonOffset) {
    HalRasterizerState::Desc biased;
    // The constant bias becomes the units and the slope-scaled bias the factor; distinct values
    // would show the two being swapped.
    biased.depthBias = 2;
    biased.slopeScaledDepthBias = 1.5f;
    device->setRasterizerState(device->createRasterizerState(biased));
    gl->applyDirtyState();
    EXPECT_TRUE(glIsEnabled(GL_POLYGON_OFFSET_FILL));
    float factor = 0, units = 0;
    glGetFloatv(GL_POLYGON_OFFSET_FACTOR, &factor);
    glGetFloatv(GL_POLYGON_OFFSET_UNITS, &units);
    EXPECT_FLOAT_EQ(1.5f, factor);
    EXPECT_FLOAT_EQ(2.0f, units);
    // Going back to a state without bias must switch the offset off again, or it would carry over
    // to later draws.
    device->setRasterizerState(static_cast<HalRasterizerState*>(device->getDefaultState(Rasterizer::STATE_Rasterizer).get()));
    gl->applyDirtyState();
    EXPECT_FALSE(glIsEnabled(GL_POLYGON_OFFSET_FILL));
}

TEST_F(DeviceFrameTest, SettingTheSameStateTwiceMarksNothing) {
    // Clears the bits left from start-up, so the mask compared below holds the blend bit alone.
    gl->applyDirtyState();
    HalBlendState::Desc d;
    d.enable = 1;
    qo::Ref<HalBlendState> s = device->createBlendState(d);
    device->setBlendState(s);
    EXPECT_EQ(1u << Rasterizer::STATE_Blend, gl->stateDirtyMask());
    gl->applyDirtyState();
    device->setBlendState(s);
    EXPECT_EQ(0u, gl->stateDirtyMask());
}

// OpenGL's depth clear obeys the depth write mask, so the device has to turn writing on for the
// clear and put the current state back afterwards. The 0.25 read back shows the first half, the
// two queries the second.
TEST_F(DeviceFrameTest, ClearOfDepthRestoresTheCurrentDepthState) {
    // The back buffer has a depth buffer once asked for it.
    ASSERT_TRUE(device->getDefaultRenderTarget()->getDepthTexture());
    HalDepthState::Desc off;
    off.enable = 0;
    off.write = 0;
    device->setDepthState(device->createDepthState(off));
    gl->applyDirtyState();
    EXPECT_FALSE(glIsEnabled(GL_DEPTH_TEST));
    device->clear(CLEAR_Depth, qo::Color4f{0, 0, 0, 0}, 0.25f, 0);
    EXPECT_FALSE(glIsEnabled(GL_DEPTH_TEST));
    // Starts as the opposite of the expected value, so a query that wrote nothing would fail.
    GLboolean mask = GL_TRUE;
    glGetBooleanv(GL_DEPTH_WRITEMASK, &mask);
    EXPECT_EQ(GL_FALSE, mask);
    float depth = 0;
    glReadPixels(3, 3, 1, 1, GL_DEPTH_COMPONENT, GL_FLOAT, &depth);
    EXPECT_NEAR(0.25f, depth, 1e-4);
}

// [SECTION] Texture channels

TEST_F(DeviceFrameTest, TextureChannelsBindAtTheNextDrawOrAtOnce) {
    qo::Ref<Texture> t = device->getTextureFactory()->createTexture(TF_A8R8G8B8, 4, 4, 1, TF_AllNearest, false, 0);
    qo::Ref<Texture> u = device->getTextureFactory()->createTexture(TF_A8R8G8B8, 4, 4, 1, TF_AllNearest, false, 0);
    auto bound = [](int unit) {
        // The texture binding is kept per unit, so the unit must be made active before it is
        // queried.
        glActiveTexture(GLenum(GL_TEXTURE0 + unit));
        return GLuint(getInt(GL_TEXTURE_BINDING_2D));
    };
    gl->applyDirtyState();
    // With false the channel is only marked, as bit 3 of the mask, and the unit stays empty until
    // a draw; with true, as for channel 5 below, it is bound at once and no bit is left.
    device->setTexture(3, t, false);
    EXPECT_EQ(0u, bound(3));
    EXPECT_EQ(1ull << 3, gl->channelDirtyMask());
    device->drawPrimitive(PRIM_Points, 0, 0);
    GLuint tName = static_cast<GLTexture*>(t.get())->glName();
    // An unbound unit also reads 0, so a name of 0 would let the next comparison pass without any
    // binding.
    EXPECT_NE(0u, tName);
    EXPECT_EQ(tName, bound(3));
    EXPECT_EQ(0ull, gl->channelDirtyMask());

    device->setTexture(5, u, true);
    EXPECT_EQ(static_cast<GLTexture*>(u.get())->glName(), bound(5));
    EXPECT_EQ(0ull, gl->channelDirtyMask());
    // Null unbinds the channel, deferred to the next draw in the same way as a texture.
    device->setTexture(5, nullptr, false);
    device->drawPrimitive(PRIM_Points, 0, 0);
    EXPECT_EQ(0u, bound(5));
}

// A channel holds its own reference to its texture. OpenGL's object is deleted at endScene, and
// only once the last reference is gone.
TEST_F(DeviceFrameTest, ATextureReleasedWhileOnAChannelIsNeverBoundAfterDeletion) {
    qo::Ref<Texture> t = device->getTextureFactory()->createTexture(TF_A8R8G8B8, 4, 4, 1, TF_AllNearest, false, 0);
    device->setTexture(2, t, true);
    // Kept as a plain number, because the texture object cannot be asked for it once it is
    // released.
    const GLuint name = static_cast<GLTexture*>(t.get())->glName();
    t = nullptr;  // the channel still holds it
    device->endScene();
    EXPECT_TRUE(glIsTexture(name));
    // Drawing with the texture still on its channel must work although the test has let go of it;
    // TearDown would report an OpenGL error left by this.
    device->drawPrimitive(PRIM_Points, 0, 0);
    device->setTexture(2, nullptr, true);  // now it goes
    device->endScene();
    EXPECT_FALSE(glIsTexture(name));
}

} // namespace
} // namespace gltest
