// Named shader values and their binding slots. A material keeps its constants and textures in
// a ParameterBlock (three name-ordered maps); before drawing, the block is resolved against
// the rasterizer's MaterialBindingTable, which turns every name into a small dense integer,
// giving a BoundParameterBlock of (slot, value) lists. Drawing code writes by slot only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qo/counted.h"
#include "qo/stringrange.h"
#include "qo/vecmath.h"
#include "tesk/texture_format.h"

namespace tesk {

// One per rasterizer. Slots are 0 .. n-1 in the order names were first asked for; a slot is
// never removed, reused or renumbered while the table lives. Slot numbers differ between runs:
// keep them in memory only.
class MaterialBindingTable {
public:
    MaterialBindingTable() { mSlots.max_load_factor(1.0f); }
    MaterialBindingTable(const MaterialBindingTable&) = delete;
    MaterialBindingTable& operator=(const MaterialBindingTable&) = delete;

    // Any thread.
    int getSlot(const std::string& name);
    int size();

private:
    std::unordered_map<std::string, int> mSlots;
    std::mutex mMutex;
};

// A plain value. Names are ordered bytewise (a proper prefix first); a name may appear in more
// than one map. Texture entries hold a reference; a null texture is a valid entry. No lock: the
// owner serialises access.
class ParameterBlock {
public:
    using VecMap = std::map<std::string, qo::Vec4<float>, std::less<>>;
    using MatrixMap = std::map<std::string, qo::Mat4x4f, std::less<>>;
    // Shader textures are only read; the reference is non-const because counting changes the
    // object.
    using TextureMap = std::map<std::string, qo::Ref<Texture>, std::less<>>;

    qo::Vec4<float> vecParam(qo::StringRange name, const qo::Vec4<float>& fallback) const;
    qo::Mat4x4f matrixParam(qo::StringRange name, const qo::Mat4x4f& fallback) const;
    qo::Ref<Texture> textureParam(qo::StringRange name, qo::Ref<Texture> fallback) const;
    void setVec(qo::StringRange name, const qo::Vec4<float>& value);
    void setMatrix(qo::StringRange name, const qo::Mat4x4f& value);
    void setTexture(qo::StringRange name, qo::Ref<Texture> texture);

    // 64-bit FNV-1 over names and value bytes (texture addresses); consistent with ==, only
    // meaningful inside one process.
    uint64_t hash() const;

    const VecMap& vecParams() const { return mVectors; }
    const MatrixMap& matrixParams() const { return mMatrices; }
    const TextureMap& textureParams() const { return mTextures; }

private:
    VecMap mVectors;
    MatrixMap mMatrices;
    TextureMap mTextures;
};

// Entry counts first, then names and value bytes in name order; bytewise, so 0.0 and -0.0
// differ and a NaN equals a NaN of the same bits.
bool operator<(const ParameterBlock& a, const ParameterBlock& b);
bool operator==(const ParameterBlock& a, const ParameterBlock& b);

// A ParameterBlock resolved to binding slots; immutable, shared read-only between threads.
class BoundParameterBlock : public qo::Counted {
public:
    // With a null table the lists stay empty. Names new to the table get their slots in the
    // order vectors, matrices, textures, each in name order.
    BoundParameterBlock(const ParameterBlock& params, MaterialBindingTable* table);

    const std::vector<std::pair<int, qo::Vec4<float>>> vectors;
    const std::vector<std::pair<int, qo::Mat4x4f>> matrices;
    const std::vector<std::pair<int, qo::Ref<Texture>>> textures;

    // Three empty lists: what a material without data, or a request without a table, binds.
    static const qo::Ref<BoundParameterBlock> sEmpty;

private:
    template <class Map, class Value>
    static std::vector<std::pair<int, Value>> bind(const Map& map, MaterialBindingTable* table);
};

} // namespace tesk
