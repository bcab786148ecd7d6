// Canvases turned into scenes of the real renderer: which instances a canvas makes and their draw
// orders, the vertices of quads and poly-lines as the device holds them, pixels of lines, quads
// and texts, the refusal of texts without a font, and scene presences that refill a scene.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "tesk/canvas.h"
#include "tesk/gl_rasterizer_private/gl_buffers.h"
#include "tesk/rasren_private/rasren_text_instance.h"
#include "tests/tesk/gl/font_fixture.h"
#include "tests/tesk/gl/scene_fixture.h"

namespace gltest {
namespace {

// A mesh's vertices and 16-bit indices as the device holds them.
struct MeshData {
    std::vector<VertexP3C4bT2> vertices;
    std::vector<uint16_t> indices;
};

// Binding comes first for two reasons: it uploads contents that are still staged, and
// glGetBufferSubData reads the buffer bound to the target. The mesh must have both buffers, and
// its indices must be 16 bits wide, since the bytes are taken as uint16_t without a check.
MeshData readBack(const RasMesh& mesh) {
    MeshData d;
    auto* vb = static_cast<ras::GLVertexBuffer*>(mesh.vertexBuffer->deviceBuffer.get());
    auto* ib = static_cast<ras::GLIndexBuffer*>(mesh.indexBuffer->deviceBuffer.get());
    vb->bindBuffer();
    // The read below copies the whole buffer, so its size has to be a whole number of vertices for
    // the vector to hold it.
    d.vertices.resize(vb->bytes() / sizeof(VertexP3C4bT2));
    glGetBufferSubData(GL_ARRAY_BUFFER, 0, GLsizeiptr(vb->bytes()), d.vertices.data());
    ib->bindBuffer();
    d.indices.resize(ib->bytes() / sizeof(uint16_t));
    glGetBufferSubData(GL_ELEMENT_ARRAY_BUFFER, 0, GLsizeiptr(ib->bytes()), d.indices.data());
    return d;
}

// Tests fill a canvas with the item helpers, turn it into a scene held in made, and then judge it
// in one of three ways: summary for instances and draw orders, readBack for geometry, or show and
// frame for pixels.
class CanvasSceneTest : public SceneTest {
protected:
    void TearDown() override {
        // The scene was built with the fixture's renderer, so it is dropped before the base class
        // tears its part down.
        made = nullptr;
        SceneTest::TearDown();
    }

    // The instances of a scene made from a canvas, by draw order: "1 mesh 4T" is a mesh of four
    // triangles with draw order 1 ("L" lines), "2 text" a text.
    static std::string summary(const qo::Ref<ren::Scene>& s) {
        auto* rs = static_cast<RasRenScene*>(s.get());
        // The map sorts by draw order, so the text does not depend on the order in which the scene
        // stores its instances or on meshes being visited before texts.
        std::map<int, std::string> byOrder;
        for (const auto& m : rs->meshes()) {
            std::ostringstream out;
            out << "mesh";
            for (const MaterialGroup& g : m->mesh()->materialGroups)
                out << ' ' << g.count << (g.primType == PRIM_Lines ? "L" : "T");
            // The first draw call stands for the whole mesh. A mesh without draw calls gets -1 and
            // so sorts to the front, where it spoils the expected text.
            const int order = m->drawCalls().empty() ? -1 : m->drawCalls().front().drawOrder;
            EXPECT_TRUE(byOrder.emplace(order, out.str()).second) << "draw order " << order << " twice";
        }
        for (const auto& t : rs->texts()) EXPECT_TRUE(byOrder.emplace(t->drawOrder(), "text").second);
        std::string out;
        for (const auto& [order, what] : byOrder) out += (out.empty() ? "" : ", ") + std::to_string(order) + " " + what;
        return out;
    }

