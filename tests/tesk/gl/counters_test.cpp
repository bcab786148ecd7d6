/*
 * Draws through a real device and compares the profiler's counters for each finished frame with a
 * whole expected map, so a missing counter, a wrong value or an unexpected extra one fails alike.
 * The death tests then make draws the device must refuse and match the message it stops with.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "tests/tesk/gl/device_fixture.h"

namespace gltest {
namespace {

class DrawCountTest : public DeviceTest {
protected:
    // The counters of the frame just finished, by text.
    std::map<std::string, long long> finishFrame() {
        // The frame has to be closed before its data is read; closing it also starts the count
        // afresh for the next group of draws.
        profiler.nextFrame();
        std::map<std::string, long long> out;
        for (const auto& [name, value] : profiler.profileData().counters) out[name] = value;
        return out;
    }
};

TEST_F(DrawCountTest, DrawsCountCallsInstancesAndPrimitives) {
    const uint16_t zeros[30] = {};
    qo::Ref<IndexBuffer> ib = device->createIndexBuffer(IF_UInt16, sizeof zeros, BU_Static, 0);
    ib->setBits(zeros, sizeof zeros);
    device->setIndices(ib);
    // Throws away whatever set-up counted, since the profiler is one static object that outlives
    // each test's device.
    finishFrame();

    device->drawBatch(PRIM_Triangles, 0, 10, 5);
    EXPECT_EQ((std::map<std::string, long long>{{"draw batches", 1}, {"draw batch total", 5}, {"tris", 10}}),
              finishFrame());
    // Here the primitives are multiplied by the instances, 10 x 5 = 50, while drawBatch above
    // counts its 10 once.
    device->drawIndexedBatch(PRIM_Triangles, 0, 0, 0, 0, 10, 5);
    EXPECT_EQ((std::map<std::string, long long>{{"draw indexed batches", 1}, {"draw indexed batch total", 5},
                                                {"tris", 50}}),
              finishFrame());
    device->drawPrimitive(PRIM_Lines, 0, 4);
    // Two calls of 3 points each add up to 6.
    device->drawIndexedPrimitive(PRIM_Points, 0, 0, 0, 2, 3);
    device->drawIndexedPrimitive(PRIM_Points, 0, 0, 0, 0, 3);
    EXPECT_EQ((std::map<std::string, long long>{{"draw prim", 1}, {"lines", 4}, {"draw indexed prim", 2}, {"points", 6}}),
              finishFrame());
}

using DrawCountDeathTest = DrawCountTest;

TEST_F(DrawCountDeathTest, UnsupportedDrawsStopTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // llvmpipe runs threads of its own
    EXPECT_DEATH(device->drawPrimitive(PrimitiveType(3), 0, 1), "unsupported primitive type");
    // No index buffer is set yet, so this message also shows that the base vertex is checked
    // before the buffer.
    EXPECT_DEATH(device->drawIndexedPrimitive(PRIM_Triangles, 1, 0, 0, 0, 1),
                 "unsupported operation: non-zero base_vertex_index");
    EXPECT_DEATH(device->drawIndexedBatch(PRIM_Triangles, 2, 0, 0, 0, 1, 2),
                 "unsupported operation: non-zero base_vertex_index");
    // Must come before setIndices below, while the device still has no index buffer.
    EXPECT_DEATH(device->drawIndexedPrimitive(PRIM_Triangles, 0, 0, 0, 0, 1), "without an index buffer");
    // Creating and setting the buffer must succeed in this process; only the draws may stop.
    qo::Ref<IndexBuffer> odd = device->createIndexBuffer(IndexFormat(2), 6, BU_Static, 0);
    device->setIndices(odd);
    EXPECT_DEATH(device->drawIndexedPrimitive(PRIM_Triangles, 0, 0, 0, 0, 1), "unsupported index buffer format");
    EXPECT_DEATH(device->drawIndexedBatch(PRIM_Triangles, 0, 0, 0, 0, 1, 2), "unsupported index buffer format");
}

} // namespace
} // namespace gltest
