/*
 * Stores a set of integer points as a linked list of bands that the region owns, and edits or
 * combines such sets. Rectangle edits split bands at the rectangle's top and bottom rows, change
 * the x boundaries of the bands between, then call cleanup. Operations on two regions sweep both
 * lists downwards into a new region and clean that up as a whole. Before cleanup, neighbouring
 * bands may be equal and leading ones empty, so equality and iteration must wait for it.
 */
#include "qo/region.h"

#include <algorithm>
#include <ostream>

namespace qo {

// [SECTION] Construction and copying

Region::Region(const Rect<int>& r) {
    // An empty rectangle would give bands with an empty or reversed interval.
    if (r.empty()) return;
    // The second band only marks where the first ends: x 0 to 4, y 0 to 2 becomes "0:0,4" and
    // "2:".
    appendSpan(r.y0, {r.x0, r.x1});
    appendSpan(r.y1, {});
}

Region::Region(const Region& other) { copyFrom(other); }

Region::Region(Region&& other) noexcept { swap(*this, other); }

Region& Region::operator=(const Region& other) {
    // Without this test, self-assignment would clear the bands it is about to copy.
    if (this != &other) {
        clear();
        copyFrom(other);
    }
    return *this;
}

Region& Region::operator=(Region&& other) noexcept {
    // The old bands pass to other and are freed when it is cleared or destroyed.
    swap(*this, other);
    return *this;
}

Region::~Region() { clear(); }

void Region::clear() {
    while (YSpan* s = mSpans.front()) eraseSpan(s);
}

void Region::copyFrom(const Region& other) {
    for (const YSpan* s : other.mSpans) appendSpan(s->y, s->xs);
}

void Region::appendSpan(int y, std::vector<int> xs) { mSpans.append(new YSpan(y, std::move(xs))); }

void Region::eraseSpan(YSpan* s) {
    // The links are part of the band, so it must leave the list before it is deleted.
    SpanList::remove(s);
    delete s;
}

void swap(Region& a, Region& b) noexcept {
    // The lists hold their sentinels inline, so the bands are relinked one by one.
    Region::SpanList tmp;
    while (Region::YSpan* s = a.mSpans.front()) tmp.append(s);
    while (Region::YSpan* s = b.mSpans.front()) a.mSpans.append(s);
    while (Region::YSpan* s = tmp.front()) b.mSpans.append(s);
}

bool operator==(const Region& a, const Region& b) {
    const Region::YSpan* x = a.mSpans.front();
    const Region::YSpan* y = b.mSpans.front();
    while (x && y) {
        if (x->y != y->y || x->xs != y->xs) return false;
        x = a.mSpans.next(x);
        y = b.mSpans.next(y);
    }
    return !x && !y;
}

// [SECTION] Rectangle edits

Region::YSpan* Region::findAndSplit(int y, YSpan*& hint) {
    // A hint below y is ignored, as the walk only goes forward. edit() asks for the top row first,
    // so its second search resumes there.
    YSpan* s = hint && hint->y <= y ? hint : mSpans.front();
    while (s && s->y < y) s = mSpans.next(s);
    if (!s || s->y != y) {
        // The new band continues the one above it.
        YSpan* above = s ? mSpans.prev(s) : mSpans.back();
        // Copying the boundaries leaves the point set unchanged: splitting "0:0,4", "10:" at 5
        // inserts "5:0,4".
        auto* n = new YSpan(y, above ? above->xs : std::vector<int>());
        if (s) n->linkBefore(s);
        else mSpans.append(n);
        s = n;
    }
    hint = s;
    return s;
}

namespace {

using Xs = std::vector<int>;

// Parity tells coverage: an even index lies outside the intervals, an odd one inside. Boundaries
// from x0 to x1 inclusive are dropped, and an end is written only where the outside is uncovered,
// so touching intervals join: 0,4 with 4 to 8 has lo at 1 and hi at 2, and becomes 0,8.
void unionInterval(Xs& xs, int x0, int x1) {
    auto lo = std::lower_bound(xs.begin(), xs.end(), x0);
    auto hi = std::upper_bound(lo, xs.end(), x1);
    if (lo != hi) {
        if (((lo - xs.begin()) & 1) == 0) *lo++ = x0;
        if (((hi - xs.begin()) & 1) == 0) *--hi = x1;
        xs.erase(lo, hi);
    } else if (((lo - xs.begin()) & 1) == 0) {
        // Inserting x1 first puts x0 ahead of it; the returned iterator is needed because the
        // insertion may reallocate.
        lo = xs.insert(lo, x1);
        xs.insert(lo, x0);
    }
}

// Here an end is written where the parity is odd, since coverage continues beyond the cut: 0,10
// minus 3 to 5 gives 0,3,5,10.
void differenceInterval(Xs& xs, int x0, int x1) {
    auto lo = std::lower_bound(xs.begin(), xs.end(), x0);
    auto hi = std::upper_bound(lo, xs.end(), x1);
    if (lo != hi) {
        if ((lo - xs.begin()) & 1) *lo++ = x0;
        if ((hi - xs.begin()) & 1) *--hi = x1;
        xs.erase(lo, hi);
    } else if ((lo - xs.begin()) & 1) {
        // The rectangle splits one covered interval in two.
        lo = xs.insert(lo, x1);
        xs.insert(lo, x0);
    }
}

void intersectInterval(Xs& xs, int x0, int x1) {
    // The searches are swapped compared with union, so boundaries equal to x0 or x1 fall outside
    // the kept range: 0,4,6,10 with 2 to 8 becomes 2,4,6,8.
    auto lo = std::upper_bound(xs.begin(), xs.end(), x0);
    auto hi = std::lower_bound(lo, xs.end(), x1);
    if (lo != hi) {
        if ((lo - xs.begin()) & 1) *--lo = x0;
        if ((hi - xs.begin()) & 1) *hi++ = x1;
        // The tail goes first, because erasing the front would invalidate hi.
        xs.erase(hi, xs.end());
        xs.erase(xs.begin(), lo);
    } else if ((lo - xs.begin()) & 1) {
        // No boundary lies strictly between x0 and x1 and the position is covered, so the whole
        // interval survives.
        xs.assign({x0, x1});
    } else {
        xs.clear();
    }
}

} // namespace

void Region::edit(const Rect<int>& r, Edit op) {
    YSpan* hint = nullptr;
    // Needs y0 < y1, which the callers ensure by testing for an empty rectangle; otherwise the
    // loop below would not meet bottom.
    YSpan* top = findAndSplit(r.y0, hint);
    YSpan* bottom = findAndSplit(r.y1, hint);
    for (YSpan* s = top; s != bottom; s = mSpans.next(s)) {
        switch (op) {
        case Edit::Union: unionInterval(s->xs, r.x0, r.x1); break;
        case Edit::Difference: differenceInterval(s->xs, r.x0, r.x1); break;
        case Edit::Intersection: intersectInterval(s->xs, r.x0, r.x1); break;
        }
    }
    if (op == Edit::Intersection) {
        while (mSpans.front() != top) eraseSpan(mSpans.front());
        // Rows from y1 on are outside the rectangle, but the band stays to end the one above.
        bottom->xs.clear();
        while (YSpan* s = mSpans.next(bottom)) eraseSpan(s);
    }
    cleanup(top, bottom);
}

void Region::unionWith(const Rect<int>& r) {
    if (!r.empty()) edit(r, Edit::Union);
}

void Region::differenceWith(const Rect<int>& r) {
    if (!r.empty()) edit(r, Edit::Difference);
}

void Region::intersectWith(const Rect<int>& r) {
    if (r.empty()) clear();
    else edit(r, Edit::Intersection);
}

void Region::cleanup(YSpan* first, YSpan* last) {
    if (first) {
        // The walk starts one band higher, since the edit may have made first equal to the band
        // above it.
        YSpan* prev = first == mSpans.front() ? first : mSpans.prev(first);
        YSpan* cur = prev == first ? mSpans.next(first) : first;
        bool done = prev == last;
        while (cur && !done) {
            // Both this test and the next pointer are taken before cur may be deleted.
            done = cur == last;
            YSpan* next = mSpans.next(cur);
            // Equal boundaries: the band above simply continues.
            if (cur->xs == prev->xs) eraseSpan(cur);
            else prev = cur;
            cur = next;
        }
    }
    while (YSpan* head = mSpans.front()) {
        if (!head->xs.empty()) break;
        eraseSpan(head);
    }
}

// [SECTION] Region with region

namespace {

// One sweep over two boundary lists; `want` says whether a point inside A and/or B belongs
// to the result. B's boundary goes first on a tie, and a boundary equal to the output's last
// one cancels it, so no empty intervals arise and touching ones join.
template <class Want>
Xs mergeXs(const Xs& a, const Xs& b, Want want) {
    Xs out;
    bool inA = false, inB = false;
    auto emit = [&](int v) {
        // An odd output size means an interval is open, so a boundary is written only when the
        // wanted state changes. Intersecting 0,4 with 4,8 opens at 4 and closes at 4, and the pop
        // leaves nothing.
        if (want(inA, inB) == bool(out.size() & 1)) return;
        if (!out.empty() && out.back() == v) out.pop_back();
        else out.push_back(v);
    };
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (b[j] <= a[i]) {
            inB = !inB;
            emit(b[j++]);
        } else {
            inA = !inA;
            emit(a[i++]);
        }
    }
    for (; i < a.size(); ++i) {
        inA = !inA;
        emit(a[i]);
    }
    for (; j < b.size(); ++j) {
        inB = !inB;
        emit(b[j]);
    }
    return out;
}

} // namespace

