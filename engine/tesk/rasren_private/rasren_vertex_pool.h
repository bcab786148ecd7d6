// Dynamic vertex buffers for geometry rebuilt every frame (the virtual texture engines' page
// quads), all made up front so that nothing is allocated while a frame is drawn.
//
// RasVertexBucketPool hands out whole buffers of fixed sizes, each at most once per frame;
// RasVertexPool hands out consecutive ranges of one large buffer, written into a CPU shadow copy
// and uploaded range by range. What a pool hands out stays valid until its next nextFrame().
//
// Does not: grow, or hand out less than was asked for without the caller agreeing to it.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <vector>

#include "qo/counted.h"
#include "tesk/mesh.h"
#include "tesk/rasmesh.h"

namespace tesk {

class RasRen;

class RasVertexBucketPool {
public:
    static constexpr int kBucketCount = 10;
    // Sizes in vertices and the number of buffers of each.
    static const int VBBucketSizes[kBucketCount];
    static const int VBBufferCounts[kBucketCount];

    RasVertexBucketPool(RasRen* renderer, VertexFormat format);
    virtual ~RasVertexBucketPool();

    // The next free buffer of the smallest bucket that holds vertices, with capacity set to that
    // bucket's size. Null when that bucket is used up this frame (a larger one is not tried), and
    // null with capacity 0 when vertices is more than the largest bucket holds.
    qo::RefNoCount<RasMeshVertexBuffer> getBuffer(size_t vertices, size_t& capacity);
    // Every buffer may be handed out again.
    void nextFrame();

    RasRen* renderer() const { return mRenderer; }
    VertexFormat format() const { return mFormat; }
    int stride() const { return mStride; }

private:
    struct Bucket {
        int count = 0;
        int next = 0;
        std::vector<qo::Ref<RasMeshVertexBuffer>> buffers;
    };

    RasRen* mRenderer;
    VertexFormat mFormat;
    int mStride;
    std::map<int, Bucket> mBuckets;
};

class RasVertexPool {
public:
    RasVertexPool(RasRen* renderer, VertexFormat format, size_t capacity);
    virtual ~RasVertexPool();

    // Reserves count vertices after this frame's used part and returns where in the shadow copy
    // to write them. When fewer remain, the rest is granted only if it is at least minimum
    // (minimum 0: all or nothing); a refusal returns null with granted 0 and changes nothing.
    void* mapRange(size_t count, size_t& granted, size_t minimum);
    // Uploads the last mapped range to the buffer (context thread).
    void unmap();
    void nextFrame() { mUsed = 0; }

    RasRen* renderer() const { return mRenderer; }
    qo::RefNoCount<RasMeshVertexBuffer> buffer() const { return mBuffer.get(); }
    VertexFormat format() const { return mFormat; }
    size_t capacity() const { return mCapacity; }
    size_t stride() const { return mStride; }
    size_t used() const { return mUsed; }
    int mappedOffset() const { return mMappedOffset; }
    int mappedLength() const { return mMappedLength; }
    // A granted range waits for unmap().
    bool mapped() const { return mMapped; }

private:
    bool mMapped = false;
    RasRen* mRenderer;
    VertexFormat mFormat;
    size_t mCapacity;
    size_t mStride;
    size_t mUsed = 0;
    qo::Ref<RasMeshVertexBuffer> mBuffer;
    std::unique_ptr<unsigned char[]> mShadow;
    int mMappedOffset = 0;
    int mMappedLength = 0;
};

} // namespace tesk
