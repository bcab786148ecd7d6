/*
 * Exercises integer rectangles and regions stored as horizontal bands, first with fixed cases and
 * then with seeded random edits. A band has a starting y and a sorted list of x boundaries, and it
 * reaches down to the y of the next band. The fixed tests compare the text of debugDumpTo, which
 * shows the exact bands, while rects() and print() show the rectangles that iteration yields.
 * normalForm() states the structural rules of a finished region. The random test edits a region
 * and a bitmap in step, and matches() compares the two after each step.
 */
#include "qo/rect.h"
#include "qo/region.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using R = qo::Rect<int>;

// One line per band: y, a colon, then the x boundaries. The square from 0,0 to 10,10 gives
// "0:0,10" and then "10:", the empty band that ends it.
std::string dump(const qo::Region& r) {
    std::ostringstream os;
    r.debugDumpTo(os);
    return os.str();
}

std::string print(const qo::Region& r) {
    std::ostringstream os;
    os << r;
    return os.str();
}

std::vector<R> rects(const qo::Region& r) {
    std::vector<R> out;
    for (R x : r) out.push_back(x);
    return out;
}

// The normal form every operation has to restore.
::testing::AssertionResult normalForm(const qo::Region& r) {
    const auto& spans = r.spans();
    // A region without points has no bands at all. Returning here also keeps front() and back()
    // from being called on an empty container, which is undefined.
    if (spans.empty()) return ::testing::AssertionSuccess();
    // An empty first band would cover nothing, yet make two regions with the same points differ.
    if (spans.front()->xs.empty()) return ::testing::AssertionFailure() << "first band empty\n" << dump(r);
    // A band ends where the next one starts, so the last band has no lower edge. It must therefore
    // hold no intervals and only close the band above it.
    if (!spans.back()->xs.empty()) return ::testing::AssertionFailure() << "last band not empty\n" << dump(r);
    const qo::Region::YSpan* prev = nullptr;
    for (const qo::Region::YSpan* s : spans) {
        // Boundaries come in pairs, a left edge and an excluded right edge, so an odd count would
        // leave an interval open.
        if (s->xs.size() % 2) return ::testing::AssertionFailure() << "odd boundaries\n" << dump(r);
        for (size_t i = 1; i < s->xs.size(); ++i)
            if (s->xs[i - 1] >= s->xs[i])
                return ::testing::AssertionFailure() << "boundaries not increasing\n" << dump(r);
        if (prev && prev->y >= s->y) return ::testing::AssertionFailure() << "y not increasing\n" << dump(r);
        // Neighbouring bands with the same boundaries describe one taller band. Bands 0:0,10 and
        // 5:0,10 must have been merged into 0:0,10.
        if (prev && prev->xs == s->xs) return ::testing::AssertionFailure() << "equal neighbours\n" << dump(r);
        prev = s;
    }
    return ::testing::AssertionSuccess();
}

TEST(Rect, EmptinessAndBounds) {
    EXPECT_FALSE((R{0, 0, 1, 1}.empty()));
    EXPECT_TRUE((R{0, 0, 0, 1}.empty()));
    // Here y runs backwards from 5 to 4; a reversed rectangle counts as empty, just like one of
    // zero width.
    EXPECT_TRUE((R{0, 5, 1, 4}.empty()));
    EXPECT_EQ((R{2, 3, 7, 11}.width()), 5);
    EXPECT_EQ((R{2, 3, 7, 11}.height()), 8);
    EXPECT_TRUE((R{0, 0, 2, 2}.contains(1, 1)));
    // The right edge is excluded: with x1 = 2, x = 1 is the last column inside.
    EXPECT_FALSE((R{0, 0, 2, 2}.contains(2, 1)));
    EXPECT_EQ(qo::intersect(R{0, 0, 10, 10}, R{5, -5, 20, 5}), (R{5, 0, 10, 5}));

    constexpr qo::Rect<float> none = qo::Rect<float>::noBounds();
    EXPECT_EQ(none.x0, FLT_MAX);
    EXPECT_EQ(none.y0, FLT_MAX);
    EXPECT_EQ(none.x1, FLT_MIN);
    EXPECT_EQ(none.y1, FLT_MIN);
    EXPECT_TRUE(none.empty());
    // Comparisons with NaN are false, so an emptiness test written as x0 >= x1 would call this
    // rectangle non-empty.
    EXPECT_TRUE((qo::Rect<float>{0.f, 0.f, NAN, 1.f}.empty()));
}

