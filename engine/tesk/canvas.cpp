/*
 * Builds a tree of drawable items through chained setters and turns it into scene instances. A
 * walk starts at a canvas, multiplies transforms on the way down, and each leaf passes itself to
 * the visitor method for its type. Two visitors use that walk: the first only looks for visible
 * text without a font, the second batches quads and lines into meshes and adds texts between them.
 * Draw orders come from one counter per conversion, so pending geometry has to be flushed before
 * each text and once more at the end. CanvasScenePresence records the instances it made so that
 * the next update can remove them first.
 */
#include "tesk/canvas.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "qo/die.h"
#include "qo/strutil.h"
#include "tesk/shapes.h"

namespace tesk {

// [SECTION] Items

qo::RefNoCount<TextItem> TextItem::setOrigin(const qo::Vec3<float>& v) {
    origin = v;
    return this;
}
qo::RefNoCount<TextItem> TextItem::setRight(const qo::Vec3<float>& v) {
    right = v;
    return this;
}
qo::RefNoCount<TextItem> TextItem::setUp(const qo::Vec3<float>& v) {
    up = v;
    return this;
}
qo::RefNoCount<TextItem> TextItem::setColor(const qo::Color4f& c) {
    color = c;
    return this;
}
// Setting the font already held is skipped, so its reference is left alone. Null is accepted here
// and noticed only when a visible text is converted.
qo::RefNoCount<TextItem> TextItem::setFont(qo::RefNoCount<const Font> f) {
    if (font.get() != f.get()) font = f.get();
    return this;
}
qo::RefNoCount<TextItem> TextItem::setText(qo::StringRange t) {
    text.assign(t.begin, t.end);
    return this;
}

// Values outside the scalar range are replaced rather than dropped: 0x41 appends "A", while -1,
// 0xD800 and 0x110000 each append one replacement character.
void TextItem::appendChar(int c) {
    // One raw byte of a larger code point would leave malformed UTF-8 behind.
    const bool scalar = c >= 0 && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
    qo::appendUtf8(text, scalar ? uint32_t(c) : kReplacementChar);
}

void TextItem::appendText(qo::StringRange t) { text.append(t.begin, t.end); }

float TextItem::width() const {
    if (!font) return 0;
    // Measured as a zero-terminated string: a zero byte ends the measured part.
    return font->getAdvance(qo::StringRange(text.c_str()));
}

float TextItem::height() const { return font ? font->metrics().lineHeight : 0.0f; }

void TextItem::visit(CanvasVisitor& visitor, const qo::Mat4x4f& transform) { visitor.visitTextItem(this, transform); }

qo::RefNoCount<QuadItem> QuadItem::setLowerLeft(const qo::Vec3<float>& position, const qo::Vec2<float>& uv) {
    lowerLeft = position;
    lowerLeftUV = uv;
    return this;
}
qo::RefNoCount<QuadItem> QuadItem::setLowerRight(const qo::Vec3<float>& position, const qo::Vec2<float>& uv) {
    lowerRight = position;
    lowerRightUV = uv;
    return this;
}
qo::RefNoCount<QuadItem> QuadItem::setUpperLeft(const qo::Vec3<float>& position, const qo::Vec2<float>& uv) {
    upperLeft = position;
    upperLeftUV = uv;
    return this;
}
qo::RefNoCount<QuadItem> QuadItem::setUpperRight(const qo::Vec3<float>& position, const qo::Vec2<float>& uv) {
    upperRight = position;
    upperRightUV = uv;
    return this;
}
qo::RefNoCount<QuadItem> QuadItem::setMaterial(const Material& m) {
    material = m;
    return this;
}
qo::RefNoCount<QuadItem> QuadItem::setVertexColor(const qo::Color4f& c) {
    vertexColor = c;
    return this;
}

// Only two opposite corners are compared, so the test is exact only for an upright rectangle. With
// the default corners (1, 1) is inside and (1.5, 0.5) is not. If lowerLeft.x is greater than
// upperRight.x, as in a mirrored quad, no point is inside.
bool QuadItem::inBounds2D(const qo::Vec2<float>& p) const {
    return lowerLeft.x <= p.x && lowerLeft.y <= p.y && p.x <= upperRight.x && p.y <= upperRight.y;
}

void QuadItem::visit(CanvasVisitor& visitor, const qo::Mat4x4f& transform) { visitor.visitQuadItem(this, transform); }

qo::RefNoCount<PolyLineItem> PolyLineItem::setPoints(const std::vector<qo::Vec3<float>>& p) {
    if (&p != &points) points = p;
    return this;
}
qo::RefNoCount<PolyLineItem> PolyLineItem::setPoints(const qo::Vec3<float>& a, const qo::Vec3<float>& b) {
    // a or b may be one of the points.
    const qo::Vec3<float> first = a, second = b;
    points.assign({first, second});
    return this;
}
qo::RefNoCount<PolyLineItem> PolyLineItem::addPoint(const qo::Vec3<float>& p) {
    points.push_back(p);
    return this;
}
qo::RefNoCount<PolyLineItem> PolyLineItem::setColor(const qo::Color4f& c) {
    color = c;
    return this;
}
qo::RefNoCount<PolyLineItem> PolyLineItem::clear() {
    points.clear();
    return this;
}

void PolyLineItem::visit(CanvasVisitor& visitor, const qo::Mat4x4f& transform) {
    visitor.visitPolyLineItem(this, transform);
}

// [SECTION] Canvas

qo::RefNoCount<Canvas> Canvas::setTransform(const qo::Mat4x4f& m) {
    transform = m;
    return this;
}

// The list takes its own reference to the item. An entry at the back is visited last and so gets
// the highest draw order.
qo::RefNoCount<Canvas> Canvas::addItem(qo::RefNoCount<CanvasItem> item) {
    items.emplace_back(item.get());
    return this;
}

qo::RefNoCount<Canvas> Canvas::addItemFront(qo::RefNoCount<CanvasItem> item) {
    items.emplace_front(item.get());
    return this;
}

// When no entry matches, the search yields items.end(), and emplacing there appends.
qo::RefNoCount<Canvas> Canvas::addItemBefore(qo::RefNoCount<CanvasItem> item, qo::RefNoCount<CanvasItem> before) {
    auto at = std::find_if(items.begin(), items.end(), [&](const qo::Ref<CanvasItem>& e) { return e.get() == before.get(); });
    items.emplace(at, item.get());
    return this;
}

// Only one entry is erased, so an item listed twice is still drawn once afterwards. The erased
// entry may have held the last reference to the item.
qo::RefNoCount<Canvas> Canvas::removeItem(qo::RefNoCount<CanvasItem> item, bool mustExist) {
    auto at = std::find_if(items.begin(), items.end(), [&](const qo::Ref<CanvasItem>& e) { return e.get() == item.get(); });
    if (at != items.end()) {
        items.erase(at);
    } else if (mustExist) {
        qo::die("Trying to remove canvas element not contained in canvas which is invalid.");
    }
    return this;
}

qo::RefNoCount<Canvas> Canvas::clear() {
    while (!items.empty()) items.pop_front();
    return this;
}

// The product applies this canvas's transform first and the parent's second: with a nested shift
// of 5 in x inside an outer shift of 10, a point at x = 1 lands at 16. The canvas's own hidden
// flag is not tested here but by the canvas holding it, so a hidden canvas at the root of a walk
// is still visited. The walk recurses, so a canvas must not contain itself, directly or through
// others.
void Canvas::visit(CanvasVisitor& visitor, const qo::Mat4x4f& parent) {
    const qo::Mat4x4f m = qo::mul(parent, transform);
    for (const qo::Ref<CanvasItem>& item : items)
        if (!item->hidden) item->visit(visitor, m);
}

// [SECTION] Conversion into a scene

namespace {

// Notes whether some visible text has no font.
class FontCheck final : public CanvasVisitor {
public:
    void visitTextItem(qo::RefNoCount<TextItem> item, const qo::Mat4x4f&) override {
        if (!item->font) missing = true;
    }
    void visitQuadItem(qo::RefNoCount<QuadItem>, const qo::Mat4x4f&) override {}
    void visitPolyLineItem(qo::RefNoCount<PolyLineItem>, const qo::Mat4x4f&) override {}

