/*
 * Draws small known pictures through the rasterizer device and compares the result with exact
 * pixel bytes, GL's own state or the device's memory totals. The fixture writes a few shader
 * files, and its helpers build the quad, indices and 2 x 2 texture that the tests share. A test
 * binds a program, a vertex stream and parameters before it draws; values set on the parameter and
 * texture blocks become dirty state, which a draw or a direct applyDirtyState call uploads.
 * Parameters are addressed by slots, which the binding table gives for a uniform's name without
 * its u_ prefix.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "qo/color.h"
#include "tesk/gl_rasterizer_private/gl_ras_hal_parameter_block.h"
#include "tesk/gl_rasterizer_private/gl_ras_hal_shader_program.h"
#include "tesk/gl_rasterizer_private/gl_ras_hal_texture_block.h"
#include "tesk/gl_rasterizer_private/gl_ras_hal_vertex_layout.h"
#include "tesk/parameterblock.h"
#include "tesk/rasmesh.h"
#include "tests/tesk/gl/shader_fixture.h"

namespace gltest {
namespace {

struct Vertex {  // Position3Color4bTexCoord2
    float x, y, z;
    qo::Color4b c;
    float u, v;
};
// Three floats, four colour bytes and two floats make 12 + 4 + 8 = 24 bytes. The arrays are copied
// into vertex buffers as raw bytes, so padding here would shift every vertex after the first.
static_assert(sizeof(Vertex) == 24);

// A textured, coloured quad whose texture holds blue, green, red, alpha bytes.
const char* const kQuadVs =
    "#version 120\n"
    "attribute vec3 a_Position;\nattribute vec4 a_Color;\nattribute vec2 a_TexCoord;\n"
    "uniform mat4 u_WorldViewProjTransform;\nuniform vec4 u_Texture_size;\n"
    "varying vec4 v_Color;\nvarying vec2 v_TexCoord;\n"
    "void main() {\n"
    "  v_Color = a_Color;\n"
    "  v_TexCoord = a_TexCoord * (u_Texture_size.x * u_Texture_size.z);\n"
    "  gl_Position = u_WorldViewProjTransform * vec4(a_Position, 1.0);\n"
    "}\n";
// Swapping the first and third channels turns sampled b, g, r, a bytes back into r, g, b, a. In
// the vertex shader above, size.x * size.z is width times 1 / width, so texcoords pass through
// unchanged as long as Texture_size is filled in correctly.
const char* const kQuadPs =
    "#version 120\n"
    "uniform sampler2D u_Texture;\nuniform float u_Scale;\n"
    "varying vec4 v_Color;\nvarying vec2 v_TexCoord;\n"
    "void main() { gl_FragColor = texture2D(u_Texture, v_TexCoord).bgra * v_Color * u_Scale; }\n";
// Reads neither colour nor texcoords and has no uniforms, so a program made from it and kWhitePs
// needs one vertex array and no parameters.
const char* const kPositionOnlyVs =
    "#version 120\nattribute vec3 a_Position;\nvoid main() { gl_Position = vec4(a_Position, 1.0); }\n";
const char* const kWhitePs = "#version 120\nvoid main() { gl_FragColor = vec4(1.0); }\n";

class DrawingTest : public ShaderTest {
protected:
    void SetUp() override {
        ShaderTest::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function, so without this check
        // the lines below would go on to use a device that may not exist.
        if (HasFatalFailure()) return;
        write("quad.vs", kQuadVs);
        write("quad.ps", kQuadPs);
        write("position.vs", kPositionOnlyVs);
        write("white.ps", kWhitePs);
        table = device->getBindingTable();
    }

    // Compiles and links two of the files written earlier. Callers check the result with
    // ASSERT_TRUE before they use it, since a shader that does not compile or link would otherwise
    // surface as a crash.
    qo::Ref<HalShaderProgram> program(const char* vs, const char* ps) {
        return device->createShaderProgram(device->createVertexShader(fs, vs), device->createPixelShader(fs, ps));
    }
    // The full back buffer, counter-clockwise, white.
    qo::Ref<RasMeshVertexBuffer> quad(std::vector<HalVertexLayout::VertexElement> elements = {}) {
        // With the identity matrix these corners are already clip coordinates, and -1 to 1 spans
        // the whole target. Texcoords run from 0 to 1 with v rising upwards, so the texture's
        // first row lands at the bottom.
        const Vertex v[4] = {{-1, -1, 0, {255, 255, 255, 255}, 0, 0},
                             {1, -1, 0, {255, 255, 255, 255}, 1, 0},
                             {1, 1, 0, {255, 255, 255, 255}, 1, 1},
                             {-1, 1, 0, {255, 255, 255, 255}, 0, 1}};
        // An empty list stands for the format's standard layout, so a caller cannot ask for a
        // buffer with no elements at all. Tests pass their own list to leave single elements
        // unbound.
        if (elements.empty()) elements = buildVertexElements(VF_Position3Color4bTexCoord2);
        qo::Ref<VertexBuffer> dev = device->createVertexBuffer(sizeof v, BU_Static, 0);
        qo::Ref<RasMeshVertexBuffer> b(new RasMeshVertexBuffer(VF_Position3Color4bTexCoord2,
                                                               getVertexFormatInfo(VF_Position3Color4bTexCoord2),
                                                               elements, 4, dev));
        b->setBits(v, sizeof v);
        return b;
    }
    qo::Ref<IndexBuffer> indices() {
        // Both triangles share the diagonal from bottom left to top right and keep the
        // counter-clockwise order. The element type has to match IF_UInt16 below, because the
        // bytes are copied as they are.
        const uint16_t i[6] = {0, 1, 2, 0, 2, 3};
        qo::Ref<IndexBuffer> b = device->createIndexBuffer(IF_UInt16, sizeof i, BU_Static, 0);
        b->setBits(i, sizeof i);
        return b;
    }
    // 2 x 2 texels, bottom row first, each given as b, g, r, a bytes.
    qo::Ref<Texture> bgraTexture() {
        const uint8_t texels[16] = {37, 128, 200, 255, 0, 0, 255, 255,  // (37,128,200) then red
                                    255, 0, 0, 255, 10, 250, 90, 255};  // blue then (10,250,90) in bgr
        // Nearest filtering makes each quadrant of the quad one flat texel colour, so a pixel near
        // a corner can be compared exactly rather than within a tolerance.
        qo::Ref<Texture> t = device->getTextureFactory()->createTexture(TF_A8R8G8B8, 2, 2, 1, TF_AllNearest, true, 0);
        t->setBits(0, texels, 0, TCF_PositiveX);
        return t;
    }
    // Call this after choosing the program and before drawing. Setting the texture also fills the
    // Texture_size vector that the vertex shader multiplies by, so no test has to set it for an
    // ordinary draw.
    void bindQuadParameters(HalShaderProgram* p, qo::RefNoCount<const Texture> t, float scale = 1.0f) {
        p->parameterBlock->setMatrix(table->getSlot("WorldViewProjTransform"), qo::Mat4x4f::identity());
        p->parameterBlock->setVector(table->getSlot("Scale"), qo::Vec4<float>{scale, 0, 0, 0});
        p->textureBlock->setTexture(table->getSlot("Texture"), t);
    }
    // Reads the value GL holds in the program object, so pending changes must be applied first.
    // The key has no u_ prefix, and at() throws if the linked program has no such uniform. A float
    // fills just v[0] and leaves zeros behind it; a matrix would not fit in the four floats.
    static std::array<float, 4> uniform4(HalShaderProgram* p, const std::string& key) {
        auto* gp = static_cast<GlHalShaderProgram*>(p);
        std::array<float, 4> v{};
        glGetUniformfv(gp->program(), gp->uniforms().at(key).location, v.data());
        return v;
    }
    // Asks GL itself which arrays are on, one bit per attribute location: locations 0 and 2
    // enabled give 1 + 4 = 5. Sixteen is the smallest attribute limit a GL 2 implementation may
    // have, so each index asked for is valid.
    static uint32_t enabledArrays() {
        uint32_t mask = 0;
        for (int i = 0; i < 16; ++i) {
            GLint on = 0;
            glGetVertexAttribiv(GLuint(i), GL_VERTEX_ATTRIB_ARRAY_ENABLED, &on);
            if (on) mask |= 1u << i;
        }
        return mask;
    }
    // Builds the same kind of mask from the attributes the linked program reports, so it can be
    // compared directly with enabledArrays.
    static uint32_t locations(HalShaderProgram* p) {
        uint32_t mask = 0;
        for (const auto& a : static_cast<GlHalShaderProgram*>(p)->attributes()) mask |= 1u << a.locationOrOffset;
        return mask;
    }

    MaterialBindingTable* table = nullptr;
};

// Follows colour bytes from upload to pixel. The bottom left texel is 37, 128, 200; the swizzle
// makes it 200, 128, 37, and white vertices with a scale of 1 leave it alone. Each corner has its
// own colour, so a flip or mirror in either direction shows up too.
TEST_F(DrawingTest, TexturedQuadInBgraByteOrderIsExactThroughSrgb) {
    qo::Ref<HalShaderProgram> p = program("quad.vs", "quad.ps");
    ASSERT_TRUE(p);
    qo::Ref<RasMeshVertexBuffer> vb = quad();
    qo::Ref<IndexBuffer> ib = indices();
    qo::Ref<Texture> tex = bgraTexture();
    clearColour(0, 0, 0, 1);
    device->clear(CLEAR_Depth, qo::Color4f{}, 1.0f, 0);
    device->setShaderProgram(p);
    device->setStreamSource(vb.get());
    device->setIndices(ib);
    bindQuadParameters(p.get(), tex);
    // Four vertices and two triangles, matching quad() and indices().
    device->drawIndexedPrimitive(PRIM_Triangles, 0, 0, 4, 0, 2);
    // Quadrants of the back buffer (origin bottom left) show the texels, swizzled back.
    EXPECT_EQ((std::array<int, 4>{200, 128, 37, 255}), pixel(2, 2));
    // Two pixels in from the edge lies well inside the corner's texel. The bytes 0, 0, 255 come
    // out as pure red here.
    EXPECT_EQ((std::array<int, 4>{255, 0, 0, 255}), pixel(kWidth - 2, 2));
    EXPECT_EQ((std::array<int, 4>{0, 0, 255, 255}), pixel(2, kHeight - 2));
    EXPECT_EQ((std::array<int, 4>{90, 250, 10, 255}), pixel(kWidth - 2, kHeight - 2));

    // The same through the presenter into the window.
    device->endScene();
    device->getPresenter()->present();
    // Framebuffer 0 is the window, so the reads below see what the presenter delivered and not the
    // back buffer. A vertical flip on the way would put blue at (2, 2), where 200, 128, 37 is
    // expected.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    EXPECT_EQ((std::array<int, 4>{200, 128, 37, 255}), pixel(2, 2));
    EXPECT_EQ((std::array<int, 4>{90, 250, 10, 255}), pixel(kWidth - 2, kHeight - 2));
}

TEST_F(DrawingTest, EveryDrawKindReachesThePixels) {
    qo::Ref<HalShaderProgram> p = program("quad.vs", "quad.ps");
    ASSERT_TRUE(p);
    qo::Ref<RasMeshVertexBuffer> vb = quad();
    qo::Ref<Texture> tex = bgraTexture();
    // Non-indexed: two triangles as six vertices.
    const Vertex w = {0, 0, 0, {255, 255, 255, 255}, 0, 0};
    // All six vertices keep texcoord (0, 0), so this geometry shows one texel everywhere while the
    // indexed quad shows four. That difference reveals which vertex stream a draw really used.
    std::vector<Vertex> tris(6, w);
    const float xy[6][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, -1}, {1, 1}, {-1, 1}};
    for (int i = 0; i < 6; ++i) tris[size_t(i)].x = xy[i][0], tris[size_t(i)].y = xy[i][1];
    qo::Ref<VertexBuffer> dev = device->createVertexBuffer(sizeof(Vertex) * 6, BU_Dynamic, 0);
    qo::Ref<RasMeshVertexBuffer> flat(new RasMeshVertexBuffer(VF_Position3Color4bTexCoord2,
                                                              getVertexFormatInfo(VF_Position3Color4bTexCoord2),
                                                              buildVertexElements(VF_Position3Color4bTexCoord2), 6, dev));
    flat->setBits(tris.data(), sizeof(Vertex) * 6);
    qo::Ref<IndexBuffer> ib = indices();
    struct Case {
        // The name does more than label a failure: its first seven letters decide below which
        // colour is expected, so a new indexed case has to start with "indexed".
        const char* name;
        std::function<void()> draw;
    } cases[] = {
        {"indexed", [&] { device->setStreamSource(vb.get()), device->drawIndexedPrimitive(PRIM_Triangles, 0, 0, 4, 0, 2); }},
        {"arrays", [&] { device->setStreamSource(flat.get()), device->drawPrimitive(PRIM_Triangles, 0, 2); }},
        {"indexed batch", [&] { device->setStreamSource(vb.get()), device->drawIndexedBatch(PRIM_Triangles, 0, 0, 4, 0, 2, 3); }},
        {"array batch", [&] { device->setStreamSource(flat.get()), device->drawBatch(PRIM_Triangles, 0, 2, 2); }},
    };
    // Program, indices and parameters are bound once for all cases; each case switches only the
    // vertex stream, so the draws also have to leave the other bindings intact.
    device->setShaderProgram(p);
    device->setIndices(ib);
    bindQuadParameters(p.get(), tex);
    for (const Case& c : cases) {
        // Clearing to black before each case keeps a draw that does nothing from passing on the
        // pixels of the case before it.
        clearColour(0, 0, 0, 1);
        device->clear(CLEAR_Depth, qo::Color4f{}, 1.0f, 0);
        c.draw();
        // Texel (0, 0) holds red 200 once swizzled; with texcoords 0 the whole quad shows it.
        const bool indexed = std::strncmp(c.name, "indexed", 7) == 0;
        EXPECT_EQ(200, pixel(2, 2)[0]) << c.name;
        // The top right corner tells the streams apart: the indexed quad samples texel (1, 1),
        // whose red is 90 after the swizzle, and the flat triangles still show 200.
        EXPECT_EQ(indexed ? 90 : 200, pixel(kWidth - 2, kHeight - 2)[0]) << c.name;
    }
}

TEST_F(DrawingTest, ParameterBlockUploadsBySlot) {
    qo::Ref<HalShaderProgram> p = program("quad.vs", "quad.ps");
    ASSERT_TRUE(p);
    qo::Ref<RasMeshVertexBuffer> vb = quad();
    qo::Ref<Texture> tex = bgraTexture();
    device->setShaderProgram(p);
    device->setStreamSource(vb.get());
    bindQuadParameters(p.get(), tex, 0.5f);
    // Uploads the pending values without drawing, so the uniforms can be read back straight away.
    gl->applyDirtyState();
    // A float uniform takes the first component only.
    EXPECT_FLOAT_EQ(0.5f, uniform4(p.get(), "Scale")[0]);
    // The vector holds the size and then its reciprocals: 2 x 2 texels give 2, 2, 1/2, 1/2.
    EXPECT_EQ((std::array<float, 4>{2, 2, 0.5f, 0.5f}), uniform4(p.get(), "Texture_size"));

    // Slots the program does not use, and kinds that do not fit, change nothing and mark nothing.
    EXPECT_EQ(0u, gl->stateDirtyMask());
    p->parameterBlock->setVector(table->getSlot("NotInThisProgram"), qo::Vec4<float>{1, 1, 1, 1});
    p->parameterBlock->setVector(100000, qo::Vec4<float>{1, 1, 1, 1});
    p->parameterBlock->setVector(table->getSlot("Texture"), qo::Vec4<float>{1, 1, 1, 1});  // a sampler
    p->parameterBlock->setMatrix(table->getSlot("Scale"), qo::Mat4x4f::identity());       // holds a vector
    p->textureBlock->setTexture(table->getSlot("Scale"), tex);                            // not a sampler
    EXPECT_EQ(0u, gl->stateDirtyMask());

    // The same texture again does not recompute its size vector; null sets it to ones.
    p->parameterBlock->setVector(table->getSlot("Texture_size"), qo::Vec4<float>{7, 7, 7, 7});
    // The sevens serve as a marker. If setting the same texture recomputed the vector, 2, 2, 0.5,
    // 0.5 would come back in their place.
    p->textureBlock->setTexture(table->getSlot("Texture"), tex);
    gl->applyDirtyState();
    EXPECT_EQ((std::array<float, 4>{7, 7, 7, 7}), uniform4(p.get(), "Texture_size"));
    p->textureBlock->setTexture(table->getSlot("Texture"), nullptr);
    gl->applyDirtyState();
    EXPECT_EQ((std::array<float, 4>{1, 1, 1, 1}), uniform4(p.get(), "Texture_size"));

    // A program without plain uniforms still has one unset entry.
    qo::Ref<HalShaderProgram> plain = program("position.vs", "white.ps");
    ASSERT_TRUE(plain);
    // Even with nothing to upload the list is not empty, so code that walks it has to expect an
    // entry of kind KIND_Unset.
    const auto& params = static_cast<GlHalParameterBlock*>(plain->parameterBlock.get())->parameters();
    ASSERT_EQ(1u, params.size());
    EXPECT_EQ(GlHalParameterBlock::KIND_Unset, params[0].kind);
}

TEST_F(DrawingTest, MatrixArrays) {
    write("skin.vs", "#version 120\nattribute vec3 a_Position;\nuniform mat4 u_WorldTransformArray[3];\n"
                     "void main() { gl_Position = u_WorldTransformArray[2] * vec4(a_Position, 1.0); }\n");
    qo::Ref<HalShaderProgram> p = program("skin.vs", "white.ps");
    ASSERT_TRUE(p);
    qo::Mat4x4f m[3] = {qo::Mat4x4f::identity(), qo::Mat4x4f::identity(), qo::Mat4x4f::identity()};
    // Only the third matrix differs from identity, so reading 5 back shows that the upload reached
    // the last element. Index 12 must still be 12 in GL; a transposed upload would move the value
    // to index 3.
    m[2][12] = 5.0f;
    device->setShaderProgram(p);
    p->parameterBlock->setMatrixArray(table->getSlot("WorldTransformArray"), m, 3);
    gl->applyDirtyState();
    auto* gp = static_cast<GlHalShaderProgram*>(p.get());
    // Each element of a uniform array has a location of its own, and the query returns just that
    // element's 16 floats.
    GLint loc = glGetUniformLocation(gp->program(), "u_WorldTransformArray[2]");
    float got[16];
    glGetUniformfv(gp->program(), loc, got);
    EXPECT_FLOAT_EQ(5.0f, got[12]);
    EXPECT_FLOAT_EQ(1.0f, got[15]);
}

TEST_F(DrawingTest, VertexArraysAreEnabledOnlyForWhatTheProgramReads) {
    qo::Ref<HalShaderProgram> a = program("quad.vs", "quad.ps");
    qo::Ref<HalShaderProgram> b = program("position.vs", "white.ps");
    ASSERT_TRUE(a && b);
    qo::Ref<RasMeshVertexBuffer> vb = quad();
    device->setStreamSource(vb.get());
    device->setShaderProgram(a);
    // Zero points put nothing on the screen, but the draw call still brings the vertex arrays in
    // line with the current program.
    device->drawPrimitive(PRIM_Points, 0, 0);
    // The layout keeps its own mask of enabled arrays. It is compared with the program's needs
    // here and with GL's real state next, because the two have to agree for later switches to be
    // right.
    EXPECT_EQ(locations(a.get()), GlHalVertexLayout::sEnabledIndices);
    EXPECT_EQ(locations(a.get()), enabledArrays());
    // The stream stays the same and only the program changes. The second program reads just the
    // position, so the colour and texcoord arrays have to be switched off again.
    device->setShaderProgram(b);
    device->drawPrimitive(PRIM_Points, 0, 0);
    EXPECT_EQ(locations(b.get()), GlHalVertexLayout::sEnabledIndices);
    EXPECT_EQ(locations(b.get()), enabledArrays());
}

TEST_F(DrawingTest, ElementsWithoutAnOffsetAreNotBound) {
    qo::Ref<HalShaderProgram> p = program("quad.vs", "quad.ps");
    ASSERT_TRUE(p);
    std::vector<HalVertexLayout::VertexElement> elements = buildVertexElements(VF_Position3Color4bTexCoord2);
    // An offset of -1 marks an element as absent from the buffer; the position and texcoord
    // elements keep theirs.
    for (auto& e : elements)
        if (e.usage == HalVertexLayout::USAGE_Color) e.locationOrOffset = -1;
    qo::Ref<RasMeshVertexBuffer> vb = quad(elements);
    qo::Ref<Texture> tex = bgraTexture();
    device->setShaderProgram(p);
    device->setStreamSource(vb.get());
    bindQuadParameters(p.get(), tex);
    // When an attribute's array is disabled, GL feeds the shader this current value for every
    // vertex. Black differs from both the white in the buffer and the green of the clear, so
    // either mistake would be visible.
    glVertexAttrib4f(GLuint(glGetAttribLocation(static_cast<GlHalShaderProgram*>(p.get())->program(), "a_Color")), 0, 0,
                     0, 1);
    clearColour(0, 1, 0, 1);
    device->clear(CLEAR_Depth, qo::Color4f{}, 1.0f, 0);
    // One triangle uses the quad's first three corners and covers the lower right half, which is
    // why the pixel is read near the bottom right.
    device->drawPrimitive(PRIM_Triangles, 0, 1);
    // Without the colour element the shader reads the constant (0, 0, 0, 1).
    EXPECT_EQ((std::array<int, 4>{0, 0, 0, 255}), pixel(kWidth - 2, 2));
    auto* layout = static_cast<GlHalVertexLayout*>(p->vertexLayout.get());
    ASSERT_NE(nullptr, layout->currentBindings());
    // Position and texcoord remain bound; the colour element was left out.
    EXPECT_EQ(2u, layout->currentBindings()->size());
}

TEST_F(DrawingTest, PackedColourFeedsAVec4AsNormalisedBytes) {
    qo::Ref<HalShaderProgram> p = program("quad.vs", "quad.ps");
    ASSERT_TRUE(p);
    // A single triangle reaching to 3 covers the whole target, with its long edge outside the
    // corner. Colour bytes of 255 arrive as 1.0 and 0 as 0.0, so magenta should come back
    // unchanged.
    const Vertex v[3] = {{-1, -1, 0, {255, 0, 255, 255}, 0, 0},
                         {3, -1, 0, {255, 0, 255, 255}, 0, 0},
                         {-1, 3, 0, {255, 0, 255, 255}, 0, 0}};
    qo::Ref<VertexBuffer> dev = device->createVertexBuffer(sizeof v, BU_Static, 0);
    qo::Ref<RasMeshVertexBuffer> vb(new RasMeshVertexBuffer(VF_Position3Color4bTexCoord2,
                                                            getVertexFormatInfo(VF_Position3Color4bTexCoord2),
                                                            buildVertexElements(VF_Position3Color4bTexCoord2), 3, dev));
    vb->setBits(v, sizeof v);
    // A white texture, so the colour shows unchanged.
    qo::Ref<Texture> tex = device->getTextureFactory()->createTexture(TF_A8R8G8B8, 1, 1, 1, TF_AllNearest, false, 0);
    const uint8_t white[4] = {255, 255, 255, 255};
    tex->setBits(0, white, 0, TCF_PositiveX);
    device->setShaderProgram(p);
    device->setStreamSource(vb.get());
    bindQuadParameters(p.get(), tex);
    device->clear(CLEAR_Depth | CLEAR_Color, qo::Color4f{0, 0, 0, 1}, 1.0f, 0);
    device->drawPrimitive(PRIM_Triangles, 0, 1);
    EXPECT_EQ((std::array<int, 4>{255, 0, 255, 255}), pixel(5, 5));
}

// The back buffer makes no depth buffer for a frame of flat pictures (no depth test: the launcher's
// page), clears that ask for depth included; the first draw with a depth test gets one, as the
// clears before it left it, so the nearer of two pictures stays whichever comes second.
TEST_F(DrawingTest, TheBackBufferHasADepthBufferOnlyOnceAFrameDrawsWithADepthTest) {
    qo::Ref<HalShaderProgram> p = program("quad.vs", "quad.ps");
    ASSERT_TRUE(p);
    // A whole-window triangle at depth z in one colour.
    auto layer = [&](float z, qo::Color4b c) {
        const Vertex v[3] = {{-1, -1, z, c, 0, 0}, {3, -1, z, c, 0, 0}, {-1, 3, z, c, 0, 0}};
        qo::Ref<VertexBuffer> dev = device->createVertexBuffer(sizeof v, BU_Static, 0);
        qo::Ref<RasMeshVertexBuffer> vb(new RasMeshVertexBuffer(VF_Position3Color4bTexCoord2,
                                                                getVertexFormatInfo(VF_Position3Color4bTexCoord2),
                                                                buildVertexElements(VF_Position3Color4bTexCoord2), 3, dev));
        vb->setBits(v, sizeof v);
        return vb;
    };
    // With GL's default depth range, z = -0.5 becomes depth 0.25 and z = 0.5 becomes 0.75, so red
    // is in front of green.
    qo::Ref<RasMeshVertexBuffer> nearRed = layer(-0.5f, {255, 0, 0, 255}), farGreen = layer(0.5f, {0, 255, 0, 255});
    qo::Ref<Texture> tex = device->getTextureFactory()->createTexture(TF_A8R8G8B8, 1, 1, 1, TF_AllNearest, false, 0);
    const uint8_t white[4] = {255, 255, 255, 255};
    tex->setBits(0, white, 0, TCF_PositiveX);
    const struct {
        const char* name;
        bool depthTest;
        std::array<int, 4> shown;
        unsigned depthBytes;  // the back buffer's depth buffer
    } cases[] = {
        {"flat pictures", false, {0, 255, 0, 255}, 0},
        {"depth tested", true, {255, 0, 0, 255}, unsigned(kWidth * kHeight * 4)},
    };
    RasterizerResourceMemoryTracker& tracker = device->memoryTracker();
    const auto depth = makeResourceDescriptor(MEM_DepthBuffer, RT_Texture2D);
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new back buffer for each frame (through another size, since the same size keeps it).
        device->resize(kWidth, kHeight + 1 + round++);
        device->resize(kWidth, kHeight);
        ASSERT_TRUE(device->beginScene());
        // Taken once the frame has begun but before its clear, so the difference at the end counts
        // only what this frame's clears and draws allocated.
        const unsigned before = tracker.total(depth);
        HalDepthState::Desc d;
        d.enable = c.depthTest;
        d.write = c.depthTest;
        device->setDepthState(device->createDepthState(d));
        device->setShaderProgram(p);
        bindQuadParameters(p.get(), tex);
        // This asks for depth and stencil in both cases, so the flat case also shows that a clear
        // alone allocates no depth buffer.
        device->clear(CLEAR_Color | CLEAR_Depth | CLEAR_Stencil, qo::Color4f{0, 0, 0, 1}, 1.0f, 0);
        device->setStreamSource(nearRed.get());
        // The nearer layer goes first on purpose. Without a depth test the later green covers it;
        // with one, green at 0.75 fails against the stored 0.25 and red stays.
        device->drawPrimitive(PRIM_Triangles, 0, 1);
        device->setStreamSource(farGreen.get());
        device->drawPrimitive(PRIM_Triangles, 0, 1);
        EXPECT_EQ(c.shown, pixel(5, 5));
        EXPECT_EQ(before + c.depthBytes, tracker.total(depth));
        // Starts at a value the query does not return, so a failed query cannot pass for GL_NONE.
        GLint attached = -1;
        glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE,
                                              &attached);
        EXPECT_EQ(c.depthBytes ? GL_TEXTURE : GL_NONE, attached);
        device->endScene();
    }
}

} // namespace
} // namespace gltest
