// The words in which the renderer speaks of geometry: vertex formats with their byte layouts,
// index formats, primitive types, buffer uses, and the counted buffer interfaces that the device
// implements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>

#include <string>
#include <vector>

#include "qo/color.h"
#include "qo/counted.h"
#include "qo/stringrange.h"
#include "qo/vecmath.h"
#include "tesk/material.h"

namespace tesk {

enum VertexFormat : int32_t {
    VF_Position3 = 0,
    VF_Position3Color4bTexCoord2 = 1,
    VF_Position3Color4bTexCoord4 = 2,
    VF_Position3Color4bTexCoord6 = 3,
    VF_Position3Normal3 = 4,
    VF_Position3Normal3TexCoord2 = 5,
    VF_Position3Normal3Color4TexCoord2 = 6,
    VF_Position3Normal3Color4TexCoord4 = 7,
    VF_Position3Weights4bBones4bNormal3TexCoord2 = 8,
    VF_Position3Normal3Tan3Bin3TexCoord2 = 9,
    VF_Position3Normal3Tan3Bin3TexCoord4 = 10,
    VF_Position3Normal3Tan3Bin3Color4TexCoord4 = 11,
    VF_TexCoord4 = 12,
    VF_Position3Color8fTexCoord6 = 13,
    VF_Matrix = 14,
    VF_FormatCount = 15
};

// Byte offsets of the elements within one vertex, -1 where the format has no such element.
struct VertexFormatInfo {
    const char* name;
    int stride;
    int position;
    int weights;  // 4 normalised unsigned bytes
    int bones;    // 4 unsigned bytes
    int normal;
    int tangent;
    int binormal;
    int color;      // packed colour, red at the lowest address
    int fcolor[2];  // 4 floats each
    int texcoord[8];  // 2 floats each
};

enum IndexFormat : int32_t { IF_UInt16 = 0, IF_UInt32 = 1 };

struct IndexFormatInfo {
    const char* name;
    int bytes;
};

enum PrimitiveType : int32_t { PRIM_Points = 0, PRIM_Lines = 1, PRIM_Triangles = 2 };

enum BufferUse : int32_t { BU_Static = 0, BU_Dynamic = 1, BU_Stream = 2 };

// Unchecked: callers pass valid values.
const VertexFormatInfo* getVertexFormatInfo(VertexFormat format);
const IndexFormatInfo& getIndexFormatInfo(IndexFormat format);

std::ostream& operator<<(std::ostream& out, VertexFormat format);
std::ostream& operator<<(std::ostream& out, IndexFormat format);
std::ostream& operator<<(std::ostream& out, PrimitiveType type);

// Vertex records, each the byte layout of one format (no padding); format names the row.
struct VertexP3 {
    static constexpr VertexFormat format = VF_Position3;
    qo::Vec3<float> position;
};
struct VertexP3N3 {
    static constexpr VertexFormat format = VF_Position3Normal3;
    qo::Vec3<float> position;
    qo::Vec3<float> normal;
};
struct VertexP3C4bT2 {
    static constexpr VertexFormat format = VF_Position3Color4bTexCoord2;
    qo::Vec3<float> position;
    qo::Color4b color;
    qo::Vec2<float> texCoord;
};
struct VertexP3N3G3B3T2 {
    static constexpr VertexFormat format = VF_Position3Normal3Tan3Bin3TexCoord2;
    qo::Vec3<float> position;
    qo::Vec3<float> normal;
    qo::Vec3<float> tangent;
    qo::Vec3<float> binormal;
    qo::Vec2<float> texCoord;
};
static_assert(sizeof(VertexP3) == 12 && sizeof(VertexP3N3) == 24 && sizeof(VertexP3C4bT2) == 24 &&
              sizeof(VertexP3N3G3B3T2) == 56);

// A vertex buffer of fixed size. Contents given from any thread are staged and reach the
// device at the buffer's next bind.
class VertexBuffer : public qo::Counted {
public:
    // Replaces the contents from the start; data longer than the buffer is cut.
    virtual void setBits(const void* data, size_t bytes) = 0;
    // The whole buffer for writing, null on failure (context thread).
    virtual void* map() = 0;
    // A byte range for writing; null when the device cannot map ranges.
    virtual void* mapRange(int offset, int length) = 0;
    virtual void unmap() = 0;
    virtual bool isMapped() = 0;
    // Replaces a byte range directly (context thread).
    virtual void updateRange(int offset, int length, void* data) = 0;
};

class IndexBuffer : public qo::Counted {
public:
    virtual void setBits(const void* data, size_t bytes) = 0;
};

// One drawable range of a mesh: count primitives from index first, drawn with material.
struct MaterialGroup {
    MaterialGroup() = default;
    MaterialGroup(const Material& m, int first, int count, PrimitiveType type)
        : material(m), first(first), count(count), primType(type) {}
    MaterialGroup(qo::StringRange name, const Material& m, int first, int count, PrimitiveType type)
        : name(name.str()), material(m), first(first), count(count), primType(type) {}

    std::string name;
    Material material;
    int first = 0;
    int count = 0;  // primitives, not indices
    PrimitiveType primType = PRIM_Points;
};

class Mesh : public qo::Counted {
public:
    virtual qo::RefNoCount<const VertexBuffer> getVertexBuffer() const = 0;
    virtual qo::RefNoCount<const IndexBuffer> getIndexBuffer() const = 0;
    virtual const std::vector<MaterialGroup>& getMaterialGroups() const = 0;
};

// Makes the buffers and meshes of one device. category is the device's memory category.
class MeshFactory {
public:
    virtual qo::Ref<VertexBuffer> createVertexBuffer(VertexFormat format, int vertexCount, BufferUse use,
                                                     unsigned category) = 0;
    virtual qo::Ref<IndexBuffer> createIndexBuffer(IndexFormat format, int indexCount, BufferUse use,
                                                   unsigned category) = 0;
    // Both buffers must come from this factory.
    virtual qo::Ref<Mesh> createMesh(qo::RefNoCount<const VertexBuffer> vertices,
                                     qo::RefNoCount<const IndexBuffer> indices, const MaterialGroup* groups,
                                     int groupCount) = 0;

protected:
    ~MeshFactory() = default;
};

} // namespace tesk
