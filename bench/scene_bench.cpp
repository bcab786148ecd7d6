// CPU cost of drawing scenes through a scene viewport, each measured side by side with a
// hand-written OpenGL loop that draws the same visible set with the same shader files on the
// same headless context, in a 64 x 64 target so that rasterising stays small:
// - 10,000 mesh instances of 100 meshes and 4 materials, half of them outside the view;
// - the same scene moving: the eye and one instance in ten move every frame (the visible set
//   stays), so that the frustum answers and boxes kept from the last frame cannot be reused;
// - 5,000 instances of one mesh through the "Batch" path (two hardware batches);
// - culling and sorting alone at 1k, 10k and 100k instances (time per instance should stay flat);
// - 100,000 instances of one mesh in a batched group, half of them in view, with the eye moving
//   each frame, against an instanced loop that uploads the same visible lists;
// - the batched group's cell culling alone at 10k, 100k and 1M instances.
// Each frame ends with glFinish on both sides; compare CPU times. The closing "ratio scene_10k"
// and "ratio scene_10k_moving" lines are the 10k-instance figures, still and moving: hand-written
// CPU time over ours (goal for the moving one: 0.77 or more).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench/support/bench_gl.h"
#include "bench/support/ratio.h"
#include "tesk/gl_rasterizer.h"
#include "tesk/gl_rasterizer_private/gl.h"
#include "tesk/profiler.h"
#include "tesk/rasren.h"
#include "tesk/rasren_private/rasren_batched_mesh_group.h"
#include "tesk/rasren_private/rasren_mesh_instance.h"
#include "tesk/rasren_private/rasren_scene.h"
#include "tesk/rasren_private/rasren_scene_viewport.h"
#include "tesk/shapes.h"
#include "tesk/stdio_filesystem.h"
#include "tests/support/egl_context.h"

namespace {

using namespace tesk;

constexpr int kW = testsupport::EglContext::kWidth, kH = testsupport::EglContext::kHeight;
constexpr int kMeshes = 100, kMaterials = 4, kBatch = 5000;
const float kColours[kMaterials][4] = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 1, 1}};

// Mesh k is a quad of side 1 + k / 100 pixels; instance i uses mesh i % 100, placed inside the
// view for even i and far to its right for odd i.
struct Placement {
    int mesh;
    qo::Mat4x4f world;
    bool visible;
};

std::vector<Placement> placements(int count) {
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> x(0, float(kW - 3)), y(0, float(kH - 3));
    std::vector<Placement> out;
    for (int i = 0; i < count; ++i) {
        const bool visible = i % 2 == 0;
        const qo::Vec3<float> at{x(rng) + (visible ? 0.0f : 10.0f * kW), y(rng), 0};
        out.push_back({i % kMeshes, qo::Mat4x4f::scaleTranslation({1, 1, 1}, at), visible});
    }
    return out;
}

float meshSide(int k) { return 1.0f + float(k) / 100.0f; }

qo::Mat4x4f projection() { return qo::Mat4x4f::orthographicOpenGL(0, float(kW), 0, float(kH), -1, 1); }

// [SECTION] Through the renderer

struct RendererScene {
    qo::Ref<Filesystem> fs;
    std::unique_ptr<ras::Rasterizer> device;
    std::unique_ptr<RasRen> ren;
    qo::Ref<ren::Scene> scene;
    qo::Ref<ren::SceneViewport> viewport;
    std::vector<qo::Ref<ren::MeshInstance>> instances;

    RendererScene() {
        fs = benchgl::shaderFilesystem();
        device = ras::createGLRasterizer(benchgl::profiler(), nullptr);
        device->resize(kW, kH);
        ren = std::make_unique<RasRen>(device.get(), device->getPresenter(), fs.get(), benchgl::profiler());
        benchgl::loadBundleEffects(*ren);
        scene = ren->createScene();
        viewport = ren->createSceneViewport({0, 0, kW, kH}, scene.get());
        viewport->setProjectionMatrix(projection());
        viewport->setBackground({0, 0, 0, 1});
        ren->addViewport(viewport.get());
    }
    ~RendererScene() {
        instances.clear();
        viewport = nullptr;
        scene = nullptr;
        ren.reset();
        device.reset();
    }
    qo::Ref<Mesh> quad(int k) {
        Material m(ren->materialLibrary(), "solid_unlit");
        const float* c = kColours[k % kMaterials];
        m.setVec("Color", {c[0], c[1], c[2], c[3]});
        MeshBuilder<VertexP3> b(ren.get(), false, BU_Static, 0);
        b.setMaterial(m);
        const float s = meshSide(k);
        b.addQuad({{0, 0, 0}}, {{s, 0, 0}}, {{s, s, 0}}, {{0, s, 0}});
        b.flush();
        return b.meshes.front();
    }
    void addInstances(int count) {
        std::vector<qo::Ref<Mesh>> meshes;
        for (int k = 0; k < kMeshes; ++k) meshes.push_back(quad(k));
        for (const Placement& p : placements(count))
            instances.push_back(scene->addMesh(meshes[size_t(p.mesh)].get(), nullptr, p.world, ren::TK_World));
    }
    void frame() {
        ren->present();
        glFinish();
    }
};

