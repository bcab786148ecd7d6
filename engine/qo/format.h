// Message patterns filled by position: "%0%" is the first argument, "%%" a percent sign, and
// "%1pitem;items%" writes "item" when argument 1 equals 1 and "items" otherwise.
//     std::string s = (qo::Formatter("Content-Type: %0%") % type).str();
// A placeholder without a number, such as "%s%", takes the argument after the one used before
// it; one whose argument is missing is written unchanged.
//
// The pattern is not copied and must outlive the formatter; text arguments are copied.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "qo/stringrange.h"

namespace qo {

class FormatterArg;

class Formatter {
public:
    explicit Formatter(StringRange pattern) : mPattern(pattern) {}
    ~Formatter();
    Formatter(const Formatter&) = delete;
    Formatter& operator=(const Formatter&) = delete;

    Formatter& operator%(StringRange text);
    Formatter& operator%(const char* text) { return *this % StringRange(text); }
    Formatter& operator%(const std::string& text) { return *this % StringRange(text); }
    Formatter& operator%(char c);
    Formatter& operator%(signed char v);
    Formatter& operator%(unsigned char v);
    Formatter& operator%(short v);
    Formatter& operator%(unsigned short v);
    Formatter& operator%(int v);
    Formatter& operator%(unsigned int v);
    Formatter& operator%(long v);
    Formatter& operator%(unsigned long v);
    Formatter& operator%(long long v);
    Formatter& operator%(unsigned long long v);
    Formatter& operator%(float v);
    Formatter& operator%(double v);

    void writeTo(std::ostream& out) const;
    std::string str() const;

    // One substitution: argument `index` for a placeholder of kind `kind` (0 for none) with the
    // text after the kind character; `placeholder` is the whole "%...%" written when the
    // argument is missing.
    void doSub(std::ostream& out, unsigned index, int kind, StringRange text, StringRange placeholder) const;

private:
    Formatter& add(FormatterArg* arg);

    StringRange mPattern;
    std::vector<FormatterArg*> mArgs;
};

inline std::ostream& operator<<(std::ostream& out, const Formatter& f) {
    f.writeTo(out);
    return out;
}

} // namespace qo