    // Only the first letter of the name matters: it becomes the Tag parameter, 88 for "X" and 89
    // for "Y". The two materials share a shader and still count as different, which is what the
    // batching tests need.
    Material textured(const char* name) {
        Material m(ren->materialLibrary(), "textured_unlit_transparent_nohdr");
        m.setVec("Tag", {float(name[0]), 0, 0, 0});
        return m;
    }
    qo::Ref<QuadItem> quad(const Material& m) {
        qo::Ref<QuadItem> q(new QuadItem);
        q->setMaterial(m);
        return q;
    }
    qo::Ref<PolyLineItem> line(const qo::Color4f& c, int points) {
        qo::Ref<PolyLineItem> l(new PolyLineItem);
        l->setColor(c);
        // The points zigzag through (0,0), (1,1), (2,0) and so on, so neighbours never coincide. A
        // count of 1 gives an item with no line at all.
        for (int i = 0; i < points; ++i) l->addPoint({float(i), float(i % 2), 0});
        return l;
    }
    qo::Ref<TextItem> text(const std::string& s) {
        qo::Ref<TextItem> t(new TextItem);
        t->setText(s)->setFont(box.get());
        return t;
    }
    // Shows the scene in an orthographic viewport over the whole back buffer.
    void show(const qo::Ref<ren::Scene>& s, int w = W, int h = H) {
        resizeBackBuffer(w, h);
        viewport = orthoViewport({0, 0, w, h}, s.get());
        // The viewport stays on the renderer until it is removed. Tests that show several scenes
        // in a loop remove it at the end of each round, before this member is overwritten.
        ren->addViewport(viewport.get());
    }