// [SECTION] Hand-written OpenGL

struct HandWritten {
    GLuint program = 0;
    benchgl::Framebuffer target;
    GLint mvp = -1, colourLoc = -1, position = -1;
    std::vector<GLuint> vbos, ibos;

    explicit HandWritten(const char* vs) {
        glEnable(GL_FRAMEBUFFER_SRGB);
        glDisable(GL_BLEND);
        glEnable(GL_DEPTH_TEST);
        glDepthFunc(GL_LEQUAL);
        glDepthMask(GL_TRUE);
        glEnable(GL_CULL_FACE);
        glCullFace(GL_BACK);
        program = benchgl::link(benchgl::shaderSource(vs), benchgl::shaderSource("solid_unlit.ps"));
        glUseProgram(program);
        mvp = glGetUniformLocation(program, "u_WorldViewProjTransform");
        colourLoc = glGetUniformLocation(program, "u_Color");
        position = glGetAttribLocation(program, "a_Position");
        for (int k = 0; k < kMeshes; ++k) {
            const float s = meshSide(k);
            const float v[12] = {0, 0, 0, s, 0, 0, s, s, 0, 0, s, 0};
            const uint16_t indices[6] = {0, 1, 2, 2, 3, 0};
            GLuint b[2];
            glGenBuffers(2, b);
            glBindBuffer(GL_ARRAY_BUFFER, b[0]);
            glBufferData(GL_ARRAY_BUFFER, sizeof v, v, GL_STATIC_DRAW);
            glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, b[1]);
            glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof indices, indices, GL_STATIC_DRAW);
            vbos.push_back(b[0]);
            ibos.push_back(b[1]);
        }
        target.create(kW, kH, GL_SRGB8, true);
    }
    ~HandWritten() {
        glDeleteBuffers(GLsizei(vbos.size()), vbos.data());
        glDeleteBuffers(GLsizei(ibos.size()), ibos.data());
        glDeleteProgram(program);
        // The device that may come next knows nothing of this array.
        if (position >= 0) glDisableVertexAttribArray(GLuint(position));
        glDisable(GL_CULL_FACE);
        glDisable(GL_DEPTH_TEST);
    }
    void beginFrame() {
        glBindFramebuffer(GL_FRAMEBUFFER, target.fbo);
        glViewport(0, 0, kW, kH);
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
        glUseProgram(program);
        glEnableVertexAttribArray(GLuint(position));
    }
    void endFrame() {
        glBindFramebuffer(GL_READ_FRAMEBUFFER, target.fbo);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
        glBlitFramebuffer(0, 0, kW, kH, 0, 0, kW, kH, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        glFinish();
    }
    void bindMesh(int k) {
        glBindBuffer(GL_ARRAY_BUFFER, vbos[size_t(k)]);
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, ibos[size_t(k)]);
        glVertexAttribPointer(GLuint(position), 3, GL_FLOAT, GL_FALSE, 12, nullptr);
    }
    void setColour(int k) { glUniform4fv(colourLoc, 1, kColours[k % kMaterials]); }
};

// [SECTION] Benchmarks

// The hand-written loop over the visible set of count instances.
struct HandWrittenScene {
    HandWritten gl{"solid_unlit.vs"};
    std::vector<Placement> visible;
    const qo::Mat4x4f viewProj = projection();

    explicit HandWrittenScene(int count) {
        // The visible set, grouped by mesh as the renderer's order groups it.
        for (const Placement& p : placements(count))
            if (p.visible) visible.push_back(p);
        std::stable_sort(visible.begin(), visible.end(),
                         [](const Placement& a, const Placement& b) { return a.mesh < b.mesh; });
    }
    void frame() {
        gl.beginFrame();
        int mesh = -1;
        for (const Placement& p : visible) {
            if (p.mesh != mesh) {
                mesh = p.mesh;
                gl.bindMesh(mesh);
                gl.setColour(mesh);
            }
            const qo::Mat4x4f m = qo::mul(viewProj, p.world);
            glUniformMatrix4fv(gl.mvp, 1, GL_FALSE, m.m);
            glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_SHORT, nullptr);
        }
        gl.endFrame();
    }
};

