// CPU time of the launcher's frame at 960 x 580 with a page frame arriving every frame: the
// page's shared-memory surface copied into the page texture the way the launcher's OnDraw does,
// then the renderer's present of the launcher's two viewports (an empty perspective one below the
// page viewport, whose scene is the canvas page quad). Measured side by side with a hand-written
// OpenGL program that uploads the same BGRA frame from the same kind of mapped file into one
// texture and draws it as one quad into an offscreen target blitted to the window, as the
// renderer's presenter does. Both end each frame with glFinish; compare CPU times. A third run
// hands the frame to setBits instead (the texture stages a copy and uploads it at the draw), to
// show what the adapter's direct upload saves.
//
// After the table: "ratio launcher_frame VALUE min MIN max MAX", the hand-written frames' CPU
// time (of the calling thread, as the table's CPU column) over ours, the median of rounds that
// alternate which side goes first, and the rounds' spread. The hand-written loop runs in a
// context of its own there, so that the GL state it sets never falsifies the device's records
// of what it last set.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "bench/support/bench_gl.h"
#include "bench/support/ratio.h"
#include "coherentutil/coherent_ui.h"
#include "tesk/canvas.h"
#include "tesk/gl_rasterizer.h"
#include "tesk/gl_rasterizer_private/gl.h"
#include "tesk/profiler.h"
#include "tesk/rasren.h"
#include "tesk/stdio_filesystem.h"
#include "tests/support/egl_context.h"

namespace {

using namespace tesk;

constexpr int kW = 960, kH = 580;
constexpr unsigned long kBytes = (unsigned long)kW * kH * 4;

// The page's frame as the UI library leaves it: blue, green, red, alpha bytes, top row first,
// four coloured quadrants.
void paintPage(void* memory) {
    static const uint8_t colours[4][4] = {{0, 0, 255, 255}, {0, 255, 0, 255}, {255, 0, 0, 255}, {255, 255, 255, 255}};
    auto* p = static_cast<uint8_t*>(memory);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x, p += 4) std::memcpy(p, colours[(y >= kH / 2 ? 2 : 0) + (x >= kW / 2 ? 1 : 0)], 4);
}

void paintSurface(int descriptor) {
    void* m = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
    if (m == MAP_FAILED) return;
    paintPage(m);
    ::munmap(m, kBytes);
}

// [SECTION] The launcher's frame

class Response final : public Coherent::UI::SurfaceResponse {
public:
    void Signal(Coherent::UI::CoherentHandle) override {}
};

struct LauncherFrame {
    qo::Ref<Filesystem> fs;
    std::unique_ptr<ras::Rasterizer> device;
    std::unique_ptr<RasRen> ren;
    qo::Ref<ren::SceneViewport> sceneViewport, pageViewport;
    qo::Ref<Texture> texture;
    Coherent::UI::CoherentHandle surface;

    LauncherFrame() {
        fs = benchgl::shaderFilesystem();
        device = ras::createGLRasterizer(benchgl::profiler(), nullptr);
        device->resize(kW, kH);
        ren = std::make_unique<RasRen>(device.get(), device->getPresenter(), fs.get(), benchgl::profiler());
        benchgl::loadBundleEffects(*ren);
        const qo::ClipSpaceConvention convention = ren->getClipSpaceConvention();
        sceneViewport = ren->createSceneViewport({0, 0, kW, kH}, nullptr);
        sceneViewport->setProjectionMatrix(qo::Mat4x4f::perspective(convention, 1, float(kH) / float(kW), 1, 1000));
        ren->addViewport(sceneViewport.get());
        pageViewport = ren->createSceneViewport({0, 0, kW, kH}, nullptr);
        ren->addViewport(pageViewport.get());

        texture = ren->getTextureFactory()->createTexture(TF_A8R8G8B8, kW, kH, 1, TF_AllLinear, true, 0);
        texture->setDynamic(true);
        Response response;
        surface = CoherentUI::initSharedMemory(kBytes, texture.get(), &response);
        paintSurface(surface.Descriptor);

        Material material(ren->materialLibrary(), "textured_unlit_transparent_bgra_nohdr");
        material.setTexture("Texture", texture);
        qo::Ref<QuadItem> quad(new QuadItem);
        quad->setMaterial(material)
            ->setLowerLeft({0, 0, 0}, {0, 1})
            ->setLowerRight({float(kW), 0, 0}, {1, 1})
            ->setUpperLeft({0, float(kH), 0}, {0, 0})
            ->setUpperRight({float(kW), float(kH), 0}, {1, 0});
        qo::Ref<Canvas> canvas(new Canvas);
        canvas->addItem(quad);
        pageViewport->setScene(canvas->makeScene(ren.get(), ren->materialLibrary()).get());
    }
    ~LauncherFrame() {
        if (kept) ::munmap(kept, kBytes);
        CoherentUI::destroySharedMemory(surface);
        pageViewport = nullptr;
        sceneViewport = nullptr;
        texture = nullptr;
        ren.reset();
        device.reset();
    }
    // OnDraw, then the present.
    void frame() {
        pageViewport->setProjectionMatrix(
            qo::Mat4x4f::orthographic(ren->getClipSpaceConvention(), 0, float(kW), 0, float(kH), -1, 1));
        CoherentUI::readFromSharedMemory(surface, kBytes, texture);
        ren->present();
        glFinish();
    }
    // The same frame through setBits, from a mapping made once.
    void frameThroughSetBits() {
        if (!kept) kept = ::mmap(nullptr, kBytes, PROT_READ, MAP_SHARED, surface.Descriptor, 0);
        pageViewport->setProjectionMatrix(
            qo::Mat4x4f::orthographic(ren->getClipSpaceConvention(), 0, float(kW), 0, float(kH), -1, 1));
        texture->setBits(0, kept, 0, TCF_PositiveX);
        ren->present();
        glFinish();
    }

