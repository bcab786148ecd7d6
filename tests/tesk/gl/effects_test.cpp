// Effect definition files on the real device: registration and its fatal errors, technique
// loading and its logged failures, the state objects a definition makes, technique selection.
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "tests/tesk/gl/renderer_fixture.h"

namespace gltest {
namespace {

// Writes small shaders and feeds effect definitions to the loader in two ways: through files,
// which register their effects with the renderer, or through load(), which parses a string into a
// standalone effect. Only the first way involves the renderer's list of names, so the tests can
// load many effects called "e" through the second.
class EffectsTest : public RendererTest {
protected:
    void SetUp() override {
        RendererTest::SetUp();
        if (HasFatalFailure()) return;
        write(unique("ok.vs"), "#version 120\nattribute vec3 a_Position;\nvoid main() { gl_Position = vec4(a_Position, 1.0); }\n");
        write(unique("ok.ps"), "#version 120\nvoid main() { gl_FragColor = vec4(1.0); }\n");
        // Reads a varying the vertex shader does not write: compiles, fails to link.
        write(unique("nolink.ps"), "#version 120\nvarying vec4 v_Missing;\nvoid main() { gl_FragColor = v_Missing; }\n");
    }
    // A technique object with the test's shaders and extra members.
    std::string technique(const std::string& extra, const std::string& ps = "ok.ps") {
        // The extra members follow a comma only if there are some, since a trailing comma would be
        // invalid JSON. Passing "name": "T" gives an object with vertex, pixel and name; passing
        // an empty string gives a technique without a name.
        return "{\"vertex\": \"" + unique("ok.vs") + "\", \"pixel\": \"" + unique(ps) + "\"" +
               (extra.empty() ? "" : ", " + extra) + "}";
    }
    // Parses an effect object and loads it into a fresh effect.
    qo::Ref<RasRenEffect> load(const std::string& json, bool* result = nullptr) {
        std::istringstream in(json);
        qo::Json definition = qo::Json::readFrom(in);
        qo::Ref<RasRenEffect> e(new RasRenEffect(device.get(), fs.get()));
        // The result is false when the definition is unusable or no technique survives. The effect
        // is returned either way, so a test can look at what is left in it.
        bool ok = e->loadFromJson(definition);
        if (result) *result = ok;
        return e;
    }
    void writeEffects(const std::string& name, const std::string& text) { write(name, text); }
};

TEST_F(EffectsTest, LoadingRegistersEveryEffectOfTheFile) {
    // The first effect has one technique and the second an empty list, which separates registering
    // an effect from loading its techniques.
    writeEffects(unique("two.json"),
                 "{\"effects\": [{\"name\": \"" + unique("a") + "\", \"techniques\": [" + technique("\"name\": \"Default\"") +
                     "]}, {\"name\": \"" + unique("b") + "\", \"techniques\": []}]}");
    ren->loadEffects("/shaders/" + unique("two.json"));
    EXPECT_TRUE(logged("Loading effects from file /shaders/" + unique("two.json")));
    ASSERT_TRUE(ren->getRasRenEffect(unique("a"), false));
    EXPECT_EQ(1u, ren->getRasRenEffect(unique("a"), false)->techniques().size());
    // Registered although it has no technique.
    ASSERT_TRUE(ren->getRasRenEffect(unique("b"), false));
    EXPECT_TRUE(ren->getRasRenEffect(unique("b"), false)->techniques().empty());
}

TEST_F(EffectsTest, FilesThatRegisterNothing) {
    struct Case {
        const char* name;
        const char* text;  // null: no file
    };
    // These are a file that does not exist, an "effects" member that is an object and not an
    // array, and a file with no such member.
    const Case cases[] = {{"missing.json", nullptr},
                          {"object.json", "{\"effects\": {\"name\": \"x\"}}"},
                          {"none.json", "{\"other\": []}"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/shaders/" + unique(c.name);
        if (c.text) write(unique(c.name), c.text);
        // Messages from the previous case would otherwise satisfy the checks below.
        log.clear();
        ren->loadEffects(path);
        EXPECT_TRUE(ren->effects().empty());
        // Exactly one of the two messages is expected. A missing file logs the failure and no
        // loading line, while a readable file of the wrong shape logs the loading line and then
        // registers nothing.
        EXPECT_EQ(c.text == nullptr, logged("Failed to load effect file " + path));
        EXPECT_EQ(c.text != nullptr, logged("Loading effects from file " + path));
    }
}

TEST_F(EffectsTest, AJsonSyntaxErrorPassesToTheCaller) {
    // The text stops inside the array. Unlike a missing file, which is only logged, this surfaces
    // as an exception the caller has to handle.
    write(unique("bad.json"), "{\"effects\": [");
    EXPECT_THROW(ren->loadEffects("/shaders/" + unique("bad.json")), std::runtime_error);
}

TEST_F(EffectsTest, BadEffectDataIsFatal) {
    // In this style the child process starts the test program afresh and runs the test up to the
    // death statement, where a plain fork would carry over only the calling thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // llvmpipe runs threads of its own
    write(unique("noname.json"), "{\"effects\": [{\"techniques\": []}]}");
    EXPECT_DEATH(ren->loadEffects("/shaders/" + unique("noname.json")), "Invalid effect data\\.");
    write(unique("dup.json"), "{\"effects\": [{\"name\": \"twice\", \"techniques\": []}, {\"name\": \"twice\"}]}");
    // The statement runs in a child process, so whatever it registers is gone again here. That is
    // why the next check does both of its loads inside one block.
    EXPECT_DEATH(ren->loadEffects("/shaders/" + unique("dup.json")), "Duplicate effect twice");
    // Loading one file twice repeats its first name.
    EXPECT_DEATH(
        {
            ren->loadEffects("/shaders/content.json");
            ren->loadEffects("/shaders/content.json");
        },
        "Duplicate effect textured_unlit_transparent_bgra_nohdr");
    // A technique that names no vertex shader ends the process, whereas one that names a file
    // which cannot be loaded is only logged and dropped, as the next test shows.
    EXPECT_DEATH(load("{\"name\": \"e\", \"techniques\": [{\"pixel\": \"x.ps\"}]}"),
                 "Techniques must specify vertex and pixel shaders");
}

TEST_F(EffectsTest, TechniquesThatFailAreDiscardedWithALogLine) {
    bool ok = true;
    // Both shaders compile and the failure comes at link time. With its only technique discarded,
    // the effect as a whole reports failure.
    qo::Ref<RasRenEffect> e = load("{\"name\": \"e\", \"techniques\": [" + technique("\"name\": \"T\"", "nolink.ps") + "]}", &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(e->techniques().empty());
    EXPECT_TRUE(logged("Failed to link shader program for technique T"));
    e = load("{\"name\": \"e\", \"techniques\": [{\"name\": \"V\", \"vertex\": \"nofile.vs\", \"pixel\": \"" +
                 unique("ok.ps") + "\"}, " + technique("\"name\": \"Default\"") + "]}",
             &ok);
    EXPECT_TRUE(ok);  // the other technique stays
    EXPECT_TRUE(logged("Failed to load vertex shader nofile.vs for technique V"));
    EXPECT_EQ(1u, e->techniques().size());
    // This technique has no name, so the log line calls it "null".
    load("{\"name\": \"e\", \"techniques\": [{\"vertex\": \"" + unique("ok.vs") + "\", \"pixel\": \"nofile.ps\"}]}");
    EXPECT_TRUE(logged("Failed to load pixel shader nofile.ps for technique null"));

    // Starts a clean log for the duplicate check.
    log.clear();
    // Two techniques share a name, and only the first has a depth object. The state the surviving
    // one carries therefore tells which definition was kept.
    e = load("{\"name\": \"e\", \"techniques\": [" + technique("\"name\": \"Default\", \"depth\": {\"compare\": \"less\"}") +
             ", " + technique("\"name\": \"Default\"") + "]}");
    ASSERT_EQ(1u, e->techniques().size());
    EXPECT_TRUE(logged("Duplicate technique Default for effect e"));
    // The first definition won: it has the depth object.
    HalDepthState::Desc off;
    off.enable = 0;
    off.write = 0;
    // Comparing addresses works because the device hands out the same state object for equal
    // descriptions.
    EXPECT_EQ(device->createDepthState(off).get(), e->findTechnique("Default")->depthState().get());

    e = load("{\"name\": \"e\", \"techniques\": [" + technique("") + "]}");
    // The placeholder from the log is also the real key: a technique without a name is found under
    // "null".
    EXPECT_TRUE(e->findTechnique("null"));
    // A missing technique list and one of the wrong type both fail, each with its own message.
    load("{\"name\": \"e\"}", &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(logged("Failed to load an effect - invalid definition file."));
    load("{\"name\": \"e\", \"techniques\": {}}", &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(logged("Invalid technique data (no technique list!) for technique e"));
    // A blend member that is a number is not logged and skipped like a missing shader file; it
    // throws out of the load.
    EXPECT_THROW(load("{\"name\": \"e\", \"techniques\": [" + technique("\"blend\": 3") + "]}"), std::runtime_error);
}

TEST_F(EffectsTest, StateDefinitionsMakeTheDevicesStateObjects) {
    HalBlendState::Desc alpha;
    alpha.enable = 1;
    alpha.src = HalBlendState::BLEND_SrcAlpha;
    alpha.dest = HalBlendState::BLEND_InvSrcAlpha;
    // A definition with "enabled" false should come out equal to this, whatever operation and
    // factors it names: the second case gives max and dst_color, and neither is kept.
    HalBlendState::Desc off;  // off, add, one, zero
    // An empty "depth" object gives this description with reading and writing off. That differs
    // from having no "depth" member, which selects the device's default object.
    HalDepthState::Desc noDepth;
    noDepth.enable = 0;
    noDepth.write = 0;
    // Reading and writing stay at the description's defaults here. The case that expects it writes
    // them as 1 and "yes", so values other than true count as true.
    HalDepthState::Desc lessEqual;
    lessEqual.func = HalDepthState::CMP_LessEqual;
    HalRasterizerState::Desc rgb;
    // 14 is binary 1110: the lowest bit is clear, which is what "write_alpha": false leads to in
    // the case below.
    rgb.writeMask = 14;
    rgb.cullMode = HalRasterizerState::CULL_None;
    HalRasterizerState::Desc bias;
    // The definition says -1.7, and the fraction is dropped toward zero.
    bias.depthBias = -1;
    bias.slopeScaledDepthBias = 0.5f;
    bias.solid = 0;
    bias.dither = 1;
    HalDepthState::Desc unknownName = noDepth;  // a name missing from its table keeps the default
    struct Case {
        const char* members;
        // Used only for its address, which is compared with that of the technique's state object.
        HalStateObject* expected;
        int which;  // 0 depth, 1 rasterizer, 2 blend
    };
    const Case cases[] = {
        {"\"blend\": {\"enabled\": true, \"op\": \"add\", \"source\": \"src_alpha\", \"dest\": \"inv_src_alpha\"}",
         device->createBlendState(alpha).get(), 2},
        {"\"blend\": {\"enabled\": false, \"op\": \"max\", \"source\": \"dst_color\", \"dest\": \"one\"}",
         device->createBlendState(off).get(), 2},
        {"\"depth\": {}", device->createDepthState(noDepth).get(), 0},
        {"\"depth\": {\"read\": 1, \"write\": \"yes\", \"compare\": \"lessequals\"}", device->createDepthState(lessEqual).get(), 0},
        {"\"depth\": {\"compare\": \"sometimes\"}", device->createDepthState(unknownName).get(), 0},
        {"\"rast\": {\"write_alpha\": false, \"cullmode\": \"none\"}", device->createRasterizerState(rgb).get(), 1},
        {"\"rast\": {\"cullmode\": \"back\", \"depth_bias\": -1.7, \"slope_scaled_depth_bias\": 0.5, \"solid\": false, "
         "\"dither\": true}",
         device->createRasterizerState(bias).get(), 1},
        // Without the member: the device's shared default object.
        {"", device->getDefaultState(Rasterizer::STATE_Depth).get(), 0},
        {"", device->getDefaultState(Rasterizer::STATE_Rasterizer).get(), 1},
        {"", device->getDefaultState(Rasterizer::STATE_Blend).get(), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.members);
        qo::Ref<RasRenEffect> e = load("{\"name\": \"e\", \"techniques\": [" + technique(c.members) + "]}");
        RasRenTechnique* t = e->findTechnique("null");
        ASSERT_TRUE(t);
        // The three getters return different types, so each is cast to the common base to let the
        // conditional yield a single pointer type.
        HalStateObject* got = c.which == 0   ? static_cast<HalStateObject*>(t->depthState().get())
                              : c.which == 1 ? static_cast<HalStateObject*>(t->rasterizerState().get())
                                             : static_cast<HalStateObject*>(t->blendState().get());
        EXPECT_EQ(c.expected, got);
    }
}

// The bias is truncated toward zero; beyond an int's range it is clamped, with a log line.
TEST_F(EffectsTest, DepthBiasBeyondAnIntIsClamped) {
    struct Case {
        const char* number;
        int32_t expected;
        bool logged;
    };
    // The limit applies after truncation: 2147483647.9 becomes 2147483647, which fits and logs
    // nothing, while 2147483648 is one too many and is clamped with a message. The negative end
    // works the same way.
    const Case cases[] = {
        {"1e10", INT32_MAX, true},
        {"-1e10", INT32_MIN, true},
        {"2147483648", INT32_MAX, true},
        {"-2147483649", INT32_MIN, true},
        {"2147483647.9", INT32_MAX, false},
        {"-2147483648.9", INT32_MIN, false},
        {"-1.7", -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        log.clear();
        qo::Ref<RasRenEffect> e =
            load("{\"name\": \"e\", \"techniques\": [" + technique(std::string("\"rast\": {\"depth_bias\": ") + c.number + "}") + "]}");
        RasRenTechnique* t = e->findTechnique("null");
        ASSERT_TRUE(t);
        HalRasterizerState::Desc desc;
        // Everything but the bias keeps its default, matching a "rast" object with that one
        // member.
        desc.depthBias = c.expected;
        EXPECT_EQ(device->createRasterizerState(desc).get(), t->rasterizerState().get());
        EXPECT_EQ(logged("depth_bias"), c.logged);
    }
}

TEST_F(EffectsTest, FlagsAndTechniqueSelection) {
    // A new effect claims to be both hdr and lit; loading then sets the flags from the definition,
    // and a flag left out becomes false, as the checks after the load show.
    qo::Ref<RasRenEffect> fresh(new RasRenEffect(device.get(), fs.get()));
    EXPECT_TRUE(fresh->hdr());  // until loaded
    EXPECT_TRUE(fresh->lit());
    qo::Ref<RasRenEffect> e = load("{\"name\": \"e\", \"transparent\": true, \"virtual_textured\": 1, \"techniques\": [" +
                                   technique("\"name\": \"Default\"") + ", " + technique("\"name\": \"Other\"") + "]}");
    EXPECT_FALSE(e->hdr());
    EXPECT_FALSE(e->lit());
    EXPECT_TRUE(e->transparent());
    EXPECT_TRUE(e->virtualTextured());
    // An unknown name falls back to the current selection, so the answer is null only until some
    // technique has been selected.
    EXPECT_EQ(nullptr, e->selectTechnique("Missing"));  // nothing selected yet
    RasRenTechnique* other = e->selectTechnique("Other");
    ASSERT_TRUE(other);
    EXPECT_EQ(other, e->selectTechnique("Missing"));  // keeps the previous one
    // An empty name selects "Default".
    EXPECT_EQ(e->findTechnique("Default"), e->selectTechnique(""));
}

TEST_F(EffectsTest, SetParametersHandsValuesAndTexturesToTheProgramBySlot) {
    loadAllEffects();
    qo::Ref<RasRenEffect> e = ren->getRasRenEffect("solid_unlit", false);
    ASSERT_TRUE(e);
    RasRenTechnique* t = e->selectTechnique("");
    ASSERT_TRUE(t);
    Material m(ren->materialLibrary(), "solid_unlit");
    m.setVec("Color", {0.25f, 0.5f, 0.75f, 1.0f});
    // Hands over the material's values in a block bound to slots through the same table the
    // programs use.
    t->setParameters(m.getBoundParameterBlock(table).get(), true, false);
    t->begin();
    // The program applies its uniforms when it is used; read the value back.
    auto* gp = static_cast<GlHalShaderProgram*>(t->program().get());
    // The program comes first because GL's uniform calls write to the program in use; the
    // parameter block then uploads the pending colour.
    gp->apply();
    gp->parameterBlock->apply();
    float v[4] = {};
    glGetUniformfv(gp->program(), gp->uniforms().at("Color").location, v);
    // 0.5 is exact in binary floating point, so plain equality is enough.
    EXPECT_EQ(0.5f, v[1]);
    t->setParameters(nullptr, true, true);  // nothing happens
}

} // namespace
} // namespace gltest