template <class Want>
Region Region::merge(const Region& a, const Region& b, Want want) {
    // Before its first band each side covers nothing.
    static const Xs kNothing;
    Region out;
    const Xs* ca = &kNothing;
    const Xs* cb = &kNothing;
    const YSpan* sa = a.mSpans.front();
    const YSpan* sb = b.mSpans.front();
    while (sa && sb) {
        int y;
        // When both sides have a band at this row they advance together, so one output band starts
        // there; otherwise the other side keeps its current boundaries.
        if (sa->y <= sb->y) {
            y = sa->y;
            ca = &sa->xs;
            if (sb->y == y) {
                cb = &sb->xs;
                sb = b.mSpans.next(sb);
            }
            sa = a.mSpans.next(sa);
        } else {
            y = sb->y;
            cb = &sb->xs;
            sb = b.mSpans.next(sb);
        }
        out.appendSpan(y, mergeXs(*ca, *cb, want));
    }
    // The exhausted side's last band was empty, so the rest merges against nothing.
    for (; sa; sa = a.mSpans.next(sa)) out.appendSpan(sa->y, mergeXs(sa->xs, kNothing, want));
    for (; sb; sb = b.mSpans.next(sb)) out.appendSpan(sb->y, mergeXs(kNothing, sb->xs, want));
    out.cleanup(out.mSpans.front(), out.mSpans.back());
    return out;
}

