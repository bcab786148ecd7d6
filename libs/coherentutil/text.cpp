/*
 * Decodes in a single pass from left to right and does not look at its own output again, so
 * "%2541" gives "%41", not "A".
 */
#include "coherentutil/text.h"

namespace coherentutil {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

std::string percentDecode(qo::StringRange text) {
    std::string out;
    out.reserve(text.size());
    for (const char* p = text.begin; p < text.end; ++p) {
        // The "%" and two more characters must lie within the range, so "%4" at the end is copied
        // unchanged.
        if (*p == '%' && text.end - p >= 3) {
            int hi = hexValue(p[1]), lo = hexValue(p[2]);
            if (hi >= 0 && lo >= 0) {
                out += char(hi * 16 + lo);
                p += 2;
                continue;
            }
        }
        out += *p;
    }
    return out;
}

} // namespace coherentutil