    bool missing = false;
};

// Refuses the canvas before the conversion changes anything: a text instance without a font
// would only fail later, in the middle of a frame.
void checkFonts(Canvas& canvas) {
    // The check uses the same walk as the conversion, so it skips exactly the hidden items that
    // the conversion will skip. An empty text without a font counts as missing too.
    FontCheck check;
    canvas.visit(check, qo::Mat4x4f::identity());
    if (check.missing) throw std::invalid_argument("A canvas text item has no font, so the canvas cannot be shown");
}

// Quads and poly-lines into vertex-coloured meshes, texts into text instances, each instance
// with the next draw order.
class CanvasMeshifier final : public CanvasVisitor {
public:
    // created may be null, in which case the instances are added to the scene but not recorded for
    // the caller.
    CanvasMeshifier(MeshFactory* meshFactory, MaterialLibrary* library, ren::Scene* scene,
                    std::vector<qo::Ref<ren::SceneInstance>>* created)
        : builder(meshFactory, false, BU_Stream, 0), materialLibrary(library), scene(scene), createdInstances(created) {}

    // Positions are transformed here, which is why flush adds the meshes with an identity
    // transform. The corners go round the outline (lower left, lower right, upper right, upper
    // left); another order would cross the edges or turn the winding.
    void visitQuadItem(qo::RefNoCount<QuadItem> quad, const qo::Mat4x4f& m) override {
        builder.setMaterial(quad->material);
        const qo::Color4b colour(quad->vertexColor);
        builder.addQuad({qo::transformPoint(m, quad->lowerLeft), colour, quad->lowerLeftUV},
                        {qo::transformPoint(m, quad->lowerRight), colour, quad->lowerRightUV},
                        {qo::transformPoint(m, quad->upperRight), colour, quad->upperRightUV},
                        {qo::transformPoint(m, quad->upperLeft), colour, quad->upperLeftUV});
    }

