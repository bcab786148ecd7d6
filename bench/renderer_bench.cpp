// Frame time of the renderer's present against a minimal hand-written OpenGL program that draws
// the same with the same shader files (the bundle's launcher effect) on the same headless
// context: one full-window textured quad (the launcher's only drawing) and a scene of many
// small textured quads. Each frame ends with glFinish so that both sides pay for the same GPU
// work.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/support/bench_gl.h"
#include "qo/color.h"
#include "tesk/gl_rasterizer.h"
#include "tesk/gl_rasterizer_private/gl.h"
#include "tesk/profiler.h"
#include "tesk/rasren.h"
#include "tesk/rasren_private/rasren_effect.h"
#include "tesk/rasren_private/rasren_viewport.h"
#include "tesk/stdio_filesystem.h"
#include "tests/support/egl_context.h"

namespace {

using namespace tesk;

// Taken from the test context, so that both sides render at the size of its surface.
constexpr int kW = testsupport::EglContext::kWidth, kH = testsupport::EglContext::kHeight;

// Unit-quad transforms: one over the whole window, or n small ones spread over it.
std::vector<qo::Mat4x4f> transforms(int n) {
    // Scaling by 2 and moving by -1 takes the unit quad's corners 0 and 1 to -1 and 1, the full
    // extent of clip space.
    if (n == 1) return {qo::Mat4x4f::scaleTranslation({2, 2, 1}, {-1, -1, 0})};
    std::vector<qo::Mat4x4f> out;
    // Quads fill a 32 by 32 grid row by row: i = 33 is column 1, row 1, at -0.95 + 1.9 / 32 =
    // -0.890625 on both axes. The step of 0.059375 is just under the quad size of 0.06, so
    // neighbours overlap slightly. From i = 1024 on, positions repeat from the first cell.
    for (int i = 0; i < n; ++i) {
        const float x = -0.95f + 1.9f * float(i % 32) / 32.0f, y = -0.95f + 1.9f * float(i / 32 % 32) / 32.0f;
        out.push_back(qo::Mat4x4f::scaleTranslation({0.06f, 0.06f, 1.0f}, {x, y, 0.0f}));
    }
    return out;
}

std::vector<uint8_t> texels() {
    // 256 by 256 texels of four bytes. The product is cut to a byte, so alpha varies as well (93
    // in the first texel, 217 in the second) and blending has partly transparent pixels to work
    // on.
    std::vector<uint8_t> t(256 * 256 * 4);
    for (size_t i = 0; i < t.size(); ++i) t[i] = uint8_t(i * 31);
    return t;
}

// [SECTION] Hand-written OpenGL

struct Vertex {
    // The layout is fixed by the byte offsets in HandWritten::frame: position at 0, colour at 12,
    // texture coordinates at 16. Changing the order or size of a field means changing those
    // offsets too.
    float x, y, z;
    qo::Color4b c;
    float u, v;
};

// The constructor creates the objects and sets the state that stays constant; frame() binds what
// it draws with and can then be called repeatedly. Construction, frames and destruction all need
// the GL context current.
struct HandWritten {
    GLuint program = 0, vbo = 0, ibo = 0, texture = 0;
    benchgl::Framebuffer target;
    GLint mvp = -1;

