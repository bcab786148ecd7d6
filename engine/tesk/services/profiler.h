// Frame profiler: a tree of named, nested timed sections per frame, each with named counters
// (draw calls, culled objects and the like). nextFrame() makes the finished frame readable and
// starts a new one; two frames are kept, the one being recorded and the last finished one.
//
// Names are keyed by address, not text: always pass the same pointer for one name (in practice
// a string literal). No lock: callers serialise (the renderer runs under the context lock).
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <utility>
#include <vector>

#include "qo/timer.h"

namespace tesk {

struct SectionData {
    int64_t cycles = 0;  // timer ticks; bytes in memory reports
    std::map<const char*, int64_t> counters;
    std::map<const char*, SectionData> children;

    void reset();
    // Adds cycles and counters by name and merges children recursively.
    SectionData& operator+=(const SectionData& other);
};

class ProfilerDataProvider {
public:
    virtual ~ProfilerDataProvider() = default;
    // The last finished frame's root section.
    virtual const SectionData& profileData() const = 0;
    virtual float scale() const = 0;
};

class Profiler : public ProfilerDataProvider {
public:
    Profiler();

    // Adds value to the counter name of the innermost open section.
    void noteEvent(const char* name, long long value);
    // Opens the child name of the innermost open section.
    void startSubSection(const char* name);
    // Closes the innermost section and returns the ticks since it was opened. With only the
    // frame's root open, nothing is closed and 0 is returned.
    long long endSubSection();
    // Ends the frame (closing any section left open) and starts the next.
    void nextFrame();

    const SectionData& profileData() const override { return mLast; }
    float scale() const override { return 1.0f; }

private:
    qo::Timer mTimer;
    SectionData mCurrent;
    SectionData mLast;
    std::vector<std::pair<SectionData*, int64_t>> mStack;
};

// Printable time report of a section: its time, each child's report, "other" and counters.
struct SectionReport {
    const SectionData& section;
    int32_t indent = 0;
    float scale = 1.0f;
};

// Printable memory report: children's sizes, counters in MB smallest first, and the total.
struct SectionReportMemory {
    const SectionData& section;
    int32_t indent = 0;
};

std::ostream& operator<<(std::ostream& out, const SectionReport& report);
std::ostream& operator<<(std::ostream& out, const SectionReportMemory& report);

} // namespace tesk
