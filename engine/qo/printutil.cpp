/*
 * Writes counts, byte sizes, timer ticks and runs of one character to a stream in short readable
 * form. The three numeric printers work alike: a guard saves the stream's state, the value is
 * scaled, its size picks the unit, and it is printed with precision 3. The guard's destructor runs
 * on every return path, early ones included.
 */
#include "qo/printutil.h"

#include <ios>

#include "qo/timer.h"

namespace qo {

namespace {

// Saves precision and flags on entry and puts them back on exit.
struct StreamState {
    // Field width is not saved, because the stream resets it after each formatted number.
    std::ostream& out;
    std::streamsize precision;
    std::ios_base::fmtflags flags;
    explicit StreamState(std::ostream& o) : out(o), precision(o.precision()), flags(o.flags()) {}
    ~StreamState() {
        out.precision(precision);
        out.flags(flags);
    }
};

} // namespace

std::ostream& operator<<(std::ostream& out, const Count& v) {
    StreamState saved(out);
    const float value = static_cast<float>(v.count) * v.scale;
    out.precision(3);
    out.unsetf(std::ios_base::floatfield);
    if (value < 1000.0f) {
        out.unsetf(std::ios_base::showpoint);
        out << value;
    } else {
        out.setf(std::ios_base::showpoint);
        // With showpoint, 1500 prints as "1.50", 12300 as "12.3" and 123000 as "123.", each
        // filling the four columns.
        out.width(4);
        if (value < 1000000.0f) {
            out << value / 1000.0f << " K";
        } else {
            out << value / 1000000.0f << " M";
        }
    }
    return out;
}

std::ostream& operator<<(std::ostream& out, const Bytes& v) {
    StreamState saved(out);
    out.precision(3);
    out.unsetf(std::ios_base::showpoint);
    if (v.count <= 1023) return out << v.count << " B";
    const double bytes = static_cast<double>(v.count);
    double value;
    const char* unit;
    if (v.count < (1ull << 20)) {
        value = bytes / 1024.0;
        unit = " KB";
    } else if (v.count >= (1ull << 30)) {
        value = bytes / double(1ull << 30);
        unit = " GB";
    } else {
        value = bytes / double(1ull << 20);
        unit = " MB";
    }
    if (value >= 1000.0) out.width(4);
    return out << value << unit;
}

std::ostream& operator<<(std::ostream& out, const CyclesAsSeconds& v) {
    StreamState saved(out);
    const double seconds = static_cast<double>(v.ticks) * secondsPerCycle() * v.scale;
    out.precision(3);
    out.unsetf(std::ios_base::floatfield);
    out.setf(std::ios_base::showpoint);
    out.width(4);
    // The unit depends on the scaled value: 0.25 is below 1, so it is printed as "250. msec".
    if (seconds < 0.001) {
        out << seconds * 1000000.0 << " usec";
    } else if (seconds < 1.0) {
        out << seconds * 1000.0 << " msec";
    } else {
        out << seconds << " sec";
    }
    return out;
}

std::ostream& operator<<(std::ostream& out, const Indent& v) {
    // A zero or negative count writes nothing.
    for (int32_t i = 0; i < v.count; ++i) out.put(v.character);
    return out;
}

} // namespace qo
