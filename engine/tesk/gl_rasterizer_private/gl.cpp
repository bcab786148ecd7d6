/*
 * Finds the instancing entry points at start-up and turns OpenGL error codes into a readable fatal
 * message. The function pointers are shared by the whole process and stay null until
 * loadEntryPoints has run, so it must come before any instanced draw.
 */
#include "tesk/gl_rasterizer_private/gl.h"

#include <EGL/egl.h>

#include <cstdio>

#include "qo/die.h"
#include "tesk/gl_rasterizer_private/gl_check.h"

namespace tesk::ras::gl {

PFNGLDRAWARRAYSINSTANCEDARBPROC DrawArraysInstancedARB = nullptr;
PFNGLDRAWELEMENTSINSTANCEDARBPROC DrawElementsInstancedARB = nullptr;

void loadEntryPoints() {
    // A pointer already set is kept, so a repeated call looks nothing up again.
    if (!DrawArraysInstancedARB)
        DrawArraysInstancedARB = reinterpret_cast<PFNGLDRAWARRAYSINSTANCEDARBPROC>(eglGetProcAddress("glDrawArraysInstancedARB"));
    if (!DrawArraysInstancedARB) DrawArraysInstancedARB = glDrawArraysInstanced;
    if (!DrawElementsInstancedARB)
        DrawElementsInstancedARB =
            reinterpret_cast<PFNGLDRAWELEMENTSINSTANCEDARBPROC>(eglGetProcAddress("glDrawElementsInstancedARB"));
    if (!DrawElementsInstancedARB) DrawElementsInstancedARB = glDrawElementsInstanced;
}

namespace {

// "GL_INVALID_ENUM" and so on; null for codes without a name here.
const char* errorName(GLenum error) {
    switch (error) {
    case GL_NO_ERROR: return "GL_NO_ERROR";
    case GL_INVALID_ENUM: return "GL_INVALID_ENUM";
    case GL_INVALID_VALUE: return "GL_INVALID_VALUE";
    case GL_INVALID_OPERATION: return "GL_INVALID_OPERATION";
    case GL_STACK_OVERFLOW: return "GL_STACK_OVERFLOW";
    case GL_STACK_UNDERFLOW: return "GL_STACK_UNDERFLOW";
    case GL_OUT_OF_MEMORY: return "GL_OUT_OF_MEMORY";
    case GL_INVALID_FRAMEBUFFER_OPERATION: return "GL_INVALID_FRAMEBUFFER_OPERATION";
    default: return nullptr;
    }
}

} // namespace

void failCheck(const char* what, GLenum error) {
    // Room for the longest case: "0x", eight hex digits and the terminator make 11 characters. It
    // is declared out here because name may point into it until the message is formatted; an
    // unlisted 0x1234 prints as "0x1234".
    char code[16];
    const char* name = errorName(error);
    if (!name) {
        std::snprintf(code, sizeof code, "0x%04x", unsigned(error));
        name = code;
    }
    qo::dief("OpenGL error %s after %s (raised there, or by an OpenGL call made since the check before)", name,
             what);
}

} // namespace tesk::ras::gl