    HandWritten() {
        // With this on, colours written to an sRGB target such as GL_SRGB8 are encoded from
        // linear, and blending is done on linear values.
        glEnable(GL_FRAMEBUFFER_SRGB);
        glDisable(GL_DITHER);
        glDisable(GL_DEPTH_TEST);
        glDisable(GL_CULL_FACE);
        glEnable(GL_BLEND);
        glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        program = benchgl::link(benchgl::shaderSource("textured_unlit.vs"),
                                benchgl::shaderSource("textured_unlit_bgra.ps"));
        glUseProgram(program);
        mvp = glGetUniformLocation(program, "u_WorldViewProjTransform");
        // glUniform1i acts on the program in use, so glUseProgram must come first. Unit 0 is the
        // one frame() binds the texture to.
        glUniform1i(glGetUniformLocation(program, "u_Texture"), 0);
        // Texture coordinates equal the corner positions, so the texture covers the quad exactly
        // once. The six indices below split it into two triangles sharing the diagonal from corner
        // 0 to corner 2.
        const Vertex quad[4] = {{0, 0, 0, {255, 255, 255, 255}, 0, 0},
                                {1, 0, 0, {255, 255, 255, 255}, 1, 0},
                                {1, 1, 0, {255, 255, 255, 255}, 1, 1},
                                {0, 1, 0, {255, 255, 255, 255}, 0, 1}};
        const uint16_t indices[6] = {0, 1, 2, 2, 3, 0};
        glGenBuffers(1, &vbo);
        glBindBuffer(GL_ARRAY_BUFFER, vbo);
        glBufferData(GL_ARRAY_BUFFER, sizeof quad, quad, GL_STATIC_DRAW);
        glGenBuffers(1, &ibo);
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, ibo);
        glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof indices, indices, GL_STATIC_DRAW);
        std::vector<uint8_t> t = texels();
        glGenTextures(1, &texture);
        glBindTexture(GL_TEXTURE_2D, texture);
        // The default minifying filter expects mipmaps. Only level 0 is uploaded, so without this
        // line the texture would be incomplete and could not be sampled properly.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_SRGB8_ALPHA8, 256, 256, 0, GL_RGBA, GL_UNSIGNED_BYTE, t.data());
        target.create(kW, kH, GL_SRGB8, true);
    }
    // Blending is turned off again so that it does not carry over to whatever next uses this
    // context.
    ~HandWritten() {
        glDeleteTextures(1, &texture);
        glDeleteBuffers(1, &vbo);
        glDeleteBuffers(1, &ibo);
        glDeleteProgram(program);
        glDisable(GL_BLEND);
    }
    void frame(const std::vector<qo::Mat4x4f>& ms) {
        // Needed every frame, because the blit at the end leaves the window's framebuffer bound
        // for drawing.
        glBindFramebuffer(GL_FRAMEBUFFER, target.fbo);
        glViewport(0, 0, kW, kH);
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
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
        // GL_TRUE maps colour bytes 0 to 255 onto 0.0 to 1.0. With a buffer bound to
        // GL_ARRAY_BUFFER, the last argument is a byte offset into it, not an address.
        glVertexAttribPointer(GLuint(col), 4, GL_UNSIGNED_BYTE, GL_TRUE, sizeof(Vertex), reinterpret_cast<void*>(12));
        glVertexAttribPointer(GLuint(tc), 2, GL_FLOAT, GL_FALSE, sizeof(Vertex), reinterpret_cast<void*>(16));
        // One matrix upload and one draw call per quad, with no batching, to match what
        // QuadsViewport::render does.
        for (const qo::Mat4x4f& m : ms) {
            glUniformMatrix4fv(mvp, 1, GL_FALSE, m.m);
            glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_SHORT, nullptr);
        }
        // Copies the offscreen image to the window's framebuffer. Both rectangles have the same
        // size, so GL_NEAREST moves pixels one to one.
        glBindFramebuffer(GL_READ_FRAMEBUFFER, target.fbo);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
        glBlitFramebuffer(0, 0, kW, kH, 0, 0, kW, kH, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        glFinish();
    }
};

// [SECTION] Through the renderer

