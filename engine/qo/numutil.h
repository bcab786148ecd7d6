// Small numeric functions.
#pragma once

#include <cstdint>

namespace qo {

// The largest k with 2^k <= v; -1 for 0. Branches on ranges and looks up a 16-entry table.
inline int ifloorLog2(unsigned v) {
    static constexpr int8_t kTable[16] = {-1, 0, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3};
    // A shifted value of 0 reads -1, which is right just below each range's lower bound.
    if (v < 16u) return kTable[v];
    if (v < 512u) return kTable[v >> 5] + 5;
    if (v < 16384u) return kTable[v >> 10] + 10;
    if (v < (1u << 19)) return kTable[v >> 15] + 15;
    if (v < (1u << 24)) return kTable[v >> 20] + 20;
    if (v < (1u << 29)) return kTable[v >> 25] + 25;
    return kTable[v >> 30] + 30;
}

} // namespace qo
