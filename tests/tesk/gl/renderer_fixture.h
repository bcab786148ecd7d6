// A renderer over the real device, with the bundle's shader folder mounted at "/shaders" over a
// fresh temporary root (files a test writes into its "shaders" folder are found too, unless the
// bundle has a file of the same name).
#pragma once

#include <memory>
#include <string>

#include "tesk/gl_rasterizer_private/gl_ras_hal_shader_program.h"
#include "tesk/rasren.h"
#include "tesk/rasren_private/rasren_effect.h"
#include "tesk/rasren_private/rasren_viewport.h"
#include "tests/tesk/gl/shader_fixture.h"

namespace gltest {

inline const char* const kEffectFiles[] = {"/shaders/post.json",     "/shaders/content.json", "/shaders/impostors.json",
                                           "/shaders/misc.json",     "/shaders/particle.json", "/shaders/scene.json",
                                           "/shaders/vtex.json"};

inline const char* const kLauncherEffect = "textured_unlit_transparent_bgra_nohdr";

// A viewport that draws the renderer's unit quad over its whole rectangle with one material,
// the way a scene viewport draws the launcher's frame.
class QuadViewport : public RasRenViewport {
public:
    QuadViewport(RasRen* ren, const qo::Rect<int>& rect, Material material)
        : RasRenViewport(rect), mRen(ren), mMaterial(std::move(material)) {}

    bool getOpaque() const override { return false; }
    void render() override {
        ras::Rasterizer* device = mRen->rasterizer();
        MaterialBindingTable* table = device->getBindingTable();
        qo::Ref<RasRenEffect> effect = mRen->getRasRenEffect(mMaterial.shader(), false);
        if (!effect) return;
        RasRenTechnique* technique = effect->selectTechnique("");
        if (!technique) return;
        Material drawn = mRen->getRasterizerMaterial(mMaterial);
        technique->setParameters(drawn.getBoundParameterBlock(table).get(), true, true);
        int w = 0, h = 0;
        device->getBackbufferSize(w, h);
        // Unit quad to the rectangle: x from rect.x0 to rect.x1 of w, y likewise (top-left origin).
        const float sx = 2.0f * float(rect().width()) / float(w), sy = 2.0f * float(rect().height()) / float(h);
        const float tx = -1.0f + 2.0f * float(rect().x0) / float(w), ty = 1.0f - 2.0f * float(rect().y1) / float(h);
        technique->program()->parameterBlock->setMatrix(table->getSlot("WorldViewProjTransform"),
                                                        qo::Mat4x4f::scaleTranslation({sx, sy, 1}, {tx, ty, 0}));
        technique->begin();
        auto* mesh = static_cast<RasMesh*>(mRen->getQuadMesh().get());
        device->setStreamSource(mesh->vertexBuffer.get());
        device->setIndices(mesh->indexBuffer->deviceBuffer.get());
        const MaterialGroup& g = mesh->materialGroups.front();
        device->drawIndexedPrimitive(g.primType, 0, 0, mesh->vertexBuffer->vertexCount, g.first, g.count);
        technique->end();
        ++renders;
    }

    int renders = 0;

private:
    RasRen* mRen;
    Material mMaterial;
};

class RendererTest : public ShaderTest {
protected:
    void SetUp() override {
        ShaderTest::SetUp();
        if (HasFatalFailure()) return;
        fs->mount(VORN_SOURCE_DIR "/resources/shaders", "/shaders", false);
        ren = std::make_unique<RasRen>(device.get(), device->getPresenter(), fs.get(), profiler);
        table = device->getBindingTable();
    }
    void TearDown() override {
        ren.reset();
        ShaderTest::TearDown();
    }

    void loadAllEffects() {
        for (const char* f : kEffectFiles) ren->loadEffects(f);
    }
    // The launcher's frame: texture over the whole window with the launcher's effect, as a
    // viewport added to the renderer.
    qo::Ref<QuadViewport> addLauncherQuad(Texture* texture) {
        Material material(ren->materialLibrary(), kLauncherEffect);
        material.setTexture("Texture", texture);
        qo::Ref<QuadViewport> v(new QuadViewport(ren.get(), {0, 0, kWidth, kHeight}, material));
        ren->addViewport(v.get());
        return v;
    }
    // RGBA bytes of the window framebuffer (the pbuffer), origin bottom left.
    static std::array<int, 4> windowPixel(int x, int y) {
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        return pixel(x, y);
    }

    std::unique_ptr<RasRen> ren;
    MaterialBindingTable* table = nullptr;
};

} // namespace gltest
