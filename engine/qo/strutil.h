// Text utilities: printf into std::string, escaping manipulators, UTF conversions, split,
// replace and case change. All text is UTF-8.
#pragma once

#include <cstdarg>
#include <string>

#include "qo/stringrange.h"

namespace qo {

std::string stringprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string& stringprintf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
std::string stringvprintf(const char* format, va_list args);
std::string& stringvprintf(std::string& out, const char* format, va_list args);

} // namespace qo
