/*
 * Fills placeholders in a message pattern. Each operator% wraps its value in a heap-allocated
 * FormatterArg and appends it to mArgs, so the order of the calls gives the argument numbers.
 * writeTo() walks the pattern with a small state machine, copies plain text and hands each closed
 * placeholder to doSub(), which writes the argument, one of two words chosen by it, or the
 * placeholder itself. Writing consumes nothing, so a formatter can be written more than once.
 */
#include "qo/format.h"

#include <climits>
#include <sstream>

namespace qo {

class FormatterArg {
public:
    // Needed because Formatter deletes its arguments through this base type.
    virtual ~FormatterArg() = default;
    virtual void writeStringTo(std::ostream& out) const = 0;
    // Default for arguments with no number to test: both words are ignored and the value itself is
    // written.
    virtual void writePluralTo(std::ostream& out, StringRange singular, StringRange plural) const {
        (void)singular;
        (void)plural;
        writeStringTo(out);
    }
};

namespace {

template <class T>
class NumericFormatterArg : public FormatterArg {
public:
    explicit NumericFormatterArg(T v) : mValue(v) {}
    // The stream's own flags and precision apply, so writeTo() on a caller's stream may differ
    // from str().
    void writeStringTo(std::ostream& out) const override { out << mValue; }
    void writePluralTo(std::ostream& out, StringRange singular, StringRange plural) const override {
        // Only a value equal to 1 is singular: 0, -1 and 1.5 take the plural word.
        StringRange word = mValue == T(1) ? singular : plural;
        out.write(word.begin, static_cast<std::streamsize>(word.size()));
    }

private:
    T mValue;
};

// Owns a copy: a formatter kept beyond the statement that filled it must not point at a
// temporary string.
class StringFormatterArg : public FormatterArg {
public:
    explicit StringFormatterArg(StringRange text) : mText(text.str()) {}
    void writeStringTo(std::ostream& out) const override { out << mText; }

private:
    std::string mText;
};

void writeRange(std::ostream& out, const char* b, const char* e) {
    out.write(b, static_cast<std::streamsize>(e - b));
}

} // namespace

Formatter::~Formatter() {
    for (FormatterArg* a : mArgs) delete a;
}

// Takes ownership of arg, which the destructor deletes.
Formatter& Formatter::add(FormatterArg* arg) {
    mArgs.push_back(arg);
    return *this;
}

Formatter& Formatter::operator%(StringRange text) { return add(new StringFormatterArg(text)); }
Formatter& Formatter::operator%(char c) { return add(new NumericFormatterArg<char>(c)); }
// Streams print the char types as characters, not numbers: an unsigned char of 65 comes out as "A"
// in ASCII.
Formatter& Formatter::operator%(signed char v) { return add(new NumericFormatterArg<signed char>(v)); }
Formatter& Formatter::operator%(unsigned char v) { return add(new NumericFormatterArg<unsigned char>(v)); }
Formatter& Formatter::operator%(short v) { return add(new NumericFormatterArg<short>(v)); }
Formatter& Formatter::operator%(unsigned short v) { return add(new NumericFormatterArg<unsigned short>(v)); }
Formatter& Formatter::operator%(int v) { return add(new NumericFormatterArg<int>(v)); }
Formatter& Formatter::operator%(unsigned int v) { return add(new NumericFormatterArg<unsigned int>(v)); }
Formatter& Formatter::operator%(long v) { return add(new NumericFormatterArg<long>(v)); }
Formatter& Formatter::operator%(unsigned long v) { return add(new NumericFormatterArg<unsigned long>(v)); }
Formatter& Formatter::operator%(long long v) { return add(new NumericFormatterArg<long long>(v)); }
Formatter& Formatter::operator%(unsigned long long v) { return add(new NumericFormatterArg<unsigned long long>(v)); }
Formatter& Formatter::operator%(float v) { return add(new NumericFormatterArg<float>(v)); }
Formatter& Formatter::operator%(double v) { return add(new NumericFormatterArg<double>(v)); }

void Formatter::doSub(std::ostream& out, unsigned index, int kind, StringRange text, StringRange placeholder) const {
    if (index >= mArgs.size()) {
        writeRange(out, placeholder.begin, placeholder.end);
        return;
    }
    const FormatterArg* arg = mArgs[index];
    if (kind == 'p') {
        const char* semi = text.begin;
        while (semi != text.end && *semi != ';') ++semi;
        // Without a semicolon the whole text is the plural and the singular is empty: "%0ps%"
        // writes nothing for 1 and "s" for 2. Otherwise the first semicolon splits, and later ones
        // belong to the plural.
        if (semi == text.end) {
            arg->writePluralTo(out, StringRange(text.begin, text.begin), text);
        } else {
            arg->writePluralTo(out, StringRange(text.begin, semi), StringRange(semi + 1, text.end));
        }
    } else {
        // Kinds other than 'p' do not change the output, and their text is ignored.
        arg->writeStringTo(out);
    }
}

void Formatter::writeTo(std::ostream& out) const {
    enum State { Outside, AfterPercent, InNumber, InText } state = Outside;
    const char* start = nullptr;      // the placeholder's "%"
    const char* textStart = nullptr;  // after the kind character
    unsigned index = 0, next = 0;
    int kind = 0;
    // Saturating: a huge number must not wrap round to an argument that exists.
    auto bump = [](unsigned v) { return v == UINT_MAX ? v : v + 1; };
    for (const char* p = mPattern.begin; p != mPattern.end; ++p) {
        const char c = *p;
        switch (state) {
        case Outside:
            if (c == '%') {
                start = p;
                state = AfterPercent;
            } else {
                out.put(c);
            }
            break;
        case AfterPercent:
            if (c >= '0' && c <= '9') {
                index = static_cast<unsigned>(c - '0');
                state = InNumber;
            } else if (c == '%') {
                out.put('%');
                state = Outside;
            } else {
                kind = static_cast<unsigned char>(c);
                index = next;
                textStart = p + 1;
                state = InText;
            }
            break;
        case InNumber:
            if (c >= '0' && c <= '9') {
                unsigned d = static_cast<unsigned>(c - '0');
                // The test is index * 10 + d > UINT_MAX rearranged so that it cannot overflow
                // itself. Once at UINT_MAX the index stays there for further digits, and doSub()
                // finds no such argument.
                index = index > (UINT_MAX - d) / 10 ? UINT_MAX : index * 10 + d;
            } else if (c == '%') {
                // Passes 0 and not kind, which may still hold the character of an earlier
                // placeholder.
                doSub(out, index, 0, StringRange(p, p), StringRange(start, p + 1));
                // Explicit numbers move the count too, even when the argument is missing: after
                // "%2%", "%s%" takes argument 3.
                next = bump(index);
                state = Outside;
            } else {
                kind = static_cast<unsigned char>(c);
                textStart = p + 1;
                state = InText;
            }
            break;
        case InText:
            // The first percent sign closes the placeholder, so the text cannot contain one, not
            // even as "%%".
            if (c == '%') {
                doSub(out, index, kind, StringRange(textStart, p), StringRange(start, p + 1));
                next = bump(index);
                state = Outside;
            }
            break;
        }
    }
    // The pattern ended inside a placeholder, which is written as it stands: "100%" keeps its last
    // sign.
    if (state != Outside) writeRange(out, start, mPattern.end);
}

std::string Formatter::str() const {
    std::ostringstream out;
    writeTo(out);
    return out.str();
}

} // namespace qo
