/*
 * Times nested sections and counts events per frame, and prints the result as an indented tree. A
 * stack holds each open section with its start time: the bottom entry is the frame itself, and
 * events go to the top one. Closing a section adds its elapsed cycles, and nextFrame moves the
 * finished tree to mLast. The two report operators walk a tree recursively, one for times and one
 * for memory counters.
 */
#include "tesk/profiler.h"

#include <algorithm>

#include "qo/printutil.h"

namespace tesk {

void SectionData::reset() {
    cycles = 0;
    counters.clear();
    children.clear();
}

// Merges by name at every depth; a child found only in other is created, then filled.
SectionData& SectionData::operator+=(const SectionData& other) {
    cycles += other.cycles;
    for (const auto& [name, value] : other.counters) counters[name] += value;
    for (const auto& [name, child] : other.children) children[name] += child;
    return *this;
}

Profiler::Profiler() { mStack.emplace_back(&mCurrent, mTimer.elapsedCycles()); }

void Profiler::noteEvent(const char* name, long long value) { mStack.back().first->counters[name] += value; }

// Reopening a name under the same parent adds to the same child. Sections close innermost first,
// since endSubSection takes no name.
void Profiler::startSubSection(const char* name) {
    SectionData* child = &mStack.back().first->children[name];
    mStack.emplace_back(child, mTimer.elapsedCycles());
}

long long Profiler::endSubSection() {
    // The root stays: it belongs to the frame, which only nextFrame ends.
    if (mStack.size() <= 1) return 0;
    // A copy, because pop_back destroys the entry.
    auto [section, start] = mStack.back();
    mStack.pop_back();
    long long spent = mTimer.elapsedCycles() - start;
    section->cycles += spent;
    return spent;
}

void Profiler::nextFrame() {
    // Sections left open would point into the frame being handed over.
    while (mStack.size() > 1) endSubSection();
    // One reading ends the old frame and starts the new one, so no time is lost between them.
    int64_t now = mTimer.elapsedCycles();
    mCurrent.cycles += now - mStack.back().second;
    mLast = std::move(mCurrent);
    // A moved-from tree has no guaranteed content, so it is emptied before reuse.
    mCurrent.reset();
    mStack.back() = {&mCurrent, now};
}

namespace {
struct NewLine {
    int32_t indent;
};
std::ostream& operator<<(std::ostream& out, NewLine n) { return out << '\n' << qo::Indent(n.indent + 4); }
} // namespace

std::ostream& operator<<(std::ostream& out, const SectionReport& r) {
    const SectionData& s = r.section;
    out << qo::CyclesAsSeconds(s.cycles, r.scale);
    if (!s.children.empty()) {
        // A child's time also counts in its parent: 100 cycles with children of 30 and 50 leave 20
        // for "other".
        int64_t sum = 0;
        for (const auto& [name, child] : s.children) {
            sum += child.cycles;
            out << NewLine{r.indent} << name << ": " << SectionReport{child, r.indent + 4, r.scale};
        }
        out << NewLine{r.indent} << "other: " << qo::CyclesAsSeconds(s.cycles - sum, r.scale);
    }
    for (const auto& [name, value] : s.counters)
        out << NewLine{r.indent} << name << ": " << qo::Count(value, r.scale);
    return out;
}

std::ostream& operator<<(std::ostream& out, const SectionReportMemory& r) {
    const SectionData& s = r.section;
    if (!s.children.empty()) {
        int64_t sum = 0;
        for (const auto& [name, child] : s.children) {
            sum += child.cycles;
            out << NewLine{r.indent} << name << ": " << SectionReportMemory{child, r.indent + 4};
        }
        out << NewLine{r.indent} << "other: " << (s.cycles - sum);
    }
    std::vector<std::pair<const char*, int64_t>> counters(s.counters.begin(), s.counters.end());
    // Ascending, so the largest counter stands last; equal values keep their order.
    std::stable_sort(counters.begin(), counters.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    float total = 0;
    for (const auto& [name, value] : counters) {
        // Bytes to units of 1048576: 3145728 prints as 3MB.
        float mb = static_cast<float>(value) * 9.536743e-7f;
        out << NewLine{r.indent} << name << ": " << mb << "MB";
        total += mb;
    }
    return out << "\nTotal memory: " << total << "MB";
}

} // namespace tesk
