// OpenGL declarations for the device objects, and the extension entry points that the system
// library does not export (loaded once by the device's start-up).
#pragma once

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

namespace tesk::ras::gl {

// ARB instancing; fall back to the core entry points when the extension names are missing.
extern PFNGLDRAWARRAYSINSTANCEDARBPROC DrawArraysInstancedARB;
extern PFNGLDRAWELEMENTSINSTANCEDARBPROC DrawElementsInstancedARB;

void loadEntryPoints();

} // namespace tesk::ras::gl
