// The vertex-merging mesh builder: triangles and lines given as loose vertices become 16-bit
// indexed meshes grouped by material and primitive type, made through a MeshFactory whenever
// the index range would overflow, the caller flushes, or (in one-group mode) the material or
// primitive type changes.
//
// Does not: merge vertices that differ in any byte (+0.0 and -0.0 stay apart), or keep
// primitives that were never flushed.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "qo/counted.h"
#include "tesk/mesh.h"

namespace tesk {

// Orders two values of one type by their bytes.
struct MemCmpComparer {
    template <class T> bool operator()(const T& a, const T& b) const { return std::memcmp(&a, &b, sizeof(T)) < 0; }
};

// V is one of the vertex records of tesk/mesh.h (it names its format as V::format).
template <class V>
class MeshBuilder {
public:
    static constexpr size_t kMaxIndices = 65536;

    MeshBuilder(MeshFactory* factory, bool multipleGroups, BufferUse use, unsigned category)
        : meshFactory(factory), multipleGroups(multipleGroups), bufferUse(use), memoryCategory(category) {}

    void setMaterial(Material m) {
        m.freeze();
        if (groups.empty()) {
            groups.emplace_back(m, 0, 0, PRIM_Triangles);
            return;
        }
        MaterialGroup& current = groups.back();
        if (current.count > 0 && current.material != m) {
            if (multipleGroups) {
                groups.emplace_back(m, int(indices.size()), 0, current.primType);
                return;
            }
            flush();
        }
        groups.back().material = m;
    }

    // Needs a group (a setMaterial first).
    void setPrimType(PrimitiveType p) {
        if (groups.back().primType == p) return;
        if (groups.back().count > 0) {
            if (multipleGroups) {
                groups.emplace_back(groups.back().material, int(indices.size()), 0, p);
                return;
            }
            flush();
        }
        groups.back().primType = p;
    }

    int findVert(const V& v) {
        auto [it, added] = vertexIndex.emplace(v, int(vertices.size()));
        if (added) vertices.push_back(v);
        return it->second;
    }

    void addTri(const V& a, const V& b, const V& c) {
        if (indices.size() + 3 > kMaxIndices) flush();
        setPrimType(PRIM_Triangles);
        indices.push_back(uint16_t(findVert(a)));
        indices.push_back(uint16_t(findVert(b)));
        indices.push_back(uint16_t(findVert(c)));
        ++groups.back().count;
    }

    void addLine(const V& a, const V& b) {
        if (indices.size() + 2 > kMaxIndices) flush();
        setPrimType(PRIM_Lines);
        indices.push_back(uint16_t(findVert(a)));
        indices.push_back(uint16_t(findVert(b)));
        ++groups.back().count;
    }

    // Triangles (a, b, c) and (c, d, a); the second may start the next mesh.
    void addQuad(const V& a, const V& b, const V& c, const V& d) {
        if (indices.size() + 4 > kMaxIndices) flush();
        addTri(a, b, c);
        addTri(c, d, a);
    }

    void flush() {
        if (groups.empty() || (groups.size() == 1 && groups[0].count == 0)) return;
        Material kept = groups.back().material;
        qo::Ref<VertexBuffer> vb =
            meshFactory->createVertexBuffer(V::format, int(vertices.size()), bufferUse, memoryCategory);
        vb->setBits(vertices.data(), vertices.size() * sizeof(V));
        qo::Ref<IndexBuffer> ib = meshFactory->createIndexBuffer(IF_UInt16, int(indices.size()), bufferUse, memoryCategory);
        ib->setBits(indices.data(), indices.size() * sizeof(uint16_t));
        meshes.push_back(meshFactory->createMesh(vb.get(), ib.get(), groups.data(), int(groups.size())));
        vertices.clear();
        vertexIndex.clear();
        indices.clear();
        groups.clear();
        groups.emplace_back(kept, 0, 0, PRIM_Triangles);
    }

    void reset() {
        vertices.clear();
        vertexIndex.clear();
        indices.clear();
        groups.clear();
        meshes.clear();
    }

    MeshFactory* meshFactory;
    bool multipleGroups;
    std::vector<V> vertices;
    std::map<V, int32_t, MemCmpComparer> vertexIndex;
    std::vector<uint16_t> indices;
    std::vector<MaterialGroup> groups;
    std::vector<qo::Ref<Mesh>> meshes;  // every mesh made so far, in order
    BufferUse bufferUse;
    unsigned memoryCategory;
};

} // namespace tesk
