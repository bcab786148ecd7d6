/*
 * Checks the step from a vertex format to a filled mesh buffer. The first tests compare the
 * attribute list derived from a format with a hand-written table. The fixture then joins such a
 * list with a device buffer, and its test hands raw vertex bytes to setBits, which works out the
 * bounds, the sphere and the bone count and uploads the bytes. The results are read from the
 * object, and for the first buffer also from OpenGL.
 */
#include "tesk/rasmesh.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "tesk/gl_rasterizer_private/gl_buffers.h"
#include "tests/tesk/gl/device_fixture.h"

namespace gltest {
namespace {

using VL = HalVertexLayout;

TEST(VertexElements, AttributeListsFollowTheFormatRows) {
    struct Expect {
        const char* name;
        VL::Usage usage;
        int index;
        VL::Format format;
        int components;
        // Byte offset in the vertex, the running sum of the sizes before it: a 12-byte position
        // puts the packed colour at 12, and its 4 bytes put the texture coordinate at 16.
        int offset;
    };
    struct Case {
        VertexFormat format;
        std::vector<Expect> elements;
    } cases[] = {
        {VF_Position3Color4bTexCoord2,
         {{"a_Position", VL::USAGE_Position, 0, VL::FMT_Float, 3, 0},
          {"a_Color", VL::USAGE_Color, 0, VL::FMT_UByteNorm, 1, 12},
          {"a_TexCoord", VL::USAGE_TexCoord, 0, VL::FMT_Float, 2, 16}}},
        {VF_TexCoord4,
         {{"a_TexCoord", VL::USAGE_TexCoord, 0, VL::FMT_Float, 2, 0},
          {"a_TexCoord1", VL::USAGE_TexCoord, 1, VL::FMT_Float, 2, 8}}},
        {VF_Position3Color8fTexCoord6,
         {{"a_Position", VL::USAGE_Position, 0, VL::FMT_Float, 3, 0},
          {"a_FColor", VL::USAGE_FColor, 0, VL::FMT_Float, 4, 12},
          {"a_FColor1", VL::USAGE_FColor, 1, VL::FMT_Float, 4, 28},
          {"a_TexCoord", VL::USAGE_TexCoord, 0, VL::FMT_Float, 2, 44},
          {"a_TexCoord1", VL::USAGE_TexCoord, 1, VL::FMT_Float, 2, 52},
          {"a_TexCoord2", VL::USAGE_TexCoord, 2, VL::FMT_Float, 2, 60}}},
        {VF_Position3Weights4bBones4bNormal3TexCoord2,
         {{"a_Position", VL::USAGE_Position, 0, VL::FMT_Float, 3, 0},
          {"a_Weights", VL::USAGE_Weights, 0, VL::FMT_UByteNorm, 4, 12},
          {"a_Bones", VL::USAGE_Bones, 0, VL::FMT_UByte, 4, 16},
          {"a_Normal", VL::USAGE_Normal, 0, VL::FMT_Float, 3, 20},
          {"a_TexCoord", VL::USAGE_TexCoord, 0, VL::FMT_Float, 2, 32}}},
        {VF_Matrix, {}},
    };
    for (const Case& c : cases) {
        std::vector<VL::VertexElement> got = buildVertexElements(c.format);
        // Fatal on purpose: the loop below indexes the expected list with positions of the built
        // one.
        ASSERT_EQ(c.elements.size(), got.size()) << c.format;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(c.elements[i].name, got[i].name);
            EXPECT_EQ(c.elements[i].usage, got[i].usage) << got[i].name;
            EXPECT_EQ(c.elements[i].index, got[i].usageIndex) << got[i].name;
            EXPECT_EQ(c.elements[i].format, got[i].format) << got[i].name;
            EXPECT_EQ(c.elements[i].components, got[i].components) << got[i].name;
            EXPECT_EQ(c.elements[i].offset, got[i].locationOrOffset) << got[i].name;
            EXPECT_EQ(0, got[i].reserved0);
        }
    }
}

TEST(VertexElementsDeathTest, InvalidFormat) {
    EXPECT_DEATH(buildVertexElements(VertexFormat(15)), "Invalid vertex format");
}

class RasMeshTest : public DeviceTest {
protected:
    // Size and attributes both come from f, so the device buffer holds exactly count vertices of
    // the format's stride.
    qo::Ref<RasMeshVertexBuffer> make(VertexFormat f, int count) {
        const VertexFormatInfo* info = getVertexFormatInfo(f);
        qo::Ref<VertexBuffer> dev = device->createVertexBuffer(size_t(info->stride * count), BU_Static, 0);
        return qo::Ref<RasMeshVertexBuffer>(new RasMeshVertexBuffer(f, info, buildVertexElements(f), count, dev));
    }
};

TEST_F(RasMeshTest, BoundsSphereAndBones) {
    qo::Ref<RasMeshVertexBuffer> b = make(VF_Position3, 4);
    // A negative w marks a sphere that has not been computed.
    EXPECT_EQ(-1.0f, b->boundingSphere.w);
    const float square[12] = {0, 0, 0, 2, 0, 0, 2, 2, 0, 0, 2, 0};
    b->setBits(square, sizeof square);
    EXPECT_EQ(0.0f, b->boundsMin.x);
    EXPECT_EQ(2.0f, b->boundsMax.y);
    EXPECT_EQ(0.0f, b->boundsMax.z);
    // The centre is the middle of the box, (1, 1, 0); every corner lies sqrt(2) away, so w becomes
    // about 2.83.
    EXPECT_FLOAT_EQ(1.0f, b->boundingSphere.x);
    EXPECT_FLOAT_EQ(1.0f, b->boundingSphere.y);
    EXPECT_FLOAT_EQ(2.0f * std::sqrt(2.0f), b->boundingSphere.w);  // twice the farthest distance
    // Without bone indices the count is 1, not 0.
    EXPECT_EQ(1, b->boneCount);
    // The data reached the device buffer unchanged.
    auto* dev = static_cast<GLVertexBuffer*>(b->deviceBuffer.get());
    dev->bindBuffer();
    float back[12] = {};
    glGetBufferSubData(GL_ARRAY_BUFFER, 0, sizeof back, back);
    EXPECT_EQ(0, std::memcmp(square, back, sizeof back));

    qo::Ref<RasMeshVertexBuffer> skinned = make(VF_Position3Weights4bBones4bNormal3TexCoord2, 2);
    // Two vertices of 40 bytes, with the bone indices at byte 16 of each. The highest index is 5,
    // so 6 bones are needed.
    std::vector<uint8_t> data(80, 0);
    data[16 + 2] = 5;       // vertex 0, bone byte 2
    data[40 + 16 + 0] = 3;  // vertex 1
    skinned->setBits(data.data(), data.size());
    EXPECT_EQ(6, skinned->boneCount);

    qo::Ref<RasMeshVertexBuffer> texOnly = make(VF_TexCoord4, 1);
    const float t[4] = {1, 2, 3, 4};
    texOnly->setBits(t, sizeof t);
    // With no position in the format, setBits leaves the sphere unset and the box at its infinite
    // start value.
    EXPECT_EQ(-1.0f, texOnly->boundingSphere.w);
    EXPECT_TRUE(std::isinf(texOnly->boundsMin.x));
}

} // namespace
} // namespace gltest
