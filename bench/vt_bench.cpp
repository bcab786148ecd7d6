// Virtual texturing over the headless context: a virtual texture of 16k x 16k texels (128 x 128
// pages of 128 texels, levels 0 to 6) on a ground plane, seen by a perspective camera flying a
// path of 300 frames at 128 x 128 over the renderer's own engine (4096 x 4096 cache, 1024 slots).
// Each iteration flies the whole path from a fresh texture and an emptied cache; each frame ends
// with glFinish. Measured side by side with the anchor, the same path over the same plane drawn with a
// plain material: compare CPU times per frame (the difference is virtual texturing's cost).
//
// Counters of the virtual-textured run, per frame of the path:
// - pages: pages filled, mean and most in one frame; fill_ms: the fill loop's time by its own
//   clock, mean and most (first_fill_ms: the first frame's, which also clears the new cache);
//   fill_cpu_ms: the render thread's CPU time in it, mean; over_budget: frames after the first
//   whose filling ended past 8 ms (the page that crosses the budget is finished);
// - sync_readbacks: read-backs made at once (the first, and after a cache change); queue_max:
//   the most read-backs left waiting on their fences after a frame (read-backs are polled, never
//   waited for);
// - hit_ratio: of the pages each read-back asked for (with their parents), the share already
//   resident before that frame's filling.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <time.h>
#include <tuple>
#include <vector>

#include "bench/support/bench_gl.h"
#include "tesk/gl_rasterizer.h"
#include "tesk/gl_rasterizer_private/gl.h"
#include "tesk/rasren.h"
#include "tesk/rasren_private/rasren_virtual_texture.h"
#include "tesk/rasren_private/rasren_virtual_texture_engine.h"
#include "tesk/rasren_private/rasren_virtual_texture_fill.h"
#include "tesk/shapes.h"
#include "tests/support/egl_context.h"
#include "tests/support/vt_page_quad.h"

namespace {

using namespace tesk;

constexpr int kSide = 128;
constexpr int kFrames = 300;
constexpr int kTexels = 16384;
constexpr float kPlane = 1000.0f;
constexpr int kPalette = 8;

using PageKey = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>;

// Each page in one of a few colours, with a margin over its border.
class PaletteMapper : public ren::VTPageMapper {
public:
    explicit PaletteMapper(RasRen* ren) {
        for (int k = 0; k < kPalette; ++k) {
            Material m(ren->materialLibrary(), "vt_page_solid");
            m.setVec("Color", {float(k & 1), float((k >> 1) & 1), float((k >> 2) & 1), 1.0f});
            m.freeze();
            mPalette.push_back(m);
        }
    }
    bool mapPage(ren::VTPageInfo& page, unsigned long baseVertex,
                 std::function<void(unsigned long, unsigned long&, ren::VTPageDrawData&)> allocate) override {
        return testsupport::mapPageQuad(page, baseVertex, allocate,
                                        mPalette[(page.x * 7 + page.y * 3 + page.mip) % kPalette]);
    }
    void finishPage(ren::VTPageInfo& page) override { filled.push_back({page.x, page.y, page.mip, page.texture}); }

    std::vector<PageKey> filled;  // this frame's

private:
    std::vector<Material> mPalette;
};

// Eye and target of frame f: a sweep across the plane with a slow turn, climbing and diving so
// that the wanted levels change.
void camera(int f, qo::Vec3<float>& eye, qo::Vec3<float>& target) {
    const float t = float(f) / float(kFrames);
    const float pi = 3.14159265f;
    const float x = 100.0f + 800.0f * t, y = 500.0f + 300.0f * std::sin(2 * pi * t);
    const float dx = 800.0f, dy = 300.0f * 2 * pi * std::cos(2 * pi * t);
    const float len = std::sqrt(dx * dx + dy * dy);
    const float height = 5.0f + 40.0f * (0.5f + 0.5f * std::cos(4 * pi * t));
    eye = {x, y, height};
    target = {x + 60.0f * dx / len, y + 60.0f * dy / len, 0};
}

struct Flight {
    qo::Ref<Filesystem> fs;
    std::unique_ptr<ras::Rasterizer> device;
    std::unique_ptr<RasRen> ren;
    RasRenVirtualTextureEngineDownlevel* engine = nullptr;
    qo::Ref<ren::Scene> scene;
    qo::Ref<ren::SceneViewport> viewport;
    qo::Ref<ren::MeshInstance> plane;
    qo::Ref<ren::VirtualTexture> texture;
    qo::Ref<PaletteMapper> mapper;
    bool virtualTextured;

    // Fill clock: the current frame's first and last readings, and the render thread's CPU time
    // at them.
    qo::Timer timer;
    double firstReading = -1, lastReading = -1, firstCpu = 0, lastCpu = 0;

    static double threadCpuMs() {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) * 1e-6;
    }

    explicit Flight(bool vt) : virtualTextured(vt) {
        fs = benchgl::shaderFilesystem();
        device = ras::createGLRasterizer(benchgl::profiler(), nullptr);
        device->resize(kSide, kSide);
        ren = std::make_unique<RasRen>(device.get(), device->getPresenter(), fs.get(), benchgl::profiler());
        benchgl::loadBundleEffects(*ren);
        engine = dynamic_cast<RasRenVirtualTextureEngineDownlevel*>(ren->getVirtualTextureEngine());
        engine->fillBudget().clock = [this] {
            const double ms = qo::cyclesToMilliseconds(timer.elapsedCycles());
            if (firstReading < 0) {
                firstReading = ms;
                firstCpu = threadCpuMs();
            }
            lastReading = ms;
            lastCpu = threadCpuMs();
            return ms;
        };
        scene = ren->createScene();
        viewport = ren->createSceneViewport({0, 0, kSide, kSide}, scene.get());
        viewport->setProjectionMatrix(qo::Mat4x4f::perspective(ren->getClipSpaceConvention(), 0.5f, 0.5f, 0.5f, 2000));
        viewport->setBackground({0, 0, 0, 1});
        ren->addViewport(viewport.get());
        mapper = new PaletteMapper(ren.get());
        // One flight's first frame off the clock, so that every program is linked.
        start();
        frame(0);
    }
    ~Flight() {
        plane = nullptr;
        texture = nullptr;
        mapper = nullptr;
        viewport = nullptr;
        scene = nullptr;
        ren.reset();
        device.reset();
    }

