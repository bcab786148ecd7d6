/*
 * Passes a named device value on to the profiler's noteEvent().
 */
#include "tesk/ras_private/device_counters.h"

#include "tesk/profiler.h"

void tesk::ras::noteDeviceEvent(Profiler& profiler, const char* name, long long value) {
    profiler.noteEvent(name, value);
}
