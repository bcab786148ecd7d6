// Fatal stops for misuse and broken invariants (never for bad input data), and the C library's
// text for the current errno.
#pragma once

#include <string>

#include "qo/stringrange.h"

namespace qo {

// Writes the message and a newline to standard error, flushes and aborts. No prefix, no sink.
[[noreturn]] void die(StringRange message);
// printf-style formatting, then die.
[[noreturn]] void dief(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string getLastErrorMessage();

} // namespace qo