struct RendererInstances : RendererScene {
    explicit RendererInstances(int count) { addInstances(count); }
};

// [SECTION] The moving scene

// The eye slides along z: what is visible stays, the view changes every frame.
qo::Mat4x4f movingView(int frame) {
    return qo::Mat4x4f::scaleTranslation({1, 1, 1}, {0, 0, -float(frame % 50) * 0.01f});
}

// One instance in ten, half of them visible, shifts sideways by up to half a pixel each frame:
// a visible one stays in view, a hidden one far outside it.
bool moves(int i) { return i % 20 == 0 || i % 20 == 11; }
qo::Mat4x4f moved(const qo::Mat4x4f& base, int frame, int i) {
    qo::Mat4x4f m = base;
    m.m[12] += 0.5f * std::sin(0.3f * float(frame) + float(i));
    return m;
}

// The hand-written loop over a moving scene: the application moves its own objects' matrices,
// then draws the visible set (which it knows stays the same) with the new view.
struct HandWrittenMovingScene {
    HandWritten gl{"solid_unlit.vs"};
    std::vector<Placement> all;
    std::vector<int> visible, movers;  // indices into all
    std::vector<qo::Mat4x4f> worlds;
    int frameNumber = 0;

    explicit HandWrittenMovingScene(int count) : all(placements(count)) {
        for (int i = 0; i < count; ++i) {
            if (all[size_t(i)].visible) visible.push_back(i);
            if (moves(i)) movers.push_back(i);
            worlds.push_back(all[size_t(i)].world);
        }
        std::stable_sort(visible.begin(), visible.end(),
                         [&](int a, int b) { return all[size_t(a)].mesh < all[size_t(b)].mesh; });
    }
    void frame() {
        ++frameNumber;
        for (int i : movers) worlds[size_t(i)] = moved(all[size_t(i)].world, frameNumber, i);
        const qo::Mat4x4f viewProj = qo::mul(projection(), movingView(frameNumber));
        gl.beginFrame();
        int mesh = -1;
        for (int i : visible) {
            if (all[size_t(i)].mesh != mesh) {
                mesh = all[size_t(i)].mesh;
                gl.bindMesh(mesh);
                gl.setColour(mesh);
            }
            const qo::Mat4x4f m = qo::mul(viewProj, worlds[size_t(i)]);
            glUniformMatrix4fv(gl.mvp, 1, GL_FALSE, m.m);
            glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_SHORT, nullptr);
        }
        gl.endFrame();
    }
};

struct RendererMovingInstances : RendererScene {
    std::vector<Placement> all;
    std::vector<int> movers;
    int frameNumber = 0;

    explicit RendererMovingInstances(int count) : all(placements(count)) {
        addInstances(count);
        for (int i = 0; i < count; ++i)
            if (moves(i)) movers.push_back(i);
    }
    void frame() {
        ++frameNumber;
        for (int i : movers) instances[size_t(i)]->setTransform(moved(all[size_t(i)].world, frameNumber, i));
        viewport->setViewMatrix(movingView(frameNumber));
        RendererScene::frame();
    }
};

void BM_Scene_HandWritten(benchmark::State& state) {
    if (!benchgl::contextReady(state)) return;
    HandWrittenScene s(int(state.range(0)));
    for (auto _ : state) s.frame();
    state.counters["drawn"] = double(s.visible.size());
}

void BM_Scene_Renderer(benchmark::State& state) {
    if (!benchgl::contextReady(state)) return;
    RendererInstances r(int(state.range(0)));
    for (auto _ : state) r.frame();
}

void BM_SceneMoving_HandWritten(benchmark::State& state) {
    if (!benchgl::contextReady(state)) return;
    HandWrittenMovingScene s(int(state.range(0)));
    for (auto _ : state) s.frame();
}

void BM_SceneMoving_Renderer(benchmark::State& state) {
    if (!benchgl::contextReady(state)) return;
    RendererMovingInstances r(int(state.range(0)));
    for (auto _ : state) r.frame();
}

std::vector<qo::Mat4x4f> batchMatrices() {
    std::vector<qo::Mat4x4f> out;
    for (int i = 0; i < kBatch; ++i)
        out.push_back(qo::Mat4x4f::scaleTranslation({1, 1, 1}, {float(i % 60), float(i / 60 % 60), 0}));
    return out;
}

