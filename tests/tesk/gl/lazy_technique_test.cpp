// Techniques of the renderer's effect files are built when first asked for: loading the files
// compiles nothing, the first draw with a technique builds it in the middle of a frame and draws
// the same pixels, and a shader that does not build reports then what loading used to report,
// once, the technique counting as missing from then on.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "tests/tesk/gl/renderer_fixture.h"

namespace gltest {
namespace {

using Pixel = std::array<int, 4>;

class LazyTechniqueTest : public RendererTest {
protected:
    void SetUp() override {
        RendererTest::SetUp();
        if (HasFatalFailure()) return;
        write(unique("flat.vs"), "#version 120\nattribute vec3 a_Position;\nuniform mat4 u_WorldViewProjTransform;\n"
                                 "void main() { gl_Position = u_WorldViewProjTransform * vec4(a_Position, 1.0); }\n");
        write(unique("flat.ps"), "#version 120\nuniform vec4 u_Color;\nvoid main() { gl_FragColor = u_Color; }\n");
        write(unique("broken.ps"), "#version 120\nvoid main() { gl_FragColor = vec4(1.0) }\n");
        // Reads a varying the vertex shader does not write: compiles, fails to link.
        write(unique("nolink.ps"), "#version 120\nvarying vec4 v_Missing;\nvoid main() { gl_FragColor = v_Missing; }\n");
    }

