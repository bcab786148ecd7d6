// Checks for OpenGL errors after a call or a group of calls: in debug and sanitizer builds an
// error stops the program with the call's name and the error's; in release builds a check is
// an empty inline function. Checks go at the end of a group, not after every call of a hot loop.
#pragma once

#include "tesk/gl_rasterizer_private/gl.h"

// Optimised builds keep their assertions (no NDEBUG), so "debug" here means unoptimised.
#if !defined(__OPTIMIZE__) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TESK_GL_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TESK_GL_CHECKS 1
#endif
#endif
#ifndef TESK_GL_CHECKS
#define TESK_GL_CHECKS 0
#endif

namespace tesk::ras::gl {

inline constexpr bool kChecks = TESK_GL_CHECKS != 0;

// Stops the program naming the error ("GL_INVALID_ENUM" and so on, or its number in hex).
[[noreturn]] void failCheck(const char* what, GLenum error);

// Stops when OpenGL has an error recorded; what names the call or group that ran last.
inline void check(const char* what) {
    if constexpr (kChecks) {
        const GLenum error = glGetError();
        if (error != GL_NO_ERROR) failCheck(what, error);
    }
}

// For calls whose failure the caller handles (a mapping that may fail): clears the error the
// failure left, in every build, so that it is not blamed on a later call. Bounded: a lost
// context may keep answering with an error.
inline void clearError() {
    for (int i = 0; i < 8 && glGetError() != GL_NO_ERROR; ++i) {
    }
}

} // namespace tesk::ras::gl
