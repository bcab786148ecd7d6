/*
 * Follows vertex and index buffers of the OpenGL device from staging through upload, mapping and
 * release to deletion. A test creates a buffer through the device, stages bytes with setBits and
 * lets bindBuffer move them into OpenGL, then reads them back by the buffer's OpenGL name.
 * Dropping the last reference hands the buffer to the rasterizer's pool or trash, and calls of
 * endScene decide how long it stays there. The tests therefore count ends of scene and ask
 * glIsBuffer about names saved before the release.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tesk/gl_rasterizer_private/gl_buffers.h"
#include "tests/tesk/gl/device_fixture.h"

namespace gltest {
namespace {

class BufferTest : public DeviceTest {
protected:
    static std::vector<uint8_t> contents(GLenum target, GLuint name, size_t bytes) {
        // The fill value shows up in a comparison if OpenGL refuses the read, because a failed
        // glGetBufferSubData leaves the memory as it was.
        std::vector<uint8_t> out(bytes, 0xCD);
        glBindBuffer(target, name);
        glGetBufferSubData(target, 0, GLsizeiptr(bytes), out.data());
        return out;
    }
    // The cast is unchecked and holds only for buffers made by the OpenGL device.
    static GLVertexBuffer* vb(const qo::Ref<VertexBuffer>& b) { return static_cast<GLVertexBuffer*>(b.get()); }
    static GLIndexBuffer* ib(const qo::Ref<IndexBuffer>& b) { return static_cast<GLIndexBuffer*>(b.get()); }
};

TEST_F(BufferTest, StagedContentsReachOpenGLAtTheFirstBind) {
    qo::Ref<VertexBuffer> b = device->createVertexBuffer(8, BU_Static, 0);
    const uint8_t first[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    const uint8_t second[4] = {1, 2, 3, 4};
    const uint8_t longer[12] = {5, 5, 5, 5, 5, 5, 5, 5, 6, 6, 6, 6};
    b->setBits(first, 8);
    b->setBits(second, 4);  // the same block: bytes 4 to 7 keep the first contents
    // setBits alone makes no OpenGL object; the name stays 0 until the first bind.
    EXPECT_EQ(0u, vb(b)->glName());
    vb(b)->bindBuffer();
    ASSERT_NE(0u, vb(b)->glName());
    EXPECT_FALSE(vb(b)->hasStaging());
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4, 9, 9, 9, 9}), contents(GL_ARRAY_BUFFER, vb(b)->glName(), 8));
    // Re-upload into the existing storage; data longer than the buffer is cut.
    b->setBits(longer, sizeof longer);
    vb(b)->bindBuffer();
    // Of the 12 bytes offered the eight 5s fit and the four 6s are dropped.
    EXPECT_EQ(std::vector<uint8_t>(8, 5), contents(GL_ARRAY_BUFFER, vb(b)->glName(), 8));

    qo::Ref<IndexBuffer> i = device->createIndexBuffer(IF_UInt16, 4, BU_Dynamic, 0);
    ib(i)->bindBuffer();  // no staged contents: no storage
    // Starting at -1 keeps a query that writes nothing from passing as size 0. The query reads
    // whatever is bound, so it relies on bindBuffer leaving this buffer bound.
    GLint size = -1;
    glGetBufferParameteriv(GL_ELEMENT_ARRAY_BUFFER, GL_BUFFER_SIZE, &size);
    EXPECT_EQ(0, size);
    i->setBits(second, 4);
    ib(i)->bindBuffer();
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4}), contents(GL_ELEMENT_ARRAY_BUFFER, ib(i)->glName(), 4));
}

TEST_F(BufferTest, ContentsFromAWorkerThreadUploadOnTheContextThread) {
    qo::Ref<VertexBuffer> b = device->createVertexBuffer(1024, BU_Dynamic, 0);
    std::thread worker([&b] {
        std::vector<uint8_t> data(1024);
        // The product wraps at 256, so index 37 gives 259, stored as 3; the check below wraps the
        // same way.
        for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
        b->setBits(data.data(), data.size());
    });
    // The join orders the worker's setBits before the bind, which makes the OpenGL calls on this
    // thread.
    worker.join();
    vb(b)->bindBuffer();
    std::vector<uint8_t> got = contents(GL_ARRAY_BUFFER, vb(b)->glName(), 1024);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(uint8_t(i * 7), got[i]) << i;
}

TEST_F(BufferTest, MapAndUpdateRange) {
    qo::Ref<VertexBuffer> b = device->createVertexBuffer(8, BU_Dynamic, 0);
    // With no OpenGL object yet mapRange returns null, whereas map below makes the object itself.
    EXPECT_EQ(nullptr, b->mapRange(0, 4));
    b->unmap();  // without a map: nothing
    EXPECT_FALSE(b->isMapped());
    auto* p = static_cast<uint8_t*>(b->map());  // never bound: the object is made first
    ASSERT_NE(nullptr, p);
    EXPECT_TRUE(b->isMapped());
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(i);
    b->unmap();
    EXPECT_FALSE(b->isMapped());
    uint8_t patch[2] = {40, 41};
    // Offset 3 and length 2 replace bytes 3 and 4 and leave their neighbours alone.
    b->updateRange(3, 2, patch);
    EXPECT_EQ((std::vector<uint8_t>{0, 1, 2, 40, 41, 5, 6, 7}), contents(GL_ARRAY_BUFFER, vb(b)->glName(), 8));
}

TEST_F(BufferTest, SmallBuffersArePooledUntilTheFourthEndOfScene) {
    // The limit is inclusive: a buffer of exactly this size is pooled, one byte more is not.
    const size_t MiB = GLRasterizer::kPoolLimit;
    qo::Ref<VertexBuffer> b = device->createVertexBuffer(MiB, BU_Static, 0);
    vb(b)->bindBuffer();
    // Kept for comparing identity; the pool still owns the object after the release, so a new
    // buffer cannot take its address.
    VertexBuffer* first = b.get();
    const GLuint name = vb(b)->glName();
    b = nullptr;
    EXPECT_EQ(1u, gl->pooledBufferCount());
    for (int i = 0; i < 3; ++i) device->endScene();
    EXPECT_TRUE(glIsBuffer(name));
    // Same size within three ends of scene: the same object, OpenGL buffer intact.
    b = device->createVertexBuffer(MiB, BU_Dynamic, 0);
    EXPECT_EQ(first, b.get());
    EXPECT_EQ(name, vb(b)->glName());
    EXPECT_EQ(BU_Static, vb(b)->use());  // keeps the usage it was made with
    // Another size or a stream request makes a new buffer.
    qo::Ref<VertexBuffer> other = device->createVertexBuffer(MiB - 1, BU_Static, 0);
    EXPECT_NE(first, other.get());
    b = nullptr;
    // The buffer just released has the right size, yet a stream request passes it over.
    qo::Ref<VertexBuffer> stream = device->createVertexBuffer(MiB, BU_Stream, 0);
    EXPECT_NE(first, stream.get());
    stream = nullptr;
    EXPECT_EQ(2u, gl->pooledBufferCount());  // a stream buffer is pooled on release too
    // The count starts again with the second release, so the three ends of scene from before its
    // reuse no longer matter.
    for (int i = 0; i < 3; ++i) device->endScene();
    EXPECT_TRUE(glIsBuffer(name));
    device->endScene();
    EXPECT_FALSE(glIsBuffer(name));
    EXPECT_EQ(0u, gl->pooledBufferCount());
}

TEST_F(BufferTest, LargeBuffersGoAtTheNextEndOfScene) {
    qo::Ref<VertexBuffer> b = device->createVertexBuffer(GLRasterizer::kPoolLimit + 1, BU_Static, 0);
    vb(b)->bindBuffer();
    const GLuint name = vb(b)->glName();
    b = nullptr;
    // One byte over the limit sends the buffer to the trash, where its OpenGL object lives until
    // the next end of scene.
    EXPECT_EQ(0u, gl->pooledBufferCount());
    EXPECT_EQ(1u, gl->trashedObjectCount());
    EXPECT_TRUE(glIsBuffer(name));
    device->endScene();
    EXPECT_FALSE(glIsBuffer(name));
}

TEST_F(BufferTest, IndexBufferPoolKeepsIndexFormatsApart) {
    qo::Ref<IndexBuffer> small = device->createIndexBuffer(IF_UInt16, 64, BU_Static, 0);
    IndexBuffer* released = small.get();
    small = nullptr;
    // The size matches the pooled buffer, so only the index format can keep the two apart.
    qo::Ref<IndexBuffer> wide = device->createIndexBuffer(IF_UInt32, 64, BU_Static, 0);
    EXPECT_NE(released, wide.get());
    EXPECT_EQ(IF_UInt32, ib(wide)->format());
    qo::Ref<IndexBuffer> again = device->createIndexBuffer(IF_UInt16, 64, BU_Static, 0);
    EXPECT_EQ(released, again.get());
}

TEST_F(BufferTest, MemoryTrackerFollowsCreationReleaseAndReuse) {
    const auto desc = makeResourceDescriptor(8, RT_VertexBuffer);
    RasterizerResourceMemoryTracker& t = device->memoryTracker();
    qo::Ref<VertexBuffer> b = device->createVertexBuffer(100, BU_Static, 8);
    EXPECT_EQ(100u, t.total(desc));
    // A pooled buffer counts for nothing in the tracker, although its memory is still there.
    b = nullptr;
    EXPECT_EQ(0u, t.total(desc));
    b = device->createVertexBuffer(100, BU_Static, 9);  // reused under the new category
    EXPECT_EQ(0u, t.total(desc));
    EXPECT_EQ(100u, t.total(makeResourceDescriptor(9, RT_VertexBuffer)));
    qo::Ref<IndexBuffer> i = device->createIndexBuffer(IF_UInt32, 40, BU_Static, 0);
    // The size argument is in bytes whatever the index format: 40, not 40 indices of 4 bytes.
    EXPECT_EQ(40u, t.total(makeResourceDescriptor(0, RT_IndexBuffer)));
}

TEST_F(BufferTest, ReleasesFromManyThreadsReachThePool) {
    constexpr int kThreads = 4, kEach = 50;
    std::vector<qo::Ref<VertexBuffer>> buffers;
    for (int i = 0; i < kThreads * kEach; ++i) buffers.push_back(device->createVertexBuffer(256 + size_t(i), BU_Static, 0));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&buffers, t] {
            for (int i = 0; i < kEach; ++i) {
                // Each thread keeps to its own 50 slots, thread 2 to 100 through 149, so the
                // vector needs no lock.
                buffers[size_t(t * kEach + i)]->setBits("abcd", 4);
                // This drops the last reference, so the release itself runs on the worker thread.
                buffers[size_t(t * kEach + i)] = nullptr;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(size_t(kThreads * kEach), gl->pooledBufferCount());
    for (int i = 0; i < 4; ++i) device->endScene();
    EXPECT_EQ(0u, gl->pooledBufferCount());
}

TEST_F(BufferTest, BuffersOutliveTheirDevice) {
    qo::Ref<VertexBuffer> b = device->createVertexBuffer(16, BU_Static, 0);
    qo::Ref<IndexBuffer> i = device->createIndexBuffer(IF_UInt16, 16, BU_Static, 0);
    vb(b)->bindBuffer();
    const GLuint name = vb(b)->glName();
    device.reset();
    EXPECT_FALSE(glIsBuffer(name));  // orphaning deleted the OpenGL object
    // The wrapper forgets its name along with the object, so it cannot refer to a name OpenGL may
    // hand out again.
    EXPECT_EQ(0u, vb(b)->glName());
    b->setBits("abcd", 4);  // still a valid object
    b = nullptr;            // deleted at once, no device involved
    i = nullptr;
}

} // namespace
} // namespace gltest
