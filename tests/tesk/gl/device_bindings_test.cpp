// The bindings the OpenGL device keeps records of (the element array buffer, the active texture
// unit, what each unit holds) against what OpenGL really has, through index buffer changes and
// uploads, deleted buffers, texture uploads and copies made through channel 0, and textures
// given new texels while they stay bound.
#include <gtest/gtest.h>

#include <functional>

#include "tesk/gl_rasterizer_private/gl_buffers.h"
#include "tesk/rasmesh.h"
#include "tests/tesk/gl/shader_fixture.h"

namespace gltest {
namespace {

const char* const kPositionVs =
    "#version 120\nattribute vec3 a_Position;\nvarying vec2 v_At;\n"
    "void main() { v_At = a_Position.xy * 0.5 + 0.5; gl_Position = vec4(a_Position, 1.0); }\n";
const char* const kWhitePs = "#version 120\nvoid main() { gl_FragColor = vec4(1.0); }\n";
// Red from the texture on unit 0, green from the one on unit 1.
const char* const kTwoTexturesPs =
    "#version 120\nuniform sampler2D u_A;\nuniform sampler2D u_B;\nvarying vec2 v_At;\n"
    "void main() { gl_FragColor = vec4(texture2D(u_A, v_At).r, texture2D(u_B, v_At).g, 0.0, 1.0); }\n";

const uint16_t kLeft[6] = {0, 1, 2, 0, 2, 3};
const uint16_t kRight[6] = {4, 5, 6, 4, 6, 7};

class BindingsTest : public ShaderTest {
protected:
    void SetUp() override {
        ShaderTest::SetUp();
        if (HasFatalFailure()) return;
        write("bindings.vs", kPositionVs);
        write("white.ps", kWhitePs);
        write("two.ps", kTwoTexturesPs);
        white = program("bindings.vs", "white.ps");
        two = program("bindings.vs", "two.ps");
        ASSERT_TRUE(white && two);
        // Two quads: the left half of the buffer (vertices 0-3) and the right half (4-7).
        const float v[8][3] = {{-1, -1, 0}, {0, -1, 0}, {0, 1, 0}, {-1, 1, 0},
                               {0, -1, 0},  {1, -1, 0}, {1, 1, 0}, {0, 1, 0}};
        qo::Ref<VertexBuffer> dev = device->createVertexBuffer(sizeof v, BU_Static, 0);
        halves = new RasMeshVertexBuffer(VF_Position3, getVertexFormatInfo(VF_Position3),
                                         buildVertexElements(VF_Position3), 8, dev);
        halves->setBits(v, sizeof v);
    }
    void TearDown() override {
        white = two = nullptr;
        halves = nullptr;
        ShaderTest::TearDown();
    }

    qo::Ref<HalShaderProgram> program(const char* vs, const char* ps) {
        return device->createShaderProgram(device->createVertexShader(fs, vs), device->createPixelShader(fs, ps));
    }
    qo::Ref<IndexBuffer> indices(const uint16_t (&i)[6]) {
        qo::Ref<IndexBuffer> b = device->createIndexBuffer(IF_UInt16, sizeof i, BU_Static, 0);
        b->setBits(i, sizeof i);
        return b;
    }
    // 1 x 1, filtered nearest.
    qo::Ref<Texture> texel(uint8_t r, uint8_t g, uint8_t b) {
        qo::Ref<Texture> t = device->getTextureFactory()->createTexture(TF_A8R8G8B8, 1, 1, 1, TF_AllNearest, false, 0);
        const uint8_t px[4] = {r, g, b, 255};
        t->setBits(0, px, 0, TCF_PositiveX);
        return t;
    }
    // Clears to black and draws the current indices white: which halves lit up.
    std::pair<bool, bool> drawIndexed() {
        clearColour(0, 0, 0, 1);
        device->clear(CLEAR_Depth, qo::Color4f{}, 1.0f, 0);
        device->setShaderProgram(white);
        device->setStreamSource(halves.get());
        device->drawIndexedPrimitive(PRIM_Triangles, 0, 0, 8, 0, 2);
        return {pixel(2, kHeight / 2)[0] == 255, pixel(kWidth - 2, kHeight / 2)[0] == 255};
    }
    // The records agree with OpenGL wherever they claim to know.
    void expectRecordsTrue(const char* after) {
        if (gl->boundElementBuffer() != GLRasterizer::kUnknownBinding) {
            EXPECT_EQ(GLint(gl->boundElementBuffer()), getInt(GL_ELEMENT_ARRAY_BUFFER_BINDING)) << after;
        }
        if (gl->activeUnit() >= 0) {
            EXPECT_EQ(GLint(GL_TEXTURE0 + gl->activeUnit()), getInt(GL_ACTIVE_TEXTURE)) << after;
        }
    }