    qo::Ref<const Font> box{new BoxFont(4, 6)};
    qo::Ref<ren::Scene> made;
    qo::Ref<ren::SceneViewport> viewport;
};

TEST_F(CanvasSceneTest, InstancesFollowThePainterOrderWithDrawOrdersFromOne) {
    const Material x = textured("X"), y = textured("Y");
    struct Case {
        const char* name;
        std::function<void(Canvas&)> fill;
        std::string expect;
    };
    // Items next to each other join one mesh while their materials match; a text or another
    // material ends it. Materials match by content, since two lines given the same colour
    // separately still merge. 0 and -0 compare equal as floats yet split the mesh, so the match is
    // finer than float equality.
    const Case cases[] = {
        {"empty", [](Canvas&) {}, ""},
        {"quads sharing a material share a mesh; a text ends it",
         [&](Canvas& c) { c.addItem(quad(x))->addItem(quad(x))->addItem(text("T"))->addItem(quad(y)); },
         "1 mesh 4T, 2 text, 3 mesh 2T"},
        {"every change of material makes a mesh",
         [&](Canvas& c) { c.addItem(quad(x))->addItem(quad(y))->addItem(quad(x)); }, "1 mesh 2T, 2 mesh 2T, 3 mesh 2T"},
        {"texts in a row",
         [&](Canvas& c) { c.addItem(text("a"))->addItem(text("b"))->addItem(quad(x)); }, "1 text, 2 text, 3 mesh 2T"},
        {"hidden items make nothing and take no draw order",
         [&](Canvas& c) {
             // If either hidden item took a draw order, the visible text at the end would not get
             // 2.
             qo::Ref<QuadItem> hidden = quad(y);
             hidden->hidden = true;
             qo::Ref<TextItem> hiddenText = text("h");
             hiddenText->hidden = true;
             c.addItem(quad(x))->addItem(hidden)->addItem(hiddenText)->addItem(text("t"));
         },
         "1 mesh 2T, 2 text"},
        {"lines of one colour share their material and mesh",
         [&](Canvas& c) { c.addItem(line({1, 0, 0, 1}, 3))->addItem(line({1, 0, 0, 1}, 4)); }, "1 mesh 5L"},
        {"0 and -0 are two colours",
         [&](Canvas& c) { c.addItem(line({1, 0, 0, 1}, 2))->addItem(line({1, -0.0f, 0, 1}, 2)); },
         "1 mesh 1L, 2 mesh 1L"},
        {"a line of one point adds nothing and keeps the pending material",
         [&](Canvas& c) { c.addItem(quad(x))->addItem(line({0, 1, 0, 1}, 1))->addItem(quad(x)); }, "1 mesh 4T"},
        {"a quad and a line switch meshes", [&](Canvas& c) { c.addItem(quad(x))->addItem(line({0, 1, 0, 1}, 2)); },
         "1 mesh 2T, 2 mesh 1L"},
        {"nested canvases walk in place",
         [&](Canvas& c) {
             // The quad that ends the inner canvas and the one after it in the outer canvas share
             // a mesh, hence 4T: leaving a nested canvas does not end the pending material.
             qo::Ref<Canvas> inner(new Canvas);
             inner->addItem(text("i"))->addItem(quad(y));
             c.addItem(quad(x))->addItem(inner)->addItem(quad(y));
         },
         "1 mesh 2T, 2 text, 3 mesh 4T"},
    };
    for (const Case& c : cases) {
        qo::Ref<Canvas> canvas(new Canvas);
        c.fill(*canvas);
        made = canvas->makeScene(ren.get(), ren->materialLibrary());
        ASSERT_TRUE(made) << c.name;
        EXPECT_EQ(c.expect, summary(made)) << c.name;
        // makeScene returns a scene of its own and leaves the fixture's alone.
        EXPECT_NE(made.get(), scene.get());
    }
}

TEST_F(CanvasSceneTest, QuadsBeyondOneMeshesIndexRangeSpillIntoFurtherMeshesInOrder) {
    const Material x = textured("X");
    qo::Ref<Canvas> canvas(new Canvas);
    // 10,923 quads need 65,538 indices: one more triangle than a mesh holds.
    constexpr int kQuads = 10923;
    for (int i = 0; i < kQuads; ++i) {
        qo::Ref<QuadItem> q = quad(x);
        // Every quad gets its own x, so the quads differ in their lower corners. At four vertices
        // each they need no more than 43,692, so the index count is what forces the split, not the
        // vertex count.
        q->setLowerLeft({float(i), 0, 0}, {0, 0})->setLowerRight({float(i) + 0.5f, 0, 0}, {1, 0});
        canvas->addItem(q);
    }
    made = canvas->makeScene(ren.get(), ren->materialLibrary());
    // 10,923 quads are 21,846 triangles. The first mesh takes 21,845 of them, which is 65,535
    // indices, and the second takes the one left over, so the cut falls between the two triangles
    // of the last quad.
    EXPECT_EQ("1 mesh 21845T, 2 mesh 1T", summary(made));
}

TEST_F(CanvasSceneTest, VerticesCarryTheCanvasTransformTheQuadsUVsAndItsPackedColour) {
    struct Case {
        qo::Color4f colour;
        qo::Color4b bytes;
    };
    // Channels are clamped to 0 to 1, scaled by 255 and rounded to the nearest. 0.5 gives 127.5
    // and becomes 128, 0.0019 gives 0.48 and becomes 0, 0.002 gives 0.51 and becomes 1; 2 ends at
    // 255 and -0.1 at 0.
    const Case colours[] = {
        {{1, 0.5f, 0, 2}, {255, 128, 0, 255}},
        {{-0.1f, 0.0019f, 0.002f, 1}, {0, 0, 1, 255}},
        {{1, 1, 1, 1}, {255, 255, 255, 255}},
    };
    for (const Case& c : colours) {
        qo::Ref<Canvas> canvas(new Canvas);
        qo::Ref<QuadItem> q(new QuadItem);
        q->setMaterial(textured("X"))->setVertexColor(c.colour);
        canvas->addItem(q);
        made = canvas->makeScene(ren.get(), ren->materialLibrary());
        auto* rs = static_cast<RasRenScene*>(made.get());
        ASSERT_EQ(1u, rs->meshes().size());
        const MeshData d = readBack(*rs->meshes().front()->mesh());
        // The two triangles share the corners on their diagonal, so six indices need only four
        // vertices.
        ASSERT_EQ(4u, d.vertices.size());
        for (const VertexP3C4bT2& v : d.vertices) EXPECT_EQ(c.bytes, v.color);
    }

    // Corners never set, under identity: (0,0) (1,0) (1,1) and (1,1) (0,1) (0,0).
    auto corners = [&](const qo::Mat4x4f& transform) {
        qo::Ref<Canvas> canvas(new Canvas);
        canvas->setTransform(transform)->addItem(quad(textured("X")));
        made = canvas->makeScene(ren.get(), ren->materialLibrary());
        auto* rs = static_cast<RasRenScene*>(made.get());
        const MeshData d = readBack(*rs->meshes().front()->mesh());
        std::ostringstream out;
        // Walking the indices instead of the vertices prints the corners in drawing order. The
        // expected text thus fixes the diagonal and the winding, but not how the vertices are laid
        // out in the buffer.
        for (uint16_t i : d.indices) {
            const VertexP3C4bT2& v = d.vertices.at(i);
            out << "(" << v.position.x << " " << v.position.y << " " << v.position.z << " / " << v.texCoord.x << " "
                << v.texCoord.y << ")";
        }
        return out.str();
    };
    EXPECT_EQ("(0 0 0 / 0 0)(1 0 0 / 1 0)(1 1 0 / 1 1)(1 1 0 / 1 1)(0 1 0 / 0 1)(0 0 0 / 0 0)",
              corners(qo::Mat4x4f::identity()));
    // The scale applies before the translation: corner (1,1,0) becomes (2+5, 3+7, 0+1), that is
    // (7,10,1). Texture coordinates are not transformed.
    EXPECT_EQ("(5 7 1 / 0 0)(7 7 1 / 1 0)(7 10 1 / 1 1)(7 10 1 / 1 1)(5 10 1 / 0 1)(5 7 1 / 0 0)",
              corners(qo::Mat4x4f::scaleTranslation({2, 3, 1}, {5, 7, 1})));
}

TEST_F(CanvasSceneTest, APolyLineOfNPointsIsNMinusOneLinesThroughNWhiteVertices) {
    qo::Ref<Canvas> canvas(new Canvas);
    canvas->addItem(line({0.2f, 0.4f, 0.6f, 1}, 5));
    made = canvas->makeScene(ren.get(), ren->materialLibrary());
    auto* rs = static_cast<RasRenScene*>(made.get());
    ASSERT_EQ(1u, rs->meshes().size());
    const RasMesh& mesh = *rs->meshes().front()->mesh();
    ASSERT_EQ(1u, mesh.materialGroups.size());
    EXPECT_EQ(PRIM_Lines, mesh.materialGroups[0].primType);
    EXPECT_EQ(4, mesh.materialGroups[0].count);
    EXPECT_EQ("solid_unlit", mesh.materialGroups[0].material.shader());
    // The item's colour travels in the material, which is why the vertices below stay white and
    // lines of different colours cannot share a mesh.
    const qo::Vec4<float> colour = mesh.materialGroups[0].material.vecParam("Color", {});
    EXPECT_EQ((qo::Vec4<float>{0.2f, 0.4f, 0.6f, 1}), colour);
    const MeshData d = readBack(mesh);
    EXPECT_EQ(5u, d.vertices.size());
    for (const VertexP3C4bT2& v : d.vertices) {
        EXPECT_EQ(qo::Color4b(255, 255, 255, 255), v.color);
        EXPECT_EQ((qo::Vec2<float>{0, 0}), v.texCoord);
    }
    // The lines are separate pairs, not a strip: the inner points 1, 2 and 3 appear twice among
    // the indices but once among the vertices, giving 8 indices for 5 vertices.
    EXPECT_EQ((std::vector<uint16_t>{0, 1, 1, 2, 2, 3, 3, 4}), d.indices);
}

TEST_F(CanvasSceneTest, ARedPolyLineLightsExactlyItsPixelRow) {
    qo::Ref<Canvas> canvas(new Canvas);
    qo::Ref<PolyLineItem> l(new PolyLineItem);
    // Through the centres of row 10 from the bottom, drawn in a canvas moved up by 4.
    l->setColor({1, 0, 0, 1})->setPoints({4, 6.5f, 0}, {40, 6.5f, 0});
    // The line's y of 6.5 plus the shift of 4 is 10.5, the centre of row 10. A line on the
    // boundary between two rows could fall on either one.
    canvas->setTransform(qo::Mat4x4f::scaleTranslation({1, 1, 1}, {0, 4, 0}))->addItem(l);
    made = canvas->makeScene(ren.get(), ren->materialLibrary());
    show(made);
    frame();
    // Pixels are read with row 0 at the top, while the scene counts y from the bottom.
    const int row = H - 1 - 10;
    // The line runs from 4 to 40. The loop stops short of both ends, where OpenGL's rasterization
    // rules decide which pixels are lit; the rows above and below must stay black for the line to
    // be one pixel wide.
    for (int x = 6; x < 38; ++x) {
        EXPECT_EQ(kRed, at(x, row)) << x;
        EXPECT_EQ(kBlack, at(x, row - 1)) << x;
        EXPECT_EQ(kBlack, at(x, row + 1)) << x;
    }
    EXPECT_EQ(kBlack, at(2, row));
    EXPECT_EQ(kBlack, at(44, row));
}

TEST_F(CanvasSceneTest, LaterItemsPaintOverEarlierOnesAndTextsSitWhereTheCanvasPutsThem) {
    auto solidQuad = [&](float r, float g, float x0, float x1) {
        qo::Ref<QuadItem> q(new QuadItem);
        q->setMaterial(solid(r, g, 0))
            ->setLowerLeft({x0, 0, 0}, {0, 0})
            ->setLowerRight({x1, 0, 0}, {1, 0})
            ->setUpperLeft({x0, 20, 0}, {0, 1})
            ->setUpperRight({x1, 20, 0}, {1, 1});
        return q;
    };
    // Both orders are tried, so the colour of the overlap can come only from the order of the
    // items and not from their colour or position.
    for (bool redLast : {true, false}) {
        qo::Ref<Canvas> canvas(new Canvas);
        qo::Ref<QuadItem> red = solidQuad(1, 0, 0, 40), green = solidQuad(0, 1, 20, 60);
        if (redLast)
            canvas->addItem(green)->addItem(red);
        else
            canvas->addItem(red)->addItem(green);
        made = canvas->makeScene(ren.get(), ren->materialLibrary());
        show(made);
        frame();
        EXPECT_EQ(kRed, at(10, H - 10));
        // Red covers 0 to 40 and green 20 to 60, so x = 30 lies in both and shows the later one,
        // while 10 and 50 each lie in one quad.
        EXPECT_EQ(redLast ? kRed : kGreen, at(30, H - 10)) << "red last: " << redLast;
        EXPECT_EQ(kGreen, at(50, H - 10));
        ren->removeViewport(viewport.get());
    }

    // A text in a moved canvas: the box glyph's ink is 1 to 4 right of the pen and 0 to 5 above
    // the baseline, moved by the canvas.
    qo::Ref<Canvas> canvas(new Canvas);
    qo::Ref<TextItem> t = text("I");
    t->setOrigin({10, 30, 0})->setColor({0, 0, 1, 1});
    canvas->setTransform(qo::Mat4x4f::scaleTranslation({1, 1, 1}, {20, 0, 0}))->addItem(t);
    made = canvas->makeScene(ren.get(), ren->materialLibrary());
    show(made);
    frame();
    // The pen stands at 10 + 20 = 30 with the baseline at 30, so pixel (33, 32) lies in the ink.
    // Pixel (13, 32) is where the ink would be without the canvas transform, and row 40 is above
    // the glyph.
    EXPECT_EQ(kBlue, at(33, H - 1 - 32));
    EXPECT_EQ(kBlack, at(13, H - 1 - 32));
    EXPECT_EQ(kBlack, at(33, H - 1 - 40));
}

TEST_F(CanvasSceneTest, ATextItemLaysItsGlyphsAlongItsRightAndUpVectors) {
    // The box glyph's ink spans 1 to 5 font units right of the pen and 0 to 6 up.
    struct Case {
        const char* name;
        qo::Vec3<float> origin;
        std::function<void(TextItem&)> set;
        std::vector<std::pair<int, int>> inked, clear;  // pixels, y counted up from the bottom
    };
    // Ink spans follow from origin + u * right + v * up, with u from 1 to 5 and v from 0 to 6. The
    // stretched case covers x 6 to 14 and y 4 to 22, so (11, 20) is inked and (15, 7) clear. The
    // quarter turn covers x 24 to 30 and y 5 to 9, so (27, 7) is inked and (27, 11) clear.
    const Case cases[] = {
        {"default vectors", {4, 4, 0}, [](TextItem&) {}, {{7, 7}}, {{12, 20}, {3, 7}}},
        {"right twice as long, up three times",
         {4, 4, 0},
         [](TextItem& t) { t.setRight({2, 0, 0})->setUp({0, 3, 0}); },
         {{7, 7}, {11, 20}},
         {{15, 7}, {7, 23}, {5, 7}}},
        {"a quarter turn: right up the buffer, up to the left",
         {30, 4, 0},
         [](TextItem& t) { t.setRight({0, 1, 0})->setUp({-1, 0, 0}); },
         {{27, 7}},
         {{27, 11}, {31, 7}, {32, 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qo::Ref<Canvas> canvas(new Canvas);
        qo::Ref<TextItem> t = text("I");
        t->setOrigin(c.origin)->setColor({0, 0, 1, 1});
        // Runs after the origin and colour are set, so a case changes only the vectors; the first
        // case leaves the item's own defaults.
        c.set(*t);
        canvas->addItem(t);
        made = canvas->makeScene(ren.get(), ren->materialLibrary());
        show(made);
        frame();
        for (const auto& [x, y] : c.inked) EXPECT_EQ(kBlue, at(x, H - 1 - y)) << x << "," << y;
        for (const auto& [x, y] : c.clear) EXPECT_EQ(kBlack, at(x, H - 1 - y)) << x << "," << y;
        ren->removeViewport(viewport.get());
    }
}

TEST_F(CanvasSceneTest, AMadeSceneIsACopyThatKeepsNeitherTheCanvasNorItsItems) {
    qo::Ref<Canvas> canvas(new Canvas);
    qo::Ref<QuadItem> q = quad(textured("X"));
    canvas->addItem(q)->addItem(text("t"));
    made = canvas->makeScene(ren.get(), ren->materialLibrary());
    // The two references are this test's and the canvas's; a third would mean that the scene had
    // kept the item.
    EXPECT_EQ(2, q->refCount());
    EXPECT_EQ(1, canvas->refCount());
    // Later changes stay out of the scene.
    q->setLowerLeft({-5, -5, 0}, {0, 0});
    canvas->addItem(quad(textured("Y")));
    // This was the only reference to the canvas, so it goes now and gives up its items, which
    // brings the quad's count down to 1.
    canvas = nullptr;
    EXPECT_EQ(1, q->refCount());
    EXPECT_EQ("1 mesh 2T, 2 text", summary(made));
    const MeshData d = readBack(*static_cast<RasRenScene*>(made.get())->meshes().front()->mesh());
    // Had the scene read the quad again after the change, its lower left corner would show here as
    // x = -5.
    for (const VertexP3C4bT2& v : d.vertices) EXPECT_LE(0.0f, v.position.x);
}

TEST_F(CanvasSceneTest, AVisibleTextWithoutAFontIsRefusedBeforeAnythingIsMade) {
    qo::Ref<Canvas> canvas(new Canvas);
    qo::Ref<TextItem> fontless(new TextItem);
    fontless->setText("no font");
    // The quad in front could be shown on its own, so the throw proves that one bad text refuses
    // the whole canvas and is not simply left out.
    canvas->addItem(quad(textured("X")))->addItem(fontless);
    EXPECT_THROW(canvas->makeScene(ren.get(), ren->materialLibrary()), std::invalid_argument);
    // Hidden, it makes nothing and refuses nothing.
    fontless->hidden = true;
    made = canvas->makeScene(ren.get(), ren->materialLibrary());
    EXPECT_EQ("1 mesh 2T", summary(made));
}

TEST_F(CanvasSceneTest, APresenceReplacesItsInstancesOnEachUpdateAndReleasesThemIntoTheScene) {
    auto* rs = static_cast<RasRenScene*>(scene.get());
    qo::Ref<Canvas> canvas(new Canvas);
    canvas->addItem(quad(textured("X")))->addItem(text("t"))->addItem(line({1, 1, 0, 1}, 3));
    {
        CanvasScenePresence presence(canvas, scene, ren.get(), ren->materialLibrary());
        EXPECT_TRUE(presence.instances.empty());
        presence.update();
        // The second update has to take out the first set. Otherwise the scene would hold six
        // instances, and summary would report each draw order twice.
        presence.update();
        // One set, draw orders from 1 again.
        EXPECT_EQ(3u, presence.instances.size());
        EXPECT_EQ("1 mesh 2T, 2 text, 3 mesh 2L", summary(scene));

        // A canvas that cannot be shown leaves the last set in place.
        qo::Ref<TextItem> fontless(new TextItem);
        canvas->addItem(fontless);
        // The update fails without first removing the old instances, so a caller that catches the
        // exception still has a scene to show.
        EXPECT_THROW(presence.update(), std::invalid_argument);
        EXPECT_EQ(3u, presence.instances.size());
        EXPECT_EQ("1 mesh 2T, 2 text, 3 mesh 2L", summary(scene));
        canvas->removeItem(fontless, true);

        // Changes show only after the next update.
        canvas->addItemFront(text("first"));
        EXPECT_EQ(2u, rs->meshes().size());
        presence.update();
        EXPECT_EQ("1 text, 2 mesh 2T, 3 text, 4 mesh 2L", summary(scene));

        presence.clear();
        EXPECT_TRUE(presence.instances.empty());
        EXPECT_EQ("", summary(scene));

        // Without a canvas an update only removes.
        presence.update();
        // The update just before filled the scene again after clear, so the next one has instances
        // to remove.
        presence.setCanvas(nullptr);
        presence.update();
        EXPECT_EQ("", summary(scene));
        presence.setCanvas(canvas);
        presence.update();
        // After release the presence no longer owns the instances, so its destruction at the end
        // of this block cannot take them out.
        presence.release();
        EXPECT_TRUE(presence.instances.empty());
    }
    // Released instances stay in the scene after the presence has gone.
    EXPECT_EQ("1 text, 2 mesh 2T, 3 text, 4 mesh 2L", summary(scene));

    {
        CanvasScenePresence presence;
        // Initializing a default-constructed presence gives the same state as the longer
        // constructor, and again nothing is shown before the first update.
        presence.initialize(canvas, scene, ren.get(), ren->materialLibrary());
        // The instances released above belong to no presence any more, so no update would remove
        // them. Left in place, they would share draw orders 1 to 4 with the new set.
        scene->clear();
        presence.update();
        // The four are the text added in front, the quad, the first text and the line; the text
        // without a font was removed earlier.
        EXPECT_EQ(4u, presence.instances.size());
    }
    // The presence's destruction takes its instances out.
    EXPECT_EQ("", summary(scene));
}

} // namespace
} // namespace gltest