// Draws the unit quad once per transform the way a scene viewport's draw calls do: select the
// technique, bind the frozen material's block, set the transform by slot, begin, draw.
class QuadsViewport : public RasRenViewport {
public:
    // The transform's slot is looked up by name once here, so render() can set it by number for
    // every quad. The renderer is kept as a plain pointer and must outlive the viewport.
    QuadsViewport(RasRen* ren, Material material, std::vector<qo::Mat4x4f> ms)
        : RasRenViewport({0, 0, kW, kH}), mRen(ren), mMaterial(ren->getRasterizerMaterial(material)),
          mTransforms(std::move(ms)), mSlot(ren->rasterizer()->getBindingTable()->getSlot("WorldViewProjTransform")) {}
    // Not opaque: present clears the back buffer first, as the hand-written frame does.
    bool getOpaque() const override { return false; }
    void render() override {
        ras::Rasterizer* device = mRen->rasterizer();
        // The cast is unchecked: it relies on the renderer's quad mesh being a RasMesh, whose
        // buffers are bound directly below.
        auto* mesh = static_cast<RasMesh*>(mRen->getQuadMesh().get());
        qo::Ref<RasRenEffect> effect = mRen->getRasRenEffect(mMaterial.shader(), false);
        // The effect is fetched once per frame, but technique, parameters and buffers are set
        // again for each quad, so with 1000 quads this per-draw cost dominates the loop. The
        // matrix goes into the program's block before begin().
        for (const qo::Mat4x4f& m : mTransforms) {
            RasRenTechnique* t = effect->selectTechnique("");
            t->setParameters(mMaterial.getBoundParameterBlock(device->getBindingTable()).get(), true, true);
            t->program()->parameterBlock->setMatrix(mSlot, m);
            t->begin();
            device->setStreamSource(mesh->vertexBuffer.get());
            device->setIndices(mesh->indexBuffer->deviceBuffer.get());
            // Four vertices and two triangles, the same geometry per quad as the six indices in
            // HandWritten::frame.
            device->drawIndexedPrimitive(PRIM_Triangles, 0, 0, 4, 0, 2);
            t->end();
        }
    }

private:
    RasRen* mRen;
    Material mMaterial;
    std::vector<qo::Mat4x4f> mTransforms;
    int mSlot;
};

// Owns the whole chain from filesystem to viewport. The renderer is given plain pointers to the
// device and the filesystem, so both are created before it and must be released after it.
struct ThroughRenderer {
    qo::Ref<Filesystem> fs;
    std::unique_ptr<ras::Rasterizer> device;
    std::unique_ptr<RasRen> ren;
    qo::Ref<Texture> texture;
    qo::Ref<QuadsViewport> viewport;

    explicit ThroughRenderer(int quads) {
        fs = benchgl::shaderFilesystem();
        device = ras::createGLRasterizer(benchgl::profiler(), nullptr);
        device->resize(kW, kH);
        ren = std::make_unique<RasRen>(device.get(), device->getPresenter(), fs.get(), benchgl::profiler());
        benchgl::loadBundleEffects(*ren);
        texture = ren->getTextureFactory()->createTexture(TF_A8R8G8B8, 256, 256, 1, TF_MagLinear | TF_MinLinear,
                                                          true, 0);
        // The same bytes as the hand-written side uploads, at the same 256 by 256 size.
        std::vector<uint8_t> t = texels();
        texture->setBits(0, t.data(), 0, TCF_PositiveX);
        Material m(ren->materialLibrary(), "textured_unlit_transparent_bgra_nohdr");
        m.setTexture("Texture", texture);
        viewport = new QuadsViewport(ren.get(), m, transforms(quads));
        ren->addViewport(viewport.get());
    }
    // Releases users before what they use: the viewport points at the renderer, and the renderer
    // at the device. The filesystem goes last, when the members are destroyed.
    ~ThroughRenderer() {
        viewport = nullptr;
        texture = nullptr;
        ren.reset();
        device.reset();
    }
    void frame() {
        ren->present();
        glFinish();
    }
};

void BM_HandWritten(benchmark::State& state) {
    // Leaves before any GL object is made if there is no usable context.
    if (!benchgl::contextReady(state)) return;
    // Setup and teardown lie outside the loop, so only the frames are timed.
    HandWritten gl;
    const std::vector<qo::Mat4x4f> ms = transforms(int(state.range(0)));
    for (auto _ : state) gl.frame(ms);
}

void BM_Renderer(benchmark::State& state) {
    if (!benchgl::contextReady(state)) return;
    ThroughRenderer r(int(state.range(0)));
    for (auto _ : state) r.frame();
}

// 1: the launcher's full-window quad; 1000: a scene of small quads.
BENCHMARK(BM_HandWritten)->Arg(1)->Arg(1000)->Unit(benchmark::kMicrosecond);
// Takes the same arguments as BM_HandWritten, so results with equal arguments are the pairs to
// compare.
BENCHMARK(BM_Renderer)->Arg(1)->Arg(1000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