Region union_(const Region& a, const Region& b) {
    return Region::merge(a, b, [](bool inA, bool inB) { return inA || inB; });
}

Region intersection(const Region& a, const Region& b) {
    return Region::merge(a, b, [](bool inA, bool inB) { return inA && inB; });
}

Region difference(const Region& a, const Region& b) {
    return Region::merge(a, b, [](bool inA, bool inB) { return inA && !inB; });
}

// [SECTION] Iteration and output

Rect<int> Region::RegionIter::operator*() const {
    // Only bands with intervals are visited, and the last band has none, so a following band
    // exists.
    const YSpan* below = mList->next(mSpan);
    return Rect<int>{mSpan->xs[mIndex], mSpan->y, mSpan->xs[mIndex + 1], below->y};
}

Region::RegionIter& Region::RegionIter::operator++() {
    mIndex += 2;
    if (mIndex >= mSpan->xs.size()) {
        // The end iterator has index 0 and equality compares the index too, so it must be reset.
        mIndex = 0;
        do mSpan = mList->next(mSpan);
        while (mSpan && mSpan->xs.empty());
    }
    return *this;
}

std::ostream& operator<<(std::ostream& os, const Region& r) {
    for (Region::RegionIter i = r.begin(); i != r.end(); ++i) os << *i;
    return os;
}

void Region::debugDumpTo(std::ostream& os) const {
    for (const YSpan* s : mSpans) {
        os << s->y << ':';
        for (size_t i = 0; i < s->xs.size(); ++i) os << (i ? "," : "") << s->xs[i];
        os << '\n';
    }
}

} // namespace qo
