#include "qo/strutil.h"

#include <cstdio>
#include <vector>

namespace qo {

std::string& stringvprintf(std::string& out, const char* format, va_list args) {
    char buf[256];
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(buf, sizeof buf, format, copy);
    va_end(copy);
    if (n < 0) return out;  // a formatting error appends nothing
    if (static_cast<size_t>(n) < sizeof buf) {
        out.append(buf, static_cast<size_t>(n));
        return out;
    }
    std::vector<char> big(static_cast<size_t>(n) + 1);
    va_copy(copy, args);
    vsnprintf(big.data(), big.size(), format, copy);
    va_end(copy);
    out.append(big.data(), static_cast<size_t>(n));
    return out;
}

std::string stringvprintf(const char* format, va_list args) {
    std::string out;
    return stringvprintf(out, format, args);
}

std::string stringprintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out;
    stringvprintf(out, format, args);
    va_end(args);
    return out;
}

std::string& stringprintf(std::string& out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    stringvprintf(out, format, args);
    va_end(args);
    return out;
}

} // namespace qo
