// The device's draw statistics, noted on the frame profiler by name.
#pragma once

namespace tesk {
class Profiler;
}

namespace tesk::ras {

// name must be a string literal: the profiler keys counters by the pointer.
void noteDeviceEvent(Profiler& profiler, const char* name, long long value);

} // namespace tesk::ras
