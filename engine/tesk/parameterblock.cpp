/*
 * Hands out slot numbers for shader value names, keeps named values in sorted maps and flattens
 * those maps into (slot, value) lists. Equality, ordering and hash all walk the maps in name order
 * and read raw value bytes, with textures taken by address, which keeps the three consistent. Only
 * the binding table locks. Binding a block asks the table for a slot once per entry, so the lock
 * is taken and dropped for each name.
 */
#include "tesk/parameterblock.h"

#include <cstring>

namespace tesk {

// [SECTION] Binding table

int MaterialBindingTable::getSlot(const std::string& name) {
    std::lock_guard<std::mutex> lock(mMutex);
    // The size is read before the insertion, so the first name gets 0 and the third new one gets
    // 2. For a known name emplace() inserts nothing and hands back the existing entry. Reading the
    // size and inserting must share one lock, or two threads could give different names the same
    // number.
    auto [it, added] = mSlots.emplace(name, int(mSlots.size()));
    return it->second;
}

int MaterialBindingTable::size() {
    std::lock_guard<std::mutex> lock(mMutex);
    return int(mSlots.size());
}

// [SECTION] Parameter block

namespace {

template <class Map, class V> V lookup(const Map& map, qo::StringRange name, const V& fallback) {
    // The transparent std::less<> of the map types lets find() take the view without building a
    // string. A stored null texture counts as found, so it is returned instead of the fallback.
    auto it = map.find(name.view());
    return it == map.end() ? fallback : it->second;
}

template <class Map, class V> void store(Map& map, qo::StringRange name, const V& value) {
    auto it = map.find(name.view());
    if (it == map.end())
        map.emplace(name.str(), value);
    else
        it->second = value;
}

struct Fnv1 {
    uint64_t h = 0xcbf29ce484222325ull;
    void bytes(const void* data, size_t n) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (size_t i = 0; i < n; ++i) h = (h * 0x100000001b3ull) ^ p[i];
    }
    // The zero byte separates a name from its value. Without it, name "a" with a first value byte
    // 'b' would feed in the same bytes as name "ab".
    void name(const std::string& s) {
        bytes(s.data(), s.size());
        const unsigned char zero = 0;
        bytes(&zero, 1);
    }
};

uint64_t address(const qo::Ref<Texture>& t) { return uint64_t(reinterpret_cast<uintptr_t>(t.get())); }

// -1, 0 or 1 for two maps of equal size walked side by side.
template <class Map, class Bytes> int compareMaps(const Map& a, const Map& b, Bytes valueCompare) {
    // Only the end of a is tested, so a shorter b would be read past its end; compareBlocks()
    // compares the sizes first.
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (int c = i->first.compare(j->first)) return c < 0 ? -1 : 1;
        if (int c = valueCompare(i->second, j->second)) return c;
    }
    return 0;
}

int compareBytes(const void* a, const void* b, size_t n) {
    const int c = std::memcmp(a, b, n);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int count(uint64_t x, uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); }

int compareBlocks(const ParameterBlock& a, const ParameterBlock& b) {
    if (int c = count(a.vecParams().size(), b.vecParams().size())) return c;
    if (int c = count(a.matrixParams().size(), b.matrixParams().size())) return c;
    if (int c = count(a.textureParams().size(), b.textureParams().size())) return c;
    if (int c = compareMaps(a.vecParams(), b.vecParams(), [](const qo::Vec4<float>& x, const qo::Vec4<float>& y) {
            return compareBytes(&x, &y, sizeof x);
        }))
        return c;
    if (int c = compareMaps(a.matrixParams(), b.matrixParams(),
                            [](const qo::Mat4x4f& x, const qo::Mat4x4f& y) { return compareBytes(&x, &y, sizeof x); }))
        return c;
    return compareMaps(a.textureParams(), b.textureParams(), [](const qo::Ref<Texture>& x, const qo::Ref<Texture>& y) {
        return count(address(x), address(y));
    });
}

} // namespace

static_assert(sizeof(qo::Vec4<float>) == 16 && sizeof(qo::Mat4x4f) == 64, "values are compared as their bytes");

qo::Vec4<float> ParameterBlock::vecParam(qo::StringRange name, const qo::Vec4<float>& fallback) const {
    return lookup(mVectors, name, fallback);
}

qo::Mat4x4f ParameterBlock::matrixParam(qo::StringRange name, const qo::Mat4x4f& fallback) const {
    return lookup(mMatrices, name, fallback);
}

qo::Ref<Texture> ParameterBlock::textureParam(qo::StringRange name, qo::Ref<Texture> fallback) const {
    return lookup(mTextures, name, fallback);
}

void ParameterBlock::setVec(qo::StringRange name, const qo::Vec4<float>& value) { store(mVectors, name, value); }

void ParameterBlock::setMatrix(qo::StringRange name, const qo::Mat4x4f& value) { store(mMatrices, name, value); }

void ParameterBlock::setTexture(qo::StringRange name, qo::Ref<Texture> texture) { store(mTextures, name, texture); }

uint64_t ParameterBlock::hash() const {
    Fnv1 f;
    // The maps iterate in name order, so the order in which values were set does not change the
    // hash.
    for (const auto& [name, v] : mVectors) {
        f.name(name);
        f.bytes(&v, sizeof v);
    }
    for (const auto& [name, m] : mMatrices) {
        f.name(name);
        f.bytes(&m, sizeof m);
    }
    for (const auto& [name, t] : mTextures) {
        f.name(name);
        uint64_t a = address(t);
        unsigned char le[8];
        for (int i = 0; i < 8; ++i) le[i] = static_cast<unsigned char>(a >> (8 * i));
        f.bytes(le, 8);
    }
    return f.h;
}

bool operator<(const ParameterBlock& a, const ParameterBlock& b) { return compareBlocks(a, b) < 0; }

bool operator==(const ParameterBlock& a, const ParameterBlock& b) { return compareBlocks(a, b) == 0; }

// [SECTION] Bound parameter block

template <class Map, class Value>
std::vector<std::pair<int, Value>> BoundParameterBlock::bind(const Map& map, MaterialBindingTable* table) {
    std::vector<std::pair<int, Value>> out;
    if (!table) return out;
    out.reserve(map.size());
    // Values are copied into the list, so later changes to the block do not reach it.
    for (const auto& [name, value] : map) out.emplace_back(table->getSlot(name), value);
    return out;
}

// The member initialisers run in declaration order: vectors, then matrices, then textures.
BoundParameterBlock::BoundParameterBlock(const ParameterBlock& params, MaterialBindingTable* table)
    : vectors(bind<ParameterBlock::VecMap, qo::Vec4<float>>(params.vecParams(), table)),
      matrices(bind<ParameterBlock::MatrixMap, qo::Mat4x4f>(params.matrixParams(), table)),
      textures(bind<ParameterBlock::TextureMap, qo::Ref<Texture>>(params.textureParams(), table)) {}

// Built during static initialisation, whose order between source files is not fixed, so static
// initialisers elsewhere must not rely on it.
const qo::Ref<BoundParameterBlock> BoundParameterBlock::sEmpty(new BoundParameterBlock(ParameterBlock(), nullptr));

} // namespace tesk
