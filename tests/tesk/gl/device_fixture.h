// A real OpenGL device on the process's headless context, with its back buffer made and
// bound, and helpers that read pixels and OpenGL state back.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "tesk/gl_rasterizer.h"
#include "tesk/gl_rasterizer_private/gl.h"
#include "tesk/gl_rasterizer_private/gl_rasterizer.h"
#include "tesk/profiler.h"
#include "tests/support/egl_context.h"

namespace gltest {

using namespace tesk;
using namespace tesk::ras;

// The frame profiler the test devices count on.
inline Profiler& testProfiler() {
    static Profiler profiler;
    return profiler;
}

// 0.5 stored through the sRGB encoding.
constexpr int kSrgbHalf = 188;

class DeviceTest : public testsupport::GLTest {
protected:
    static constexpr int kWidth = 32;
    static constexpr int kHeight = 16;

    void SetUp() override {
        testsupport::GLTest::SetUp();
        if (HasFatalFailure()) return;
        device = createGLRasterizer(profiler, nullptr);
        gl = static_cast<GLRasterizer*>(device.get());
        device->resize(kWidth, kHeight);
        ASSERT_TRUE(device->beginScene());
    }
    void TearDown() override {
        device.reset();
        EXPECT_EQ(GLenum(GL_NO_ERROR), glGetError());
    }

    // RGBA bytes of the framebuffer bound for reading, rows bottom up.
    static std::vector<uint8_t> readPixels(int x, int y, int w, int h) {
        std::vector<uint8_t> px(size_t(w * h * 4));
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(x, y, w, h, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        return px;
    }
    static std::array<int, 4> pixel(int x, int y) {
        std::vector<uint8_t> p = readPixels(x, y, 1, 1);
        return {p[0], p[1], p[2], p[3]};
    }
    static GLint getInt(GLenum name) {
        GLint v = 0;
        glGetIntegerv(name, &v);
        return v;
    }
    void clearColour(float r, float g, float b, float a) { device->clear(CLEAR_Color, qo::Color4f{r, g, b, a}, 1.0f, 0); }

    Profiler& profiler = testProfiler();
    std::unique_ptr<Rasterizer> device;
    GLRasterizer* gl = nullptr;
};

} // namespace gltest
