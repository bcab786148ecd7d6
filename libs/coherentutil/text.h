// Percent-escape decoding for the page's URLs.
#pragma once

#include <string>

#include "qo/stringrange.h"

namespace coherentutil {

// "%41" gives "A"; a "%" not followed by two hexadecimal digits stays as it is.
std::string percentDecode(qo::StringRange text);

} // namespace coherentutil