    void visitPolyLineItem(qo::RefNoCount<PolyLineItem> line, const qo::Mat4x4f& m) override {
        if (line->points.size() < 2) return;
        builder.setMaterial(getSolidMaterial(line->color));
        // The colour reaches the pixels through the material, so the vertices stay white.
        const qo::Color4b white(255, 255, 255, 255);
        VertexP3C4bT2 previous{qo::transformPoint(m, line->points[0]), white, {0, 0}};
        for (size_t i = 1; i < line->points.size(); ++i) {
            const VertexP3C4bT2 next{qo::transformPoint(m, line->points[i]), white, {0, 0}};
            builder.addLine(previous, next);
            previous = next;
        }
    }

    // For a quad, a text and another quad, the first quad's mesh takes its draw order before the
    // text and the second quad's after it. Without the flush both quads would be numbered after
    // the text. Unlike quads, the text is not transformed here: m goes to the scene with the
    // instance.
    void visitTextItem(qo::RefNoCount<TextItem> text, const qo::Mat4x4f& m) override {
        // Everything visited before the text is drawn before it.
        flush();
        qo::Ref<ren::TextInstance> instance =
            scene->addText(text->origin, text->right, text->up, text->text, text->font.get(), text->color, m, ren::TK_World);
        record(instance.get());
    }

    // Turns the geometry gathered so far into mesh instances, numbered in the builder's mesh
    // order. The reset comes after the loop so that the next flush does not add the same meshes
    // again.
    void flush() {
        builder.flush();
        for (const qo::Ref<Mesh>& mesh : builder.meshes)
            record(scene->addMesh(mesh.get(), nullptr, qo::Mat4x4f::identity(), ren::TK_World).get());
        builder.reset();
    }

private:
    // The counter rises for every instance, mesh or text alike, so no two instances of one
    // conversion share a draw order.
    void record(ren::SceneInstance* instance) {
        instance->setDrawOrder(nextDrawOrder++);
        if (createdInstances) createdInstances->emplace_back(instance);
    }

