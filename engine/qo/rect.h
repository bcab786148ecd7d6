// qo::Rect<T>: the half-open rectangle x0 <= x < x1, y0 <= y < y1 (left, top, right, bottom).
#pragma once

#include <limits>
#include <ostream>

namespace qo {

template <class T>
struct Rect {
    T x0, y0, x1, y1;

    // Empty unless x0 < x1 and y0 < y1 (so NaN bounds make it empty too).
    bool empty() const { return !(x0 < x1) || !(y0 < y1); }
    T width() const { return x1 - x0; }
    T height() const { return y1 - y0; }
    bool contains(T x, T y) const { return x0 <= x && x < x1 && y0 <= y && y < y1; }

    // The empty rectangle that bounds accumulate from: for float the largest float as the
    // top-left and the smallest normal float as the bottom-right.
    static constexpr Rect noBounds() {
        return Rect{std::numeric_limits<T>::max(), std::numeric_limits<T>::max(),
                    std::numeric_limits<T>::min(), std::numeric_limits<T>::min()};
    }

    friend bool operator==(const Rect& a, const Rect& b) {
        return a.x0 == b.x0 && a.y0 == b.y0 && a.x1 == b.x1 && a.y1 == b.y1;
    }
};

// The common part; empty (not necessarily with ordered bounds) when they do not overlap.
template <class T>
Rect<T> intersect(const Rect<T>& a, const Rect<T>& b) {
    return Rect<T>{a.x0 < b.x0 ? b.x0 : a.x0, a.y0 < b.y0 ? b.y0 : a.y0,
                   a.x1 < b.x1 ? a.x1 : b.x1, a.y1 < b.y1 ? a.y1 : b.y1};
}

template <class T>
std::ostream& operator<<(std::ostream& os, const Rect<T>& r) {
    return os << '[' << r.x0 << "..." << r.x1 << ',' << r.y0 << "..." << r.y1 << ')';
}

} // namespace qo
