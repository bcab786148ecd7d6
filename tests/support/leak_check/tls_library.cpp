// A library with thread-local data of its own. Loaded with dlopen, so each thread's block of it
// is made by malloc on the thread's first use.
extern "C" {
thread_local void* vornTlsSlots[3];
void** vornTlsSlotsOfThisThread() { return vornTlsSlots; }
}
