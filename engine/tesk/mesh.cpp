/*
 * Holds the byte layouts of the vertex and index formats in two constant tables, and looks them up
 * or prints them by enum value. The enum value is the row number, so the rows must stay in enum
 * order. The lookups index directly and rely on a valid value, while the stream operators test it
 * first and print the bare number of an unknown one.
 */
#include "tesk/mesh.h"

#include <ostream>

namespace tesk {

namespace {

// Marks an attribute that the format lacks, as 0 is a real offset. Offsets and strides are in
// bytes: Position3Color4bTexCoord2 has its position at 0, its colour at 12 and its texture
// coordinate at 16, which fills the last 8 of the 24 bytes.
constexpr int N = -1;

// name, stride, position, weights, bones, normal, tangent, binormal, colour, float colours,
// texture coordinates 0 to 7.
const VertexFormatInfo s_VertexFormatInfos[VF_FormatCount] = {
    {"Position3", 12, 0, N, N, N, N, N, N, {N, N}, {N, N, N, N, N, N, N, N}},
    {"Position3Color4bTexCoord2", 24, 0, N, N, N, N, N, 12, {N, N}, {16, N, N, N, N, N, N, N}},
    {"Position3Color4bTexCoord4", 32, 0, N, N, N, N, N, 12, {N, N}, {16, 24, N, N, N, N, N, N}},
    {"Position3Color4bTexCoord6", 40, 0, N, N, N, N, N, 12, {N, N}, {16, 24, 32, N, N, N, N, N}},
    {"Position3Normal3", 24, 0, N, N, 12, N, N, N, {N, N}, {N, N, N, N, N, N, N, N}},
    {"Position3Normal3TexCoord2", 32, 0, N, N, 12, N, N, N, {N, N}, {24, N, N, N, N, N, N, N}},
    {"Position3Normal3Color4TexCoord2", 36, 0, N, N, 12, N, N, 24, {N, N}, {28, N, N, N, N, N, N, N}},
    {"Position3Normal3Color4TexCoord4", 44, 0, N, N, 12, N, N, 24, {N, N}, {28, 36, N, N, N, N, N, N}},
    {"Position3Weights4bBones4bNormal3TexCoord2", 40, 0, 12, 16, 20, N, N, N, {N, N}, {32, N, N, N, N, N, N, N}},
    {"Position3Normal3Tan3Bin3TexCoord2", 56, 0, N, N, 12, 24, 36, N, {N, N}, {48, N, N, N, N, N, N, N}},
    {"Position3Normal3Tan3Bin3TexCoord4", 64, 0, N, N, 12, 24, 36, N, {N, N}, {48, 56, N, N, N, N, N, N}},
    {"Position3Normal3Tan3Bin3Color4TexCoord4", 68, 0, N, N, 12, 24, 36, 48, {N, N}, {52, 60, N, N, N, N, N, N}},
    {"TexCoord4", 16, N, N, N, N, N, N, N, {N, N}, {0, 8, N, N, N, N, N, N}},
    {"Position3Color8fTexCoord6", 68, 0, N, N, N, N, N, N, {12, 28}, {44, 52, 60, N, N, N, N, N}},
    {"Matrix", 64, N, N, N, N, N, N, N, {N, N}, {N, N, N, N, N, N, N, N}},
};

const IndexFormatInfo s_IndexFormatInfos[2] = {{"IF_UInt16", 2}, {"IF_UInt32", 4}};

} // namespace

// format must be below VF_FormatCount. The pointer leads into a static table, so it stays valid
// and the caller must not free it.
const VertexFormatInfo* getVertexFormatInfo(VertexFormat format) {
    return &s_VertexFormatInfos[format];
}

const IndexFormatInfo& getIndexFormatInfo(IndexFormat format) { return s_IndexFormatInfos[format]; }

std::ostream& operator<<(std::ostream& out, VertexFormat format) {
    if (format >= 0 && format < VF_FormatCount) return out << s_VertexFormatInfos[format].name;
    return out << "VertexFormat(" << int(format) << ")";
}

// A value of 7 prints IndexFormat(7) instead of reading past the two rows.
std::ostream& operator<<(std::ostream& out, IndexFormat format) {
    if (format == IF_UInt16 || format == IF_UInt32) return out << s_IndexFormatInfos[format].name;
    return out << "IndexFormat(" << int(format) << ")";
}

std::ostream& operator<<(std::ostream& out, PrimitiveType type) {
    switch (type) {
    case PRIM_Points: return out << "PRIM_Points";
    case PRIM_Lines: return out << "PRIM_Lines";
    case PRIM_Triangles: return out << "PRIM_Triangles";
    default: return out << "PrimitiveType(" << int(type) << ")";
    }
}

} // namespace tesk
