#if defined(__SANITIZE_THREAD__)
// Mesa's software renderer and the X and GLX client libraries are not built with
// ThreadSanitizer: their threads synchronise in ways the tool cannot see, and reports about
// their own data and their own lock order do not concern our code.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:swrast_dri.so\n"
           "race:swrast_dri.so\n"
           "called_from_lib:libGLX_mesa.so.0\n"
           "race:libGLX_mesa.so.0\n"
           "deadlock:libGLX.so.0\n"
           "deadlock:libGLX_mesa.so.0\n"
           "deadlock:libX11.so.6\n"
           "deadlock:swrast_dri.so\n"
           "race:libX11.so.6\n"
           "race:libglfw.so.3\n"
           "mutex:libglfw.so.3\n"
           "mutex:libGLX.so.0\n"
           "mutex:libGLX_mesa.so.0\n"
           "mutex:swrast_dri.so\n"
           "mutex:libX11.so.6\n"
           "deadlock:libLLVM-15.so.1\n"
           "race:libLLVM-15.so.1\n";
}
#endif
