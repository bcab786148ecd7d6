/*
 * Writes a plain or formatted message to standard error and aborts; also gives errno's text.
 */
#include "qo/die.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qo/strutil.h"

namespace qo {

void die(StringRange message) {
    if (message.size()) fwrite(message.begin, 1, message.size(), stderr);
    fputc('\n', stderr);
    // abort need not flush open streams, so the text goes out first.
    fflush(stderr);
    abort();
}

void dief(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = stringvprintf(format, args);
    va_end(args);
    die(text);
}

std::string getLastErrorMessage() { return strerror(errno); }

} // namespace qo