    std::string technique(const std::string& name, const std::string& pixel) const {
        return "{\"name\": \"" + name + "\", \"vertex\": \"" + unique("flat.vs") + "\", \"pixel\": \"" + pixel + "\"}";
    }
    // Writes and loads an effect file of one effect with the given techniques.
    void loadEffect(const std::string& effect, const std::vector<std::string>& techniques) {
        std::string list;
        for (const std::string& t : techniques) list += (list.empty() ? "" : ", ") + t;
        write(unique(effect + ".json"), "{\"effects\": [{\"name\": \"" + effect + "\", \"techniques\": [" + list + "]}]}");
        ren->loadEffects("/shaders/" + unique(effect + ".json"));
    }
    Material flat(const std::string& effect, const qo::Vec4<float>& colour) {
        Material m(ren->materialLibrary(), effect);
        m.setVec("Color", colour);
        return m;
    }
    size_t pendingTechniques() const {
        size_t n = 0;
        for (const auto& [name, effect] : ren->effects())
            for (const auto& [tname, t] : effect->techniques()) n += t->pending();
        return n;
    }
    size_t allTechniques() const {
        size_t n = 0;
        for (const auto& [name, effect] : ren->effects()) n += effect->techniques().size();
        return n;
    }
};

TEST_F(LazyTechniqueTest, TheFirstDrawWithATechniqueBuildsItAndDrawsTheSamePixels) {
    loadAllEffects();
    for (const char* f : kEffectFiles) EXPECT_TRUE(logged(std::string("Loading effects from file ") + f));
    ASSERT_GT(allTechniques(), 50u);
    EXPECT_EQ(allTechniques(), pendingTechniques()) << "loading the files built a technique";
    loadEffect("flat_a", {technique("Default", unique("flat.ps"))});
    loadEffect("flat_b", {technique("Default", unique("flat.ps"))});

    // The launcher's frame, then two effects first used in one frame, side by side, each built
    // after the one before was set on the device.
    qo::Ref<Texture> tex = ren->getTextureFactory()->createTexture(TF_A8R8G8B8, 2, 2, 1, TF_AllNearest, true, 0);
    const uint8_t texels[16] = {37, 128, 200, 255, 37, 128, 200, 255, 37, 128, 200, 255, 37, 128, 200, 255};
    tex->setBits(0, texels, 0, TCF_PositiveX);
    qo::Ref<QuadViewport> launcher = addLauncherQuad(tex.get());
    ren->present();
    EXPECT_EQ(1, launcher->renders);
    EXPECT_EQ((Pixel{200, 128, 37, 255}), windowPixel(1, 1));
    EXPECT_EQ((Pixel{200, 128, 37, 255}), windowPixel(kWidth - 1, kHeight - 1));
    ren->removeViewport(launcher.get());

    qo::Ref<QuadViewport> left(new QuadViewport(ren.get(), {0, 0, kWidth / 2, kHeight}, flat("flat_a", {1, 0, 0, 1})));
    qo::Ref<QuadViewport> right(
        new QuadViewport(ren.get(), {kWidth / 2, 0, kWidth, kHeight}, flat("flat_b", {0, 0, 1, 1})));
    ren->addViewport(left.get());
    ren->addViewport(right.get());
    ren->present();
    EXPECT_EQ(1, left->renders);
    EXPECT_EQ(1, right->renders);
    EXPECT_EQ((Pixel{255, 0, 0, 255}), windowPixel(1, 1));
    EXPECT_EQ((Pixel{0, 0, 255, 255}), windowPixel(kWidth - 1, 1));
    // Built once: a second frame draws the same with the same programs.
    const auto* program = ren->getRasRenEffect("flat_a", false)->findTechnique("Default")->program().get();
    ren->present();
    EXPECT_EQ((Pixel{255, 0, 0, 255}), windowPixel(1, kHeight - 1));
    EXPECT_EQ((Pixel{0, 0, 255, 255}), windowPixel(kWidth - 1, kHeight - 1));
    EXPECT_EQ(program, ren->getRasRenEffect("flat_a", false)->findTechnique("Default")->program().get());
    // Only what was drawn was built.
    EXPECT_EQ(allTechniques() - 3, pendingTechniques());
    EXPECT_FALSE(logged("Failed to"));
}

TEST_F(LazyTechniqueTest, AShaderThatDoesNotBuildReportsAtFirstUseOnceAndTheTechniqueCountsAsMissing) {
    struct Case {
        const char* name;
        std::string pixel;
        std::vector<std::string> lines;  // logged at first use, in this order
    };
    const Case cases[] = {
        {"compile error", unique("broken.ps"),
         {" ERROR Error compiling shader " + unique("broken.ps") + ":\n#version 120",
          "Failed to load pixel shader " + unique("broken.ps") + " for technique Default"}},
        {"missing file", "nofile.ps", {"Failed to load pixel shader nofile.ps for technique Default"}},
        {"link error", unique("nolink.ps"),
         {"Failed to link shader program: vertex shader " + unique("flat.vs") + " and pixel shader " + unique("nolink.ps"),
          "Failed to link shader program for technique Default"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string effect = "bad" + std::to_string(n++);
        log.clear();
        loadEffect(effect, {technique("Default", c.pixel), technique("Other", unique("flat.ps"))});
        for (const std::string& line : c.lines) EXPECT_FALSE(logged(line)) << "reported at load: " << line;
        qo::Ref<RasRenEffect> e = ren->getRasRenEffect(effect, false);
        ASSERT_TRUE(e);
        ASSERT_EQ(2u, e->techniques().size());

        // First use: the draw is skipped, as for a technique the effect does not have.
        qo::Ref<QuadViewport> v(new QuadViewport(ren.get(), {0, 0, kWidth, kHeight}, flat(effect, {1, 1, 1, 1})));
        ren->addViewport(v.get());
        ren->present();
        EXPECT_EQ(0, v->renders);
        EXPECT_EQ((Pixel{0, 0, 0, 255}), windowPixel(1, 1));  // the clear colour
        auto at = log.messages().begin();
        for (const std::string& line : c.lines) {
            at = std::find_if(at, log.messages().end(), [&](const std::string& l) { return l.find(line) != std::string::npos; });
            ASSERT_NE(log.messages().end(), at) << "not logged in order: " << line;
            ++at;
        }
        EXPECT_EQ(nullptr, e->findTechnique("Default"));
        EXPECT_EQ(nullptr, e->techniques().at("Default")->program().get());

        // Selecting it keeps the technique selected before, which a caller that does not skip
        // draws with; nothing is tried or logged again.
        const size_t lines = log.messages().size();
        RasRenTechnique* other = e->selectTechnique("Other");
        ASSERT_TRUE(other);
        EXPECT_EQ(other, e->selectTechnique("Default"));
        ren->present();
        EXPECT_EQ(1, v->renders);
        EXPECT_EQ((Pixel{255, 255, 255, 255}), windowPixel(1, 1));
        EXPECT_EQ(lines, log.messages().size());
        ren->removeViewport(v.get());
    }
}

} // namespace
} // namespace gltest
