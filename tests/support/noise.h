// Bytes that do not compress, the same for the same seed.
#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace testsupport {

inline std::string noise(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

} // namespace testsupport
