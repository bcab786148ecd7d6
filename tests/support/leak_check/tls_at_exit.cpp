// Loads tls_library with dlopen and arranges that this thread's block of its thread-local data is
// the one malloc chunk the sanitizer runtime misreads (16 bytes into a page), stores the only
// pointer to a heap block there, and exits. With "leak" it also leaks a block.
// Prints the block's offset in its page. Usage: tls_at_exit LIBRARY [leak]
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {
void* volatile gLost;
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    void* library = dlopen(argv[1], RTLD_NOW);
    if (!library) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    auto slots = reinterpret_cast<void** (*)()>(dlsym(library, "vornTlsSlotsOfThisThread"));
    if (!slots) return 2;
    // The block is as big as the three slots: take chunks of that size until one starts 16 bytes
    // into a page and give it back; with no quarantine the block's allocation gets it next.
    std::vector<void*> held;
    for (;;) {
        void* chunk = std::malloc(3 * sizeof(void*));
        if ((reinterpret_cast<std::uintptr_t>(chunk) & 4095) == 16) {
            std::free(chunk);
            break;
        }
        held.push_back(chunk);
        if (held.size() > 1000000) return 2;
    }
    void** block = slots();
    block[0] = std::malloc(100);  // reachable only through the library's thread-local data
    std::printf("%u\n", unsigned(reinterpret_cast<std::uintptr_t>(block) & 4095));
    std::fflush(stdout);
    for (void* chunk : held) std::free(chunk);
    if (argc > 2 && std::strcmp(argv[2], "leak") == 0) {
        gLost = std::malloc(77);
        gLost = nullptr;
    }
    return 0;
}