TEST(Region, SingleRectangle) {
    qo::Region r(R{0, 0, 10, 10});
    EXPECT_EQ(rects(r), (std::vector<R>{{0, 0, 10, 10}}));
    EXPECT_EQ(print(r), "[0...10,0...10)");
    EXPECT_EQ(dump(r), "0:0,10\n10:\n");
    EXPECT_FALSE(r.empty());
}

TEST(Region, EmptyRectanglesMakeNoChange) {
    // Zero width, zero size, reversed y and reversed x. Reversed edges must not be swapped into
    // order: {3, 8, 9, 2} would then cover 3 to 9 by 2 to 8, and the difference below would cut
    // into the square.
    for (R empty : {R{0, 0, 0, 10}, R{5, 5, 5, 5}, R{3, 8, 9, 2}, R{9, 0, 1, 3}}) {
        SCOPED_TRACE(::testing::PrintToString(empty.x0) + "," + std::to_string(empty.y0));
        EXPECT_TRUE(qo::Region(empty).empty());
        qo::Region r(R{0, 0, 10, 10});
        r.unionWith(empty);
        EXPECT_EQ(dump(r), "0:0,10\n10:\n");
        r.differenceWith(empty);
        EXPECT_EQ(dump(r), "0:0,10\n10:\n");
        // Intersection is the one edit where an empty rectangle has an effect, since no point can
        // lie in both operands.
        r.intersectWith(empty);
        EXPECT_TRUE(r.empty());
        EXPECT_EQ(r.begin(), r.end());
    }
}

