/*
 * Runs device textures against a live OpenGL context and reads the results back from OpenGL
 * itself. Data given to setBits is first staged in CPU memory; a later bind uploads it, after
 * which a texture that is not dynamic drops the staged copy. Most checks therefore follow the
 * order create, setBits, bind, read back. Other tests cover partial updates, mip generation,
 * memory accounting and how OpenGL objects are released, which can wait for the end of the scene.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tesk/gl_rasterizer_private/gl_texture.h"
#include "tests/tesk/gl/device_fixture.h"

namespace gltest {
namespace {

class TextureTest : public DeviceTest {
protected:
    // The defaults give one level, nearest filtering and no sRGB, so a test spells out just what
    // it is about.
    qo::Ref<Texture> make(TextureFormat f, int w, int h, int mips = 1, TextureFilter filter = TF_AllNearest,
                          bool srgb = false, unsigned category = 0) {
        return device->getTextureFactory()->createTexture(f, w, h, mips, filter, srgb, category);
    }
    // The cast is unchecked and relies on the device's factory handing out GLTexture objects. The
    // raw pointer takes no reference, so t must stay alive while it is used.
    static GLTexture* glt(const qo::Ref<Texture>& t) { return static_cast<GLTexture*>(t.get()); }
    // Binds through the device's channel 0, which also uploads staged data, unlike the raw
    // glBindTexture in the read-back helpers.
    void bind(const qo::Ref<Texture>& t) { device->setTexture(0, t, true); }
    // Level mip of a bound 2D texture in the given client format.
    static std::vector<uint8_t> levelBytes(const qo::Ref<Texture>& t, int mip, GLenum format, size_t bytes) {
        // The 0xCD fill exposes bytes that OpenGL did not write. The size must cover the whole
        // level, since glGetTexImage takes no buffer length.
        std::vector<uint8_t> out(bytes, 0xCD);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, glt(t)->glName());
        // With the default alignment of 4, a row of 3 bytes would be written as 4 and run past the
        // buffer. The default is put back afterwards because it is context state.
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glGetTexImage(GL_TEXTURE_2D, mip, format, GL_UNSIGNED_BYTE, out.data());
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        return out;
    }
    // Binds on whichever texture unit is active and bypasses the device, so a query uploads
    // nothing.
    static GLint levelParam(const qo::Ref<Texture>& t, int mip, GLenum name) {
        GLint v = 0;
        glBindTexture(GL_TEXTURE_2D, glt(t)->glName());
        glGetTexLevelParameteriv(GL_TEXTURE_2D, mip, name, &v);
        return v;
    }
    static GLint param(const qo::Ref<Texture>& t, GLenum name) {
        GLint v = 0;
        glBindTexture(GL_TEXTURE_2D, glt(t)->glName());
        glGetTexParameteriv(GL_TEXTURE_2D, name, &v);
        return v;
    }
};

TEST_F(TextureTest, ByteOrderOfTheColourFormats) {
    // One texel of bytes 10, 20, 30, 40 in each format, read back as RGBA.
    struct Case {
        TextureFormat format;
        std::vector<uint8_t> rgba;
    } cases[] = {
        {TF_A8R8G8B8, {10, 20, 30, 40}},
        {TF_A8B8G8R8, {30, 20, 10, 40}},  // data in b, g, r, a order
    };
    // The bytes in memory decide, not the letters in the name: TF_A8R8G8B8 reads back in the order
    // given, while TF_A8B8G8R8 takes 10 as blue and 30 as red.
    const uint8_t texel[4] = {10, 20, 30, 40};
    for (const Case& c : cases) {
        qo::Ref<Texture> t = make(c.format, 1, 1);
        t->setBits(0, texel, 0, TCF_PositiveX);
        bind(t);
        EXPECT_EQ(c.rgba, levelBytes(t, 0, GL_RGBA, 4)) << c.format;
    }
}

TEST_F(TextureTest, InternalFormatsFollowTheSrgbRequest) {
    struct Case {
        TextureFormat format;
        bool srgb;
        GLint internal;
    } cases[] = {
        {TF_A8R8G8B8, true, GL_SRGB8_ALPHA8}, {TF_X8R8G8B8, true, GL_SRGB8}, {TF_A8R8G8B8, false, GL_RGBA},
        {TF_R8, true, GL_R8},  // sRGB ignored outside the 8-bit colour and compressed formats
        {TF_RGBA16F, false, GL_RGBA16F},     {TF_D24S8, false, GL_DEPTH24_STENCIL8},
        {TF_DXT1, true, GL_COMPRESSED_SRGB_S3TC_DXT1_EXT},
    };
    for (const Case& c : cases) {
        // 4 x 4 is exactly one DXT1 block, so one size suits every format in the table.
        qo::Ref<Texture> t = make(c.format, 4, 4, 1, TF_AllNearest, c.srgb);
        bind(t);
        EXPECT_EQ(c.internal, levelParam(t, 0, GL_TEXTURE_INTERNAL_FORMAT)) << c.format;
    }
}

TEST_F(TextureTest, OddWidthRowsUploadUnskewed) {
    // 3 x 2 R8: rows of 3 bytes, which OpenGL's default alignment of 4 would skew.
    const uint8_t data[6] = {1, 2, 3, 4, 5, 6};
    qo::Ref<Texture> t = make(TF_R8, 3, 2);
    t->setBits(0, data, 0, TCF_PositiveX);
    bind(t);
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4, 5, 6}), levelBytes(t, 0, GL_RED, 6));
    EXPECT_EQ(4, getInt(GL_UNPACK_ALIGNMENT));  // restored
    // A source pitch wider than the row.
    const uint8_t pitched[8] = {7, 8, 9, 0, 10, 11, 12, 0};
    // Each row is 3 bytes of data and 1 spare; the spare zeros must not reach the texture.
    t->setBits(0, pitched, 4, TCF_PositiveX);
    glt(t)->bindTexture();
    EXPECT_EQ((std::vector<uint8_t>{7, 8, 9, 10, 11, 12}), levelBytes(t, 0, GL_RED, 6));
}

TEST_F(TextureTest, MipLevelsAreSizedDownToOne) {
    // Level 3 of 16 x 4 is 2 x 1.
    qo::Ref<Texture> t = make(TF_A8R8G8B8, 16, 4, 4);
    // 16 >> 3 is 2, but 4 >> 3 is 0 and is raised to 1, which gives 2 texels or 8 bytes.
    std::vector<uint8_t> level3(2 * 1 * 4, 77);
    t->setBits(3, level3.data(), 0, TCF_PositiveX);
    EXPECT_TRUE(glt(t)->hasStaging(3, TCF_PositiveX));
    bind(t);
    // The texture is not dynamic, so the upload releases the staged copy.
    EXPECT_FALSE(glt(t)->hasStaging(3, TCF_PositiveX));
    EXPECT_EQ(2, levelParam(t, 3, GL_TEXTURE_WIDTH));
    EXPECT_EQ(1, levelParam(t, 3, GL_TEXTURE_HEIGHT));
    // The highest level is the level count less one, 4 - 1.
    EXPECT_EQ(3, param(t, GL_TEXTURE_MAX_LEVEL));
    EXPECT_EQ(level3, levelBytes(t, 3, GL_RGBA, 8));
}

TEST_F(TextureTest, FaceOfA2DTextureIsIgnored) {
    qo::Ref<Texture> t = make(TF_A8R8G8B8, 2, 2);
    std::vector<uint8_t> data(16, 1);
    t->setBits(0, data.data(), 0, TCF_PositiveY);
    // The data for another face is dropped, not redirected to the one image a 2D texture has.
    EXPECT_FALSE(glt(t)->hasStaging(0, TCF_PositiveX));
}

TEST_F(TextureTest, DataSetAfterTheFirstBindIsUploadedAtTheNextBind) {
    qo::Ref<Texture> t = make(TF_A8R8G8B8, 1, 1);
    const uint8_t a[4] = {1, 2, 3, 4}, b[4] = {5, 6, 7, 8};
    t->setBits(0, a, 0, TCF_PositiveX);
    glt(t)->bindTexture();
    t->setBits(0, b, 0, TCF_PositiveX);
    // levelBytes binds with plain OpenGL, so the second setBits is still just staged and the old
    // texel is read.
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4}), levelBytes(t, 0, GL_RGBA, 4));
    glt(t)->bindTexture();
    EXPECT_EQ((std::vector<uint8_t>{5, 6, 7, 8}), levelBytes(t, 0, GL_RGBA, 4));
}

TEST_F(TextureTest, DynamicTexturesKeepTheirStagedLevels) {
    qo::Ref<Texture> t = make(TF_A8R8G8B8, 2, 2, 2);
    // Must come before the bind here: being dynamic is what makes the staged levels survive the
    // upload.
    t->setDynamic(true);
    std::vector<uint8_t> l0(16, 3), l1(4, 9);
    t->setBits(0, l0.data(), 0, TCF_PositiveX);
    t->setBits(1, l1.data(), 0, TCF_PositiveX);
    glt(t)->bindTexture();
    EXPECT_TRUE(glt(t)->hasStaging(0, TCF_PositiveX));
    EXPECT_TRUE(glt(t)->hasStaging(1, TCF_PositiveX));
    std::vector<uint8_t> l0b(16, 4);
    // Just level 0 is replaced; level 1 comes again from the copy staged earlier.
    t->setBits(0, l0b.data(), 0, TCF_PositiveX);
    glt(t)->bindTexture();  // every staged level goes up again
    EXPECT_EQ(l0b, levelBytes(t, 0, GL_RGBA, 16));
    EXPECT_EQ(l1, levelBytes(t, 1, GL_RGBA, 4));
}

TEST_F(TextureTest, FiltersAndShadowComparison) {
    struct Case {
        // Filter bits: 1 is linear magnification, 2 linear between mips, 4 linear minification. So
        // 3 with 4 levels gives GL_NEAREST_MIPMAP_LINEAR and GL_LINEAR. With one level the mip bit
        // has no effect, and 3 gives plain GL_NEAREST for minification.
        int filter, mips;
        GLint min, mag;
    } cases[] = {
        {3, 4, GL_NEAREST_MIPMAP_LINEAR, GL_LINEAR}, {7, 4, GL_LINEAR_MIPMAP_LINEAR, GL_LINEAR},
        {4, 2, GL_LINEAR_MIPMAP_NEAREST, GL_NEAREST}, {0, 2, GL_NEAREST_MIPMAP_NEAREST, GL_NEAREST},
        {6, 1, GL_LINEAR, GL_NEAREST},               {3, 1, GL_NEAREST, GL_LINEAR},
    };
    for (const Case& c : cases) {
        qo::Ref<Texture> t = make(TF_A8R8G8B8, 8, 8, c.mips, TextureFilter(c.filter));
        bind(t);
        EXPECT_EQ(c.min, param(t, GL_TEXTURE_MIN_FILTER)) << c.filter << "/" << c.mips;
        EXPECT_EQ(c.mag, param(t, GL_TEXTURE_MAG_FILTER)) << c.filter << "/" << c.mips;
        EXPECT_EQ(GL_REPEAT, param(t, GL_TEXTURE_WRAP_S));
        EXPECT_EQ(GL_NONE, param(t, GL_TEXTURE_COMPARE_MODE));
    }
    qo::Ref<Texture> shadow = make(TF_Shadow24, 8, 8);
    bind(shadow);
    // Shadow formats switch on depth comparison, so a shadow sampler gets a comparison result
    // rather than the stored depth; the colour textures above leave it at GL_NONE.
    EXPECT_EQ(GL_COMPARE_REF_TO_TEXTURE, param(shadow, GL_TEXTURE_COMPARE_MODE));
    EXPECT_EQ(GL_LEQUAL, param(shadow, GL_TEXTURE_COMPARE_FUNC));
    EXPECT_EQ(GL_DEPTH_COMPONENT24, levelParam(shadow, 0, GL_TEXTURE_INTERNAL_FORMAT));
    // The first argument is S, the second T. The texture has been bound once already, so this also
    // covers a wrap change on a texture in use.
    glt(shadow)->setWrap(TW_Clamp, TW_Wrap);
    glt(shadow)->bindTexture();
    EXPECT_EQ(GL_CLAMP_TO_EDGE, param(shadow, GL_TEXTURE_WRAP_S));
    EXPECT_EQ(GL_REPEAT, param(shadow, GL_TEXTURE_WRAP_T));
}

TEST_F(TextureTest, TrackedSizes) {
    struct Case {
        TextureFormat format;
        int w, h, mips;
        bool cube;
        // Sizes count whole blocks: 5 x 5 DXT5 rounds up to 2 x 2 blocks of 16 bytes, or 64. A
        // cube counts all six faces.
        unsigned bytes;
    } cases[] = {
        {TF_DXT1, 4, 4, 4, false, 24},  // 8 for each of levels 0 to 2, none for 0 x 0
        {TF_A8R8G8B8, 4, 4, 3, false, 64 + 16 + 4},
        {TF_R8, 4, 4, 1, true, 16 * 6},
        {TF_DXT5, 5, 5, 1, false, 4 * 16},
    };
    for (const Case& c : cases) {
        qo::Ref<Texture> t = c.cube ? device->getTextureFactory()->createCubeTexture(c.format, c.w, c.h, c.mips,
                                                                                      TF_AllNearest, false, 0)
                                    : make(c.format, c.w, c.h, c.mips);
        EXPECT_EQ(c.bytes, glt(t)->getSize()) << c.format;
    }
    RasterizerResourceMemoryTracker& tracker = device->memoryTracker();
    const auto d = makeResourceDescriptor(6, RT_CompressedTexture2D);
    qo::Ref<Texture> t = make(TF_DXT1, 4, 4, 4, TF_AllNearest, false, 6);
    // The total is charged on creation, before any data or bind, under the category (6) and
    // resource type. Dropping the last reference takes it off again.
    EXPECT_EQ(24u, tracker.total(d));
    t = nullptr;
    EXPECT_EQ(0u, tracker.total(d));
}

TEST_F(TextureTest, CompressedUploadDecodes) {
    // One DXT1 block: both end colours pure red (RGB565 0xF800), every index 0.
    const uint8_t block[8] = {0x00, 0xF8, 0x00, 0xF8, 0, 0, 0, 0};
    qo::Ref<Texture> t = make(TF_DXT1, 4, 4);
    t->setBits(0, block, 0, TCF_PositiveX);
    bind(t);
    std::vector<uint8_t> px = levelBytes(t, 0, GL_RGBA, 64);
    // Index 0 selects the first end colour, and full 5-bit red expands to 255, so every texel must
    // match.
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(255, px[size_t(i * 4)]);
        EXPECT_EQ(0, px[size_t(i * 4 + 1)]);
    }
}

TEST_F(TextureTest, RectangleUpdatesWithAndWithoutRowLength) {
    qo::Ref<Texture> t = make(TF_R8, 4, 2);
    std::vector<uint8_t> zero(8, 0);
    // Gives the texels outside the rectangles a known value. No bind follows, so updateBits has to
    // get this staged level into the texture before its own change.
    t->setBits(0, zero.data(), 0, TCF_PositiveX);
    const uint8_t a[3] = {1, 2, 3};
    t->updateBits(0, 1, 0, 3, 1, a, TCF_PositiveX);
    // Two texels out of rows of five.
    const uint8_t b[10] = {7, 8, 0, 0, 0, 9, 10, 0, 0, 0};
    // The rectangle is 2 wide and 2 - 1 = 1 high, and 5 is the source row length in texels. So 7
    // and 8 land at the start of row 1, and 9 and 10 are not used.
    t->updateBits(0, 0, 1, 2, 2 - 1, 5, b, TCF_PositiveX);
    EXPECT_EQ((std::vector<uint8_t>{0, 1, 2, 3, 7, 8, 0, 0}), levelBytes(t, 0, GL_RED, 8));
    // Row length is context state; a leftover 5 would skew later uploads.
    EXPECT_EQ(0, getInt(GL_UNPACK_ROW_LENGTH));
    EXPECT_EQ(glt(t)->glName(), GLuint(getInt(GL_TEXTURE_BINDING_2D)));
}

TEST_F(TextureTest, GenerateMipsFillsTheLowerLevels) {
    qo::Ref<Texture> t = make(TF_A8R8G8B8, 2, 2, 2);
    // With one value throughout, averaging gives 200 again whatever filter the driver uses for
    // level 1.
    std::vector<uint8_t> l0(16, 200);
    t->setBits(0, l0.data(), 0, TCF_PositiveX);
    t->generateMips();  // also makes the object: it binds through channel 0
    EXPECT_EQ(std::vector<uint8_t>(4, 200), levelBytes(t, 1, GL_RGBA, 4));
    // The unit the last channel used keeps what that channel holds.
    qo::Ref<Texture> other = make(TF_A8R8G8B8, 2, 2, 2);
    device->setTexture(4, other, true);
    t->generateMips();
    // GL_TEXTURE_BINDING_2D reports the active unit, so unit 4 is selected before checking that it
    // still holds the other texture.
    glActiveTexture(GL_TEXTURE4);
    EXPECT_EQ(GLint(glt(other)->glName()), getInt(GL_TEXTURE_BINDING_2D));
}

TEST_F(TextureTest, CubeFacesUploadSeparately) {
    qo::Ref<Texture> t = device->getTextureFactory()->createCubeTexture(TF_A8R8G8B8, 1, 1, 1, TF_AllNearest, false, 0);
    for (int f = 0; f < 6; ++f) {
        // Red runs from 0 to 50 in steps of 10, so swapped faces are noticed.
        const uint8_t texel[4] = {uint8_t(f * 10), 0, 0, 255};
        t->setBits(0, texel, 0, TextureCubeFace(f));
    }
    bind(t);
    for (int f = 0; f < 6; ++f) {
        uint8_t px[4] = {};
        // The six face targets are consecutive enum values starting at positive X, in the same
        // order as TextureCubeFace.
        glGetTexImage(GLenum(GL_TEXTURE_CUBE_MAP_POSITIVE_X + f), 0, GL_RGBA, GL_UNSIGNED_BYTE, px);
        EXPECT_EQ(f * 10, px[0]) << f;
    }
}

TEST_F(TextureTest, ReleasedMidFrameKeepsItsObjectUntilTheEndOfTheScene) {
    qo::Ref<Texture> t = make(TF_A8R8G8B8, 2, 2);
    bind(t);
    const GLuint name = glt(t)->glName();
    // Channel 0 is cleared first, so the texture is no longer in use there when t lets go of it.
    device->setTexture(0, nullptr, true);
    const size_t live = gl->liveTextureCount();
    t = nullptr;
    // The live count falls at once, while the OpenGL name stays valid until endScene deletes it.
    EXPECT_EQ(live - 1, gl->liveTextureCount());
    EXPECT_TRUE(glIsTexture(name));
    device->endScene();
    EXPECT_FALSE(glIsTexture(name));
}

TEST_F(TextureTest, TexturesFilledOnAWorkerThread) {
    qo::Ref<Texture> t = make(TF_A8R8G8B8, 8, 8);
    // The context is not current on this thread, so OpenGL calls cannot be made here: setBits has
    // to stop at staging, and the release has to queue the object. t is captured by reference, so
    // the main thread leaves it alone until the join.
    std::thread worker([&t] {
        std::vector<uint8_t> data(8 * 8 * 4, 42);
        t->setBits(0, data.data(), 0, TCF_PositiveX);
        t = nullptr;  // released off the context's thread
    });
    worker.join();
    EXPECT_EQ(1u, gl->trashedObjectCount());
    // Runs on the context's thread, where the queued object can be deleted.
    device->endScene();
    EXPECT_EQ(0u, gl->trashedObjectCount());
}

TEST_F(TextureTest, OrphanedTexturesIgnoreDataAndGoAtTheirLastRelease) {
    qo::Ref<Texture> t = make(TF_A8R8G8B8, 2, 2);
    bind(t);
    const GLuint name = glt(t)->glName();
    // Destroying the device deletes the OpenGL object at once, though t still holds the texture.
    // What remains has no factory, and setBits on it stages nothing.
    device.reset();
    EXPECT_FALSE(glIsTexture(name));
    EXPECT_EQ(nullptr, t->factory());
    std::vector<uint8_t> data(16, 1);
    t->setBits(0, data.data(), 0, TCF_PositiveX);
    EXPECT_FALSE(glt(t)->hasStaging(0, TCF_PositiveX));
}

using TextureDeathTest = TextureTest;

// EXPECT_DEATH runs its statement in a child process, so t is intact for the next check. With two
// levels, 0 and 1 are valid, and both 2 and -1 are refused.
TEST_F(TextureDeathTest, MisuseStopsTheProgram) {
    qo::Ref<Texture> t = make(TF_A8R8G8B8, 4, 4, 2);
    uint8_t data[64] = {};
    EXPECT_DEATH(t->setBits(2, data, 0, TCF_PositiveX), "invalid mip level 2, must be less than 2");
    EXPECT_DEATH(t->setBits(-1, data, 0, TCF_PositiveX), "invalid mip level -1, must be less than 2");
    EXPECT_DEATH(t->updateBits(5, 0, 0, 1, 1, data, TCF_PositiveX), "invalid mip level");
    EXPECT_DEATH(make(TF_D0, 4, 4), "unsupported pixel format");
    EXPECT_DEATH(make(TF_R16UI, 4, 4), "unsupported pixel format");
    // A row of four texels takes 16 bytes, so a pitch of 8 is refused by the copy into staging.
    EXPECT_DEATH(t->setBits(0, data, 8, TCF_PositiveX), "pitch too small for copyTextureData");
}

} // namespace
} // namespace gltest
