// The canvas model without a renderer: list order and its edits, visibility, composed
// transforms, quad bounds, poly-line points and text items (UTF-8 appends, measuring).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tesk/canvas.h"

namespace tesk {
namespace {

// Records each visit: the item and the transform it came with.
class Recorder final : public CanvasVisitor {
public:
    void visitTextItem(qo::RefNoCount<TextItem> item, const qo::Mat4x4f& m) override { note(item.get(), m); }
    void visitQuadItem(qo::RefNoCount<QuadItem> item, const qo::Mat4x4f& m) override { note(item.get(), m); }
    void visitPolyLineItem(qo::RefNoCount<PolyLineItem> item, const qo::Mat4x4f& m) override { note(item.get(), m); }

    std::vector<const CanvasItem*> items;
    std::vector<qo::Mat4x4f> transforms;

private:
    void note(const CanvasItem* item, const qo::Mat4x4f& m) {
        items.push_back(item);
        transforms.push_back(m);
    }
};

std::vector<const CanvasItem*> walk(Canvas& canvas, const qo::Mat4x4f& parent = qo::Mat4x4f::identity()) {
    Recorder r;
    canvas.visit(r, parent);
    return r.items;
}

// Advance of a character: its code point / 10.
class TenthFont final : public Font {
public:
    TenthFont() : Font({"tenth", 12}, {14, 11, 3}) {}
    float getAdvance(int cp) const override { return float(cp) / 10.0f; }
    BitmapBox getBitmapBox(int) const override { return {}; }
    void rasterizeBitmap(int, unsigned char*, int, int, int) const override {}
    using Font::getAdvance;
};

TEST(Canvas, EditsKeepPainterOrderAndDuplicatesAreVisitedAndRemovedOneAtATime) {
    qo::Ref<Canvas> canvas(new Canvas);
    EXPECT_TRUE(walk(*canvas, qo::Mat4x4f::scaleTranslation({2, 2, 2}, {1, 2, 3})).empty());

    qo::Ref<QuadItem> a(new QuadItem), b(new QuadItem), c(new QuadItem), d(new QuadItem), e(new QuadItem),
        stranger(new QuadItem), x(new QuadItem);
    canvas->addItem(a)->addItem(b)->addItem(c)->addItemFront(d)->addItemBefore(e, b);
    EXPECT_EQ((std::vector<const CanvasItem*>{d.get(), a.get(), e.get(), b.get(), c.get()}), walk(*canvas));
    EXPECT_EQ(5u, canvas->items.size());

    // Before an item that is not there: at the end.
    canvas->addItemBefore(x, stranger);
    EXPECT_EQ(x.get(), walk(*canvas).back());
    // Removing what is not there, when allowed, changes nothing.
    canvas->removeItem(stranger, false);
    EXPECT_EQ(6u, canvas->items.size());

    // An item twice: visited twice, removed once per call from the front.
    canvas->addItem(a);
    EXPECT_EQ((std::vector<const CanvasItem*>{d.get(), a.get(), e.get(), b.get(), c.get(), x.get(), a.get()}),
              walk(*canvas));
    canvas->removeItem(a, true);
    EXPECT_EQ((std::vector<const CanvasItem*>{d.get(), e.get(), b.get(), c.get(), x.get(), a.get()}), walk(*canvas));

    // The canvas holds references of its own, dropped by clear().
    QuadItem* watched = new QuadItem;
    qo::Ref<QuadItem> held(watched);
    canvas->addItem(held);
    EXPECT_EQ(2, watched->refCount());
    canvas->clear();
    EXPECT_EQ(1, watched->refCount());
    EXPECT_TRUE(walk(*canvas).empty());
}

TEST(CanvasDeathTest, RemovingAnItemThatMustBeThereButIsNotStopsTheProgram) {
    qo::Ref<Canvas> canvas(new Canvas);
    qo::Ref<QuadItem> q(new QuadItem);
    EXPECT_DEATH(canvas->removeItem(q, true), "Trying to remove canvas element not contained in canvas which is invalid\\.");
}

TEST(Canvas, HiddenItemsAndHiddenNestedCanvasesAreSkippedInTheCanvasThatHoldsThem) {
    qo::Ref<Canvas> root(new Canvas), inner(new Canvas);
    qo::Ref<TextItem> text(new TextItem);
    qo::Ref<PolyLineItem> line(new PolyLineItem);
    qo::Ref<QuadItem> quad(new QuadItem);
    inner->addItem(text)->addItem(line);
    root->addItem(quad)->addItem(inner);
    EXPECT_EQ((std::vector<const CanvasItem*>{quad.get(), text.get(), line.get()}), walk(*root));

    line->hidden = true;
    EXPECT_EQ((std::vector<const CanvasItem*>{quad.get(), text.get()}), walk(*root));
    inner->hidden = true;
    EXPECT_EQ((std::vector<const CanvasItem*>{quad.get()}), walk(*root));
    // A hidden canvas is hidden only where it is held: walked itself it shows its visible items.
    EXPECT_EQ((std::vector<const CanvasItem*>{text.get()}), walk(*inner));
}

TEST(Canvas, ANestedCanvasHandsItsItemsParentTimesOuterTimesInner) {
    const qo::Mat4x4f p = qo::Mat4x4f::scaleTranslation({2, 3, 1}, {5, 0, 0});
    const qo::Mat4x4f s = qo::Mat4x4f::rotationTranslation({0, 0, 1}, 0.5f, {0, 7, 0});
    const qo::Mat4x4f t = qo::Mat4x4f::scaleTranslation({1, 1, 4}, {0, 0, -2});
    qo::Ref<Canvas> outer(new Canvas), inner(new Canvas);
    qo::Ref<QuadItem> near(new QuadItem), deep(new QuadItem);
    outer->setTransform(s)->addItem(near)->addItem(inner);
    inner->setTransform(t)->addItem(deep);

    Recorder r;
    outer->visit(r, p);
    ASSERT_EQ(2u, r.transforms.size());
    EXPECT_EQ(qo::mul(p, s), r.transforms[0]);
    EXPECT_EQ(qo::mul(qo::mul(p, s), t), r.transforms[1]);
    // Inner first: a point of the inner canvas is carried by T, then S, then P.
    const qo::Vec3<float> point{1, 2, 3};
    const qo::Vec3<float> expect = qo::transformPoint(p, qo::transformPoint(s, qo::transformPoint(t, point)));
    const qo::Vec3<float> got = qo::transformPoint(r.transforms[1], point);
    EXPECT_NEAR(expect.x, got.x, 1e-4);
    EXPECT_NEAR(expect.y, got.y, 1e-4);
    EXPECT_NEAR(expect.z, got.z, 1e-4);
}

TEST(QuadItem, InBounds2DTakesTheLowerLeftAndUpperRightCornersInclusiveAndRefusesNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    qo::Ref<QuadItem> quad(new QuadItem);
    struct Case {
        qo::Vec2<float> p;
        bool inside;
    };
    const Case defaults[] = {{{0, 0}, true},          {{1, 1}, true},      {{0.5f, 1}, true},  {{1.0001f, 0.5f}, false},
                             {{nan, 0.5f}, false},    {{0.5f, nan}, false}, {{-0.0f, 0}, true}, {{0.5f, -0.0001f}, false}};
    for (const Case& c : defaults) EXPECT_EQ(c.inside, quad->inBounds2D(c.p)) << c.p.x << ", " << c.p.y;

    // Only two corners count, and z not at all.
    quad->setLowerLeft({10, 20, 5}, {0, 0})->setUpperRight({30, 40, -5}, {1, 1})->setLowerRight({100, 0, 0}, {1, 0});
    EXPECT_TRUE(quad->inBounds2D({30, 20}));
    EXPECT_FALSE(quad->inBounds2D({50, 30}));
    quad->setLowerLeft({nan, 20, 0}, {0, 0});
    EXPECT_FALSE(quad->inBounds2D({20, 30}));
}

TEST(PolyLineItem, PointEditsKeepTheColour) {
    qo::Ref<PolyLineItem> line(new PolyLineItem);
    line->setColor({1, 0, 0, 1});
    for (int i = 0; i < 5; ++i) line->addPoint({float(i), 0, 0});
    line->setPoints(line->points);  // itself: unchanged
    EXPECT_EQ(5u, line->points.size());
    // From two of its own points.
    line->setPoints(line->points[3], line->points[1]);
    ASSERT_EQ(2u, line->points.size());
    EXPECT_EQ(3.0f, line->points[0].x);
    EXPECT_EQ(1.0f, line->points[1].x);
    line->clear();
    EXPECT_TRUE(line->points.empty());
    EXPECT_EQ(qo::Color4f(1, 0, 0, 1), line->color);
}

TEST(TextItem, AppendCharAppendsTheUtf8FormOfTheCodePoint) {
    struct Case {
        int c;
        std::string bytes;
    };
    const Case cases[] = {
        {'A', "A"},
        {314, "\xC4\xBA"},            // 314 & 0xFF alone would be ':'
        {0xE9, "\xC3\xA9"},
        {0x20AC, "\xE2\x82\xAC"},
        {0x1F600, "\xF0\x9F\x98\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0xD800, "\xEF\xBF\xBD"},     // surrogates, negatives and values above U+10FFFF: U+FFFD
        {-1, "\xEF\xBF\xBD"},
        {0x110000, "\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        qo::Ref<TextItem> t(new TextItem);
        t->setText("x");
        t->appendChar(c.c);
        EXPECT_EQ("x" + c.bytes, t->text) << c.c;
    }
}

TEST(TextItem, WidthMeasuresUpToTheFirstZeroByteAndHeightIsTheLineHeight) {
    qo::Ref<TextItem> t(new TextItem);
    // Without a font both are 0.
    t->setText("ab");
    EXPECT_EQ(0.0f, t->width());
    EXPECT_EQ(0.0f, t->height());

    qo::Ref<const Font> font(new TenthFont);
    t->setFont(font.get());
    EXPECT_EQ(2, font->refCount());
    t->setFont(font.get());
    EXPECT_EQ(2, font->refCount());
    t->setText("");
    EXPECT_EQ(0.0f, t->width());
    t->setText(std::string("ab\0cd", 5));
    EXPECT_EQ(5u, t->text.size());
    EXPECT_FLOAT_EQ((97 + 98) / 10.0f, t->width());
    t->appendText("ef");
    EXPECT_EQ(std::string("ab\0cdef", 7), t->text);
    EXPECT_EQ(14.0f, t->height());
    t->setFont(nullptr);
    EXPECT_EQ(1, font->refCount());
}

} // namespace
} // namespace tesk
