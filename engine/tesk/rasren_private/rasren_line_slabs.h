// Whole cache lines for the small arrays of a scene's mesh instances (draw calls, matrices),
// handed out from slabs the scene owns so that its instances' arrays lie close together: drawing
// reads one call and one matrix of each visible instance in sorted order, which otherwise costs a
// miss (and often a page walk) apiece. Freed blocks are kept for reuse within the slabs; the slabs
// go when the scene and the last of its instances have gone.
#pragma once

#include <cstddef>
#include <mutex>
#include <new>
#include <span>
#include <vector>

#include "qo/counted.h"

namespace tesk {

class RasRenLineSlabs : public qo::Counted {
public:
    RasRenLineSlabs() = default;
    ~RasRenLineSlabs() override;
    RasRenLineSlabs(const RasRenLineSlabs&) = delete;
    RasRenLineSlabs& operator=(const RasRenLineSlabs&) = delete;

    // bytes rounded up to whole lines, on a line boundary; blocks beyond the slabs' block sizes
    // come from the heap.
    void* allocate(size_t bytes);
    // p: a block of that many bytes from allocate of these slabs (or null).
    void free(void* p, size_t bytes);

    // Bytes held in slabs by every scene's slabs together, used or free.
    static size_t bytesHeld();
    // False under the address sanitizer, where every block comes from the heap.
    static bool fromSlabs();

private:
    static constexpr size_t kMaxClasses = 8;
    struct FreeBlock {
        FreeBlock* next;
    };
    std::mutex mMutex;  // the last reference to an instance may go on another thread
    FreeBlock* mFree[kMaxClasses] = {};
    char* mSlab = nullptr;
    size_t mSlabLeft = 0;  // lines
    std::vector<void*> mSlabs;
};

// Allocates on cache-line boundaries from the slabs it was made with (which must outlive what it
// allocates).
template <class T> struct LineAllocator {
    using value_type = T;
    explicit LineAllocator(RasRenLineSlabs* slabs) : mSlabs(slabs) {}
    template <class U> LineAllocator(const LineAllocator<U>& o) : mSlabs(o.mSlabs) {}
    T* allocate(size_t n) { return static_cast<T*>(mSlabs->allocate(n * sizeof(T))); }
    void deallocate(T* p, size_t n) { mSlabs->free(p, n * sizeof(T)); }
    template <class U> bool operator==(const LineAllocator<U>& o) const { return mSlabs == o.mSlabs; }

    RasRenLineSlabs* mSlabs;
};

// A run of T on whole lines whose length is fixed when it is made: it can be neither resized,
// copied nor moved, so that pointers to its elements hold for its whole life.
template <class T> class LineArray {
public:
    LineArray(RasRenLineSlabs* slabs, size_t n)
        : mSlabs(slabs), mData(n ? static_cast<T*>(slabs->allocate(n * sizeof(T))) : nullptr), mSize(n) {
        for (size_t i = 0; i < n; ++i) new (mData + i) T();
    }
    ~LineArray() {
        for (size_t i = mSize; i > 0; --i) mData[i - 1].~T();
        mSlabs->free(mData, mSize * sizeof(T));
    }
    LineArray(const LineArray&) = delete;
    LineArray& operator=(const LineArray&) = delete;

    std::span<T> span() { return {mData, mSize}; }
    std::span<const T> span() const { return {mData, mSize}; }
    T& operator[](size_t i) { return mData[i]; }
    size_t size() const { return mSize; }
    T* begin() { return mData; }
    T* end() { return mData + mSize; }

private:
    RasRenLineSlabs* mSlabs;
    T* mData;
    size_t mSize;
};

} // namespace tesk
