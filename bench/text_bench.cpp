// CPU cost of a page of running text: 5,000 glyphs in three sizes drawn as text instances of a
// scene viewport (layout from the glyph cache, the quad builder's sort, atlas packing and
// batches of 85, drawing), measured side by side with a hand-written OpenGL loop that draws the
// same glyph quads from one prepared atlas in one buffer with the same shader files, on the same
// headless context and 64 x 64 target. Each frame ends with glFinish on both sides; compare CPU
// times. The renderer's counters report its draw calls and quads per frame. The closing
// "ratio text_page" line is hand-written CPU time over ours.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench/support/bench_gl.h"
#include "bench/support/ratio.h"
#include "tesk/font.h"
#include "tesk/gl_rasterizer.h"
#include "tesk/gl_rasterizer_private/gl.h"
#include "tesk/profiler.h"
#include "tesk/rasren.h"
#include "tesk/rasren_private/rasren_scene_viewport.h"
#include "tesk/stdio_filesystem.h"
#include "tests/support/egl_context.h"

namespace {

using namespace tesk;

constexpr int kW = testsupport::EglContext::kWidth, kH = testsupport::EglContext::kHeight;
constexpr int kLines = 50, kLineLength = 100;  // 5,000 glyphs
const float kSizes[3] = {12, 16, 24};
const std::string kRoot = VORN_SOURCE_DIR;

std::unique_ptr<FontEngine> dejaVu() {
    qo::Ref<Filesystem> fs = createStdioFilesystem();
    fs->mount("/usr/share/fonts/truetype/dejavu", "/fonts", false);
    return std::unique_ptr<FontEngine>(createStbttFontEngine(fs.get()));
}

// Line i of the page: running text, its size and its pen start (lines overlap in the small
// target; the work per glyph is the same).
std::string lineText(int i) {
    static const std::string words = "The quick brown fox jumps over the lazy dog while five boxing wizards jump quickly. ";
    std::string s;
    for (int k = 0; s.size() < size_t(kLineLength); ++k) s += words[size_t((i * 7 + k) % int(words.size()))];
    return s;
}
float lineSize(int i) { return kSizes[i % 3]; }
qo::Vec3<float> lineOrigin(int i) { return {-float(i % 5) * 40, float((i * 7) % kH), 0}; }

qo::Mat4x4f projection() { return qo::Mat4x4f::orthographicOpenGL(0, float(kW), 0, float(kH), -1, 1); }

// [SECTION] Hand-written OpenGL: one atlas, one buffer, one draw

struct Vertex {
    float x, y, z;
    unsigned char rgba[4];
    float u, v;
};

struct HandWritten {
    GLuint program = 0, atlas = 0, vbo = 0, ibo = 0;
    benchgl::Framebuffer target;
    GLsizei indexCount = 0;

