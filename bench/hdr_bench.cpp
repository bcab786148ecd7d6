// CPU cost of one frame of a render chain's HDR stage at 256 x 256 on the headless context,
// measured side by side with the same passes written by hand in OpenGL with the same shader
// files: downsample, luminance 243 -> 3 -> one texel read back through a fence and a pixel
// buffer (polled, never waited on), glow source, horizontal and vertical 13-tap blur, compose.
// Each frame ends with glFinish on both sides; compare CPU times. The "queued" counter is the
// longest read-back queue left after a frame (0: every read-back was done within its frame).
#include <benchmark/benchmark.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "bench/support/bench_gl.h"
#include "tesk/gl_rasterizer.h"
#include "tesk/gl_rasterizer_private/gl.h"
#include "tesk/profiler.h"
#include "tesk/rasren.h"
#include "tesk/rasren_private/rasren_hdr_pipeline.h"
#include "tesk/rasren_private/rasren_render_chain.h"
#include "tesk/stdio_filesystem.h"
#include "tests/support/egl_context.h"

namespace {

using namespace tesk;

// Times one HDR frame made in two ways, once through the renderer's pipeline and once with direct
// OpenGL calls. Each benchmark clears one float scene target during set-up, then processes that
// same picture on every iteration, moving its clock on by 16. The hand-written side builds its
// programs, textures and framebuffers with three small helpers, and takes the blur weights and the
// adaptation step from the pipeline's static functions, so those numbers match. Its passes hand
// data on through textures bound to fixed units, while finished luminance values come back through
// a queue and steer later frames.
constexpr int kSide = 256;

// [SECTION] Through the renderer

void BM_Hdr_Renderer(benchmark::State& state) {
    // Google Benchmark may call this function several times while it settles the iteration count;
    // the set-up is then repeated, but only the loop is timed.
    if (!benchgl::contextReady(state)) return;
    qo::Ref<Filesystem> fs = benchgl::shaderFilesystem();
    std::unique_ptr<ras::Rasterizer> device = ras::createGLRasterizer(benchgl::profiler(), nullptr);
    device->resize(kSide, kSide);
    auto ren = std::make_unique<RasRen>(device.get(), device->getPresenter(), fs.get(), benchgl::profiler());
    ren->loadEffects("/shaders/post.json");
    {
        // The chain and both targets live in this inner block so that they are released before the
        // renderer and the device are destroyed below.
        qo::Ref<ren::RenderChain> ref = ren->createRenderChain(nullptr, 1.0f, true, nullptr);
        // The cast is unchecked: it relies on the renderer making chains of exactly this type. The
        // pipeline is held by a plain pointer, so use it only while ref is alive.
        RasRenHdrPipeline* hdr = static_cast<RasRenRenderChain*>(ref.get())->hdrPipeline();
        TextureFormat f = TF_RGBA16F, c = TF_A8R8G8B8;
        bool linear = false, srgb = true;
        qo::Ref<ras::RenderTarget> scene =
            device->createRenderTarget(1, &f, &linear, TF_D0, kSide, kSide, 1, TF_AllLinear);
        qo::Ref<ras::RenderTarget> out = device->createRenderTarget(1, &c, &srgb, TF_D0, kSide, kSide, 1, TF_AllLinear);
        device->beginScene();
        device->setRenderTarget(scene.get());
        // Red is 2, which the half-float target keeps; an 8-bit target would clamp it to 1.
        device->clear(ras::CLEAR_Color, {2, 1, 0.5f, 1}, 1.0f, 0);
        hdr->bind(scene.get(), nullptr);
        float t = 0;
        size_t queued = 0;
        for (auto _ : state) {
            hdr->apply(t += 16);
            hdr->composeScene(out.get());
            queued = std::max(queued, hdr->pendingReadbacks().size());
            // Without this wait, frames would pile up in the driver and an iteration could be
            // charged for the work of earlier ones.
            glFinish();
        }
        device->endScene();
        state.counters["queued"] = double(queued);
        state.counters["luminance"] = double(hdr->measuredLuminance());
    }
    ren.reset();
    device.reset();
}

// [SECTION] Hand-written OpenGL

struct Pass {
    GLuint program = 0;
    // OpenGL ignores writes to location -1, so draw can set this uniform without checking for it.
    GLint posAndScale = -1;
};

Pass pass(const char* ps) {
    Pass p;
    p.program = glCreateProgram();
    glAttachShader(p.program, benchgl::compile(GL_VERTEX_SHADER, benchgl::readShaderFile("post_quad.vs")));
    glAttachShader(p.program, benchgl::compile(GL_FRAGMENT_SHADER, benchgl::readShaderFile(ps)));
    // Attribute locations take effect at link time, so they must be bound before glLinkProgram; 0
    // and 1 match the vertex pointers set up later.
    glBindAttribLocation(p.program, 0, "a_Position");
    glBindAttribLocation(p.program, 1, "a_TexCoord");
    glLinkProgram(p.program);
    // glUniform1i writes to the program in use, so this must come before the sampler loop.
    glUseProgram(p.program);
    p.posAndScale = glGetUniformLocation(p.program, "u_PosAndScale");
    // Samplers by name to fixed units.
    const char* samplers[] = {"u_PostSourceTexture", "u_PostAlphaTexture", "u_Bloom", "u_BlurWeightsTexture",
                              "u_ExposureWeighting"};
    // A sampler's index is its texture unit: source 0, alpha 1, bloom 2, blur weights 3, exposure
    // 4. The unit numbers given to bindAt depend on this order. Samplers the program does not use
    // are skipped.
    for (int i = 0; i < 5; ++i)
        if (GLint at = glGetUniformLocation(p.program, samplers[i]); at >= 0) glUniform1i(at, i);
    return p;
}

GLuint texture(GLenum internal, GLenum format, GLenum type, int w, int h, bool linear, const void* data = nullptr) {
    GLuint t;
    glGenTextures(1, &t);
    glBindTexture(GL_TEXTURE_2D, t);
    // The default minifying filter expects mipmaps; with level 0 alone the texture would be
    // incomplete and could not be sampled properly.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, linear ? GL_LINEAR : GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, linear ? GL_LINEAR : GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexImage2D(GL_TEXTURE_2D, 0, GLint(internal), w, h, 0, format, type, data);
    return t;
}

struct Target {
    GLuint fbo = 0, colour[2] = {0, 0};
    int w = 0, h = 0;
};

// Makes a framebuffer with one or two colour textures; b = 0 ends the loop after the first. The
// new framebuffer stays bound on return, which the scene's clear relies on.
Target target(int w, int h, GLenum a, GLenum b, bool linear) {
    Target t;
    t.w = w;
    t.h = h;
    glGenFramebuffers(1, &t.fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, t.fbo);
    const GLenum formats[2] = {a, b};
    GLenum buffers[2];
    int n = 0;
    for (; n < 2 && formats[n]; ++n) {
        t.colour[n] = texture(formats[n], GL_RED, GL_FLOAT, w, h, linear);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GLenum(GL_COLOR_ATTACHMENT0 + n), GL_TEXTURE_2D, t.colour[n], 0);
        buffers[n] = GLenum(GL_COLOR_ATTACHMENT0 + n);
    }
    // A new framebuffer writes to attachment 0 only, so the second output would be lost without
    // this call.
    glDrawBuffers(n, buffers);
    return t;
}

