/*
 * Orders draw calls through one comparison template, which accepts either keys read from a call on
 * demand or keys copied out beforehand. The sorting functions copy the keys, sort those and write
 * the call pointers back into the caller's list. The sorter also keeps its last input keys and
 * result, so that an unchanged list skips the sort.
 */
#include "tesk/rasren_private/rasren_draw_call.h"

#include <cmath>
#include <algorithm>
#include <cstdint>

namespace tesk {

namespace {

// Larger distances sort first, so 5, NaN and 20 come out as NaN, 20, 5 within one draw order.
float sortKey(float distance) { return std::isnan(distance) ? std::numeric_limits<float>::infinity() : distance; }

// Integers compare consistently even for unrelated objects, which < on raw pointers does not
// promise. The resulting order groups equal pointers but may differ from run to run.
template <class T> uintptr_t address(const T* p) { return reinterpret_cast<uintptr_t>(p); }

// The keys read from the draw call as the comparison needs them.
struct CallKeys {
    const RasRenDrawCall& d;
    int32_t drawOrder() const { return d.drawOrder; }
    float distance() const { return sortKey(d.sortDistance); }
    uintptr_t environment() const { return address(d.lightingEnvironment); }
    uintptr_t effect() const { return address(d.effect); }
    uintptr_t vertexBuffer() const { return address(d.vertexBuffer); }
    uintptr_t indexBuffer() const { return address(d.indexBuffer); }
    uintptr_t parameterBlock() const { return address(d.parameterBlock.get()); }
    int32_t batchCount() const { return d.batchCount; }
};

// The one statement of the order, over either kind of keys.
template <class K> bool less(const K& a, const K& b) {
    if (a.drawOrder() != b.drawOrder()) return a.drawOrder() < b.drawOrder();
    if (a.distance() != b.distance()) return a.distance() > b.distance();
    if (a.environment() != b.environment()) return a.environment() < b.environment();
    if (a.effect() != b.effect()) return a.effect() < b.effect();
    if (a.vertexBuffer() != b.vertexBuffer()) return a.vertexBuffer() < b.vertexBuffer();
    if (a.indexBuffer() != b.indexBuffer()) return a.indexBuffer() < b.indexBuffer();
    if (a.parameterBlock() != b.parameterBlock()) return a.parameterBlock() < b.parameterBlock();
    return a.batchCount() < b.batchCount();
}

} // namespace

DrawCallKey::DrawCallKey(const RasRenDrawCall& d)
    : mDrawOrder(d.drawOrder),
      mDistance(sortKey(d.sortDistance)),
      mEnvironment(address(d.lightingEnvironment)),
      mEffect(address(d.effect)),
      mVertexBuffer(address(d.vertexBuffer)),
      mIndexBuffer(address(d.indexBuffer)),
      mParameterBlock(address(d.parameterBlock.get())),
      mBatchCount(d.batchCount),
      mCall(&d) {}

bool DrawCallKey::operator<(const DrawCallKey& o) const { return less(*this, o); }

// The call pointer is compared too, though the order ignores it: two different calls may have
// equal keys, and the remembered order holds pointers to particular calls.
bool DrawCallKey::sameAs(const DrawCallKey& o) const {
    return mCall == o.mCall && mDrawOrder == o.mDrawOrder && mDistance == o.mDistance &&
           mEnvironment == o.mEnvironment && mEffect == o.mEffect && mVertexBuffer == o.mVertexBuffer &&
           mIndexBuffer == o.mIndexBuffer && mParameterBlock == o.mParameterBlock && mBatchCount == o.mBatchCount;
}

bool DrawCallOrderer::operator()(const RasRenDrawCall* a, const RasRenDrawCall* b) const {
    return less(CallKeys{*a}, CallKeys{*b});
}

// The list is overwritten in place; scratch has one key per call, so the sizes match.
void sortDrawCalls(std::vector<const RasRenDrawCall*>& calls, std::vector<DrawCallKey>& scratch) {
    scratch.clear();
    for (const RasRenDrawCall* d : calls) scratch.emplace_back(*d);
    std::sort(scratch.begin(), scratch.end());
    for (size_t i = 0; i < calls.size(); ++i) calls[i] = scratch[i].call();
}

void DrawCallSorter::sort(std::vector<const RasRenDrawCall*>& calls) {
    // Each key is compared as it is read, without being stored: a still scene writes none.
    bool same = calls.size() == mLastKeys.size() && mLastOrder.size() == calls.size();
    // Keys are matched position by position up to the first difference, so the same calls given in
    // another sequence are sorted again.
    for (size_t i = 0; same && i < calls.size(); ++i) same = DrawCallKey(*calls[i]).sameAs(mLastKeys[i]);
    if (same) {
        // The sort is deterministic: the same input sorts to the same order.
        std::copy(mLastOrder.begin(), mLastOrder.end(), calls.begin());
        ++mReuses;
        return;
    }
    mKeys.clear();
    for (const RasRenDrawCall* d : calls) mKeys.emplace_back(*d);
    // Copied before the sort, because the next list is compared with this one in its unsorted
    // sequence. Pointers kept here may go stale, but they are only compared, and a full match
    // means that the remembered order holds just the calls given now.
    mLastKeys = mKeys;
    std::sort(mKeys.begin(), mKeys.end());
    for (size_t i = 0; i < calls.size(); ++i) calls[i] = mKeys[i].call();
    mLastOrder = calls;
    ++mSorts;
}

} // namespace tesk
