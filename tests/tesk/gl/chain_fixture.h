// Scene tests whose "Post" effect also holds two tinting techniques ("KeepRed" keeps the red
// channel, "SwapRG" swaps red and green), so that the order and the number of post passes show
// in the result; and helpers that put a scene viewport behind a render chain.
#pragma once

#include <cstring>
#include <fstream>
#include <sstream>

#include "tesk/rasren_private/rasren_hdr_pipeline.h"
#include "tesk/rasren_private/rasren_render_chain.h"
#include "tests/tesk/gl/scene_fixture.h"

namespace gltest {

class ChainTest : public SceneTest {
protected:
    void loadEffectFiles() override {
        for (const char* f : kEffectFiles)
            if (std::string(f) != "/shaders/post.json") ren->loadEffects(f);
        const char* tint = "#version 120\nuniform sampler2D u_PostSourceTexture;\nvarying vec2 v_TexCoord;\n"
                           "void main() { vec4 c = texture2D(u_PostSourceTexture, v_TexCoord); gl_FragColor = %s; }\n";
        write("chain_keep_red.ps", format(tint, "vec4(c.r, 0.0, 0.0, 1.0)"));
        write("chain_swap_rg.ps", format(tint, "vec4(c.g, c.r, c.b, 1.0)"));
        std::ifstream in(VORN_SOURCE_DIR "/resources/shaders/post.json");
        std::stringstream text;
        text << in.rdbuf();
        std::string json = text.str();
        const std::string anchor = "\"techniques\": [";
        const size_t at = json.find(anchor);
        EXPECT_NE(std::string::npos, at);
        json.insert(at + anchor.size(), technique("KeepRed", "chain_keep_red.ps") + "," +
                                            technique("SwapRG", "chain_swap_rg.ps") + ",");
        write("chain_post.json", json);
        ren->loadEffects("/shaders/chain_post.json");
    }

    void TearDown() override {
        viewport = nullptr;
        chainRef = nullptr;
        SceneTest::TearDown();
    }

    // A scene viewport over the whole back buffer behind a new chain, on the renderer's stack.
    RasRenRenderChain* chainedViewport(float scale, bool hdr, qo::Ref<Texture> weighting = nullptr) {
        viewport = orthoViewport({0, 0, W, H}, scene.get());
        chainRef = ren->createRenderChain(viewport.get(), scale, hdr, weighting);
        viewport->setRect({0, 0, W, H});
        ren->addViewport(viewport.get());
        return static_cast<RasRenRenderChain*>(chainRef.get());
    }

    // A device texture of one colour (a cleared target's texture).
    qo::Ref<RenderTarget> colourTarget(const qo::Color4f& c, int w = 4, int h = 4,
                                       TextureFormat format = TF_A8R8G8B8) {
        bool srgb = false;
        qo::Ref<RenderTarget> t = device->createRenderTarget(1, &format, &srgb, TF_D0, w, h, 1, TF_AllNearest);
        qo::Ref<RenderTarget> previous = device->setRenderTarget(t.get());
        device->clear(CLEAR_Color, c, 1.0f, 0);
        if (previous) device->setRenderTarget(previous.get());
        return t;
    }

    // RGBA floats of colour texture 0 of an RGBA32F target, bottom row first.
    std::vector<float> readFloats(RenderTarget* t) {
        qo::Ref<RenderTarget> previous = device->setRenderTarget(t);
        std::vector<float> out(size_t(t->width()) * size_t(t->height()) * 4);
        EXPECT_TRUE(t->downloadTextureData(0, out.data()));
        if (previous) device->setRenderTarget(previous.get());
        return out;
    }

    qo::Ref<ren::SceneViewport> viewport;
    qo::Ref<ren::RenderChain> chainRef;

private:
    static std::string format(const char* pattern, const char* value) {
        char buffer[512];
        std::snprintf(buffer, sizeof buffer, pattern, value);
        return buffer;
    }
    static std::string technique(const char* name, const char* pixel) {
        return std::string("{\"name\": \"") + name + "\", \"vertex\": \"post_quad.vs\", \"pixel\": \"" + pixel +
               "\", \"depth\": {\"read\": false, \"write\": false, \"compare\": \"always\"}, "
               "\"rast\": {\"cullmode\": \"none\"}}";
    }
};

} // namespace gltest