void BM_Batch_HandWritten(benchmark::State& state) {
    if (!benchgl::contextReady(state)) return;
    ras::gl::loadEntryPoints();
    HandWritten gl("solid_unlit_batch.vs");
    const std::vector<qo::Mat4x4f> ms = batchMatrices();
    GLuint textures[2];
    glGenTextures(2, textures);
    const int rows[2] = {4096, kBatch - 4096};
    for (int k = 0; k < 2; ++k) {
        glBindTexture(GL_TEXTURE_2D, textures[k]);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, 4, rows[k], 0, GL_RGBA, GL_FLOAT, ms.data() + k * 4096);
    }
    glUniform1i(glGetUniformLocation(gl.program, "u_BatchTransforms"), 0);
    const qo::Mat4x4f viewProj = projection();
    for (auto _ : state) {
        gl.beginFrame();
        gl.bindMesh(0);
        gl.setColour(0);
        glUniformMatrix4fv(gl.mvp, 1, GL_FALSE, viewProj.m);
        glActiveTexture(GL_TEXTURE0);
        for (int k = 0; k < 2; ++k) {
            glBindTexture(GL_TEXTURE_2D, textures[k]);
            ras::gl::DrawElementsInstancedARB(GL_TRIANGLES, 6, GL_UNSIGNED_SHORT, nullptr, rows[k]);
        }
        gl.endFrame();
    }
    glDeleteTextures(2, textures);
}

void BM_Batch_Renderer(benchmark::State& state) {
    if (!benchgl::contextReady(state)) return;
    RendererScene r;
    qo::Ref<ren::MeshInstance> m = r.scene->addMesh(r.quad(0).get(), nullptr, qo::Mat4x4f::identity(), ren::TK_World);
    const std::vector<qo::Mat4x4f> ms = batchMatrices();
    m->setBatchTransforms(ms.data(), 1, kBatch);
    for (auto _ : state) r.frame();
}

// The culling and the sort of one frame, without drawing.
void BM_CullAndSort(benchmark::State& state) {
    if (!benchgl::contextReady(state)) return;
    RendererScene r;
    const int n = int(state.range(0));
    r.addInstances(n);
    auto* v = dynamic_cast<RasRenSceneViewport*>(r.viewport.get());
    std::vector<const RasRenDrawCall*> culled;
    std::vector<DrawCallKey> keys;
    for (auto _ : state) {
        culled.clear();
        qo::Frustum frustum;
        frustum.initGLTransform(qo::mul(v->projection(), v->view()));
        v->setFrustum(frustum);
        v->getCulledMeshes(culled);
        sortDrawCalls(culled, keys);
        benchmark::DoNotOptimize(culled.data());
    }
    state.counters["per_instance"] =
        benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// [SECTION] Batched groups

constexpr int kGroupInstances = 100000;

// Even instances inside the view (cells along the first quadrant), odd ones left of it (cells
// wholly outside).
std::vector<qo::Mat4x4f> groupMatrices() {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> x(1, float(kW - 3)), y(1, float(kH - 3));
    std::vector<qo::Mat4x4f> out;
    for (int i = 0; i < kGroupInstances; ++i) {
        const float px = x(rng), py = y(rng);
        out.push_back(qo::Mat4x4f::scaleTranslation({1, 1, 1}, {i % 2 == 0 ? px : px - 10.0f * kW, py, 0}));
    }
    return out;
}

void BM_BatchedGroup_HandWritten(benchmark::State& state) {
    if (!benchgl::contextReady(state)) return;
    ras::gl::loadEntryPoints();
    HandWritten gl("solid_unlit_batch_index.vs");
    const std::vector<qo::Mat4x4f> ms = groupMatrices();
    const int textures = (kGroupInstances + 4095) / 4096;
    std::vector<GLuint> transforms(static_cast<size_t>(textures)), lists(static_cast<size_t>(textures));
    glGenTextures(textures, transforms.data());
    glGenTextures(textures, lists.data());
    std::vector<std::vector<float>> rows(static_cast<size_t>(textures));
    for (int k = 0; k < textures; ++k) {
        const int n = std::min(4096, kGroupInstances - k * 4096);
        glBindTexture(GL_TEXTURE_2D, transforms[size_t(k)]);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, 4, 4096, 0, GL_RGBA, GL_FLOAT, nullptr);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 4, n, GL_RGBA, GL_FLOAT, ms.data() + k * 4096);
        glBindTexture(GL_TEXTURE_2D, lists[size_t(k)]);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_R32F, 1, 4096, 0, GL_RED, GL_FLOAT, nullptr);
        for (int r = 0; r < n; r += 2) rows[size_t(k)].push_back(float(r));
    }
    glUniform1i(glGetUniformLocation(gl.program, "u_BatchTransforms"), 0);
    glUniform1i(glGetUniformLocation(gl.program, "u_BatchIndices"), 1);
    int frame = 0;
    for (auto _ : state) {
        gl.beginFrame();
        gl.bindMesh(0);
        gl.setColour(0);
        const qo::Mat4x4f viewProj = qo::mul(projection(), movingView(frame++));
        glUniformMatrix4fv(gl.mvp, 1, GL_FALSE, viewProj.m);
        for (int k = 0; k < textures; ++k) {
            const std::vector<float>& list = rows[size_t(k)];
            glActiveTexture(GL_TEXTURE1);
            glBindTexture(GL_TEXTURE_2D, lists[size_t(k)]);
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1, GLsizei(list.size()), GL_RED, GL_FLOAT, list.data());
            glActiveTexture(GL_TEXTURE0);
            glBindTexture(GL_TEXTURE_2D, transforms[size_t(k)]);
            ras::gl::DrawElementsInstancedARB(GL_TRIANGLES, 6, GL_UNSIGNED_SHORT, nullptr, GLsizei(list.size()));
        }
        gl.endFrame();
    }
    glDeleteTextures(textures, transforms.data());
    glDeleteTextures(textures, lists.data());
}