void BM_Hdr_HandWritten(benchmark::State& state) {
    if (!benchgl::contextReady(state)) return;
    // Encodes writes to the sRGB output texture; the float targets are not affected.
    glEnable(GL_FRAMEBUFFER_SRGB);
    glDisable(GL_BLEND);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    const Pass copy = pass("post_copy.ps"), glow = pass("hdr_glow_source.ps"),
               blurH = pass("hdr_bloom_horizontal.ps"), blurV = pass("hdr_bloom_vertical.ps"),
               luminance = pass("hdr_luminance.ps"), reduce = pass("hdr_luminance_reduce.ps"),
               compose = pass("hdr_compose.ps");
    const GLint bright = glGetUniformLocation(glow.program, "u_PostBrightParams");
    const GLint average = glGetUniformLocation(compose.program, "u_HdrAvgLuminance");

    // Four corners of five floats each: x, y, z, then u, v. That gives the stride of 20 bytes and
    // the texture coordinates' offset of 12.
    const float quad[20] = {0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 1, 1, 0, 1, 1, 0, 1, 0, 0, 1};
    const uint16_t indices[6] = {0, 1, 2, 2, 3, 0};
    GLuint buffers[2];
    glGenBuffers(2, buffers);
    glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
    glBufferData(GL_ARRAY_BUFFER, sizeof quad, quad, GL_STATIC_DRAW);
    // Must stay bound: the null pointer in draw means offset 0 in this buffer.
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers[1]);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof indices, indices, GL_STATIC_DRAW);
    glEnableVertexAttribArray(0);
    glEnableVertexAttribArray(1);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 20, nullptr);
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 20, reinterpret_cast<const void*>(12));

    Target scene = target(kSide, kSide, GL_RGBA16F, 0, true);
    glClearColor(2, 1, 0.5f, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    // level holds the downsampled scene first and the horizontal blur later; bloom holds the glow
    // source, then the finished blur. No pass reads the texture it writes.
    Target level = target(kSide, kSide, GL_RGBA16F, 0, true), bloom = target(kSide, kSide, GL_RGBA16F, 0, true);
    std::vector<Target> lum;
    // Gives five targets: 243, 81, 27, 9 and 3. The last step, to one texel, goes to a Readback's
    // own target.
    for (int s = 243; s >= 3; s /= 3) lum.push_back(target(s, s, GL_R16F, GL_R8, false));
    Target out;
    glGenFramebuffers(1, &out.fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, out.fbo);
    out.colour[0] = texture(GL_SRGB8_ALPHA8, GL_RGBA, GL_UNSIGNED_BYTE, kSide, kSide, true);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, out.colour[0], 0);
    out.w = out.h = kSide;
    float weights[8];
    RasRenHdrPipeline::blurWeightTexels(weights);
    const GLuint weightTexture = texture(GL_RG32F, GL_RG, GL_FLOAT, 1, 4, false, weights);
    const uint8_t white = 255;
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // One texel of 255 reads as 1.0 at any coordinate, so the weighting is the same across the
    // picture.
    const GLuint exposure = texture(GL_R8, GL_RED, GL_UNSIGNED_BYTE, 1, 1, false, &white);

    struct Readback {
        Target t;
        GLuint pbo = 0;
        GLsync fence = nullptr;
    };
    // Oldest first, so that when several read-backs finish together the newest value is the one
    // left in measured.
    std::deque<Readback> pending;
    std::vector<Readback> pool;
    float measured = 1, adapted = 1, last = 0, t = 0;
    size_t queued = 0;

    // Binds only unit 0 and leaves it active; textures for the other units must be bound with
    // bindAt before the call.
    const auto draw = [&](const Pass& p, GLuint source, const Target& to) {
        glBindFramebuffer(GL_FRAMEBUFFER, to.fbo);
        glViewport(0, 0, to.w, to.h);
        glUseProgram(p.program);
        glUniform4f(p.posAndScale, -1, -1, 2, 2);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, source);
        glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_SHORT, nullptr);
    };
    const auto bindAt = [](int unit, GLuint tex) {
        glActiveTexture(GLenum(GL_TEXTURE0 + unit));
        glBindTexture(GL_TEXTURE_2D, tex);
    };
    for (auto _ : state) {
        const float dt = (t += 16) - last;
        last = t;
        draw(copy, scene.colour[0], level);
        bindAt(4, exposure);
        draw(luminance, level.colour[0], lum[0]);
        for (size_t i = 1; i < lum.size(); ++i) {
            bindAt(1, lum[i - 1].colour[1]);
            draw(reduce, lum[i - 1].colour[0], lum[i]);
        }
        Readback r;
        // Because glFinish ends each frame, a read-back left over is retired in the next one. If
        // the first is still pending when the second frame starts, a second is made, and from then
        // on the two take turns.
        if (!pool.empty()) {
            r = pool.back();
            pool.pop_back();
        } else {
            r.t = target(1, 1, GL_R32F, GL_R8, false);
            glGenBuffers(1, &r.pbo);
        }
        bindAt(1, lum.back().colour[1]);
        draw(reduce, lum.back().colour[0], r.t);
        r.fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
        glBindBuffer(GL_PIXEL_PACK_BUFFER, r.pbo);
        // Asks for new storage of one float, so the driver need not wait for earlier use of the
        // buffer.
        glBufferData(GL_PIXEL_PACK_BUFFER, 4, nullptr, GL_STREAM_READ);
        glReadBuffer(GL_COLOR_ATTACHMENT0);
        // With a pack buffer bound, the null pointer is an offset into it, and the pixel goes
        // there instead of to client memory.
        glReadPixels(0, 0, 1, 1, GL_RED, GL_FLOAT, nullptr);
        glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
        pending.push_back(r);
        // The zero timeout makes this a poll, and the flush bit sends the fence to the GPU so that
        // it can signal at all. A failed wait also retires the entry, so it cannot block the
        // queue.
        while (!pending.empty() &&
               glClientWaitSync(pending.front().fence, GL_SYNC_FLUSH_COMMANDS_BIT, 0) != GL_TIMEOUT_EXPIRED) {
            Readback& done = pending.front();
            glDeleteSync(done.fence);
            glBindBuffer(GL_PIXEL_PACK_BUFFER, done.pbo);
            // If mapping fails, measured keeps its previous value.
            if (const void* p = glMapBuffer(GL_PIXEL_PACK_BUFFER, GL_READ_ONLY)) {
                std::memcpy(&measured, p, 4);
                glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
            }
            glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
            // Copied before pop_front, which destroys the element done refers to.
            pool.push_back(done);
            pending.pop_front();
        }
        queued = std::max(queued, pending.size());
        glUseProgram(glow.program);
        // adapted is still the previous frame's value here, 1 in the first frame; it is updated
        // only after the blur, so compose gets the newer one.
        glUniform4f(bright, 0.299f, 0.587f, 0.114f, adapted);
        draw(glow, level.colour[0], bloom);
        bindAt(3, weightTexture);
        // Overwrites the downsampled scene, which is possible only now that the luminance and glow
        // passes have read it.
        draw(blurH, bloom.colour[0], level);
        draw(blurV, level.colour[0], bloom);
        adapted = RasRenHdrPipeline::adapt(adapted, measured, dt);
        glUseProgram(compose.program);
        // The floor limits how dark the average may get: an adapted value of 0.1 is passed as
        // 0.25.
        glUniform4f(average, std::max(0.25f, adapted), 0, 0, 0);
        bindAt(2, bloom.colour[0]);
        draw(compose, scene.colour[0], out);
        glFinish();
    }
    state.counters["queued"] = double(queued);
    state.counters["luminance"] = double(measured);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Benchmarks run in the order they are registered, so the hand-written side goes first.
BENCHMARK(BM_Hdr_HandWritten)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Hdr_Renderer)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
