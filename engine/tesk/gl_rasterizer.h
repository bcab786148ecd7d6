// The OpenGL drawing device's factory. The device itself is private to the engine; everything
// else talks to it through tesk::ras::Rasterizer.
#pragma once

#include <memory>
#include <string>

#include "tesk/rasterizer.h"

namespace tesk::ras {

// Constructs the device and runs its init(); the OpenGL context must be current. When init
// throws, the device is destroyed and the exception passes on.
std::unique_ptr<Rasterizer> createGLRasterizer(Profiler& profiler, qo::TaskQueue* mainQueue);

// After a resize, before the first frame at the new size: the picture the device presented last
// goes to the window's back buffer again, at its own size. False when the device is not this
// one, or presented nothing yet.
bool presentShownAgain(Rasterizer& device);

// The current context's GL_VERSION.
std::string getGLVersionString();

} // namespace tesk::ras
