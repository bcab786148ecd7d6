// Helpers the OpenGL benchmarks share: the source tree's shader files, the headless context
// check, the profiler the devices report to, the pieces of the hand-written GL loops, and the
// closing figure of a hand-written loop against ours.
// Included by the benchmark programs of bench/ only; each defines VORN_SOURCE_DIR.
#pragma once

#include <EGL/egl.h>
#include <benchmark/benchmark.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "bench/support/ratio.h"
#include "tesk/gl_rasterizer_private/gl.h"
#include "tesk/profiler.h"
#include "tesk/rasren.h"
#include "tesk/stdio_filesystem.h"
#include "tests/support/egl_context.h"

namespace benchgl {

// The bundle's shader folder of this source tree, with a trailing slash.
inline const std::string& shaderFolder() {
    static const std::string folder = std::string(VORN_SOURCE_DIR) + "/resources/shaders/";
    return folder;
}

inline std::string readShaderFile(const std::string& name) {
    std::ifstream in(shaderFolder() + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The shader file with its includes expanded, as the device does.
inline std::string shaderSource(const std::string& name) {
    std::string src = readShaderFile(name);
    for (size_t at = src.find("#include \""); at != std::string::npos; at = src.find("#include \"")) {
        const size_t close = src.find('"', at + 10);
        src.replace(at, close + 1 - at, readShaderFile(src.substr(at + 10, close - at - 10)));
    }
    return src;
}

inline tesk::Profiler& profiler() {
    static tesk::Profiler p;
    return p;
}

// The source tree's shader folder, mounted where the effect files look for it.
inline qo::Ref<tesk::Filesystem> shaderFilesystem() {
    qo::Ref<tesk::Filesystem> fs = tesk::createStdioFilesystem();
    fs->mount(shaderFolder(), "/shaders", false);
    return fs;
}

// Every effect file of the bundle, as the launcher loads them.
inline void loadBundleEffects(tesk::RasRen& ren) {
    for (const char* f : {"/shaders/post.json", "/shaders/content.json", "/shaders/impostors.json",
                          "/shaders/misc.json", "/shaders/particle.json", "/shaders/scene.json",
                          "/shaders/vtex.json"})
        ren.loadEffects(f);
}

// The main of a program whose closing figure is measured on the headless context: the
// benchmarks the command line names, then closing() with the context current (nothing without
// one).
inline int runThenClose(int argc, char** argv, const std::function<void()>& closing) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    testsupport::EglContext& c = testsupport::EglContext::get();
    if (c.ok() && c.makeCurrent()) closing();
    return 0;
}

// Makes the headless context current, or marks the benchmark skipped with the reason.
inline bool contextReady(benchmark::State& state) {
    testsupport::EglContext& c = testsupport::EglContext::get();
    if (!c.ok() || !c.makeCurrent()) {
        state.SkipWithError(c.error().c_str());
        return false;
    }
    return true;
}

inline GLuint compile(GLenum type, const char* src) {
    GLuint s = glCreateShader(type);
    glShaderSource(s, 1, &src, nullptr);
    glCompileShader(s);
    return s;
}

inline GLuint compile(GLenum type, const std::string& src) { return compile(type, src.c_str()); }

// A program of one vertex and one pixel shader, linked.
inline GLuint link(const std::string& vs, const std::string& ps) {
    GLuint program = glCreateProgram();
    glAttachShader(program, compile(GL_VERTEX_SHADER, vs));
    glAttachShader(program, compile(GL_FRAGMENT_SHADER, ps));
    glLinkProgram(program);
    return program;
}

// An offscreen target: one colour texture of the given format and, when asked, a depth-stencil
// texture, attached to a framebuffer that stays bound. Made where create() is called, so that the
// order of GL calls around it stays the caller's.
struct Framebuffer {
    GLuint fbo = 0, colour = 0, depth = 0;

    Framebuffer() = default;
    Framebuffer(const Framebuffer&) = delete;
    Framebuffer& operator=(const Framebuffer&) = delete;
    ~Framebuffer() {
        if (fbo) glDeleteFramebuffers(1, &fbo);
        const GLuint textures[2] = {colour, depth};
        glDeleteTextures(depth ? 2 : 1, textures);
    }
    void create(int w, int h, GLenum colourFormat, bool depthStencil) {
        glGenTextures(1, &colour);
        glBindTexture(GL_TEXTURE_2D, colour);
        glTexImage2D(GL_TEXTURE_2D, 0, GLint(colourFormat), w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        if (depthStencil) {
            glGenTextures(1, &depth);
            glBindTexture(GL_TEXTURE_2D, depth);
            glTexImage2D(GL_TEXTURE_2D, 0, GL_DEPTH24_STENCIL8, w, h, 0, GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8,
                         nullptr);
        }
        glGenFramebuffers(1, &fbo);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colour, 0);
        if (depthStencil)
            glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_TEXTURE_2D, depth, 0);
    }
};

// A second context on the current context's display and surface, made current only around the
// hand-written frames, so that the GL state they set never falsifies the device's records of
// what it last set.
class SideContext {
public:
    SideContext() {
        mDisplay = eglGetCurrentDisplay();
        mMain = eglGetCurrentContext();
        mSurface = eglGetCurrentSurface(EGL_DRAW);
        EGLint id = 0, count = 0;
        EGLConfig config = nullptr;
        if (mMain == EGL_NO_CONTEXT || !eglQueryContext(mDisplay, mMain, EGL_CONFIG_ID, &id)) return;
        const EGLint wanted[] = {EGL_CONFIG_ID, id, EGL_NONE};
        if (!eglChooseConfig(mDisplay, wanted, &config, 1, &count) || count < 1) return;
        const EGLint attribs[] = {EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT,
                                  EGL_NONE};
        mSide = eglCreateContext(mDisplay, config, EGL_NO_CONTEXT, attribs);
    }
    SideContext(const SideContext&) = delete;
    SideContext& operator=(const SideContext&) = delete;
    ~SideContext() {
        if (mSide == EGL_NO_CONTEXT) return;
        useMain();
        eglDestroyContext(mDisplay, mSide);
    }
    bool ok() const { return mSide != EGL_NO_CONTEXT; }
    void useSide() { eglMakeCurrent(mDisplay, mSurface, mSurface, mSide); }
    void useMain() { eglMakeCurrent(mDisplay, mSurface, mSurface, mMain); }

private:
    EGLDisplay mDisplay = EGL_NO_DISPLAY;
    EGLContext mMain = EGL_NO_CONTEXT, mSide = EGL_NO_CONTEXT;
    EGLSurface mSurface = EGL_NO_SURFACE;
};

// Thread CPU seconds of frames calls of side.frame(), after warmup uncounted ones.
template <class Side> double timeFrames(Side& side, int warmup, int frames) {
    for (int i = 0; i < warmup; ++i) side.frame();
    const double t0 = benchratio::threadCpuSeconds();
    for (int i = 0; i < frames; ++i) side.frame();
    return benchratio::threadCpuSeconds() - t0;
}

// How a closing figure is measured: rounds of frames frames a side, each after warmup uncounted
// ones.
struct Rounds {
    int rounds = 0, warmup = 0, frames = 0;
};

// The closing figure of a hand-written loop (Anchor, made and run in a side context) against
// ours (Ours, in the main one), both made once from args and kept for all rounds, so that a
// round costs only its frames and a program can afford many. Each type has frame(); an Anchor
// with an ok() that says false measures nothing. All 0 without a side context.
template <class Anchor, class Ours, class... Args>
benchratio::Ratio handWrittenRatio(const Rounds& r, const Args&... args) {
    Ours ours(args...);
    SideContext side;
    if (!side.ok()) return {};
    side.useSide();
    auto anchor = std::make_unique<Anchor>(args...);
    side.useMain();
    bool ready = true;
    if constexpr (requires { anchor->ok(); }) ready = anchor->ok();
    benchratio::Ratio ratio;
    if (ready)
        ratio = benchratio::medianRatio(
            r.rounds,
            [&] {
                side.useSide();
                const double t = timeFrames(*anchor, r.warmup, r.frames);
                side.useMain();
                return t;
            },
            [&] { return timeFrames(ours, r.warmup, r.frames); });
    // The hand-written objects go with their own context current.
    side.useSide();
    anchor.reset();
    side.useMain();
    return ratio;
}

} // namespace benchgl
