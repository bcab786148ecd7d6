/*
 * Checks the fixed tables and helpers that describe texture, vertex and index formats; no test
 * here needs a graphics device. The texture tests look up format rows, stream enum values to text
 * and run pitch-aware row copies over small byte buffers. The mesh test compares offsets in the
 * vertex table with hand-worked numbers, then with the layout of the C++ vertex structs. The tests
 * share no state and can run in any order.
 */
#include "tesk/texture_format.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <sstream>
#include <vector>

#include "tesk/mesh.h"

using namespace tesk;

namespace {

// Goes through the type's stream operator, so an enum without its own overload would print as a
// bare number and fail the comparisons below.
template <class T> std::string print(T v) {
    std::ostringstream s;
    s << v;
    return s.str();
}

TEST(TextureFormat, TableRows) {
    // Sizes count per block, not per texel: DXT1 has 8 bytes for 4 x 4 texels, while uncompressed
    // formats use a 1 x 1 block.
    struct Row {
        TextureFormat f;
        const char* name;
        unsigned bytes, bw, bh;
    } rows[] = {
        {TF_Invalid, "Invalid", 0, 0, 0}, {TF_A8R8G8B8, "A8R8G8B8", 4, 1, 1}, {TF_A8B8G8R8, "A8B8G8R8", 4, 1, 1},
        {TF_DXT1, "DXT1", 8, 4, 4},       {TF_DXT5, "DXT5", 16, 4, 4},        {TF_RGBA16F, "RGBA16F", 8, 1, 1},
        {TF_R8G8, "R8G8", 2, 1, 1},       {TF_D0, "D0", 0, 1, 1},             {TF_D24, "D24", 3, 1, 1},
        {TF_D24S8, "D24S8", 4, 1, 1},     {TF_R32UI, "R32UI", 4, 1, 1},       {TF_Shadow32, "Shadow32", 4, 1, 1},
    };
    for (const Row& r : rows) {
        const TextureFormatInfo& i = getTextureFormatInfo(r.f);
        EXPECT_STREQ(r.name, i.name);
        EXPECT_EQ(r.bytes, i.bytesPerBlock) << r.name;
        EXPECT_EQ(r.bw, i.blockWidth) << r.name;
        EXPECT_EQ(r.bh, i.blockHeight) << r.name;
    }
}

TEST(TextureFormat, Printers) {
    EXPECT_EQ("TF_A8R8G8B8", print(TF_A8R8G8B8));
    EXPECT_EQ("TF_Shadow24", print(TF_Shadow24));
    // A value without a name prints as its type and number, negative ones included.
    EXPECT_EQ("TextureFormat(33)", print(TextureFormat(33)));
    EXPECT_EQ("TextureFormat(-1)", print(TextureFormat(-1)));
    EXPECT_EQ("TF_MagLinear|TF_MipLinear|TF_MinLinear", print(TF_AllLinear));
    EXPECT_EQ("TF_MagNearest|TF_MipNearest|TF_MinNearest", print(TF_AllNearest));
    // 13 is 8 + 4 + 1. Bit 1 gives MagLinear, bit 4 gives MinLinear, the clear bit 2 gives
    // MipNearest, and the unknown 8 is appended as a number.
    EXPECT_EQ("TF_MagLinear|TF_MipNearest|TF_MinLinear|8", print(TextureFilter(13)));
    EXPECT_EQ("TW_WRAP", print(TW_Wrap));
    EXPECT_EQ("TW_CLAMP", print(TW_Clamp));
    EXPECT_EQ("TextureWrap(2)", print(TW_Cube));
}

TEST(TextureFormat, CopyTextureData) {
    // 5 x 5 DXT1: 2 block rows of 2 blocks, 16 bytes each.
    const TextureFormatInfo& dxt1 = getTextureFormatInfo(TF_DXT1);
    EXPECT_EQ(16u, textureRowBytes(dxt1, 5));
    EXPECT_EQ(2u, textureRowCount(dxt1, 5));

    std::vector<unsigned char> src(3 * 10);
    // The bytes run from 1 to 30, all different and none 0, so a misplaced byte or a gap left at 0
    // shows up.
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i + 1);
    const TextureFormatInfo& r8 = getTextureFormatInfo(TF_R8);