    // A fresh texture over an emptied cache, and the plane drawn with it (or the plain material).
    void start() {
        plane = nullptr;
        texture = nullptr;
        engine->setCacheSize(4096, 4096, 128);
        Material material(ren->materialLibrary(), "solid_unlit");
        material.setVec("Color", {0.5f, 0.5f, 0.5f, 1});
        if (virtualTextured) {
            texture = engine->createVirtualTexture(kTexels, kTexels, 8);
            texture->setPageMapper(mapper.get());
            material = texture->getVirtualMaterial(Material(ren->materialLibrary(), "lit"));
        }
        MeshBuilder<VertexP3N3G3B3T2> b(ren.get(), false, BU_Static, 0);
        b.setMaterial(material);
        const qo::Vec3<float> n{0, 0, 1}, g{1, 0, 0}, bn{0, 1, 0};
        b.addQuad({{0, 0, 0}, n, g, bn, {0, 0}}, {{kPlane, 0, 0}, n, g, bn, {1, 0}},
                  {{kPlane, kPlane, 0}, n, g, bn, {1, 1}}, {{0, kPlane, 0}, n, g, bn, {0, 1}});
        b.flush();
        plane = scene->addMesh(b.meshes.front().get(), nullptr, qo::Mat4x4f::identity(), ren::TK_World);
    }
    void frame(int f) {
        qo::Vec3<float> eye, target;
        camera(f, eye, target);
        viewport->setViewMatrix(qo::Mat4x4f::lookAt(target, eye, {0, 0, 1}));
        firstReading = lastReading = -1;
        mapper->filled.clear();
        ren->present();
        glFinish();
    }
};

struct Totals {
    double pages = 0, pagesMax = 0, fillMs = 0, fillMsMax = 0, firstFillMs = 0, fillCpuMs = 0;
    double overBudget = 0, sync = 0, queueMax = 0;
    double seen = 0, hits = 0, frames = 0;
};

// After a frame: what its read-back asked for and what its filling did.
void account(Flight& fl, int f, uint64_t framesBefore, bool wasSync, Totals& t) {
    RasRenVirtualTextureEngine* e = fl.engine;
    const double n = double(fl.mapper->filled.size());
    t.pages += n;
    t.pagesMax = std::max(t.pagesMax, n);
    const double ms = fl.firstReading >= 0 ? fl.lastReading - fl.firstReading : 0;
    t.fillMs += ms;
    // The first frame's filling also clears the fresh cache's three 4096 x 4096 layers.
    if (f == 0)
        t.firstFillMs = std::max(t.firstFillMs, ms);
    else
        t.fillMsMax = std::max(t.fillMsMax, ms);
    if (fl.firstReading >= 0) t.fillCpuMs += fl.lastCpu - fl.firstCpu;
    if (f > 0 && ms > 8.0) t.overBudget += 1;
    if (wasSync) t.sync += 1;
    t.queueMax = std::max(t.queueMax, double(e->feedbackItemCount()));
    t.frames += 1;
    if (e->frame() == framesBefore) return;  // no read-back completed this frame
    const std::set<PageKey> filled(fl.mapper->filled.begin(), fl.mapper->filled.end());
    for (const RasRenVirtualTextureEngine::Block* b : e->blocks()) {
        if (b->lastSeen != e->frame()) continue;
        t.seen += 1;
        if (b->slot >= 0 && !filled.count({b->x, b->y, b->mip, b->texture})) t.hits += 1;
    }
}

void flyPath(benchmark::State& state, bool vt) {
    if (!benchgl::contextReady(state)) return;
    Flight fl(vt);
    Totals t;
    for (auto _ : state) {
        state.PauseTiming();
        fl.start();
        state.ResumeTiming();
        for (int f = 0; f < kFrames; ++f) {
            const uint64_t before = fl.engine->frame();
            const bool sync = fl.engine->synchronousDownload();
            fl.frame(f);
            if (vt) account(fl, f, before, sync, t);
        }
    }
    state.counters["frame_us"] = benchmark::Counter(double(kFrames) * double(state.iterations()),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    if (!vt || t.frames == 0) return;
    state.counters["pages"] = t.pages / t.frames;
    state.counters["pages_max"] = t.pagesMax;
    state.counters["fill_ms"] = t.fillMs / t.frames;
    state.counters["fill_ms_max"] = t.fillMsMax;
    state.counters["first_fill_ms"] = t.firstFillMs;
    state.counters["fill_cpu_ms"] = t.fillCpuMs / t.frames;
    state.counters["over_budget"] = t.overBudget;
    state.counters["sync_readbacks"] = t.sync / double(state.iterations());
    state.counters["queue_max"] = t.queueMax;
    state.counters["hit_ratio"] = t.seen > 0 ? t.hits / t.seen : 0;
}

void BM_VT_CameraPath(benchmark::State& state) { flyPath(state, true); }
void BM_Plain_CameraPath(benchmark::State& state) { flyPath(state, false); }

BENCHMARK(BM_Plain_CameraPath)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_VT_CameraPath)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
