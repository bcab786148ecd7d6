/*
 * Cuts a POSIX path at its last slash or last dot by scanning backwards; results are views into
 * the argument's characters, so they are usable only while that text lives.
 */
#include "qo/posixpath.h"

namespace qo {
namespace posix_path {

std::pair<StringRange, StringRange> split(StringRange path) {
    for (const char* p = path.end; p != path.begin;) {
        --p;
        if (*p == '/') {
            StringRange dir = p == path.begin ? StringRange(p, p + 1) : StringRange(path.begin, p);
            return {dir, StringRange(p + 1, path.end)};
        }
    }
    return {StringRange(), path};
}

StringRange extension(StringRange path) {
    // Bounding the dot search here keeps "a.b/c" from yielding ".b/c".
    const char* start = path.begin;
    for (const char* p = path.end; p != path.begin;) {
        --p;
        if (*p == '/') {
            start = p + 1;
            break;
        }
    }
    for (const char* p = path.end; p != start;) {
        --p;
        if (*p == '.') return p == start ? StringRange(path.end, path.end) : StringRange(p, path.end);
    }
    return StringRange(path.end, path.end);
}

} // namespace posix_path
} // namespace qo
