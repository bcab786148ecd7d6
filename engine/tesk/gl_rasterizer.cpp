/*
 * Connects the public Rasterizer interface to the private OpenGL device, so that callers can
 * create one, have its last picture presented again and read the context's version without seeing
 * its class.
 */
#include "tesk/gl_rasterizer.h"

#include "tesk/gl_rasterizer_private/gl_check.h"
#include "tesk/gl_rasterizer_private/gl_rasterizer.h"

namespace tesk::ras {

std::unique_ptr<Rasterizer> createGLRasterizer(Profiler& profiler, qo::TaskQueue* mainQueue) {
    std::unique_ptr<GLRasterizer> device(new GLRasterizer(profiler, mainQueue));
    device->init();
    return device;
}

bool presentShownAgain(Rasterizer& device) {
    // The pointer form of the cast gives null for another kind of device, where the reference form
    // would throw.
    auto* gl = dynamic_cast<GLRasterizer*>(&device);
    return gl && gl->presentShownAgain();
}

std::string getGLVersionString() {
    const GLubyte* s = glGetString(GL_VERSION);
    gl::check("glGetString(GL_VERSION)");
    return s ? std::string(reinterpret_cast<const char*>(s)) : std::string();
}

} // namespace tesk::ras
