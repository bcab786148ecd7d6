// Whole-level uploads of renderer textures straight from the caller's memory (the page frame's
// path): the level reaches the device texture exactly, without a copy kept in between, and the
// textures that have no such path take the data as setBits does.
#include <gtest/gtest.h>

#include <vector>

#include "tesk/gl_rasterizer_private/gl_texture.h"
#include "tests/tesk/gl/renderer_fixture.h"

namespace gltest {
namespace {

class TextureUploadTest : public RendererTest {
protected:
    qo::Ref<Texture> make(TextureFormat format, int w, int h) {
        return ren->createTexture(format, w, h, 1, TF_AllLinear, false, 0);
    }
    static RasRenTexture* own(const qo::Ref<Texture>& t) { return static_cast<RasRenTexture*>(t.get()); }
    static GLTexture* deviceTexture(const qo::Ref<Texture>& t) {
        return static_cast<GLTexture*>(own(t)->rasterizerTexture().get());
    }
    // Level 0 of the device texture, RGBA bytes, rows top first as given.
    std::vector<uint8_t> deviceLevel(const qo::Ref<Texture>& t) {
        device->setTexture(0, deviceTexture(t), true);
        std::vector<uint8_t> out(size_t(t->width()) * size_t(t->height()) * 4, 0xCD);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, deviceTexture(t)->glName());
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        return out;
    }
    // w x h texels of 4 bytes in rows of pitch bytes (0: packed); spare bytes hold 0xEE.
    static std::vector<uint8_t> image(int w, int h, size_t pitch, int seed) {
        const size_t row = size_t(w) * 4, stride = pitch ? pitch : row;
        std::vector<uint8_t> bytes(stride * size_t(h), 0xEE);
        for (int y = 0; y < h; ++y)
            for (size_t i = 0; i < row; ++i) bytes[size_t(y) * stride + i] = uint8_t(y * 31 + int(i) * 7 + seed);
        return bytes;
    }
    static std::vector<uint8_t> packed(const std::vector<uint8_t>& bytes, int w, int h, size_t pitch) {
        if (!pitch) return bytes;
        std::vector<uint8_t> out;
        for (int y = 0; y < h; ++y)
            out.insert(out.end(), bytes.begin() + ptrdiff_t(size_t(y) * pitch),
                       bytes.begin() + ptrdiff_t(size_t(y) * pitch + size_t(w) * 4));
        return out;
    }
};

TEST_F(TextureUploadTest, AWholeLevelGoesStraightToTheDeviceTexture) {
    constexpr int w = 80, h = 20;  // wider than an atlas cell: a device texture from the start
    struct Case {
        const char* name;
        size_t pitch;
        bool clearedFirst;  // as the page texture: dynamic, cleared through setBits
    } cases[] = {
        {"packed rows", 0, false},
        {"rows with spare bytes", w * 4 + 12, false},
        {"a dynamic texture cleared before", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qo::Ref<Texture> t = make(TF_A8R8G8B8, w, h);
        ASSERT_FALSE(own(t)->autoAtlased());
        if (c.clearedFirst) {
            t->setDynamic(true);
            const std::vector<uint8_t> zeros(size_t(w) * h * 4, 0);
            t->setBits(0, zeros.data(), 0, TCF_PositiveX);
        }
        for (int seed = 1; seed <= 2; ++seed) {
            const std::vector<uint8_t> frame = image(w, h, c.pitch, seed);
            own(t)->uploadBits(0, frame.data(), c.pitch, TCF_PositiveX);
            EXPECT_EQ(deviceLevel(t), packed(frame, w, h, c.pitch)) << "frame " << seed;
        }
        // No copy of the frames was staged; a cleared texture keeps only its cleared block,
        // which a later bind does not bring back.
        EXPECT_EQ(deviceTexture(t)->hasStaging(0, TCF_PositiveX), c.clearedFirst);
        EXPECT_EQ(deviceLevel(t), packed(image(w, h, c.pitch, 2), w, h, c.pitch));
    }
}

TEST_F(TextureUploadTest, TexturesWithoutADirectPathTakeTheDataAsSetBits) {
    // An atlas-sized texture keeps its CPU copy and gets no device texture.
    qo::Ref<Texture> small = make(TF_A8R8G8B8, 8, 4);
    ASSERT_TRUE(own(small)->autoAtlased());
    const std::vector<uint8_t> texels = image(8, 4, 0, 5);
    own(small)->uploadBits(0, texels.data(), 0, TCF_PositiveX);
    EXPECT_FALSE(own(small)->hasDeviceTexture());
    EXPECT_EQ(own(small)->cpuLevel0(), std::vector<unsigned char>(texels.begin(), texels.end()));

    // Rows that are no whole number of texels apart, and compressed data, are staged.
    qo::Ref<Texture> odd = make(TF_A8R8G8B8, 70, 3);
    const std::vector<uint8_t> rows = image(70, 3, 70 * 4 + 2, 6);
    own(odd)->uploadBits(0, rows.data(), 70 * 4 + 2, TCF_PositiveX);
    EXPECT_TRUE(deviceTexture(odd)->hasStaging(0, TCF_PositiveX));
    EXPECT_EQ(deviceLevel(odd), packed(rows, 70, 3, 70 * 4 + 2));

    qo::Ref<Texture> dxt = make(TF_DXT1, 8, 8);
    const std::vector<uint8_t> blocks(4 * 8, 0x5A);
    own(dxt)->uploadBits(0, blocks.data(), 0, TCF_PositiveX);
    EXPECT_TRUE(deviceTexture(dxt)->hasStaging(0, TCF_PositiveX));
}

} // namespace
} // namespace gltest