    qo::Ref<HalShaderProgram> white, two;
    qo::Ref<RasMeshVertexBuffer> halves;
};

TEST_F(BindingsTest, IndexedDrawsFollowEveryChangeOfTheirIndices) {
    qo::Ref<IndexBuffer> left = indices(kLeft), right = indices(kRight);
    using Halves = std::pair<bool, bool>;
    struct Step {
        const char* name;
        std::function<void()> change;
        Halves drawn;
    } steps[] = {
        {"left buffer", [&] { device->setIndices(left); }, {true, false}},
        {"right buffer", [&] { device->setIndices(right); }, {false, true}},
        {"left buffer again", [&] { device->setIndices(left); }, {true, false}},
        // The current buffer given new indices: its name stays bound, the upload must still run.
        {"new indices in the bound buffer", [&] { left->setBits(kRight, sizeof kRight); }, {false, true}},
        {"a draw without indices between", [&] { device->drawPrimitive(PRIM_Triangles, 0, 0); }, {false, true}},
        {"others unbinding between frames",
         [&] {
             glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
             device->endScene();
             ASSERT_TRUE(device->beginScene());
         },
         {false, true}},
        {"the other buffer again", [&] { device->setIndices(right); }, {false, true}},
        {"and back", [&] { device->setIndices(left); }, {false, true}},
    };
    for (const Step& s : steps) {
        s.change();
        EXPECT_EQ(s.drawn, drawIndexed()) << s.name;
        expectRecordsTrue(s.name);
    }
}

TEST_F(BindingsTest, ADeletedIndexBufferLeavesNoRecordOfItsName) {
    qo::Ref<IndexBuffer> left = indices(kLeft);
    device->setIndices(left);
    EXPECT_EQ((std::pair<bool, bool>{true, false}), drawIndexed());
    const GLuint name = static_cast<GLIndexBuffer*>(left.get())->glName();
    ASSERT_EQ(name, gl->boundElementBuffer());
    // Released, aged out of the pool and deleted at the end of the scene: OpenGL unbinds it and
    // may hand its name to the next buffer.
    device->setIndices(nullptr);
    left = nullptr;
    gl->ageTrash(GLRasterizer::kPoolAge + 1);
    device->endScene();
    EXPECT_NE(name, gl->boundElementBuffer());
    EXPECT_EQ(0, getInt(GL_ELEMENT_ARRAY_BUFFER_BINDING));
    // No beginScene in between, which would forget the records anyway.
    qo::Ref<IndexBuffer> right = indices(kRight);
    device->setIndices(right);
    EXPECT_EQ((std::pair<bool, bool>{false, true}), drawIndexed());
    expectRecordsTrue("a buffer made after the delete");
}

TEST_F(BindingsTest, UnitsHoldWhatTheProgramsBlocksSetThroughUploadsAndCopies) {
    qo::Ref<IndexBuffer> both = device->createIndexBuffer(IF_UInt16, 12 * sizeof(uint16_t), BU_Static, 0);
    const uint16_t all[12] = {0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7};
    both->setBits(all, sizeof all);
    qo::Ref<Texture> a = texel(255, 0, 0), b = texel(0, 0, 0);
    MaterialBindingTable* table = device->getBindingTable();
    two->textureBlock->setTexture(table->getSlot("A"), a);
    two->textureBlock->setTexture(table->getSlot("B"), b);
    auto draw = [&] {
        clearColour(0, 0, 1, 1);
        device->clear(CLEAR_Depth, qo::Color4f{}, 1.0f, 0);
        device->setShaderProgram(two);
        device->setStreamSource(halves.get());
        device->setIndices(both);
        device->drawIndexedPrimitive(PRIM_Triangles, 0, 0, 8, 0, 4);
        const std::array<int, 4> p = pixel(kWidth / 2, kHeight / 2);
        return std::array<int, 2>{p[0], p[1]};
    };
    qo::Ref<Texture> mipped = device->getTextureFactory()->createTexture(TF_A8R8G8B8, 2, 2, 2, TF_AllLinear, false, 0);
    const uint8_t green[16] = {0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255};
    const uint8_t greenTexel[4] = {0, 255, 0, 255};
    struct Step {
        const char* name;
        std::function<void()> change;
        std::array<int, 2> drawn;  // red from unit 0, green from unit 1
    } steps[] = {
        {"both blocks' textures", [] {}, {255, 0}},
        // Uploads and copies bind through channel 0, making unit 0 active: unit 0 must hold the
        // block's texture again at the next draw.
        {"a partial upload to the texture of unit 1", [&] { b->updateBits(0, 0, 0, 1, 1, greenTexel, TCF_PositiveX); },
         {255, 255}},
        {"mips made for another texture",
         [&] {
             mipped->setBits(0, green, 0, TCF_PositiveX);
             mipped->generateMips();
         },
         {255, 255}},
        {"a copy from the back buffer into another texture",
         [&] { device->getDefaultRenderTarget()->copy(0, mipped, 0, 0, 0, 0, 0, 1, 1); },
         {255, 255}},
        // New texels for a texture that stays in its channel go up before the next draw.
        {"new texels for the texture of unit 0", [&] {
             const uint8_t none[4] = {0, 0, 0, 255};
             a->setBits(0, none, 0, TCF_PositiveX);
         },
         {0, 255}},
        {"new texels for the texture of unit 1", [&] {
             const uint8_t none[4] = {0, 0, 0, 255};
             b->setBits(0, none, 0, TCF_PositiveX);
         },
         {0, 0}},
    };
    for (const Step& s : steps) {
        s.change();
        expectRecordsTrue(s.name);
        EXPECT_EQ(s.drawn, draw()) << s.name;
        expectRecordsTrue(s.name);
    }
}

} // namespace
} // namespace gltest