    HandWritten() {
        program = benchgl::link(benchgl::readShaderFile("textured_unlit.vs"),
                                benchgl::readShaderFile("textured_unlit.ps"));

        // The atlas: every glyph of the page once per size, packed in rows of 1024 texels.
        constexpr int kAtlas = 1024;
        std::vector<unsigned char> texels(size_t(kAtlas) * kAtlas * 4, 0);
        std::unique_ptr<FontEngine> engine = dejaVu();
        struct Placed {
            int x, y;
            BitmapBox box;
        };
        std::map<std::pair<int, int>, Placed> placed;  // (size index, code) -> place
        int penX = 1, penY = 1, rowH = 0;
        std::vector<Vertex> vertices;
        std::vector<uint32_t> indices;
        for (int i = 0; i < kLines; ++i) {
            qo::Ref<const Font> font = engine->createFont({"sansserif", lineSize(i)});
            qo::Vec3<float> pen = lineOrigin(i);
            for (char ch : lineText(i)) {
                const int cp = ch;
                auto it = placed.find({i % 3, cp});
                if (it == placed.end()) {
                    const BitmapBox b = font->getBitmapBox(cp);
                    if (penX + b.w + 1 >= kAtlas) penX = 1, penY += rowH + 1, rowH = 0;
                    std::vector<unsigned char> cov(size_t(std::max(1, b.w * b.h)));
                    if (b.w > 0 && b.h > 0) font->rasterizeBitmap(cp, cov.data(), b.w, b.h, b.w);
                    for (int r = 0; r < b.h; ++r)
                        for (int c = 0; c < b.w; ++c) {
                            unsigned char* t = &texels[(size_t(penY + r) * kAtlas + size_t(penX + c)) * 4];
                            t[0] = t[1] = t[2] = 255;
                            t[3] = cov[size_t(r * b.w + c)];
                        }
                    it = placed.emplace(std::make_pair(i % 3, cp), Placed{penX, penY, b}).first;
                    penX += b.w + 1;
                    rowH = std::max(rowH, b.h);
                }
                const Placed& p = it->second;
                const float x0 = pen.x + float(p.box.x0), y0 = pen.y - float(p.box.y0 + p.box.h);
                const float w = float(p.box.w), h = float(p.box.h);
                const float s0 = float(p.x) / kAtlas, s1 = float(p.x + p.box.w) / kAtlas;
                const float t0 = float(p.y + p.box.h) / kAtlas, t1 = float(p.y) / kAtlas;
                const uint32_t base = uint32_t(vertices.size());
                vertices.push_back({x0, y0, 0, {255, 255, 255, 255}, s0, t0});
                vertices.push_back({x0 + w, y0, 0, {255, 255, 255, 255}, s1, t0});
                vertices.push_back({x0 + w, y0 + h, 0, {255, 255, 255, 255}, s1, t1});
                vertices.push_back({x0, y0 + h, 0, {255, 255, 255, 255}, s0, t1});
                for (uint32_t k : {0u, 1u, 2u, 2u, 3u, 0u}) indices.push_back(base + k);
                pen.x += font->getAdvance(cp);
            }
        }
        indexCount = GLsizei(indices.size());
        glGenTextures(1, &atlas);
        glBindTexture(GL_TEXTURE_2D, atlas);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kAtlas, kAtlas, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
        glGenBuffers(1, &vbo);
        glBindBuffer(GL_ARRAY_BUFFER, vbo);
        glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(vertices.size() * sizeof(Vertex)), vertices.data(), GL_STATIC_DRAW);
        glGenBuffers(1, &ibo);
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, ibo);
        glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(indices.size() * 4), indices.data(), GL_STATIC_DRAW);

        target.create(kW, kH, GL_SRGB8_ALPHA8, false);
    }
    ~HandWritten() {
        glDeleteTextures(1, &atlas);
        GLuint buffers[2] = {vbo, ibo};
        glDeleteBuffers(2, buffers);
        glDeleteProgram(program);
        glDisable(GL_BLEND);
    }
    void frame() {
        glBindFramebuffer(GL_FRAMEBUFFER, target.fbo);
        glViewport(0, 0, kW, kH);
        glEnable(GL_FRAMEBUFFER_SRGB);
        glDisable(GL_DEPTH_TEST);
        glDisable(GL_CULL_FACE);
        glEnable(GL_BLEND);
        glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        glUseProgram(program);
        const qo::Mat4x4f mvp = projection();
        glUniformMatrix4fv(glGetUniformLocation(program, "u_WorldViewProjTransform"), 1, GL_FALSE, mvp.m);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, atlas);
        glUniform1i(glGetUniformLocation(program, "u_Texture"), 0);
        glBindBuffer(GL_ARRAY_BUFFER, vbo);
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, ibo);
        const GLint pos = glGetAttribLocation(program, "a_Position"), col = glGetAttribLocation(program, "a_Color"),
                    tex = glGetAttribLocation(program, "a_TexCoord");
        glEnableVertexAttribArray(GLuint(pos));
        glEnableVertexAttribArray(GLuint(col));
        glEnableVertexAttribArray(GLuint(tex));
        glVertexAttribPointer(GLuint(pos), 3, GL_FLOAT, GL_FALSE, sizeof(Vertex), nullptr);
        glVertexAttribPointer(GLuint(col), 4, GL_UNSIGNED_BYTE, GL_TRUE, sizeof(Vertex),
                              reinterpret_cast<void*>(offsetof(Vertex, rgba)));
        glVertexAttribPointer(GLuint(tex), 2, GL_FLOAT, GL_FALSE, sizeof(Vertex),
                              reinterpret_cast<void*>(offsetof(Vertex, u)));
        glDrawElements(GL_TRIANGLES, indexCount, GL_UNSIGNED_INT, nullptr);
        glDisableVertexAttribArray(GLuint(pos));
        glDisableVertexAttribArray(GLuint(col));
        glDisableVertexAttribArray(GLuint(tex));
        glBindFramebuffer(GL_READ_FRAMEBUFFER, target.fbo);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
        glBlitFramebuffer(0, 0, kW, kH, 0, 0, kW, kH, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        glFinish();
    }
};

