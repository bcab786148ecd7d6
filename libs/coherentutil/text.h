// Text at the boundary to the UI library: UTF-8 to wide text and back, percent-escape decoding,
// C escaping for log lines and ASCII upper case.
#pragma once

#include <string>

#include "qo/stringrange.h"

namespace coherentutil {

// Invalid UTF-8 bytes become U+FFFD each.
std::wstring toWide(qo::StringRange text);
// Code units outside Unicode (or surrogates) become U+FFFD.
std::string toUtf8(const wchar_t* text);
std::string toUtf8(const std::wstring& text);

// "%41" gives "A"; a "%" not followed by two hexadecimal digits stays as it is.
std::string percentDecode(qo::StringRange text);

// Backslash escapes for quotes, backslashes and control bytes, so a value reads unambiguously
// between double quotes in a log line.
std::string cEscape(qo::StringRange text);

std::string asciiUpper(qo::StringRange text);

} // namespace coherentutil
