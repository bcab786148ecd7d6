// Materials: an effect name plus named shader values, handled by value with copy-on-write, and
// the library that interns frozen materials so that equal contents share one data object.
// Comparing frozen materials is a pointer test, and each frozen data caches its values resolved
// to binding slots.
//
// Lock order: a library's lock may be held while a data's own mutex is taken, never the
// reverse; no lock is held while a reference that may be the last one is dropped.
//
// Does not: know effects (the name is only a key for the renderer), or make a handle itself
// thread-safe (one handle is not changed from two threads at once; data are shared safely).
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "qo/counted.h"
#include "qo/stringrange.h"
#include "qo/vecmath.h"
#include "tesk/parameterblock.h"

namespace tesk {

class MaterialLibrary;
class Material;

// The shared contents behind Material handles.
class MaterialData : public qo::Counted {
public:
    // library must not be null.
    MaterialData(MaterialLibrary* library, qo::StringRange effectName);
    // Same library, name and values, carried hash; not frozen, nothing bound.
    MaterialData(const MaterialData& other);
    ~MaterialData() override;
    MaterialData& operator=(const MaterialData&) = delete;

    MaterialLibrary* library() const { return mLibrary; }
    const std::string& shader() const { return mShader; }
    const ParameterBlock& parameterBlock() const { return mParams; }
    bool frozen() const { return mFrozen; }

    // Never 0; computed once.
    uint64_t hash() const;
    // The values resolved against table, built once per table; the data must be frozen.
    qo::Ref<BoundParameterBlock> boundParams(MaterialBindingTable* table) const;

private:
    friend class Material;
    friend class MaterialLibrary;
    friend bool operator==(const Material& a, const Material& b);
    struct HashFunctor {
        size_t operator()(const MaterialData* d) const { return size_t(d->hash()); }
    };
    struct EqualFunctor {
        bool operator()(const MaterialData* a, const MaterialData* b) const;
    };

    void changed();  // after a setter, with mMutex held
    // Drops one holder's reference. An interned data is held by its library too: the holder
    // that leaves the library's as the only reference takes the data out of the library, under
    // the library's lock, so that a lookup cannot hand out a data that is about to die.
    static void drop(qo::Ref<MaterialData>& ref);

    mutable std::recursive_mutex mMutex;
    MaterialLibrary* mLibrary;               // null once orphaned (guarded by the library lock)
    qo::Ref<qo::SharedMutex> mLibraryLock;
    std::string mShader;
    ParameterBlock mParams;
    mutable std::atomic<uint64_t> mHash{0};
    bool mFrozen = false;
    bool mInterned = false;  // in the library's set (guarded by the library lock)
    mutable qo::Ref<BoundParameterBlock> mBound;
    mutable MaterialBindingTable* mBoundTable = nullptr;
};

// A value handle on shared material data; null is the undefined material.
class Material {
public:
    Material() = default;
    // A new unfrozen material of that library.
    Material(MaterialLibrary* library, qo::StringRange effectName);
    Material(const Material& other) : mData(other.mData) {}
    Material(Material&& other) noexcept = default;
    Material& operator=(const Material& other);
    Material& operator=(Material&& other) noexcept;
    ~Material();

    bool defined() const { return bool(mData); }

    // Readers: the material must be defined.
    MaterialLibrary* library() const { return mData->mLibrary; }
    const std::string& shader() const { return mData->mShader; }
    const ParameterBlock& parameterBlock() const { return mData->mParams; }
    const ParameterBlock::VecMap& vecParams() const { return mData->mParams.vecParams(); }
    const ParameterBlock::TextureMap& textureParams() const { return mData->mParams.textureParams(); }
    uint64_t hash() const { return mData->hash(); }
    qo::Vec4<float> vecParam(qo::StringRange name, const qo::Vec4<float>& fallback) const {
        return mData->mParams.vecParam(name, fallback);
    }
    qo::Ref<Texture> textureParam(qo::StringRange name, qo::Ref<Texture> fallback) const {
        return mData->mParams.textureParam(name, fallback);
    }
    bool frozen() const { return mData && mData->mFrozen; }
    const MaterialData* data() const { return mData.get(); }

    // Setters: copy-on-write when the data is frozen or shared; a value equal to the current
    // one (absent vectors read as 0, absent matrices as identity, absent textures as null)
    // then changes nothing. The material must be defined.
    Material& setShader(qo::StringRange effectName);
    Material& setVec(qo::StringRange name, const qo::Vec4<float>& value);
    Material& setMatrix(qo::StringRange name, const qo::Mat4x4f& value);
    Material& setTexture(qo::StringRange name, qo::Ref<Texture> texture);

    // Replaces the data by its library's frozen equivalent; nothing when undefined or frozen.
    void freeze();
    // Freezes first (the handle changes although the call is const). Undefined or without a
    // table: the shared empty block.
    qo::Ref<BoundParameterBlock> getBoundParameterBlock(MaterialBindingTable* table) const;

    friend bool operator==(const Material& a, const Material& b);
    friend bool operator!=(const Material& a, const Material& b) { return !(a == b); }

private:
    template <class Same, class Apply> Material& change(Same same, Apply apply);
    void reset(qo::Ref<MaterialData> data);

    mutable qo::Ref<MaterialData> mData;
};

// Hashes a material by its contents (0 for the undefined material), for sets of materials.
struct MaterialHashFunctor {
    size_t operator()(const Material& m) const { return m.defined() ? size_t(m.hash()) : 0; }
};

// Interns frozen material data and remembers, for the last 32 data it froze into another one,
// which one they became.
class MaterialLibrary {
public:
    static constexpr size_t kFreezeCacheSize = 32;

    MaterialLibrary();
    // Orphans the data still interned; they may outlive the library.
    ~MaterialLibrary();
    MaterialLibrary(const MaterialLibrary&) = delete;
    MaterialLibrary& operator=(const MaterialLibrary&) = delete;

    // The frozen equivalent of data: the cached result for this source, an equal interned data,
    // or data itself (when the caller holds its only reference) or a copy, frozen and interned.
    qo::Ref<MaterialData> getFrozenMaterialData(qo::RefNoCount<MaterialData> data);

    size_t internedCount();
    size_t freezeCacheCount();

private:
    friend class MaterialData;
    struct FreezeCacheEntry {
        qo::Ref<MaterialData> source;
        qo::Ref<MaterialData> frozen;
    };

    qo::Ref<qo::SharedMutex> mLock;
    // Holds one reference to each interned data (see MaterialData::drop).
    std::unordered_set<MaterialData*, MaterialData::HashFunctor, MaterialData::EqualFunctor> mInterned;
    std::list<FreezeCacheEntry> mCache;  // most recently used first
    std::unordered_map<const MaterialData*, std::list<FreezeCacheEntry>::iterator> mCacheIndex;
};

// A new, empty library owned by the caller.
MaterialLibrary* createMaterialLibrary();
// Destroys the library; null does nothing.
void releaseMaterialLibrary(MaterialLibrary* library);

} // namespace tesk