// [SECTION] Through the renderer

struct RendererPage {
    qo::Ref<Filesystem> fs;
    std::unique_ptr<ras::Rasterizer> device;
    std::unique_ptr<RasRen> ren;
    std::unique_ptr<FontEngine> fonts;
    qo::Ref<ren::Scene> scene;
    qo::Ref<ren::SceneViewport> viewport;
    std::vector<qo::Ref<ren::TextInstance>> texts;

    RendererPage() {
        fs = createStdioFilesystem();
        fs->mount(kRoot + "/resources/shaders", "/shaders", false);
        device = ras::createGLRasterizer(benchgl::profiler(), nullptr);
        device->resize(kW, kH);
        ren = std::make_unique<RasRen>(device.get(), device->getPresenter(), fs.get(), benchgl::profiler());
        ren->loadEffects("/shaders/content.json");
        fonts = dejaVu();
        scene = ren->createScene();
        viewport = ren->createSceneViewport({0, 0, kW, kH}, scene.get());
        viewport->setProjectionMatrix(projection());
        viewport->setBackground({0, 0, 0, 1});
        ren->addViewport(viewport.get());
        for (int i = 0; i < kLines; ++i) {
            qo::Ref<const Font> font = fonts->createFont({"sansserif", lineSize(i)});
            texts.push_back(scene->addText(lineOrigin(i), {1, 0, 0}, {0, 1, 0}, lineText(i), font.get(),
                                           {1, 1, 1, 1}, qo::Mat4x4f::identity(), ren::TK_World));
        }
    }
    ~RendererPage() {
        texts.clear();
        viewport = nullptr;
        scene = nullptr;
        ren.reset();
        device.reset();
    }
    void frame() {
        ren->present();
        glFinish();
    }
    size_t drawCalls() {
        std::vector<RasRenDrawCall> calls;
        std::unordered_set<Material, MaterialHashFunctor> materials;
        dynamic_cast<RasRenSceneViewport*>(viewport.get())->genQuadDrawCalls(calls, materials);
        return calls.size();
    }
};

void BM_TextPage_HandWritten(benchmark::State& state) {
    if (!benchgl::contextReady(state)) return;
    HandWritten gl;
    for (auto _ : state) gl.frame();
    state.counters["draw_calls"] = 1;
    state.counters["quads"] = double(gl.indexCount / 6);
}

void BM_TextPage_Renderer(benchmark::State& state) {
    if (!benchgl::contextReady(state)) return;
    RendererPage page;
    for (auto _ : state) page.frame();
    state.counters["draw_calls"] = double(page.drawCalls());
    state.counters["quads"] = double(kLines * kLineLength);
}

BENCHMARK(BM_TextPage_HandWritten)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TextPage_Renderer)->Unit(benchmark::kMicrosecond);

} // namespace

// After the table: hand-written CPU time over ours. Both sides are kept for all rounds; 32 rounds
// of 200 frames a side (a fifth of a second of CPU time and more), so that the median stands
// above the load of a shared machine.
int main(int argc, char** argv) {
    return benchgl::runThenClose(argc, argv, [] {
        benchratio::printRatio("text_page", benchgl::handWrittenRatio<HandWritten, RendererPage>({32, 10, 200}));
    });
}
