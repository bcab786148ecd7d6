// The retained 2D drawing model: a tree of counted items (text runs, textured quads, poly-lines
// and nested canvases) in painter's order, walked by a visitor with the accumulated transform,
// and its conversion into the meshes and text instances of a renderer scene (makeScene once, or
// a CanvasScenePresence that refills a scene on each update).
//
// Threads: nothing here locks; a canvas, its items and a presence are used by one thread at a
// time, and conversions run on the thread that owns the scene.
//
// Does not: draw anything itself, or follow changes: a scene shows the canvas as it was when it
// was converted. Items added or removed by a visitor during its walk are not supported.
#pragma once

#include <list>
#include <string>
#include <vector>

#include "qo/color.h"
#include "qo/counted.h"
#include "qo/stringrange.h"
#include "qo/vecmath.h"
#include "tesk/font.h"
#include "tesk/material.h"
#include "tesk/mesh.h"
#include "tesk/renderer.h"

namespace tesk {

class TextItem;
class QuadItem;
class PolyLineItem;

// Called for each visible leaf item with the transform from its canvas to the walk's root.
class CanvasVisitor {
public:
    virtual void visitTextItem(qo::RefNoCount<TextItem> item, const qo::Mat4x4f& transform) = 0;
    virtual void visitQuadItem(qo::RefNoCount<QuadItem> item, const qo::Mat4x4f& transform) = 0;
    virtual void visitPolyLineItem(qo::RefNoCount<PolyLineItem> item, const qo::Mat4x4f& transform) = 0;

protected:
    ~CanvasVisitor() = default;
};

class CanvasItem : public qo::Counted {
public:
    virtual void visit(CanvasVisitor& visitor, const qo::Mat4x4f& transform) = 0;

    // Skipped by the canvas that holds it (a nested canvas with all it holds). Written directly.
    bool hidden = false;
};

// A run of UTF-8 text in one font and colour, from a pen origin along a baseline.
class TextItem : public CanvasItem {
public:
    qo::RefNoCount<TextItem> setOrigin(const qo::Vec3<float>& v);
    qo::RefNoCount<TextItem> setRight(const qo::Vec3<float>& v);
    qo::RefNoCount<TextItem> setUp(const qo::Vec3<float>& v);
    qo::RefNoCount<TextItem> setColor(const qo::Color4f& c);
    // The item keeps a reference; null is allowed here, but a canvas holding a visible text
    // without a font cannot be converted into a scene.
    qo::RefNoCount<TextItem> setFont(qo::RefNoCount<const Font> f);
    qo::RefNoCount<TextItem> setText(qo::StringRange t);
    // Appends the UTF-8 form of the code point c; a value that is no Unicode scalar (negative,
    // a surrogate, above U+10FFFF) appends U+FFFD.
    void appendChar(int c);
    void appendText(qo::StringRange t);

    // The font's advance of the text up to its first zero byte, in font units (times the length
    // of `right` for canvas units); 0 without a font.
    float width() const;
    // The font's line height; 0 without a font.
    float height() const;

    void visit(CanvasVisitor& visitor, const qo::Mat4x4f& transform) override;

    qo::Vec3<float> origin{0, 0, 0};
    qo::Vec3<float> right{1, 0, 0};
    qo::Vec3<float> up{0, 1, 0};
    qo::Ref<const Font> font;
    std::string text;
    qo::Color4f color{1, 1, 1, 1};
};

// Four corners (any quadrilateral: two triangles) with texture coordinates, one material and a
// colour multiplied into all four vertices.
class QuadItem : public CanvasItem {
public:
    qo::RefNoCount<QuadItem> setLowerLeft(const qo::Vec3<float>& position, const qo::Vec2<float>& uv);
    qo::RefNoCount<QuadItem> setLowerRight(const qo::Vec3<float>& position, const qo::Vec2<float>& uv);
    qo::RefNoCount<QuadItem> setUpperLeft(const qo::Vec3<float>& position, const qo::Vec2<float>& uv);
    qo::RefNoCount<QuadItem> setUpperRight(const qo::Vec3<float>& position, const qo::Vec2<float>& uv);
    qo::RefNoCount<QuadItem> setMaterial(const Material& m);
    qo::RefNoCount<QuadItem> setVertexColor(const qo::Color4f& c);

    // p within the x and y ranges from lowerLeft to upperRight, bounds included, in the quad's
    // own canvas coordinates (z ignored); false for any NaN.
    bool inBounds2D(const qo::Vec2<float>& p) const;

    void visit(CanvasVisitor& visitor, const qo::Mat4x4f& transform) override;