    // Source pitch 10, width 7: each destination row gets the first 7 bytes of a source row.
    std::vector<unsigned char> dst(3 * 7, 0);
    // A destination pitch of 0 means packed rows: row 1 starts at dst[7] and is read from src[10],
    // which holds 11.
    copyTextureData(dst.data(), 0, src.data(), 10, 7, 3, r8);
    for (size_t r = 0; r < 3; ++r)
        EXPECT_EQ(0, std::memcmp(&dst[r * 7], &src[r * 10], 7)) << "row " << r;

    // Destination pitch wider than the rows: the gaps keep what they held.
    std::vector<unsigned char> wide(3 * 9, 0xEE);
    copyTextureData(wide.data(), 9, src.data(), 10, 7, 3, r8);
    // Row 1 begins at the destination pitch, byte 9; bytes 7 and 8 lie between the rows.
    EXPECT_EQ(src[10], wide[9]);
    EXPECT_EQ(0xEE, wide[7]);
    EXPECT_EQ(0xEE, wide[8]);

    // Both pitches 0: one block of the whole image.
    std::vector<unsigned char> tight(30, 0);
    copyTextureData(tight.data(), 0, src.data(), 0, 10, 3, r8);
    EXPECT_EQ(src, tight);
}

TEST(TextureFormatDeathTest, PitchTooSmall) {
    unsigned char buf[64] = {};
    // Two texels of 4 bytes need 8 bytes a row, so a source pitch of 3 must stop the program.
    EXPECT_DEATH(copyTextureData(buf, 0, buf, 3, 2, 2, getTextureFormatInfo(TF_A8R8G8B8)),
                 "pitch too small for copyTextureData");
}

TEST(MeshVocabulary, FormatRowsAndPrinters) {
    const VertexFormatInfo* c = getVertexFormatInfo(VF_Position3Color4bTexCoord2);
    // 12 bytes of position, 4 of colour and 8 of texture coordinates make 24. An offset of -1
    // marks an attribute the format lacks.
    EXPECT_EQ(24, c->stride);
    EXPECT_EQ(0, c->position);
    EXPECT_EQ(12, c->color);
    EXPECT_EQ(16, c->texcoord[0]);
    EXPECT_EQ(-1, c->texcoord[1]);
    const VertexFormatInfo* m = getVertexFormatInfo(VF_Matrix);
    EXPECT_EQ(64, m->stride);
    EXPECT_EQ(-1, m->position);
    const VertexFormatInfo* f = getVertexFormatInfo(VF_Position3Color8fTexCoord6);
    EXPECT_EQ(12, f->fcolor[0]);
    EXPECT_EQ(28, f->fcolor[1]);
    // Two float colours of 16 bytes follow the position and end at 44; with 8 bytes per coordinate
    // pair, the third pair starts at 60.
    EXPECT_EQ(60, f->texcoord[2]);
    EXPECT_EQ(4, getIndexFormatInfo(IF_UInt32).bytes);

    // The records match their rows.
    EXPECT_EQ(size_t(getVertexFormatInfo(VertexP3C4bT2::format)->stride), sizeof(VertexP3C4bT2));
    // Offsets are signed because of the -1 marker. Cast to size_t, a missing attribute becomes a
    // huge number and cannot match offsetof.
    EXPECT_EQ(size_t(getVertexFormatInfo(VertexP3C4bT2::format)->color), offsetof(VertexP3C4bT2, color));
    EXPECT_EQ(size_t(getVertexFormatInfo(VertexP3C4bT2::format)->texcoord[0]), offsetof(VertexP3C4bT2, texCoord));
    EXPECT_EQ(size_t(getVertexFormatInfo(VertexP3N3G3B3T2::format)->texcoord[0]), offsetof(VertexP3N3G3B3T2, texCoord));
    EXPECT_EQ(size_t(getVertexFormatInfo(VertexP3N3G3B3T2::format)->binormal), offsetof(VertexP3N3G3B3T2, binormal));
    EXPECT_EQ(size_t(getVertexFormatInfo(VertexP3N3::format)->normal), offsetof(VertexP3N3, normal));
    EXPECT_EQ(size_t(getVertexFormatInfo(VertexP3::format)->stride), sizeof(VertexP3));

    EXPECT_EQ("Position3Normal3", print(VF_Position3Normal3));
    EXPECT_EQ("VertexFormat(15)", print(VertexFormat(15)));
    EXPECT_EQ("IF_UInt16", print(IF_UInt16));
    EXPECT_EQ("IndexFormat(2)", print(IndexFormat(2)));
    EXPECT_EQ("PRIM_Triangles", print(PRIM_Triangles));
    EXPECT_EQ("PrimitiveType(7)", print(PrimitiveType(7)));
}

} // namespace
