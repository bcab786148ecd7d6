#include "tesk/ras_private/device_counters.h"

#if __has_include("tesk/profiler.h")
#include "tesk/profiler.h"

void tesk::ras::noteDeviceEvent(Profiler& profiler, const char* name, long long value) {
    profiler.noteEvent(name, value);
}
#else
// Built before the engine's profiler exists: the statistics go nowhere.
void tesk::ras::noteDeviceEvent(Profiler&, const char*, long long) {}
#endif
