// Hash combining for composite keys (boost style), in 64-bit unsigned arithmetic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qo {

// seed XOR (value + 0x9e3779b9 + (seed << 6) + (seed >> 2)).
constexpr uint64_t hashCombine(uint64_t seed, uint64_t value) {
    return seed ^ (value + 0x9e3779b9u + (seed << 6) + (seed >> 2));
}

// The 32 bits of a float, with +0 and -0 both giving 0 so that equal values hash alike. NaNs
// contribute their bits as they are.
inline uint32_t hashWordOf(float f) {
    if (f == 0.0f) return 0;
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

} // namespace qo
