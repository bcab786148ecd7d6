/*
 * Builds one OpenGL context over an offscreen pbuffer and hands the same object to every caller.
 * The constructor goes from display to config, surface and context, and stops at the first
 * failure, leaving a message and ok() false. The handles are stored only after all of them exist,
 * so a null mDisplay means there is nothing to make current.
 */
#include "tests/support/egl_context.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cstdio>
#include <mutex>

namespace testsupport {

namespace {

// Call it right after the failing call: eglGetError reports on the latest EGL call in this thread
// and resets the code.
std::string eglErrorText(const char* what) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s failed (EGL error 0x%04x)", what, unsigned(eglGetError()));
    return buf;
}

// Surfaceless first: it needs no display server and no device node. The device platform is
// the fallback for drivers without it.
EGLDisplay openDisplay() {
    auto getPlatformDisplay =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (!getPlatformDisplay) return eglGetDisplay(EGL_DEFAULT_DISPLAY);
    EGLDisplay d = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    EGLint major, minor;
    if (d != EGL_NO_DISPLAY && eglInitialize(d, &major, &minor)) return d;
    auto queryDevices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
    EGLDeviceEXT devices[4];
    EGLint count = 0;
    // Up to four devices are listed, but only the first is tried.
    if (queryDevices && queryDevices(4, devices, &count) && count > 0) {
        d = getPlatformDisplay(EGL_PLATFORM_DEVICE_EXT, devices[0], nullptr);
        if (d != EGL_NO_DISPLAY && eglInitialize(d, &major, &minor)) return d;
    }
    return EGL_NO_DISPLAY;
}

} // namespace

EglContext& EglContext::get() {
    // A failed construction is kept too: later calls return the same object with its error and do
    // not try again.
    static EglContext* instance = new EglContext();  // lives to the end of the process
    return *instance;
}

EglContext::EglContext() {
    EGLDisplay display = openDisplay();
    if (display == EGL_NO_DISPLAY) {
        mError = eglErrorText("opening an EGL display");
        return;
    }
    const EGLint configAttribs[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT,
                                    EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8,
                                    EGL_DEPTH_SIZE, 24, EGL_STENCIL_SIZE, 8, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint configs = 0;
    // No match is not an EGL failure: the call returns true with configs at 0, so the count is
    // tested as well, and the message then shows 0x3000, EGL's success code.
    if (!eglChooseConfig(display, configAttribs, &config, 1, &configs) || configs < 1) {
        mError = eglErrorText("choosing a pbuffer config");
        return;
    }
    // Must precede eglCreateContext, which makes a context for the bound API; the default is
    // OpenGL ES.
    if (!eglBindAPI(EGL_OPENGL_API)) {
        mError = eglErrorText("eglBindAPI(OpenGL)");
        return;
    }
    const EGLint surfaceAttribs[] = {EGL_WIDTH, kWidth, EGL_HEIGHT, kHeight, EGL_NONE};
    EGLSurface surface = eglCreatePbufferSurface(display, config, surfaceAttribs);
    if (surface == EGL_NO_SURFACE) {
        mError = eglErrorText("eglCreatePbufferSurface");
        return;
    }
    // Compatibility profile: the device draws from client-side attribute state without a
    // vertex array object.
    const EGLint contextAttribs[] = {EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                     EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT, EGL_NONE};
    EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, contextAttribs);
    if (context == EGL_NO_CONTEXT) {
        mError = eglErrorText("eglCreateContext");
        return;
    }
    mDisplay = display;
    mSurface = surface;
    mContext = context;
    mConfig = config;
    // Needs the members stored just above.
    if (!makeCurrent()) {
        mError = eglErrorText("eglMakeCurrent");
        return;
    }
    mOk = true;
}

bool EglContext::makeCurrent() {
    if (!mDisplay) return false;
    if (eglGetCurrentContext() == mContext) return true;
    return eglMakeCurrent(mDisplay, mSurface, mSurface, mContext) == EGL_TRUE;
}

// Acts on the calling thread's binding, so the thread that holds the context must call it before
// another can take it.
void EglContext::releaseCurrent() {
    if (mDisplay) eglMakeCurrent(mDisplay, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

} // namespace testsupport
