/*
 * Tests how the GL device turns shader files into programs. Files written into the fixture's
 * folder are expanded and compiled, then paired and linked, and the attribute and uniform tables
 * built from the linked program are compared with what the GLSL declares. Tests that need the
 * expanded text load a GlHalVertexShader directly; the others go through the device, where a
 * failure shows as an empty reference and, in most of the cases here, a log line.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tesk/gl_rasterizer_private/gl_ras_hal_shader_program.h"
#include "tesk/gl_rasterizer_private/gl_shader.h"
#include "tesk/parameterblock.h"
#include "tests/tesk/gl/shader_fixture.h"

namespace gltest {
namespace {

const char* const kPlainVs =
    "#version 120\nattribute vec3 a_Position;\nvoid main() { gl_Position = vec4(a_Position, 1.0); }\n";

// [SECTION] Sources and includes

TEST_F(ShaderTest, IncludeExpansion) {
    const std::string a = unique("a.glsl"), b = unique("b.glsl"), nested = unique("nested.glsl");
    write(a, "AAA");
    write(b, "BB");
    write(nested, "N #include \"" + a + "\" N");
    struct Case {
        std::string source;
        bool ok;
        std::string code;
    } cases[] = {
        {"no directives at all\n\t\r\x01 byte for byte", true, "no directives at all\n\t\r\x01 byte for byte"},
        {"x\n#include \"" + a + "\"\ny", true, "x\nAAA\ny"},
        {"#include \"" + a + "\" tail #include \"" + a + "\"", true, "AAA tail AAA"},  // twice, inserted twice
        {"// #include \"" + b + "\"\n", true, "// BB\n"},  // in a comment too
        {"#include \"" + nested + "\"", true, "N #include \"" + a + "\" N"},  // one level only
        {"#include   <" + a + "> \"" + b + "\"!", true, "BB!"},  // from "#include" to the closing quote
        {"#include \"" + a, false, ""},                    // no closing quote
        {"#include nothing", false, ""},                   // no quote at all
        {"#include \"" + unique("missing.glsl") + "\"", false, ""},
    };
    // Numbers the files main0.vs to main8.vs, so each case loads a file no earlier case has
    // written.
    int n = 0;
    for (const Case& c : cases) {
        const std::string file = unique("main" + std::to_string(n++) + ".vs");
        write(file, c.source);
        // Used without the device's create call because texts such as "AAA" are not GLSL: loading
        // must succeed on them, which shows that expansion happens without compiling.
        GlHalVertexShader s(gl);
        EXPECT_EQ(c.ok, s.loadAndPreprocessShaderCode(fs, file)) << c.source;
        if (c.ok) {
            EXPECT_EQ(c.code, s.code()) << c.source;
        }
    }
}

TEST_F(ShaderTest, IncludesAreReadOncePerProcess) {
    const std::string inc = unique("once.glsl");
    write(inc, "first");
    write(unique("one.vs"), "#include \"" + inc + "\"");
    GlHalVertexShader s1(gl), s2(gl);
    ASSERT_TRUE(s1.loadAndPreprocessShaderCode(fs, unique("one.vs")));
    // Only the include changes; one.vs stays the same. A fresh shader object still gets the old
    // text, so the cached include outlives the object that first read it.
    write(inc, "changed on disk");
    ASSERT_TRUE(s2.loadAndPreprocessShaderCode(fs, unique("one.vs")));
    EXPECT_EQ("first", s2.code());
}

TEST_F(ShaderTest, SizeLimits) {
    const std::string header = "#version 120\n";
    // Ends in an open line comment, so the padding added next is swallowed by it and the file
    // still compiles at its full length.
    std::string big = header + "void main() { gl_Position = vec4(0.0); }\n//";
    big.resize(size_t(GlShaderBuilder::kMaxShaderBytes), 'x');
    write(unique("max.vs"), big);
    EXPECT_TRUE(device->createVertexShader(fs, unique("max.vs")));
    // One byte past the limit. With the case above this fixes the limit as inclusive: exactly
    // kMaxShaderBytes loads, kMaxShaderBytes + 1 does not.
    write(unique("over.vs"), big + "x");
    EXPECT_FALSE(device->createVertexShader(fs, unique("over.vs")));
    EXPECT_TRUE(logged("Shader file too large."));
    EXPECT_TRUE(logged("Failed to load vertex shader file: " + unique("over.vs")));

    // Spaces are harmless wherever GLSL allows whitespace, so the include can be filled to its
    // exact limit without affecting compilation.
    std::string include(size_t(GlShaderBuilder::kMaxIncludeBytes), ' ');
    write(unique("max.glsl"), include);
    write(unique("over.glsl"), include + " ");
    write(unique("inc.ps"), header + "#include \"" + unique("max.glsl") + "\"\nvoid main() { gl_FragColor = vec4(1.0); }\n");
    write(unique("inc_over.ps"), header + "#include \"" + unique("over.glsl") + "\"\n");
    EXPECT_TRUE(device->createPixelShader(fs, unique("inc.ps")));
    // Drops the messages of the oversized vertex shader above, so that the count below covers the
    // pixel shader alone.
    log.clear();
    EXPECT_FALSE(device->createPixelShader(fs, unique("inc_over.ps")));
    EXPECT_EQ(0u, log.size());  // a pixel shader that fails to load logs nothing here
}

TEST_F(ShaderTest, CompileErrorsLogTheSourceAndTheDriversMessage) {
    write("broken.ps", "#version 120\nvoid main() { gl_FragColor = undefined_thing; }\n");
    EXPECT_FALSE(device->createPixelShader(fs, "broken.ps"));
    bool found = false;
    // Searched by hand because both pieces must be in the same message; two calls to logged()
    // could be satisfied by two different ones.
    for (const std::string& l : log.messages())
        if (l.find(" ERROR Error compiling shader broken.ps:\n#version 120\nvoid main()") != std::string::npos &&
            l.find("undefined_thing;") != std::string::npos)
            found = true;
    EXPECT_TRUE(found);
}

TEST_F(ShaderTest, ShadersAreCachedByNameAndMissingOnesRetried) {
    // The file does not exist yet. This failure must not be remembered under the name, or the
    // request after the write would fail as well.
    EXPECT_FALSE(device->createVertexShader(fs, "late.vs"));
    write("late.vs", kPlainVs);
    qo::Ref<HalVertexShader> vs = device->createVertexShader(fs, "late.vs");
    ASSERT_TRUE(vs);
    EXPECT_EQ("late.vs", vs->name);
    EXPECT_EQ(GLenum(GL_VERTEX_SHADER), vs->getShaderType());
    // Compares pointers while vs still holds the first shader, so it shows that a live shader is
    // shared, not how long the cache would keep an unreferenced one.
    EXPECT_EQ(vs.get(), device->createVertexShader(fs, "late.vs").get());
}

// [SECTION] Programs

TEST_F(ShaderTest, LinkingReflectsAttributesAndUniforms) {
    // Every attribute and uniform is used in main(), since a linker may drop unused ones from the
    // active list. Reading u_Bones[3], the last element, keeps the array's active size at 4, and
    // "u_" is a name with nothing left after its prefix.
    write("reflect.vs",
          "#version 120\n"
          "attribute vec3 a_Position;\nattribute vec2 a_TexCoord3;\nattribute vec4 a_Color;\n"
          // No mesh element has this name, or this type.
          "attribute vec4 a_Bogus;\nattribute mat2 a_TexCoord1;\n"
          "uniform mat4 u_WorldViewProjTransform;\nuniform vec4 u_Bones[4];\nuniform float u_;\n"
          "varying vec4 v_c;\n"
          "void main() { v_c = a_Color * u_ + u_Bones[3] + vec4(a_TexCoord3, 0.0, 0.0) + a_Bogus"
          " + vec4(a_TexCoord1[0], a_TexCoord1[1]);"
          " gl_Position = u_WorldViewProjTransform * vec4(a_Position, 1.0); }\n");
    write("reflect.ps",
          "#version 120\n"
          "uniform sampler2D u_DiffuseTexture;\nuniform vec4 u_DiffuseTexture_size;\n"
          "uniform samplerCube Env;\nuniform sampler3D u_Volume;\nvarying vec4 v_c;\n"
          "void main() { gl_FragColor = v_c + texture2D(u_DiffuseTexture, u_DiffuseTexture_size.xy)"
          " + textureCube(Env, v_c.xyz) + texture3D(u_Volume, v_c.xyz); }\n");
    qo::Ref<HalShaderProgram> p =
        device->createShaderProgram(device->createVertexShader(fs, "reflect.vs"), device->createPixelShader(fs, "reflect.ps"));
    ASSERT_TRUE(p);
    auto* prog = static_cast<GlHalShaderProgram*>(p.get());
    EXPECT_TRUE(p->vertexLayout && p->parameterBlock && p->textureBlock);

    // Keyed by name so that the comparison does not depend on the order in which the driver lists
    // attributes.
    std::map<std::string, std::pair<int, int>> attributes;  // name -> usage, index
    for (const auto& a : prog->attributes()) {
        attributes[a.name] = {a.usage, a.usageIndex};
        EXPECT_EQ(-1, a.reserved0);
        EXPECT_NE(-1, a.locationOrOffset);
    }
    // The digit at the end of a name becomes the usage index, so a_TexCoord3 gives TexCoord with
    // index 3, while a name without a digit gets 0.
    EXPECT_EQ((std::map<std::string, std::pair<int, int>>{{"a_Color", {HalVertexLayout::USAGE_Color, 0}},
                                                          {"a_Position", {HalVertexLayout::USAGE_Position, 0}},
                                                          {"a_TexCoord3", {HalVertexLayout::USAGE_TexCoord, 3}}}),
              attributes);
    for (const auto& a : prog->attributes())
        if (a.name == "a_TexCoord3") {
            EXPECT_EQ(2, a.components);
        }
    // Left unbound, each with a line that names it.
    for (const char* name : {"a_Bogus", "a_TexCoord1"})
        EXPECT_TRUE(logged(std::string(" INFO Unsupported vertex attribute ") + name +
                           " in shader program of vertex shader reflect.vs"))
            << name;

    const auto& u = prog->uniforms();
    // Collected in iteration order and compared with a sorted list, so the test also relies on
    // uniforms() iterating by key, with the empty key of "u_" first.
    std::vector<std::string> keys;
    for (const auto& [k, v] : u) keys.push_back(k);
    EXPECT_EQ((std::vector<std::string>{"", "Bones", "DiffuseTexture", "DiffuseTexture_size", "Env", "Volume",
                                        "WorldViewProjTransform"}),
              keys);
    EXPECT_EQ(4, u.at("Bones").size);
    EXPECT_EQ(-1, u.at("Volume").textureUnit);  // a 3D sampler is a plain uniform
    EXPECT_EQ(-1, u.at("WorldViewProjTransform").textureUnit);
    // Units in enumeration order, whatever the keys.
    std::vector<int> units = {u.at("DiffuseTexture").textureUnit, u.at("Env").textureUnit};
    // Either sampler may be listed first by the driver, so only the set of units, 0 and 1, is
    // fixed.
    std::sort(units.begin(), units.end());
    EXPECT_EQ((std::vector<int>{0, 1}), units);
    MaterialBindingTable* table = device->getBindingTable();
    // A texture is tied to the uniform named after its key plus "_size", through that name's slot
    // in the device's binding table. Env has no such companion in the shader and so keeps -1.
    EXPECT_EQ(table->getSlot("DiffuseTexture_size"), u.at("DiffuseTexture").sizeSlot);
    EXPECT_EQ(-1, u.at("Env").sizeSlot);
    // Starts at a value no sampler can hold, so a query that writes nothing cannot pass. The value
    // read back shows that the unit was really set in the GL program, not just recorded in the
    // table.
    GLint unit = -1;
    glGetUniformiv(prog->program(), u.at("Env").location, &unit);
    EXPECT_EQ(u.at("Env").textureUnit, unit);
}

// Needs no device. One leading "u_" and a trailing "[0]" are removed: "u_Bones[0]" gives "Bones",
// "u_[0]" gives an empty key, and "u_u_v" loses only its first prefix and gives "u_v".
TEST(UniformKeys, Stripping) {
    struct Case {
        const char* name;
        const char* key;
    } cases[] = {{"u_Bones[0]", "Bones"}, {"u_", ""},          {"Color", "Color"}, {"u_x", "x"},
                 {"[0]", ""},             {"u_[0]", ""},
                 {"a[0]", "a"},           {"u_u_v", "u_v"}};
    for (const Case& c : cases) EXPECT_EQ(c.key, tesk::ras::uniformKey(c.name)) << c.name;
}

TEST_F(ShaderTest, LinkFailureIsLoggedAndGivesNoProgram) {
    write("needs.vs", "#version 120\nvoid main() { gl_Position = vec4(0.0); }\n");
    // A function that is declared but never defined is legal when compiling and fails only at link
    // time, so both shaders load and the error falls on the program.
    write("needs.ps", "#version 120\nvarying vec4 v_missing;\nvoid undefinedFunction();\n"
                      "void main() { undefinedFunction(); gl_FragColor = v_missing; }\n");
    qo::Ref<HalVertexShader> vs = device->createVertexShader(fs, "needs.vs");
    qo::Ref<HalPixelShader> ps = device->createPixelShader(fs, "needs.ps");
    ASSERT_TRUE(vs && ps);
    EXPECT_FALSE(device->createShaderProgram(vs, ps));
    EXPECT_TRUE(logged(" INFO Failed to link shader program: vertex shader needs.vs and pixel shader needs.ps"));
    // The test still holds vs, so the count reflects the failed program removing itself from a
    // living shader.
    EXPECT_EQ(0u, static_cast<GlHalVertexShader*>(vs.get())->programCount());  // the failed program left the list
}

} // namespace
} // namespace gltest
