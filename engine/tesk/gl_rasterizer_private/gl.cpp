#include "tesk/gl_rasterizer_private/gl.h"

#include <EGL/egl.h>

namespace tesk::ras::gl {

PFNGLDRAWARRAYSINSTANCEDARBPROC DrawArraysInstancedARB = nullptr;
PFNGLDRAWELEMENTSINSTANCEDARBPROC DrawElementsInstancedARB = nullptr;

void loadEntryPoints() {
    if (!DrawArraysInstancedARB)
        DrawArraysInstancedARB = reinterpret_cast<PFNGLDRAWARRAYSINSTANCEDARBPROC>(eglGetProcAddress("glDrawArraysInstancedARB"));
    if (!DrawArraysInstancedARB) DrawArraysInstancedARB = glDrawArraysInstanced;
    if (!DrawElementsInstancedARB)
        DrawElementsInstancedARB =
            reinterpret_cast<PFNGLDRAWELEMENTSINSTANCEDARBPROC>(eglGetProcAddress("glDrawElementsInstancedARB"));
    if (!DrawElementsInstancedARB) DrawElementsInstancedARB = glDrawElementsInstanced;
}

} // namespace tesk::ras::gl
