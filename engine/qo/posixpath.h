// POSIX-only path splitting. Unlike qo::path::ext, a leading dot is skipped only once:
// extension("..x") is ".x". Both functions scan backwards and never read outside the range.
#pragma once

#include <utility>

#include "qo/stringrange.h"

namespace qo {
namespace posix_path {

// (directory, file) around the last "/": the directory is "/" when that slash is the first
// character, empty without a slash; an empty path gives two empty ranges.
std::pair<StringRange, StringRange> split(StringRange path);

// From the last "." of the last component to the end; empty (at the end of the path) when the
// component is empty, has no dot, or its last dot is its first character.
StringRange extension(StringRange path);

} // namespace posix_path
} // namespace qo
