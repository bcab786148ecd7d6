// The vertex pools over the real device: bucket choice and limits, the per-frame reset, the
// refusal of requests above the largest bucket, and range reservation with its upload.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "tesk/gl_rasterizer_private/gl_buffers.h"
#include "tesk/rasren_private/rasren_vertex_pool.h"
#include "tests/tesk/gl/renderer_fixture.h"

namespace gltest {
namespace {

using VertexPoolTest = RendererTest;

TEST_F(VertexPoolTest, BucketsHoldTheirFixedNumberOfBuffersEachFrame) {
    RasVertexBucketPool pool(ren.get(), VF_TexCoord4);
    EXPECT_EQ(16, pool.stride());
    // Every bucket runs out after its count, and every buffer handed out in a frame is another.
    size_t buffers = 0, vertices = 0;
    std::set<RasMeshVertexBuffer*> seen;
    for (int b = 0; b < RasVertexBucketPool::kBucketCount; ++b) {
        const size_t size = size_t(RasVertexBucketPool::VBBucketSizes[b]);
        SCOPED_TRACE(size);
        for (int i = 0; i < RasVertexBucketPool::VBBufferCounts[b]; ++i) {
            size_t capacity = 0;
            RasMeshVertexBuffer* buffer = pool.getBuffer(size, capacity).get();
            ASSERT_NE(nullptr, buffer);
            EXPECT_EQ(size, capacity);
            EXPECT_EQ(int(size), buffer->vertexCount);
            EXPECT_EQ(VF_TexCoord4, buffer->format);
            EXPECT_TRUE(seen.insert(buffer).second);
            ++buffers;
            vertices += capacity;
        }
        size_t capacity = 0;
        EXPECT_EQ(nullptr, pool.getBuffer(size, capacity).get());
    }
    EXPECT_EQ(183u, buffers);
    EXPECT_EQ(1769472u, vertices);
    // After the reset the same buffers come back, first one first.
    pool.nextFrame();
    size_t capacity = 0;
    RasMeshVertexBuffer* again = pool.getBuffer(512, capacity).get();
    EXPECT_TRUE(seen.count(again));
}

TEST_F(VertexPoolTest, RequestsGoToTheSmallestBucketThatHoldsThem) {
    RasVertexBucketPool pool(ren.get(), VF_TexCoord4);
    struct Case {
        size_t vertices, capacity;
    };
    const Case cases[] = {{0, 512},        {1, 512},           {512, 512},       {513, 1024},
                          {600, 1024},     {131072, 131072},   {131073, 524288}, {524288, 524288},
                          {524289, 0},     {1000000, 0}};
    for (const Case& c : cases) {
        pool.nextFrame();
        size_t capacity = 12345;
        RasMeshVertexBuffer* buffer = pool.getBuffer(c.vertices, capacity).get();
        EXPECT_EQ(c.capacity, capacity) << c.vertices;
        // Above the largest bucket the request is refused rather than given a smaller buffer.
        EXPECT_EQ(c.capacity != 0, buffer != nullptr) << c.vertices;
        if (buffer) {
            EXPECT_GE(size_t(buffer->vertexCount), c.vertices);
        }
    }
}

TEST_F(VertexPoolTest, AFullBucketDoesNotFallBackAndTheResetRestartsIt) {
    RasVertexBucketPool pool(ren.get(), VF_TexCoord4);
    std::vector<RasMeshVertexBuffer*> first;
    size_t capacity = 0;
    for (int i = 0; i < 32; ++i) first.push_back(pool.getBuffer(600, capacity).get());
    EXPECT_EQ(nullptr, pool.getBuffer(600, capacity).get());  // the 33rd
    EXPECT_EQ(1024u, capacity);
    EXPECT_EQ(nullptr, pool.getBuffer(1024, capacity).get());
    EXPECT_NE(nullptr, pool.getBuffer(2048, capacity).get());  // other buckets are untouched
    // A refused oversized request takes nothing from the largest bucket.
    EXPECT_EQ(nullptr, pool.getBuffer(1000000, capacity).get());
    EXPECT_NE(nullptr, pool.getBuffer(524288, capacity).get());
    EXPECT_EQ(nullptr, pool.getBuffer(524288, capacity).get());
    pool.nextFrame();
    for (int i = 0; i < 32; ++i) EXPECT_EQ(first[size_t(i)], pool.getBuffer(600, capacity).get()) << i;
}

class RangePoolTest : public RendererTest {
protected:
    // The pool's device buffer as OpenGL holds it.
    static std::vector<uint8_t> deviceBytes(RasVertexPool& pool) {
        auto* gl = static_cast<ras::GLVertexBuffer*>(pool.buffer()->deviceBuffer.get());
        gl->bindBuffer();
        std::vector<uint8_t> out(gl->bytes());
        glGetBufferSubData(GL_ARRAY_BUFFER, 0, GLsizeiptr(out.size()), out.data());
        return out;
    }
};

TEST_F(RangePoolTest, RangesAreGrantedWholeOrDownToTheMinimum) {
    RasVertexPool pool(ren.get(), VF_TexCoord4, 100);
    const size_t stride = pool.stride();
    ASSERT_EQ(16u, stride);
    size_t granted = 99;
    auto* first = static_cast<uint8_t*>(pool.mapRange(90, granted, 0));
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(90u, granted);
    EXPECT_TRUE(pool.mapped());
    std::memset(first, 0x33, 90 * stride);
    pool.unmap();
    EXPECT_FALSE(pool.mapped());

    struct Case {
        size_t count, minimum;
        size_t granted;  // 0: refused
    };
    // 10 vertices remain.
    const Case refused[] = {{20, 0, 0}, {20, 15, 0}, {11, 11, 0}};
    for (const Case& c : refused) {
        granted = 99;
        EXPECT_EQ(nullptr, pool.mapRange(c.count, granted, c.minimum)) << c.count << "/" << c.minimum;
        EXPECT_EQ(0u, granted);
        EXPECT_EQ(90u, pool.used());
        EXPECT_FALSE(pool.mapped());  // a refusal leaves it as it was
    }
    auto* rest = static_cast<uint8_t*>(pool.mapRange(20, granted, 5));
    ASSERT_EQ(first + 90 * stride, rest);
    EXPECT_EQ(10u, granted);
    EXPECT_EQ(int(90 * stride), pool.mappedOffset());
    EXPECT_EQ(int(10 * stride), pool.mappedLength());
    std::memset(rest, 0x11, 10 * stride);
    std::memset(first, 0x22, 90 * stride);  // written but never unmapped again: not uploaded
    pool.unmap();
    const std::vector<uint8_t> bytes = deviceBytes(pool);
    for (size_t i = 0; i < bytes.size(); ++i)
        ASSERT_EQ(i < 90 * stride ? 0x33 : 0x11, bytes[i]) << "byte " << i;
    // The pool is full until the next frame.
    EXPECT_EQ(nullptr, pool.mapRange(1, granted, 1));
    pool.nextFrame();
    EXPECT_EQ(first, pool.mapRange(100, granted, 0));
    EXPECT_EQ(100u, granted);
}

TEST_F(RangePoolTest, RangesOfOneFrameNeverOverlapAndAWholeFitIgnoresTheMinimum) {
    RasVertexPool pool(ren.get(), VF_TexCoord4, 1000);
    size_t granted = 0;
    std::vector<std::pair<uint8_t*, size_t>> ranges;
    for (size_t count : {10u, 1u, 300u, 0u, 689u}) {
        auto* p = static_cast<uint8_t*>(pool.mapRange(count, granted, 500));
        ASSERT_NE(nullptr, p) << count;
        EXPECT_EQ(count, granted);
        std::memset(p, int(ranges.size() + 1), count * pool.stride());
        pool.unmap();
        ranges.emplace_back(p, count);
    }
    EXPECT_EQ(1000u, pool.used());
    // Each range still holds what was written into it: later ones did not overwrite it.
    const std::vector<uint8_t> bytes = deviceBytes(pool);
    uint8_t* base = ranges.front().first;
    for (size_t r = 0; r < ranges.size(); ++r)
        for (size_t i = 0; i < ranges[r].second * pool.stride(); ++i) {
            ASSERT_EQ(r + 1, ranges[r].first[i]) << "range " << r;
            ASSERT_EQ(r + 1, bytes[size_t(ranges[r].first - base) + i]) << "range " << r;
        }
}

} // namespace
} // namespace gltest
