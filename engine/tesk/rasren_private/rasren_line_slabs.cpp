#include "tesk/rasren_private/rasren_line_slabs.h"

#include <atomic>

namespace tesk {

namespace {

// Blocks of 1 to kClasses lines come from slabs; larger ones from the heap. Under the address
// sanitizer every block comes from the heap, so that it still sees each block's misuse.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kClasses = 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr size_t kClasses = 0;
#else
constexpr size_t kClasses = 8;
#endif
#else
constexpr size_t kClasses = 8;
#endif
constexpr size_t kLine = 64, kSlabLines = 1024;

std::atomic<size_t> gBytesHeld{0};

size_t linesOf(size_t bytes) { return (bytes + kLine - 1) / kLine; }

} // namespace

static_assert(kClasses <= 8, "RasRenLineSlabs keeps free lists for at most 8 block sizes");

RasRenLineSlabs::~RasRenLineSlabs() {
    for (void* s : mSlabs) ::operator delete(s, std::align_val_t{kLine});
    gBytesHeld.fetch_sub(mSlabs.size() * kSlabLines * kLine, std::memory_order_relaxed);
}

size_t RasRenLineSlabs::bytesHeld() { return gBytesHeld.load(std::memory_order_relaxed); }

bool RasRenLineSlabs::fromSlabs() { return kClasses > 0; }

void* RasRenLineSlabs::allocate(size_t bytes) {
    const size_t lines = linesOf(bytes);
    if (lines == 0 || lines > kClasses) return ::operator new(bytes, std::align_val_t{kLine});
    std::lock_guard<std::mutex> lock(mMutex);
    if (FreeBlock* b = mFree[lines - 1]) {
        mFree[lines - 1] = b->next;
        return b;
    }
    if (mSlabLeft < lines) {
        // What is left of the old slab goes to the free list of its size.
        if (mSlabLeft > 0) {
            auto* b = reinterpret_cast<FreeBlock*>(mSlab);
            b->next = mFree[mSlabLeft - 1];
            mFree[mSlabLeft - 1] = b;
        }
        mSlabs.reserve(mSlabs.size() + 1);  // a full vector must not strand the slab
        mSlab = static_cast<char*>(::operator new(kSlabLines * kLine, std::align_val_t{kLine}));
        mSlabs.push_back(mSlab);
        mSlabLeft = kSlabLines;
        gBytesHeld.fetch_add(kSlabLines * kLine, std::memory_order_relaxed);
    }
    void* p = mSlab;
    mSlab += lines * kLine;
    mSlabLeft -= lines;
    return p;
}

void RasRenLineSlabs::free(void* p, size_t bytes) {
    if (!p) return;
    const size_t lines = linesOf(bytes);
    if (lines == 0 || lines > kClasses) {
        ::operator delete(p, std::align_val_t{kLine});
        return;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    auto* b = static_cast<FreeBlock*>(p);
    b->next = mFree[lines - 1];
    mFree[lines - 1] = b;
}

} // namespace tesk
