/*
 * Implements copy-on-write material handles and the interning of frozen contents. Setters go
 * through Material::change, which edits a data in place only while it is unfrozen and has one
 * holder, and otherwise edits a copy. Freezing asks the library for the one data with these
 * contents, and only frozen data can be bound. The library is itself a holder of each interned
 * data, so handles let go through MaterialData::drop, which also empties the set's slot when no
 * other holder is left.
 */
#include "tesk/material.h"

#include <cstring>

#include "qo/die.h"

namespace tesk {

// [SECTION] Material data

namespace {

MaterialLibrary* checked(MaterialLibrary* library) {
    if (!library) qo::die("A material needs a material library");
    return library;
}

} // namespace

// mLibrary is declared before mLibraryLock, so checked() stops a null library before
// library->mLock is read.
MaterialData::MaterialData(MaterialLibrary* library, qo::StringRange effectName)
    : mLibrary(checked(library)), mLibraryLock(library->mLock), mShader(effectName.str()) {}

// The copy starts with its own count and mutex, outside the set. The hash can be carried because
// the contents are equal; a setter clears it through changed().
MaterialData::MaterialData(const MaterialData& other)
    : qo::Counted(),
      mLibrary(other.mLibrary),
      mLibraryLock(other.mLibraryLock),
      mShader(other.mShader),
      mParams(other.mParams),
      mHash(other.mHash.load()) {}

MaterialData::~MaterialData() = default;

// Zero means not computed yet, so it must not be a result: equal name and parameter hashes would
// cancel to 0 in the XOR and give 1 instead. The second load, under the mutex, catches a thread
// that finished first.
uint64_t MaterialData::hash() const {
    if (uint64_t h = mHash.load(std::memory_order_acquire)) return h;
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (uint64_t h = mHash.load(std::memory_order_relaxed)) return h;
    uint64_t n = 0xcbf29ce484222325ull;
    for (unsigned char c : mShader) n = (n * 0x100000001b3ull) ^ c;
    const uint64_t p = mParams.hash();
    const uint64_t h = n == p ? 1 : n ^ p;
    mHash.store(h, std::memory_order_release);
    return h;
}

qo::Ref<BoundParameterBlock> MaterialData::boundParams(MaterialBindingTable* table) const {
    if (!mFrozen) qo::die("Material data not frozen!");
    // One frozen data is bound from every thread that draws with it.
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // Only the latest table's block is kept: binding with tables A, B, A builds three blocks.
    // Setters copy frozen data instead of editing it, so a kept block still matches its values.
    if (!mBound || mBoundTable != table) {
        mBound = new BoundParameterBlock(mParams, table);
        mBoundTable = table;
    }
    return mBound;
}

void MaterialData::changed() {
    mHash.store(0);
    mBound = nullptr;
    mBoundTable = nullptr;
}

bool MaterialData::EqualFunctor::operator()(const MaterialData* a, const MaterialData* b) const {
    if (a == b) return true;
    if (a->hash() != b->hash()) return false;
    return a->mLibrary == b->mLibrary && a->mShader == b->mShader && a->mParams == b->mParams;
}

// For an interned data with one handle the count is 2: clearing ref gives 1, last makes it 2,
// dropRef gives 1, and last frees the data on return. last is declared before guard, so it is
// destroyed after the unlock.
void MaterialData::drop(qo::Ref<MaterialData>& ref) {
    MaterialData* d = ref.get();
    if (!d) return;
    qo::Ref<MaterialData> last;  // dropped after the lock is released
    if (!d->mFrozen) {
        last = std::move(ref);
        return;
    }
    qo::Ref<qo::SharedMutex> lock = d->mLibraryLock;
    {
        std::lock_guard<qo::SharedMutex> guard(*lock);
        if (!d->mInterned) {
            last = std::move(ref);
        } else {
            ref = nullptr;  // the library still holds one
            if (d->refCount() == 1) {
                auto& set = d->mLibrary->mInterned;
                auto it = set.find(d);
                // find compares contents, so the pointer test makes sure that the erased entry is
                // d itself.
                if (it != set.end() && *it == d) set.erase(it);
                d->mInterned = false;
                last = d;
                d->dropRef();  // the library's reference; `last` keeps it alive
            }
        }
    }
}

// [SECTION] Material handle

Material::Material(MaterialLibrary* library, qo::StringRange effectName)
    : mData(new MaterialData(library, effectName)) {}

Material::~Material() { MaterialData::drop(mData); }

Material& Material::operator=(const Material& other) {
    if (mData.get() != other.mData.get()) reset(other.mData);
    return *this;
}

Material& Material::operator=(Material&& other) noexcept {
    if (this != &other) {
        qo::Ref<MaterialData> data = std::move(other.mData);
        reset(std::move(data));
    }
    return *this;
}

void Material::reset(qo::Ref<MaterialData> data) {
    qo::Ref<MaterialData> old = std::move(mData);
    mData = std::move(data);
    MaterialData::drop(old);
    MaterialData::drop(data);
}

// With two handles on one data the count is 2: an equal value returns early, and a different one
// goes into a copy while the other handle keeps the old data. A sole unfrozen holder is edited
// without calling same. old is declared outside the block so that d outlives the lock on its
// mutex.
template <class Same, class Apply> Material& Material::change(Same same, Apply apply) {
    qo::Ref<MaterialData> old;
    {
        MaterialData* d = mData.get();
        std::lock_guard<std::recursive_mutex> lock(d->mMutex);
        if (d->mFrozen || d->refCount() != 1) {
            if (same(*d)) return *this;
            old = mData;
            mData = new MaterialData(*d);  // `old` keeps d alive
        }
        apply(*mData);
        mData->changed();
    }
    // The old data may die here; it must not with its mutex held.
    MaterialData::drop(old);
    return *this;
}

namespace {

bool sameBytes(const void* a, const void* b, size_t n) { return n == 0 || std::memcmp(a, b, n) == 0; }

// NaN never equals itself, so a NaN component counts as a change; 0 and -0 count as the same.
bool sameVec(const qo::Vec4<float>& a, const qo::Vec4<float>& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w;
}

bool sameMatrix(const qo::Mat4x4f& a, const qo::Mat4x4f& b) {
    const float* x = reinterpret_cast<const float*>(&a);
    const float* y = reinterpret_cast<const float*>(&b);
    for (int i = 0; i < 16; ++i)
        if (!(x[i] == y[i])) return false;
    return true;
}

} // namespace

Material& Material::setShader(qo::StringRange effectName) {
    return change(
        [&](const MaterialData& d) { return d.mShader.size() == effectName.size() && sameBytes(d.mShader.data(), effectName.begin, effectName.size()); },
        [&](MaterialData& d) { d.mShader = effectName.str(); });
}

Material& Material::setVec(qo::StringRange name, const qo::Vec4<float>& value) {
    return change([&](const MaterialData& d) { return sameVec(d.mParams.vecParam(name, qo::Vec4<float>{0, 0, 0, 0}), value); },
                  [&](MaterialData& d) { d.mParams.setVec(name, value); });
}

Material& Material::setMatrix(qo::StringRange name, const qo::Mat4x4f& value) {
    return change([&](const MaterialData& d) { return sameMatrix(d.mParams.matrixParam(name, qo::Mat4x4f::identity()), value); },
                  [&](MaterialData& d) { d.mParams.setMatrix(name, value); });
}

// Textures are compared by pointer; their contents play no part.
Material& Material::setTexture(qo::StringRange name, qo::Ref<Texture> texture) {
    return change([&](const MaterialData& d) { return d.mParams.textureParam(name, nullptr).get() == texture.get(); },
                  [&](MaterialData& d) { d.mParams.setTexture(name, texture); });
}

void Material::freeze() {
    if (!mData || mData->mFrozen) return;
    // The library takes an uncounted reference, so a sole holder still shows a count of 1 and its
    // data can be frozen without a copy.
    reset(mData->mLibrary->getFrozenMaterialData(mData));
}

qo::Ref<BoundParameterBlock> Material::getBoundParameterBlock(MaterialBindingTable* table) const {
    if (!mData || !table) return BoundParameterBlock::sEmpty;
    // Must come first, because boundParams dies on unfrozen data.
    const_cast<Material*>(this)->freeze();
    return mData->boundParams(table);
}

bool operator==(const Material& a, const Material& b) {
    const MaterialData* x = a.mData.get();
    const MaterialData* y = b.mData.get();
    if (x == y) return true;
    if (!x || !y) return false;
    // Two distinct frozen data of a library never have equal contents.
    if (x->mFrozen && y->mFrozen) return false;
    return x->mLibrary == y->mLibrary && x->mShader == y->mShader && x->mParams == y->mParams;
}

// [SECTION] Material library

MaterialLibrary::MaterialLibrary() : mLock(new qo::SharedMutex(qo::SharedMutex::Recursive)) {
    mInterned.max_load_factor(1.0f);
    mCacheIndex.max_load_factor(1.0f);
}

// With mInterned cleared, a later drop() no longer touches the library; each data's own reference
// keeps the mutex alive. The set's references are given back after unlocking, so that no data dies
// under a lock.
MaterialLibrary::~MaterialLibrary() {
    std::vector<MaterialData*> interned;
    std::list<FreezeCacheEntry> cache;
    {
        std::lock_guard<qo::SharedMutex> guard(*mLock);
        for (MaterialData* d : mInterned) {
            std::lock_guard<std::recursive_mutex> own(d->mMutex);
            d->mLibrary = nullptr;
            d->mInterned = false;
            d->mBound = nullptr;
            d->mBoundTable = nullptr;
            interned.push_back(d);
        }
        mInterned.clear();
        mCacheIndex.clear();
        cache.swap(mCache);
    }
    for (MaterialData* d : interned) d->dropRef();
}

// Example: two handles share unfrozen data D and no equal data is interned. Freezing the first
// sees count 2, interns a copy C and caches D with C; freezing the second hits the cache and gets
// C without comparing contents.
qo::Ref<MaterialData> MaterialLibrary::getFrozenMaterialData(qo::RefNoCount<MaterialData> data) {
    std::list<FreezeCacheEntry> evicted;
    qo::Ref<MaterialData> result;
    {
        std::lock_guard<qo::SharedMutex> guard(*mLock);
        auto hit = mCacheIndex.find(data.get());
        if (hit != mCacheIndex.end()) {
            mCache.splice(mCache.begin(), mCache, hit->second);
            return hit->second->frozen;
        }
        auto found = mInterned.find(data.get());
        if (found != mInterned.end()) {
            result = *found;
        } else {
            result = data->refCount() == 1 ? data.get() : new MaterialData(*data);
            // Set before the data enters the set: from here on change() copies instead of editing,
            // so the hash that placed it there stays right.
            result->mFrozen = true;
            result->mInterned = true;
            result->addRef();  // the set's reference
            mInterned.insert(result.get());
        }
        if (result.get() != data.get()) {
            // The entry's reference to the source keeps its address from being reused and makes
            // change() copy it for other holders, so the cached pair stays true.
            mCache.push_front(FreezeCacheEntry{data.get(), result});
            mCacheIndex[data.get()] = mCache.begin();
            if (mCacheIndex.size() > kFreezeCacheSize) {
                auto last = std::prev(mCache.end());
                mCacheIndex.erase(last->source.get());
                evicted.splice(evicted.begin(), mCache, last);
            }
        }
    }
    // Done after unlocking, since data may die here. A plain release of frozen could leave it in
    // the set with only the library's reference.
    for (FreezeCacheEntry& e : evicted) {
        MaterialData::drop(e.source);
        MaterialData::drop(e.frozen);
    }
    return result;
}

size_t MaterialLibrary::internedCount() {
    std::lock_guard<qo::SharedMutex> guard(*mLock);
    return mInterned.size();
}

size_t MaterialLibrary::freezeCacheCount() {
    std::lock_guard<qo::SharedMutex> guard(*mLock);
    return mCacheIndex.size();
}

MaterialLibrary* createMaterialLibrary() { return new MaterialLibrary; }

void releaseMaterialLibrary(MaterialLibrary* library) { delete library; }

} // namespace tesk
