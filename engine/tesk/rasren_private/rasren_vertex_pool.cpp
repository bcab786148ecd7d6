/*
 * Serves per-frame vertex memory from buffers created in the constructors. The bucket pool picks a
 * size class by ordered lookup and advances a counter within it; the range pool advances a fill
 * mark through one buffer and its shadow copy. In both, nextFrame() merely rewinds the counters,
 * so earlier contents are overwritten as the space is handed out again.
 */
#include "tesk/rasren_private/rasren_vertex_pool.h"

#include "tesk/rasren.h"

namespace tesk {

namespace {

qo::Ref<RasMeshVertexBuffer> makeDynamicBuffer(RasRen* renderer, VertexFormat format, size_t vertices) {
    qo::Ref<VertexBuffer> made = renderer->getMeshFactory()->createVertexBuffer(format, int(vertices), BU_Dynamic, 0);
    return static_cast<RasMeshVertexBuffer*>(made.get());
}

} // namespace

// The sizes double up to 131072 and then jump to 524288.
const int RasVertexBucketPool::VBBucketSizes[kBucketCount] = {512,  1024,  2048,  4096,   8192,
                                                              16384, 32768, 65536, 131072, 524288};
// Paired by index with the sizes above: 64 buffers of 512 vertices, down to a single one of
// 524288.
const int RasVertexBucketPool::VBBufferCounts[kBucketCount] = {64, 32, 32, 16, 16, 8, 8, 4, 2, 1};

RasVertexBucketPool::RasVertexBucketPool(RasRen* renderer, VertexFormat format)
    : mRenderer(renderer), mFormat(format), mStride(getVertexFormatInfo(format)->stride) {
    for (int b = 0; b < kBucketCount; ++b) {
        // The map is keyed by size and therefore sorted, which the lookup in getBuffer relies on.
        Bucket& bucket = mBuckets[VBBucketSizes[b]];
        bucket.count = VBBufferCounts[b];
        for (int i = 0; i < bucket.count; ++i)
            bucket.buffers.push_back(makeDynamicBuffer(renderer, format, size_t(VBBucketSizes[b])));
    }
}

RasVertexBucketPool::~RasVertexBucketPool() = default;

qo::RefNoCount<RasMeshVertexBuffer> RasVertexBucketPool::getBuffer(size_t vertices, size_t& capacity) {
    // A smaller buffer than asked for would be overrun by a caller that trusts its request.
    if (vertices > size_t(VBBucketSizes[kBucketCount - 1])) {
        capacity = 0;
        return nullptr;
    }
    // The check above keeps this from reaching the end of the map and keeps the cast in range. 600
    // vertices find the 1024 bucket, exactly 1024 find it too, and 0 finds 512.
    auto it = mBuckets.lower_bound(int(vertices));
    capacity = size_t(it->first);
    Bucket& bucket = it->second;
    // Capacity is already set here, so a caller must test the returned pointer, not the capacity,
    // to learn whether it got a buffer.
    if (bucket.next >= bucket.count) return nullptr;
    return bucket.buffers[size_t(bucket.next++)].get();
}

void RasVertexBucketPool::nextFrame() {
    for (auto& [size, bucket] : mBuckets) bucket.next = 0;
}

RasVertexPool::RasVertexPool(RasRen* renderer, VertexFormat format, size_t capacity)
    : mRenderer(renderer),
      mFormat(format),
      mCapacity(capacity),
      mStride(size_t(getVertexFormatInfo(format)->stride)),
      mBuffer(makeDynamicBuffer(renderer, format, capacity)),
      mShadow(new unsigned char[capacity * mStride]()) {}

RasVertexPool::~RasVertexPool() = default;

void* RasVertexPool::mapRange(size_t count, size_t& granted, size_t minimum) {
    // mUsed never passes mCapacity, so the subtraction cannot wrap, whereas adding count to mUsed
    // could. With capacity 1000 and 900 used, a request for 300 leaves n at 100: refused with
    // minimum 0 or 150, granted as 100 with minimum 50.
    const size_t n = count <= mCapacity - mUsed ? count : mCapacity - mUsed;
    if (n < count && (minimum == 0 || n < minimum)) {
        granted = 0;
        return nullptr;
    }
    granted = n;
    const size_t offset = mUsed * mStride;
    // Only one range is remembered, so a range must be unmapped before the next is mapped or it is
    // never uploaded.
    mMappedOffset = int(offset);
    mMappedLength = int(n * mStride);
    mUsed += n;
    mMapped = true;
    return mShadow.get() + offset;
}

void RasVertexPool::unmap() {
    mBuffer->updateRange(mMappedOffset, mMappedLength, mShadow.get() + mMappedOffset);
    mMapped = false;
}

} // namespace tesk