    // Lines of equal colour share one material within a conversion; the cache goes away with the
    // meshifier, so the next conversion makes its materials anew. The colour is set before the
    // material is frozen and stored.
    Material getSolidMaterial(const qo::Color4f& c) {
        auto found = solidMaterials.find(c);
        if (found != solidMaterials.end()) return found->second;
        Material m(materialLibrary, "solid_unlit");
        m.setVec("Color", {c.r, c.g, c.b, c.a});
        m.freeze();
        solidMaterials.emplace(c, m);
        return m;
    }

    MeshBuilder<VertexP3C4bT2> builder;
    MaterialLibrary* materialLibrary;
    ren::Scene* scene;
    std::vector<qo::Ref<ren::SceneInstance>>* createdInstances;
    int32_t nextDrawOrder = 1;
    std::map<qo::Color4f, Material, MemCmpComparer> solidMaterials;
};

void convert(Canvas& canvas, ren::Scene* scene, MeshFactory* meshFactory, MaterialLibrary* library,
             std::vector<qo::Ref<ren::SceneInstance>>* created) {
    CanvasMeshifier meshifier(meshFactory, library, scene, created);
    canvas.visit(meshifier, qo::Mat4x4f::identity());
    // Quads and lines visited after the last text are still in the builder at this point and would
    // be missing from the scene without this call.
    meshifier.flush();
}

} // namespace

// Fonts are checked before the renderer is asked for anything, so a refused canvas leaves no
// half-filled scene. No instance list is passed because the scene is handed over whole and not
// refilled later.
qo::Ref<ren::Scene> Canvas::makeScene(ren::Renderer* renderer, MaterialLibrary* library) {
    checkFonts(*this);
    MeshFactory* meshFactory = renderer->getMeshFactory();
    if (!meshFactory) return nullptr;
    qo::Ref<ren::Scene> scene = renderer->createScene();
    if (!scene) return nullptr;
    convert(*this, scene.get(), meshFactory, library, nullptr);
    return scene;
}

// [SECTION] Scene presence

CanvasScenePresence::CanvasScenePresence(qo::RefNoCount<Canvas> canvas, qo::RefNoCount<ren::Scene> scene,
                                         MeshFactory* meshFactory, MaterialLibrary* materialLibrary)
    : canvas(canvas), scene(scene), meshFactory(meshFactory), materialLibrary(materialLibrary) {}

// The body runs before the members are destroyed, so the scene reference is still held while the
// instances are being removed.
CanvasScenePresence::~CanvasScenePresence() { clear(); }

// Instances recorded earlier are removed through their own remove(), not through the scene member,
// so the next update or clear still reaches those made in the previous scene.
void CanvasScenePresence::initialize(qo::RefNoCount<Canvas> c, qo::RefNoCount<ren::Scene> s, MeshFactory* factory,
                                     MaterialLibrary* library) {
    if (canvas.get() != c.get()) canvas = c.get();
    if (scene.get() != s.get()) scene = s.get();
    meshFactory = factory;
    materialLibrary = library;
}

// The scene keeps showing the old canvas until update() is called; setting null makes that update
// only remove.
void CanvasScenePresence::setCanvas(qo::RefNoCount<Canvas> c) {
    if (canvas.get() != c.get()) canvas = c.get();
}

// The font check has to precede clear(): if it threw afterwards, the previous picture would
// already be gone. Instances are recorded one by one as they are added, so if the conversion stops
// with an exception, those already recorded are removed by the next clear().
void CanvasScenePresence::update() {
    if (canvas) checkFonts(*canvas);
    clear();
    if (canvas) convert(*canvas, scene.get(), meshFactory, materialLibrary, &instances);
}

// Removal comes first because release() drops the references through which the instances are
// reached. A second call finds an empty list and does nothing.
void CanvasScenePresence::clear() {
    for (const qo::Ref<ren::SceneInstance>& instance : instances) instance->remove();
    release();
}

void CanvasScenePresence::release() {
    while (!instances.empty()) instances.pop_back();
}

} // namespace tesk
