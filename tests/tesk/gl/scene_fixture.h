// A renderer over the real device with all effect files loaded, one scene and helpers that
// build quad meshes, make orthographic scene viewports over the back buffer and read the back
// buffer back (top row first).
#pragma once

#include <array>
#include <map>
#include <string>
#include <vector>

#include "tesk/rasren_private/rasren_lod_group.h"
#include "tesk/rasren_private/rasren_mesh_instance.h"
#include "tesk/rasren_private/rasren_occluder.h"
#include "tesk/rasren_private/rasren_render_chain.h"
#include "tesk/rasren_private/rasren_scene.h"
#include "tesk/rasren_private/rasren_scene_viewport.h"
#include "tesk/shapes.h"
#include "tests/tesk/gl/renderer_fixture.h"

namespace gltest {

using Rgb = std::array<int, 3>;

class SceneTest : public RendererTest {
protected:
    static constexpr int W = 64;
    static constexpr int H = 48;

    void SetUp() override {
        RendererTest::SetUp();
        if (HasFatalFailure()) return;
        resizeBackBuffer(W, H);
        loadEffectFiles();
        scene = ren->createScene();
        own = static_cast<RasRenScene*>(scene.get());
    }
    void TearDown() override {
        scene = nullptr;
        RendererTest::TearDown();
    }

    // A fixture that needs its own techniques in an effect loads its own copy of that file.
    virtual void loadEffectFiles() { loadAllEffects(); }

    void resizeBackBuffer(int w, int h) {
        device->resize(w, h);
        mWidth = w;
        mHeight = h;
    }

    Material solid(float r, float g, float b, const char* effect = "solid_unlit") {
        Material m(ren->materialLibrary(), effect);
        m.setVec("Color", {r, g, b, 1});
        return m;
    }
    // A quad in the xy plane at z, wound counter-clockwise seen from +z; texture v = 0 at y1.
    qo::Ref<Mesh> quad(const Material& material, float x0, float y0, float x1, float y1, float z = 0) {
        MeshBuilder<VertexP3C4bT2> b(ren.get(), true, BU_Static, 0);
        b.setMaterial(material);
        const qo::Color4b white(255, 255, 255, 255);
        b.addQuad({{x0, y0, z}, white, {0, 1}}, {{x1, y0, z}, white, {1, 1}}, {{x1, y1, z}, white, {1, 0}},
                  {{x0, y1, z}, white, {0, 0}});
        b.flush();
        return b.meshes.front();
    }
    // A white cube from -1 to 1 on each axis, wound counter-clockwise seen from outside.
    qo::Ref<Mesh> cube() {
        MeshBuilder<VertexP3> b(ren.get(), false, BU_Static, 0);
        b.setMaterial(solid(1, 1, 1));
        const qo::Vec3<float> c[8] = {{-1, -1, -1}, {1, -1, -1}, {1, 1, -1}, {-1, 1, -1},
                                      {-1, -1, 1},  {1, -1, 1},  {1, 1, 1},  {-1, 1, 1}};
        const int faces[12][3] = {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                                  {2, 3, 7}, {2, 7, 6}, {1, 2, 6}, {1, 6, 5}, {0, 4, 7}, {0, 7, 3}};
        for (const auto& f : faces) b.addTri({c[f[0]]}, {c[f[1]]}, {c[f[2]]});
        b.flush();
        return b.meshes.front();
    }
    qo::Ref<ren::MeshInstance> add(const qo::Ref<Mesh>& mesh, ren::TransformKind kind = ren::TK_World,
                                   const qo::Mat4x4f& m = qo::Mat4x4f::identity()) {
        return scene->addMesh(mesh.get(), nullptr, m, kind);
    }
    // A scene viewport of the scene over the whole back buffer with the projection, drawn through
    // a new render chain (kept in chain, its G-buffer read by the light pass) and added to the renderer's viewports.
    qo::Ref<ren::SceneViewport> chainCamera(const qo::Mat4x4f& projection, qo::Ref<ren::RenderChain>& chain) {
        qo::Ref<ren::SceneViewport> camera = ren->createSceneViewport({0, 0, W, H}, scene.get());
        camera->setProjectionMatrix(projection);
        chain = ren->createRenderChain(camera.get(), 1.0f, false, nullptr);
        camera->setRect({0, 0, W, H});  // binds the chain to the back buffer
        ren->addViewport(camera.get());
        return camera;
    }

    // Over rect, in back-buffer pixels with y up (the launcher's page projection).
    qo::Ref<ren::SceneViewport> orthoViewport(const qo::Rect<int>& rect, qo::RefNoCount<ren::Scene> s) {
        qo::Ref<ren::SceneViewport> v = ren->createSceneViewport(rect, s);
        v->setProjectionMatrix(qo::Mat4x4f::orthographic(ren->getClipSpaceConvention(), 0, float(rect.width()), 0,
                                                         float(rect.height()), -1, 1));
        return v;
    }
    static RasRenSceneViewport* impl(const qo::Ref<ren::SceneViewport>& v) {
        return dynamic_cast<RasRenSceneViewport*>(v.get());
    }

    // Presents one frame and reads the back buffer.
    void frame() {
        ren->present();
        // The presenter left the window bound; a new scene binds the back buffer again.
        ASSERT_TRUE(device->beginScene());
        qo::RefNoCount<RenderTarget> target = device->getDefaultRenderTarget();
        mPixels.assign(size_t(mWidth) * size_t(mHeight) * 4, 0);
        ASSERT_TRUE(target->downloadTextureData(0, mPixels.data()));
        device->endScene();
    }
    // Red, green, blue of the last frame at x, y counted from the top left.
    Rgb at(int x, int y) const {
        const size_t i = (size_t(mHeight - 1 - y) * size_t(mWidth) + size_t(x)) * 4;
        return {mPixels[i], mPixels[i + 1], mPixels[i + 2]};
    }

    // The counters noted since the last call, by name.
    std::map<std::string, long long> counters() {
        profiler.nextFrame();
        std::map<std::string, long long> out;
        for (const auto& [name, value] : profiler.profileData().counters) out[name] = value;
        return out;
    }

    qo::Ref<ren::Scene> scene;
    RasRenScene* own = nullptr;

private:
    int mWidth = 0, mHeight = 0;
    std::vector<uint8_t> mPixels;
};

constexpr Rgb kBlack{0, 0, 0}, kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255},
    kYellow{255, 255, 0}, kMagenta{255, 0, 255};

} // namespace gltest
