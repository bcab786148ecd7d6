// Frame time of the drawing device against a minimal hand-written OpenGL program that draws
// the same with the same shaders on the same headless context: one full-window textured quad
// (the launcher's only drawing) and many small textured quads. Each frame ends with glFinish so
// that both sides pay for the same GPU work.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/bench_gl.h"
#include "qo/color.h"
#include "tesk/gl_rasterizer.h"
#include "tesk/gl_rasterizer_private/gl.h"
#include "tesk/parameterblock.h"
#include "tesk/rasmesh.h"
#include "tesk/stdio_filesystem.h"
#include "tesk/profiler.h"
#include "tests/support/egl_context.h"

namespace {

using namespace tesk;
using namespace tesk::ras;

// Draws the same quads in two ways, with direct OpenGL calls and through the rasterizer device, so
// that the difference in frame time is the cost of the device layer. Both sides take their
// shaders, vertices, indices and texture bytes from the shared constants and helpers here, and
// their frame methods take the same list of transforms, one draw call for each. Setup happens in
// the constructors, outside the timed loop, and needs a current context, so the benchmarks check
// for one first. Any change to the work on one side has to be matched on the other, or the
// comparison loses its meaning.
const char* const kVs =
    "#version 120\n"
    "attribute vec3 a_Position;\nattribute vec4 a_Color;\nattribute vec2 a_TexCoord;\n"
    "uniform mat4 u_WorldViewProjTransform;\n"
    "varying vec4 v_Color;\nvarying vec2 v_TexCoord;\n"
    "void main() { v_Color = a_Color; v_TexCoord = a_TexCoord;"
    " gl_Position = u_WorldViewProjTransform * vec4(a_Position, 1.0); }\n";
// The texture bytes are uploaded as RGBA in HandWritten but read as BGRA, so the swizzle puts red
// and blue in their places.
const char* const kPs =
    "#version 120\nuniform sampler2D u_Texture;\nvarying vec4 v_Color;\nvarying vec2 v_TexCoord;\n"
    "void main() { gl_FragColor = texture2D(u_Texture, v_TexCoord).bgra * v_Color; }\n";

constexpr int kW = testsupport::EglContext::kWidth, kH = testsupport::EglContext::kHeight;

// Packed to 24 bytes: position at 0, colour at 12, texture coordinates at 16. The attribute
// pointers in HandWritten::frame repeat these offsets as numbers, and the device's vertex format
// has to describe the same layout.
struct Vertex {
    float x, y, z;
    qo::Color4b c;
    float u, v;
};

// The corners span -1 to 1 in clip space, so the identity transform fills the window.
const Vertex kQuad[4] = {{-1, -1, 0, {255, 255, 255, 255}, 0, 0},
                         {1, -1, 0, {255, 255, 255, 255}, 1, 0},
                         {1, 1, 0, {255, 255, 255, 255}, 1, 1},
                         {-1, 1, 0, {255, 255, 255, 255}, 0, 1}};
// Two triangles that share the diagonal from corner 0 to corner 2.
const uint16_t kIndices[6] = {0, 1, 2, 0, 2, 3};

// Transforms of n small quads spread over the window.
std::vector<qo::Mat4x4f> smallQuads(int n) {
    std::vector<qo::Mat4x4f> out;
    for (int i = 0; i < n; ++i) {
        // Fills a grid of 32 columns and 32 rows: quad 33 lands in column 1, row 1, at about
        // (-0.89, -0.89). Rows wrap after 1024 quads, so a larger count draws over the first ones
        // again. At scale 0.03 a quad is 0.06 wide against a spacing of 0.059, so neighbours just
        // touch.
        const float x = -0.95f + 1.9f * float(i % 32) / 32.0f, y = -0.95f + 1.9f * float(i / 32 % 32) / 32.0f;
        out.push_back(qo::Mat4x4f::scaleTranslation({0.03f, 0.03f, 1.0f}, {x, y, 0.0f}));
    }
    return out;
}

// A fixed pattern for a 256 x 256 texture of four bytes per texel, wrapping at 256: byte 9 is 279
// - 256 = 23. Both sides call this, so they sample identical data.
std::vector<uint8_t> texels() {
    std::vector<uint8_t> t(256 * 256 * 4);
    for (size_t i = 0; i < t.size(); ++i) t[i] = uint8_t(i * 31);
    return t;
}

// [SECTION] Hand-written OpenGL

struct HandWritten {
    GLuint program = 0, vbo = 0, ibo = 0, texture = 0;
    benchgl::Framebuffer target;
    GLint mvp = -1;