    qo::Vec3<float> lowerLeft{0, 0, 0};
    qo::Vec3<float> lowerRight{1, 0, 0};
    qo::Vec3<float> upperLeft{0, 1, 0};
    qo::Vec3<float> upperRight{1, 1, 0};
    qo::Vec2<float> lowerLeftUV{0, 0};
    qo::Vec2<float> lowerRightUV{1, 0};
    qo::Vec2<float> upperLeftUV{0, 1};
    qo::Vec2<float> upperRightUV{1, 1};
    Material material;
    qo::Color4f vertexColor{1, 1, 1, 1};
};

// Connected line segments through its points, in one solid colour.
class PolyLineItem : public CanvasItem {
public:
    qo::RefNoCount<PolyLineItem> setPoints(const std::vector<qo::Vec3<float>>& p);
    // Exactly the two points a, b.
    qo::RefNoCount<PolyLineItem> setPoints(const qo::Vec3<float>& a, const qo::Vec3<float>& b);
    qo::RefNoCount<PolyLineItem> addPoint(const qo::Vec3<float>& p);
    qo::RefNoCount<PolyLineItem> setColor(const qo::Color4f& c);
    // Removes the points; the colour stays.
    qo::RefNoCount<PolyLineItem> clear();

    void visit(CanvasVisitor& visitor, const qo::Mat4x4f& transform) override;

    std::vector<qo::Vec3<float>> points;
    qo::Color4f color{1, 1, 1, 1};
};

// A list of items, first drawn first; canvases nest. The same item may stand in the list more
// than once and in several canvases.
class Canvas : public CanvasItem {
public:
    Canvas() = default;

    // Maps the canvas's own coordinates into its parent's.
    qo::RefNoCount<Canvas> setTransform(const qo::Mat4x4f& m);
    qo::RefNoCount<Canvas> addItem(qo::RefNoCount<CanvasItem> item);
    qo::RefNoCount<Canvas> addItemFront(qo::RefNoCount<CanvasItem> item);
    // Just before the first entry holding `before`; at the end when none does.
    qo::RefNoCount<Canvas> addItemBefore(qo::RefNoCount<CanvasItem> item, qo::RefNoCount<CanvasItem> before);
    // The first entry holding item. Without such an entry: with mustExist the program stops,
    // else nothing happens.
    qo::RefNoCount<Canvas> removeItem(qo::RefNoCount<CanvasItem> item, bool mustExist);
    qo::RefNoCount<Canvas> clear();

    // Visits every visible entry, front to back, with parent x transform.
    void visit(CanvasVisitor& visitor, const qo::Mat4x4f& parent) override;

    // A new scene of the renderer holding the canvas's items as meshes and text instances with
    // draw orders 1, 2, ... in painter's order; solid poly-line materials are made in library.
    // Null when the renderer makes no scenes or meshes. A visible text item without a font throws
    // std::invalid_argument, and no scene is made.
    qo::Ref<ren::Scene> makeScene(ren::Renderer* renderer, MaterialLibrary* library);

    qo::Mat4x4f transform = qo::Mat4x4f::identity();
    std::list<qo::Ref<CanvasItem>> items;
};

// Keeps a canvas's conversion inside an existing scene: each update replaces the instances the
// last one made. The scene and the two pointers must be valid whenever update(), clear() or the
// destructor run.
class CanvasScenePresence {
public:
    CanvasScenePresence() = default;
    CanvasScenePresence(qo::RefNoCount<Canvas> canvas, qo::RefNoCount<ren::Scene> scene, MeshFactory* meshFactory,
                        MaterialLibrary* materialLibrary);
    CanvasScenePresence(const CanvasScenePresence&) = delete;
    CanvasScenePresence& operator=(const CanvasScenePresence&) = delete;
    // Removes the recorded instances from the scene.
    ~CanvasScenePresence();

    // Replaces the canvas, scene and pointers; the recorded instances stay as they are.
    void initialize(qo::RefNoCount<Canvas> canvas, qo::RefNoCount<ren::Scene> scene, MeshFactory* meshFactory,
                    MaterialLibrary* materialLibrary);
    void setCanvas(qo::RefNoCount<Canvas> canvas);
    // Removes the last instances from the scene and converts the canvas afresh (draw orders from
    // 1 again). A visible text item without a font throws std::invalid_argument before anything
    // changes. Without a canvas only the removal happens.
    void update();
    // Removes the recorded instances from the scene and forgets them.
    void clear();
    // Forgets the recorded instances, leaving them in the scene.
    void release();

    qo::Ref<Canvas> canvas;
    qo::Ref<ren::Scene> scene;
    MeshFactory* meshFactory = nullptr;
    MaterialLibrary* materialLibrary = nullptr;
    std::vector<qo::Ref<ren::SceneInstance>> instances;  // in the order made
};

} // namespace tesk
