// Numbers in a fixed human-readable form for logs and statistics, written with <<:
//     out << qo::Bytes(1536)            // "1.5 KB"
//     out << qo::Count(1500)            // "1.50 K"
//     out << qo::CyclesAsSeconds(t)     // "500. usec", "12.3 msec", "2.00 sec"
//     out << qo::Indent(4)              // four blanks
// Each printer restores the stream's precision and format flags afterwards.
#pragma once

#include <cstdint>
#include <ostream>

namespace qo {

struct Count {
    int64_t count;
    float scale;
    explicit Count(int64_t c, float s = 1.0f) : count(c), scale(s) {}
};

struct Bytes {
    uint64_t count;
    explicit Bytes(uint64_t c) : count(c) {}
};

// Ticks of qo::Timer shown as seconds.
struct CyclesAsSeconds {
    int64_t ticks;
    double scale;
    explicit CyclesAsSeconds(int64_t t, double s = 1.0) : ticks(t), scale(s) {}
};

struct Indent {
    int32_t count;
    char character;
    explicit Indent(int32_t c, char ch = ' ') : count(c), character(ch) {}
};

std::ostream& operator<<(std::ostream& out, const Count& v);
std::ostream& operator<<(std::ostream& out, const Bytes& v);
std::ostream& operator<<(std::ostream& out, const CyclesAsSeconds& v);
std::ostream& operator<<(std::ostream& out, const Indent& v);

} // namespace qo
