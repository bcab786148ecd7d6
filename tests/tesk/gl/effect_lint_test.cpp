// The bundle's seven effect files on the real device: every effect registers, every technique
// links, and every effect, technique and parameter name the code asks for exists.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "tests/tesk/gl/renderer_fixture.h"

namespace gltest {
namespace {

// What the engine and the launcher look up by name.
struct Required {
    const char* effect;
    const char* technique;
    std::vector<const char*> parameters;  // uniforms (samplers included) of the technique's program
    bool transparent, hdr;
};

const Required kRequired[] = {
    // The launcher's user-interface frame (drawn by a scene viewport with the world-view-projection).
    {"textured_unlit_transparent_bgra_nohdr", "Default", {"Texture", "WorldViewProjTransform"}, true, false},
    // Glyph textures.
    {"textured_unlit_transparent_nohdr", "Default", {"Texture", "WorldViewProjTransform"}, true, false},
    {"solid_unlit", "Default", {"Color", "WorldViewProjTransform"}, false, false},
    {"Post", "Default", {"PostSourceTexture"}, false, false},
    // The feedback buffer's alpha over a scene viewport.
    {"Post", "PostCopyAlpha", {"PostSourceTexture"}, false, false},
    // One colour for meshes, the canvas's lines and the occluder spheres; hardware batches and
    // skinned meshes of the same effect.
    {"solid_unlit", "Batch", {"Color", "WorldViewProjTransform", "BatchTransforms"}, false, false},
    {"skinned_solid_unlit", "Default", {"Color", "ViewProjTransform", "WorldTransformArray"}, false, false},
    // A scene viewport's cube-texture background.
    {"skybox", "Background", {"SkyboxTexture", "SkyboxTransform", "WorldViewProjTransform"}, false, false},
    // The renderer's frame download.
    {"Post", "DefaultFlipped", {"PostSourceTexture", "PosAndScale"}, false, false},
    // Render chains: every pass is placed by PosAndScale.
    {"Post", "Default", {"PostSourceTexture", "PosAndScale"}, false, false},
    {"Post", "FXAA", {"PostSourceTexture", "PosAndScale"}, false, false},
    {"Post", "PostCopyDepthViz", {"PostSourceTexture", "PosAndScale"}, false, false},
    // The high-dynamic-range passes.
    {"Post", "Downsample", {"PostSourceTexture", "PosAndScale"}, false, false},
    {"Post", "BloomGlowSourceCopy", {"PostSourceTexture", "PosAndScale", "PostBrightParams"}, false, false},
    {"Post", "BloomHorizontal13", {"PostSourceTexture", "PosAndScale", "BlurWeightsTexture"}, false, false},
    {"Post", "BloomVertical13", {"PostSourceTexture", "PosAndScale", "BlurWeightsTexture"}, false, false},
    {"Post", "Luminance", {"PostSourceTexture", "PosAndScale", "ExposureWeighting"}, false, false},
    {"Post", "LuminanceDownsample", {"PostSourceTexture", "PosAndScale", "PostAlphaTexture"}, false, false},
    {"Post", "HdrCompose", {"PostSourceTexture", "PosAndScale", "HdrAvgLuminance", "Bloom"}, false, false},
    // Batched mesh groups: instances listed by index, in the forward and the solid pass; their
    // impostor atlas and the impostors drawn from it.
    {"solid_unlit", "BatchIndex", {"Color", "WorldViewProjTransform", "BatchTransforms", "BatchIndices"}, false, false},
    {"solid_unlit",
     "PrelightBatchIndex",
     {"Color", "WorldViewProjTransform", "BatchTransforms", "BatchIndices"},
     false,
     false},
    // The same from texture buffers, for devices that have them (compiled and linked here).
    {"solid_unlit", "BatchAdv", {"Color", "WorldViewProjTransform", "BatchTransforms", "BatchIndices"}, false, false},
    {"impostor_cross",
     "PrelightBatchAdv",
     {"DiffuseTexture", "NormalTexture", "WorldViewProjTransform", "BatchTransforms", "BatchIndices"},
     false,
     false},
    {"impostor_render", "Default", {"Color", "WorldViewProjTransform", "WorldViewTransform"}, false, false},
    {"impostor_cross",
     "BatchIndex",
     {"DiffuseTexture", "NormalTexture", "WorldViewProjTransform", "BatchTransforms", "BatchIndices"},
     false,
     false},
    {"impostor_cross",
     "PrelightBatchIndex",
     {"DiffuseTexture", "NormalTexture", "WorldViewProjTransform", "BatchTransforms", "BatchIndices"},
     false,
     false},
// Lighting: the "light" effect, the lit effects' G-buffer and shadow techniques.
#include "tests/tesk/gl/effect_lint_lighting.inc"
// Virtual texturing: the "v" effects and the page techniques.
#include "tests/tesk/gl/effect_lint_vt.inc"
};

class EffectLintTest : public RendererTest {};

TEST_F(EffectLintTest, AllSevenFilesLoadAndEveryTechniqueLinks) {
    std::map<std::string, size_t> declared;  // effect -> technique count in its file
    for (const char* file : kEffectFiles) {
        SCOPED_TRACE(file);
        std::ifstream in(std::string(VORN_SOURCE_DIR "/resources") + file);
        ASSERT_TRUE(in) << "missing effect file";
        const qo::Json root = qo::Json::readFrom(in);
        const qo::Json effects = root.get("effects");
        ASSERT_TRUE(effects.isArray());
        for (size_t i = 0; i < effects.arrayLength(); ++i) {
            const qo::Json e = effects.get(i);
            const std::string name = e.get("name").asString("");
            EXPECT_FALSE(declared.count(name)) << "effect " << name << " defined twice";
            declared[name] = e.get("techniques").arrayLength();
        }
    }
    loadAllEffects();
    EXPECT_EQ(declared.size(), ren->effects().size());
    for (const auto& [name, count] : declared) {
        SCOPED_TRACE(name);
        qo::Ref<RasRenEffect> e = ren->getRasRenEffect(name, false);
        ASSERT_TRUE(e);
        EXPECT_EQ(count, e->techniques().size()) << "a technique did not load";
        for (const auto& [tname, t] : e->techniques()) EXPECT_TRUE(t->program()) << tname;  // builds it
    }
    EXPECT_FALSE(logged("Failed to"));  // once every technique has been built
}

TEST_F(EffectLintTest, EveryNameTheCodeAsksForExists) {
    loadAllEffects();
    for (const Required& r : kRequired) {
        SCOPED_TRACE(std::string(r.effect) + " / " + r.technique);
        qo::Ref<RasRenEffect> e = ren->getRasRenEffect(r.effect, false);
        ASSERT_TRUE(e) << "missing effect";
        EXPECT_EQ(r.transparent, e->transparent());
        EXPECT_EQ(r.hdr, e->hdr());
        RasRenTechnique* t = e->findTechnique(r.technique);
        ASSERT_TRUE(t) << "missing technique";
        const auto& uniforms = static_cast<GlHalShaderProgram*>(t->program().get())->uniforms();
        for (const char* p : r.parameters) EXPECT_TRUE(uniforms.count(p)) << "missing parameter " << p;
    }
}

} // namespace
} // namespace gltest