    HandWritten() {
        // The device's gamma-correct pipeline: sRGB framebuffer writes on.
        glEnable(GL_FRAMEBUFFER_SRGB);
        // Dithering is on by default in OpenGL.
        glDisable(GL_DITHER);
        program = benchgl::link(kVs, kPs);
        glUseProgram(program);
        mvp = glGetUniformLocation(program, "u_WorldViewProjTransform");
        // Sets the sampler to texture unit 0, the unit frame() binds the texture to. glUniform
        // acts on the program in use, so glUseProgram has to come first.
        glUniform1i(glGetUniformLocation(program, "u_Texture"), 0);
        glGenBuffers(1, &vbo);
        glBindBuffer(GL_ARRAY_BUFFER, vbo);
        glBufferData(GL_ARRAY_BUFFER, sizeof kQuad, kQuad, GL_STATIC_DRAW);
        glGenBuffers(1, &ibo);
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, ibo);
        glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof kIndices, kIndices, GL_STATIC_DRAW);
        std::vector<uint8_t> t = texels();
        glGenTextures(1, &texture);
        glBindTexture(GL_TEXTURE_2D, texture);
        // The default minification filter expects mipmaps; with only level 0 uploaded the texture
        // would be incomplete and not sample properly.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        // The sRGB format makes sampling decode to linear values, and the sRGB framebuffer encodes
        // them again on writing.
        glTexImage2D(GL_TEXTURE_2D, 0, GL_SRGB8_ALPHA8, 256, 256, 0, GL_RGBA, GL_UNSIGNED_BYTE, t.data());
        target.create(kW, kH, GL_SRGB8, true);
    }
    ~HandWritten() {
        glDeleteTextures(1, &texture);
        glDeleteBuffers(1, &vbo);
        glDeleteBuffers(1, &ibo);
    }
    // Sets the whole state anew each frame and then changes just the matrix between draws, so the
    // per-quad cost is one uniform upload and one draw call.
    void frame(const std::vector<qo::Mat4x4f>& transforms) {
        glBindFramebuffer(GL_FRAMEBUFFER, target.fbo);
        glViewport(0, 0, kW, kH);
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        glUseProgram(program);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, texture);
        glBindBuffer(GL_ARRAY_BUFFER, vbo);
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, ibo);
        const GLint pos = glGetAttribLocation(program, "a_Position"), col = glGetAttribLocation(program, "a_Color"),
                    tc = glGetAttribLocation(program, "a_TexCoord");
        glEnableVertexAttribArray(GLuint(pos));
        glEnableVertexAttribArray(GLuint(col));
        glEnableVertexAttribArray(GLuint(tc));
        glVertexAttribPointer(GLuint(pos), 3, GL_FLOAT, GL_FALSE, sizeof(Vertex), nullptr);
        // GL_TRUE normalises the colour bytes, so 255 reaches the shader as 1.0.
        glVertexAttribPointer(GLuint(col), 4, GL_UNSIGNED_BYTE, GL_TRUE, sizeof(Vertex), reinterpret_cast<void*>(12));
        glVertexAttribPointer(GLuint(tc), 2, GL_FLOAT, GL_FALSE, sizeof(Vertex), reinterpret_cast<void*>(16));
        for (const qo::Mat4x4f& m : transforms) {
            glUniformMatrix4fv(mvp, 1, GL_FALSE, m.m);
            // With an element buffer bound, the null pointer means offset 0 into that buffer.
            glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_SHORT, nullptr);
        }
        glBindFramebuffer(GL_READ_FRAMEBUFFER, target.fbo);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
        // The scene is drawn off screen and then copied to the window's framebuffer, the
        // counterpart of present() on the device side. Source and destination have the same size,
        // so nearest filtering copies pixel for pixel.
        glBlitFramebuffer(0, 0, kW, kH, 0, 0, kW, kH, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        glFinish();
    }
};

// [SECTION] Through the device

struct ThroughDevice {
    std::string root;
    qo::Ref<Filesystem> fs;
    std::unique_ptr<Rasterizer> device;
    qo::Ref<HalShaderProgram> program;
    qo::Ref<RasMeshVertexBuffer> vb;
    qo::Ref<IndexBuffer> ib;
    qo::Ref<Texture> texture;
    int mvpSlot = -1, textureSlot = -1;

