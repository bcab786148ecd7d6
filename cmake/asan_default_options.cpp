// Built into every program of the AddressSanitizer build.
//
// The sanitizer runtime of clang before 17 watches __tls_get_addr to learn where the dynamic TLS
// blocks of dlopen'ed libraries are. When malloc has placed such a block 16 bytes into a page, the
// runtime takes the 16 bytes in front of it (the allocator's own chunk header) for the header that
// glibc 2.19 to 2.24 put there, and records a made-up start and size. At exit LeakSanitizer scans
// that range and its tracer dies on the unmapped address ("Tracer caught signal 11"). Mesa's
// software renderer loads libLLVM, whose thread_local data is such a block, so a program that had
// drawn with OpenGL failed now and then on its way out, depending on where its allocations
// happened to fall.
//
// Since glibc 2.25 these blocks come from malloc and are reached from the thread's own TLS area,
// which LeakSanitizer scans anyway: without the hook it still sees what they point to, and still
// finds every leak.
extern "C" const char* __asan_default_options() {
    return "intercept_tls_get_addr=0";
}