void BM_BatchedGroup_Renderer(benchmark::State& state) {
    if (!benchgl::contextReady(state)) return;
    RendererScene r;
    qo::Ref<ren::BatchedMeshGroup> g =
        r.scene->addBatchedMeshGroup(r.quad(0).get(), nullptr, qo::Mat4x4f::identity(), ren::TK_World);
    for (const qo::Mat4x4f& m : groupMatrices()) g->addInstance(m);
    int frame = 0;
    for (auto _ : state) {
        r.viewport->setViewMatrix(movingView(frame++));
        r.frame();
    }
    auto* f = dynamic_cast<RasRenBatchedMeshGroupFallback*>(g.get());
    state.counters["drawn"] = double(std::accumulate(f->fullCounts().begin(), f->fullCounts().end(), 0));
}

// The per-frame cell test and list upload of one group, instances spread over a sphere.
void BM_BatchedGroupCulling(benchmark::State& state) {
    if (!benchgl::contextReady(state)) return;
    RendererScene r;
    qo::Ref<ren::BatchedMeshGroup> g =
        r.scene->addBatchedMeshGroup(r.quad(0).get(), nullptr, qo::Mat4x4f::identity(), ren::TK_World);
    const int n = int(state.range(0));
    std::mt19937 rng(11);
    std::normal_distribution<float> d(0, 1);
    for (int i = 0; i < n; ++i) {
        const qo::Vec3<float> p = qo::normalize(qo::Vec3<float>{d(rng), d(rng), d(rng)}) * 500.0f;
        g->addInstance(qo::Mat4x4f::scaleTranslation({1, 1, 1}, p));
    }
    auto* v = dynamic_cast<RasRenSceneViewport*>(r.viewport.get());
    // A view that sees about a quarter of the sphere.
    qo::Frustum frustum;
    frustum.initGLTransform(qo::Mat4x4f::orthographicOpenGL(0, 600, 0, 600, -600, 600));
    v->setFrustum(frustum);
    auto* group = dynamic_cast<RasRenBatchedMeshGroup*>(g.get());
    group->calculateRenderLists(v);
    for (auto _ : state) {
        group->calculateRenderLists(v);
        group->doRenderCulling(v);
    }
    glFinish();
    state.counters["per_instance"] =
        benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_Scene_HandWritten)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Scene_Renderer)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SceneMoving_HandWritten)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SceneMoving_Renderer)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Batch_HandWritten)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Batch_Renderer)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CullAndSort)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BatchedGroup_HandWritten)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BatchedGroup_Renderer)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BatchedGroupCulling)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

} // namespace

// After the table: the 10k-instance scene, still and moving, hand-written CPU time over ours.
// Both sides are kept for all rounds; 32 rounds of 30 frames a side (about a quarter second of
// CPU time each), so that the median stands above the load of a shared machine.
int main(int argc, char** argv) {
    return benchgl::runThenClose(argc, argv, [] {
        benchratio::printRatio("scene_10k",
                               benchgl::handWrittenRatio<HandWrittenScene, RendererInstances>({32, 10, 30}, 10000));
        benchratio::printRatio(
            "scene_10k_moving",
            benchgl::handWrittenRatio<HandWrittenMovingScene, RendererMovingInstances>({32, 10, 30}, 10000));
    });
}