TEST(Region, RectangleEdits) {
    struct Case {
        const char* what;
        R start;
        char op;  // '+' union, '-' difference, '*' intersection
        R with;
        const char* dump;
    };
    // The first row shows how to read the dumps. Cutting 3 to 6 out of a square of side 10 leaves
    // full rows from y = 0, two intervals (0 to 3 and 6 to 10) from y = 3, full rows again from y
    // = 6, and the closing band at y = 10. Rows with an empty dump expect no bands to remain.
    const Case cases[] = {
        {"hole", {0, 0, 10, 10}, '-', {3, 3, 6, 6}, "0:0,10\n3:0,3,6,10\n6:0,10\n10:\n"},
        {"touching intervals join", {0, 0, 5, 10}, '+', {5, 0, 10, 10}, "0:0,10\n10:\n"},
        {"equal bands join", {0, 0, 10, 5}, '+', {0, 5, 10, 10}, "0:0,10\n10:\n"},
        {"gap stays", {0, 0, 5, 10}, '+', {6, 0, 10, 10}, "0:0,5,6,10\n10:\n"},
        {"removing everything", {0, 0, 10, 10}, '-', {0, 0, 10, 10}, ""},
        {"removing more than everything", {0, 0, 10, 10}, '-', {-5, -5, 50, 50}, ""},
        {"removing the top", {0, 0, 10, 10}, '-', {0, 0, 10, 4}, "4:0,10\n10:\n"},
        {"removing the bottom", {0, 0, 10, 10}, '-', {-1, 4, 11, 12}, "0:0,10\n4:\n"},
        {"removing the left", {0, 0, 10, 10}, '-', {-1, 0, 3, 10}, "0:3,10\n10:\n"},
        {"removing a touching neighbour", {0, 0, 10, 10}, '-', {10, 0, 20, 10}, "0:0,10\n10:\n"},
        {"overlap", {0, 0, 10, 10}, '*', {5, 5, 20, 20}, "5:5,10\n10:\n"},
        {"disjoint", {0, 0, 10, 10}, '*', {10, 0, 20, 10}, ""},
        {"inside", {0, 0, 10, 10}, '*', {2, 3, 4, 5}, "3:2,4\n5:\n"},
        {"union below", {0, 0, 10, 10}, '+', {0, 20, 10, 30}, "0:0,10\n10:\n20:0,10\n30:\n"},
        {"union above", {0, 0, 10, 10}, '+', {2, -5, 4, 0}, "-5:2,4\n0:0,10\n10:\n"},
        {"union spanning", {0, 0, 10, 10}, '+', {-3, 3, 13, 6}, "0:0,10\n3:-3,13\n6:0,10\n10:\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qo::Region r(c.start);
        if (c.op == '+') r.unionWith(c.with);
        if (c.op == '-') r.differenceWith(c.with);
        if (c.op == '*') r.intersectWith(c.with);
        // The dump pins the exact bands, so a result that covers the right points but is split
        // differently fails too.
        EXPECT_EQ(dump(r), c.dump);
        EXPECT_TRUE(normalForm(r));
    }
}

TEST(Region, IterationOrder) {
    qo::Region r(R{0, 0, 10, 10});
    r.differenceWith(R{3, 3, 6, 6});
    // Bands come top to bottom and intervals left to right within a band. The middle band
    // 3:0,3,6,10 yields two rectangles, both from y = 3 to y = 6.
    EXPECT_EQ(rects(r), (std::vector<R>{{0, 0, 10, 3}, {0, 3, 3, 6}, {6, 3, 10, 6}, {0, 6, 10, 10}}));
    EXPECT_EQ(print(r), "[0...10,0...3)[0...3,3...6)[6...10,3...6)[0...10,6...10)");

    // A band with no intervals in the middle is skipped.
    qo::Region gap(R{0, 0, 2, 2});
    // The bands are now 0:0,2, then 2: with nothing, then 5:0,2, then 7:. The empty band at 2 both
    // ends the first square and keeps the gap open.
    gap.unionWith(R{0, 5, 2, 7});
    EXPECT_EQ(rects(gap), (std::vector<R>{{0, 0, 2, 2}, {0, 5, 2, 7}}));

    qo::Region none(R{0, 0, 4, 4});
    none.differenceWith(R{0, 0, 4, 4});
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(rects(none).empty());
}

TEST(Region, RegionOperations) {
    const qo::Region a(R{0, 0, 10, 10});
    const qo::Region b(R{5, 5, 15, 15});
    // Rows 0 to 5 come from a alone. In rows 5 to 10 the intervals 0 to 10 and 5 to 15 overlap and
    // become 0 to 15. Rows 10 to 15 come from b alone.
    EXPECT_EQ(dump(qo::union_(a, b)), "0:0,10\n5:0,15\n10:5,15\n15:\n");
    EXPECT_EQ(dump(qo::intersection(a, b)), "5:5,10\n10:\n");
    EXPECT_EQ(dump(qo::difference(a, b)), "0:0,10\n5:0,5\n10:\n");
    // Swapping the operands keeps the other corner: rows 5 to 10 lose x 5 to 10, and the rows
    // below a stay whole.
    EXPECT_EQ(dump(qo::difference(b, a)), "5:10,15\n10:5,15\n15:\n");

    const qo::Region far(R{20, 20, 30, 30});
    EXPECT_TRUE(qo::intersection(a, far).empty());
    // Both operands are the same object, so the operation has to cope with walking one band list
    // twice.
    EXPECT_TRUE(qo::difference(a, a).empty());
    EXPECT_EQ(qo::difference(a, qo::Region()), a);
    EXPECT_EQ(qo::difference(qo::Region(), a), qo::Region());
    EXPECT_EQ(qo::union_(qo::Region(), a), a);
    EXPECT_EQ(qo::union_(a, a), a);
    EXPECT_TRUE(qo::intersection(qo::Region(), a).empty());

    // Touching regions join into one band.
    EXPECT_EQ(dump(qo::union_(qo::Region(R{0, 0, 5, 10}), qo::Region(R{5, 0, 10, 10}))), "0:0,10\n10:\n");
    // These two touch along y = 5. Their bands have equal boundaries, so the seam has to
    // disappear.
    EXPECT_EQ(dump(qo::union_(qo::Region(R{0, 0, 10, 5}), qo::Region(R{0, 5, 10, 10}))), "0:0,10\n10:\n");
}

TEST(Region, CopySwapAndSelfAssignment) {
    qo::Region a(R{0, 0, 10, 10});
    a.differenceWith(R{3, 3, 6, 6});
    const std::string before = dump(a);
    qo::Region& self = a;
    // Source and target are one object. An assignment that dropped the target's bands before
    // reading the source would lose the contents.
    a = self;
    EXPECT_EQ(dump(a), before);

    qo::Region copy(a);
    EXPECT_EQ(dump(copy), before);
    // This fills the hole in the copy only. The bands are reached through pointers, so a copy that
    // shared them would change a as well.
    copy.unionWith(R{0, 0, 10, 10});
    EXPECT_EQ(dump(a), before);

    qo::Region empty;
    // Swapping is tried with an empty side in both directions, then between two filled regions,
    // because an empty region has no bands to hand over.
    swap(a, empty);
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(dump(empty), before);
    swap(a, empty);
    EXPECT_EQ(dump(a), before);
    qo::Region other(R{1, 1, 2, 2});
    swap(a, other);
    EXPECT_EQ(dump(a), "1:1,2\n2:\n");
    EXPECT_EQ(dump(other), before);

    qo::Region moved(std::move(other));
    EXPECT_EQ(dump(moved), before);
    // The target already holds other bands here, and they must be replaced, not added to.
    a = moved;
    EXPECT_EQ(dump(a), before);
    a.clear();
    EXPECT_TRUE(a.empty());
}

TEST(Region, FindAndSplitCopiesTheBandAbove) {
    qo::Region r(R{0, 0, 10, 10});
    qo::Region::YSpan* hint = nullptr;
    // Asks for a band that starts exactly at y = 4. That row lies inside the band from 0 to 10, so
    // the band is split and the new lower part takes over the boundaries 0,10. The hint is updated
    // to the band returned.
    qo::Region::YSpan* s = r.findAndSplit(4, hint);
    EXPECT_EQ(hint, s);
    EXPECT_EQ(s->y, 4);
    EXPECT_EQ(s->xs, (std::vector<int>{0, 10}));
    // A band at y = 4 exists by now, so the same pointer comes back and nothing is inserted.
    EXPECT_EQ(r.findAndSplit(4, hint), s);
    EXPECT_EQ(r.findAndSplit(-3, hint)->xs, std::vector<int>());  // a new first band is empty
    EXPECT_EQ(r.findAndSplit(12, hint)->xs, std::vector<int>());  // below the last band
    // After splitting, the list breaks the normal form on purpose: it starts with an empty band
    // and has equal neighbours at 0 and 4 and at 10 and 12. Code that splits has to call cleanup
    // afterwards.
    EXPECT_EQ(dump(r), "-3:\n0:0,10\n4:0,10\n10:\n12:\n");
    // Cleaning from the first band to the last drops the leading empty band at -3, merges 4 into 0
    // and 12 into 10, and so restores the original square.
    r.cleanup(r.spans().front(), r.spans().back());
    EXPECT_EQ(dump(r), "0:0,10\n10:\n");
}

// Random rectangle edits and region operations against a brute-force bitmap; after every
// step the region must be in normal form, iterate as disjoint rectangles covering exactly
// the bitmap, and equal the region built row by row from the bitmap (one representation per
// point set).
constexpr int kMin = -4, kMax = 20, kSide = kMax - kMin;

// One flag per unit cell, all false at the start. Coordinates run from -4 to 19 and map to indexes
// 0 to 23. The accessors check no bounds, so callers must test a coordinate first.
struct Bitmap {
    bool at[kSide][kSide] = {};
    bool& operator()(int x, int y) { return at[y - kMin][x - kMin]; }
    bool operator()(int x, int y) const { return at[y - kMin][x - kMin]; }
};

template <class F>
void apply(Bitmap& m, const R& r, F f) {
    // Each cell becomes f(old value, whether r contains the cell), so one loop serves union,
    // intersection and difference.
    for (int y = kMin; y < kMax; ++y)
        for (int x = kMin; x < kMax; ++x) m(x, y) = f(m(x, y), r.contains(x, y));
}

qo::Region fromBitmap(const Bitmap& m) {
    qo::Region out;
    // Adds one unit square for each set cell, so the result is reached by a very different series
    // of edits from the region under test.
    for (int y = kMin; y < kMax; ++y)
        for (int x = kMin; x < kMax; ++x)
            if (m(x, y)) out.unionWith(R{x, y, x + 1, y + 1});
    return out;
}

::testing::AssertionResult matches(const qo::Region& r, const Bitmap& m) {
    // The second call builds the failure message again, since the first result was used only as a
    // condition.
    if (!normalForm(r)) return normalForm(r);
    Bitmap seen;
    // Starts below the smallest coordinate, so that the first rectangle cannot be reported as out
    // of order.
    int lastY = kMin - 1, lastX = kMin - 1;
    for (R rect : r) {
        if (rect.empty()) return ::testing::AssertionFailure() << "empty rectangle " << rect;
        // lastX is the previous right edge, so within a band a rectangle may not start left of
        // where the last one ended.
        if (rect.y0 < lastY || (rect.y0 == lastY && rect.x0 < lastX))
            return ::testing::AssertionFailure() << "out of order " << rect;
        lastY = rect.y0;
        lastX = rect.x1;
        for (int y = rect.y0; y < rect.y1; ++y)
            for (int x = rect.x0; x < rect.x1; ++x) {
                // Must come before seen is used, because the bitmap would be indexed out of range.
                if (x < kMin || x >= kMax || y < kMin || y >= kMax)
                    return ::testing::AssertionFailure() << "outside the bitmap " << rect;
                if (seen(x, y)) return ::testing::AssertionFailure() << "overlap at " << x << "," << y;
                seen(x, y) = true;
            }
    }
    // The loop above cannot notice points the region lacks; comparing every cell finds missing and
    // surplus points alike.
    for (int y = kMin; y < kMax; ++y)
        for (int x = kMin; x < kMax; ++x)
            if (seen(x, y) != m(x, y))
                return ::testing::AssertionFailure() << "point " << x << "," << y << " should be " << m(x, y)
                                                     << "\n" << dump(r);
    if (!(r == fromBitmap(m))) return ::testing::AssertionFailure() << "not the canonical bands\n" << dump(r);
    return ::testing::AssertionSuccess();
}

R randomRect(std::mt19937& rng) {
    // Bounded to the bitmap; about one in eight is empty or reversed.
    std::uniform_int_distribution<int> c(kMin, kMax);
    // The four calls in braces run left to right, which keeps the order of random draws fixed.
    // Both limits are inclusive, so an edge may be kMax, the excluded end of the bitmap.
    R r{c(rng), c(rng), c(rng), c(rng)};
    // Sorting the edges does not rule out equal ones, so a sorted rectangle can be empty as well.
    if (rng() % 8 != 0) {
        if (r.x0 > r.x1) std::swap(r.x0, r.x1);
        if (r.y0 > r.y1) std::swap(r.y0, r.y1);
    }
    return r;
}

TEST(Region, MatchesABitmapModel) {
    // The fixed seed repeats the same edits on each run with the same standard library; the
    // mapping done by uniform_int_distribution may differ between libraries.
    std::mt19937 rng(99);
    auto orOp = [](bool a, bool b) { return a || b; };
    auto andOp = [](bool a, bool b) { return a && b; };
    auto minusOp = [](bool a, bool b) { return a && !b; };
    for (int round = 0; round < 60; ++round) {
        qo::Region region;
        Bitmap model;
        for (int step = 0; step < 25; ++step) {
            R r = randomRect(rng);
            // Out of ten values, 0 to 3 are a union, 4 to 6 a difference, 7 an intersection, and 8
            // and 9 an operation between two regions. Intersection is rare because it tends to
            // empty the region.
            unsigned op = rng() % 10;
            if (op < 4) {
                region.unionWith(r);
                if (!r.empty()) apply(model, r, orOp);
            } else if (op < 7) {
                region.differenceWith(r);
                if (!r.empty()) apply(model, r, minusOp);
            } else if (op < 8) {
                region.intersectWith(r);
                // Needs no check for an empty r: it contains no cell, so the model is cleared just
                // as the region is.
                apply(model, r, andOp);
            } else {
                // A second region from a few rectangles, then a region operation.
                qo::Region other;
                Bitmap otherModel;
                // Between zero and three rectangles, so the second operand is sometimes an empty
                // region.
                for (int k = int(rng() % 4); k > 0; --k) {
                    R o = randomRect(rng);
                    other.unionWith(o);
                    if (!o.empty()) apply(otherModel, o, orOp);
                }
                Bitmap u = model, i = model, d = model;
                for (int y = kMin; y < kMax; ++y)
                    for (int x = kMin; x < kMax; ++x) {
                        u(x, y) = model(x, y) || otherModel(x, y);
                        i(x, y) = model(x, y) && otherModel(x, y);
                        d(x, y) = model(x, y) && !otherModel(x, y);
                    }
                ASSERT_TRUE(matches(qo::union_(region, other), u));
                ASSERT_TRUE(matches(qo::intersection(region, other), i));
                // Difference depends on operand order, so the reverse direction gets its own
                // expected bitmap, built in place.
                ASSERT_TRUE(matches(qo::difference(other, region), [&] {
                    Bitmap rd;
                    for (int y = kMin; y < kMax; ++y)
                        for (int x = kMin; x < kMax; ++x) rd(x, y) = otherModel(x, y) && !model(x, y);
                    return rd;
                }()));
                ASSERT_TRUE(matches(qo::difference(region, other), d));
                // Carries one of the results into the next steps, so later edits also start from
                // bands made by region operations.
                if (rng() % 2) {
                    region = qo::union_(region, other);
                    model = u;
                } else {
                    region = qo::difference(region, other);
                    model = d;
                }
            }
            // Checking after each step stops at the first bad edit, and the round and step tell
            // which one it was.
            ASSERT_TRUE(matches(region, model)) << "round " << round << " step " << step;
        }
    }
}

} // namespace