    ThroughDevice() {
        // mkdtemp rewrites the X characters in place, so it needs the string's own writable
        // buffer.
        std::string tmpl = (std::filesystem::temp_directory_path() / "gl-bench-XXXXXX").string();
        root = mkdtemp(tmpl.data());
        std::filesystem::create_directory(root + "/shaders");
        // The stream is a temporary that closes at the end of the statement, so the source is
        // fully on disk before the device reads it.
        std::ofstream(root + "/shaders/bench.vs") << kVs;
        std::ofstream(root + "/shaders/bench.ps") << kPs;
        fs = createStdioFilesystem();
        fs->mount(root, "/", false);
        device = createGLRasterizer(benchgl::profiler(), nullptr);
        device->resize(kW, kH);
        program = device->createShaderProgram(device->createVertexShader(fs, "bench.vs"),
                                              device->createPixelShader(fs, "bench.ps"));
        qo::Ref<VertexBuffer> dev = device->createVertexBuffer(sizeof kQuad, BU_Static, 0);
        vb = new RasMeshVertexBuffer(VF_Position3Color4bTexCoord2, getVertexFormatInfo(VF_Position3Color4bTexCoord2),
                                     buildVertexElements(VF_Position3Color4bTexCoord2), 4, dev);
        vb->setBits(kQuad, sizeof kQuad);
        ib = device->createIndexBuffer(IF_UInt16, sizeof kIndices, BU_Static, 0);
        ib->setBits(kIndices, sizeof kIndices);
        // One level with linear filtering, like the hand-written texture.
        texture = device->getTextureFactory()->createTexture(TF_A8R8G8B8, 256, 256, 1, TF_MagLinear | TF_MinLinear,
                                                             true, 0);
        std::vector<uint8_t> t = texels();
        texture->setBits(0, t.data(), 0, TCF_PositiveX);
        // The table knows the uniforms without the "u_" prefix they carry in the shader source.
        // Looking the slots up once keeps string searches out of the timed frames.
        mvpSlot = device->getBindingTable()->getSlot("WorldViewProjTransform");
        textureSlot = device->getBindingTable()->getSlot("Texture");
    }
    // The program, buffers and texture are let go before the device that created them, and the
    // shader directory is removed last.
    ~ThroughDevice() {
        program = nullptr;
        vb = nullptr;
        ib = nullptr;
        texture = nullptr;
        device.reset();
        std::filesystem::remove_all(root);
    }
    void frame(const std::vector<qo::Mat4x4f>& transforms) {
        device->beginScene();
        device->clear(CLEAR_Color | CLEAR_Depth, qo::Color4f(0, 0, 0, 1), 1.0f, 0);
        device->setShaderProgram(program);
        device->setStreamSource(vb.get());
        device->setIndices(ib);
        // The texture stays the same for the whole frame, so it is set once, before the loop.
        program->textureBlock->setTexture(textureSlot, texture);
        for (const qo::Mat4x4f& m : transforms) {
            // The matrix has to be in the parameter block before the draw that uses it. The draw
            // covers 4 vertices and 2 triangles, the same six indices as the hand-written call.
            program->parameterBlock->setMatrix(mvpSlot, m);
            device->drawIndexedPrimitive(PRIM_Triangles, 0, 0, 4, 0, 2);
        }
        device->endScene();
        device->getPresenter()->present();
        glFinish();
    }
};

// A single draw per frame, so the time is mostly clearing, filling and copying the window; the
// small quads show the cost per draw call instead.
void BM_HandWrittenFullWindowQuad(benchmark::State& state) {
    if (!benchgl::contextReady(state)) return;
    HandWritten gl;
    const std::vector<qo::Mat4x4f> one(1, qo::Mat4x4f::identity());
    for (auto _ : state) gl.frame(one);
}

void BM_DeviceFullWindowQuad(benchmark::State& state) {
    if (!benchgl::contextReady(state)) return;
    ThroughDevice d;
    const std::vector<qo::Mat4x4f> one(1, qo::Mat4x4f::identity());
    for (auto _ : state) d.frame(one);
}

void BM_HandWrittenSmallQuads(benchmark::State& state) {
    if (!benchgl::contextReady(state)) return;
    HandWritten gl;
    const std::vector<qo::Mat4x4f> quads = smallQuads(int(state.range(0)));
    for (auto _ : state) gl.frame(quads);
}

void BM_DeviceSmallQuads(benchmark::State& state) {
    if (!benchgl::contextReady(state)) return;
    ThroughDevice d;
    const std::vector<qo::Mat4x4f> quads = smallQuads(int(state.range(0)));
    for (auto _ : state) d.frame(quads);
}

BENCHMARK(BM_HandWrittenFullWindowQuad)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeviceFullWindowQuad)->Unit(benchmark::kMicrosecond);
// 1000 quads fit the 32 x 32 grid without wrapping. The count must equal the one for the device
// benchmark for the two times to be comparable.
BENCHMARK(BM_HandWrittenSmallQuads)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeviceSmallQuads)->Arg(1000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
