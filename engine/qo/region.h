// qo::Region: a set of integer points kept as horizontal bands (the classic banded rectangle
// set). Each band (YSpan) covers the rows from its y to the next band's y and holds sorted,
// strictly increasing x boundaries in pairs, each pair a covered half-open interval.
//
// Normal form, restored by every operation: the first band has an interval, no two consecutive
// bands have equal boundaries, the last band has none (it only ends the band above it), and
// touching intervals are joined. The empty region has no bands at all.
//
// Does not join vertically neighbouring rectangles when iterating, and is not thread-safe.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <utility>
#include <vector>

#include "qo/dlist.h"
#include "qo/rect.h"

namespace qo {

class Region {
public:
    struct YSpan : DListItem<YSpan> {
        YSpan(int y_, std::vector<int> xs_) : y(y_), xs(std::move(xs_)) {}
        int y;
        std::vector<int> xs;
    };
    using SpanList = DList<YSpan>;

    // Iterates the region as disjoint rectangles, in increasing y, then increasing x.
    class RegionIter {
    public:
        RegionIter(const YSpan* span, const SpanList* list) : mSpan(span), mList(list) {}
        Rect<int> operator*() const;
        RegionIter& operator++();
        bool operator==(const RegionIter& o) const { return mSpan == o.mSpan && mIndex == o.mIndex; }
        bool operator!=(const RegionIter& o) const { return !(*this == o); }

    private:
        const YSpan* mSpan;  // null at the end
        const SpanList* mList;
        size_t mIndex = 0;
    };

    Region() = default;
    // An empty rectangle gives the empty region.
    explicit Region(const Rect<int>& r);
    Region(const Region& other);
    Region(Region&& other) noexcept;
    Region& operator=(const Region& other);
    Region& operator=(Region&& other) noexcept;
    ~Region();

    void clear();
    bool empty() const { return mSpans.empty(); }

    // An empty rectangle changes nothing for union and difference and empties the region for
    // intersection.
    void unionWith(const Rect<int>& r);
    void differenceWith(const Rect<int>& r);
    void intersectWith(const Rect<int>& r);

    // Building blocks of the edits. findAndSplit returns the band starting at y, splitting the
    // band that contains y when needed; the walk starts at `hint` (null: the first band), which
    // is left on the returned band. cleanup restores the normal form after bands first .. last
    // were edited.
    YSpan* findAndSplit(int y, YSpan*& hint);
    void cleanup(YSpan* first, YSpan* last);

    RegionIter begin() const { return RegionIter(mSpans.front(), &mSpans); }
    RegionIter end() const { return RegionIter(nullptr, &mSpans); }

    const SpanList& spans() const { return mSpans; }

    // One line per band: "y:" and the boundaries separated by ",".
    void debugDumpTo(std::ostream& os) const;

    friend void swap(Region& a, Region& b) noexcept;
    friend Region union_(const Region& a, const Region& b);
    friend Region intersection(const Region& a, const Region& b);
    friend Region difference(const Region& a, const Region& b);
    friend bool operator==(const Region& a, const Region& b);

private:
    enum class Edit { Union, Difference, Intersection };
    void edit(const Rect<int>& r, Edit op);
    template <class Want>
    static Region merge(const Region& a, const Region& b, Want want);
    void appendSpan(int y, std::vector<int> xs);
    void eraseSpan(YSpan* s);
    void copyFrom(const Region& other);

    SpanList mSpans;
};

void swap(Region& a, Region& b) noexcept;
Region union_(const Region& a, const Region& b);
Region intersection(const Region& a, const Region& b);
Region difference(const Region& a, const Region& b);
// Equal bands (regions in normal form are equal as point sets exactly when this holds).
bool operator==(const Region& a, const Region& b);

// Every rectangle as "[x0...x1,y0...y1)", one after the other.
std::ostream& operator<<(std::ostream& os, const Region& r);

} // namespace qo