    void* kept = nullptr;
};

// [SECTION] Hand-written OpenGL

const char kVertex[] = R"(#version 120
attribute vec2 a_Position;
attribute vec2 a_TexCoord;
varying vec2 v_TexCoord;
void main() {
    v_TexCoord = a_TexCoord;
    gl_Position = vec4(a_Position, 0.0, 1.0);
})";
const char kPixel[] = R"(#version 120
uniform sampler2D u_Texture;
varying vec2 v_TexCoord;
void main() {
    gl_FragColor = texture2D(u_Texture, v_TexCoord).bgra;
})";

struct HandWrittenPage {
    GLuint program = 0, vbo = 0, texture = 0;
    benchgl::Framebuffer target;
    GLint position = -1, texCoord = -1;
    int file = -1;
    void* page = nullptr;
    std::string path = "/tmp/vorn_page_bench_XXXXXX";

    HandWrittenPage() {
        file = ::mkstemp(path.data());
        if (file < 0 || ::ftruncate(file, off_t(kBytes)) != 0) return;
        page = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
        if (page == MAP_FAILED) {
            page = nullptr;
            return;
        }
        paintPage(page);

        program = benchgl::link(kVertex, kPixel);
        glUseProgram(program);
        glUniform1i(glGetUniformLocation(program, "u_Texture"), 0);
        position = glGetAttribLocation(program, "a_Position");
        texCoord = glGetAttribLocation(program, "a_TexCoord");
        // Clip-space corners with the texture's first row at the top.
        const float quad[16] = {-1, -1, 0, 1, 1, -1, 1, 1, 1, 1, 1, 0, -1, 1, 0, 0};
        glGenBuffers(1, &vbo);
        glBindBuffer(GL_ARRAY_BUFFER, vbo);
        glBufferData(GL_ARRAY_BUFFER, sizeof quad, quad, GL_STATIC_DRAW);

        glGenTextures(1, &texture);
        glBindTexture(GL_TEXTURE_2D, texture);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_SRGB8_ALPHA8, kW, kH, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);

        target.create(kW, kH, GL_SRGB8_ALPHA8, true);

        glEnable(GL_FRAMEBUFFER_SRGB);
        glDisable(GL_DEPTH_TEST);
        glDisable(GL_CULL_FACE);
        glEnable(GL_BLEND);
        glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    }
    ~HandWrittenPage() {
        glDisable(GL_BLEND);
        glDeleteTextures(1, &texture);
        glDeleteBuffers(1, &vbo);
        glDeleteProgram(program);
        if (page) ::munmap(page, kBytes);
        if (file >= 0) {
            ::close(file);
            ::unlink(path.c_str());
        }
    }
    bool ok() const { return page != nullptr; }
    void frame() {
        glBindFramebuffer(GL_FRAMEBUFFER, target.fbo);
        glViewport(0, 0, kW, kH);
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
        glUseProgram(program);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, texture);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, kW, kH, GL_RGBA, GL_UNSIGNED_BYTE, page);
        glBindBuffer(GL_ARRAY_BUFFER, vbo);
        glEnableVertexAttribArray(GLuint(position));
        glEnableVertexAttribArray(GLuint(texCoord));
        glVertexAttribPointer(GLuint(position), 2, GL_FLOAT, GL_FALSE, 16, nullptr);
        glVertexAttribPointer(GLuint(texCoord), 2, GL_FLOAT, GL_FALSE, 16, reinterpret_cast<const void*>(8));
        glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, target.fbo);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
        glBlitFramebuffer(0, 0, kW, kH, 0, 0, kW, kH, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        glFinish();
    }
};

// [SECTION] Benchmarks

void BM_PageFrame_HandWritten(benchmark::State& state) {
    if (!benchgl::contextReady(state)) return;
    HandWrittenPage gl;
    if (!gl.ok()) {
        state.SkipWithError("no page file");
        return;
    }
    for (auto _ : state) gl.frame();
}

void BM_PageFrame_Launcher(benchmark::State& state) {
    if (!benchgl::contextReady(state)) return;
    LauncherFrame launcher;
    for (auto _ : state) launcher.frame();
}

void BM_PageFrame_LauncherSetBits(benchmark::State& state) {
    if (!benchgl::contextReady(state)) return;
    LauncherFrame launcher;
    for (auto _ : state) launcher.frameThroughSetBits();
}

BENCHMARK(BM_PageFrame_HandWritten)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageFrame_Launcher)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageFrame_LauncherSetBits)->Unit(benchmark::kMicrosecond);

} // namespace

// Both sides are kept for all rounds; 22 rounds of 200 frames a side (about a second of wall
// time each, most of it the rasteriser's threads), so that the median stands above the load of a
// shared machine.
int main(int argc, char** argv) {
    return benchgl::runThenClose(argc, argv, [] {
        benchratio::printRatio("launcher_frame",
                               benchgl::handWrittenRatio<HandWrittenPage, LauncherFrame>({22, 10, 200}));
    });
}
