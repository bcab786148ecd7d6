/*
 * Formats, escapes, converts and cuts up text. The printf functions all end in the stringvprintf
 * that appends to a caller's string. The UTF-8 readers go through decodeUtf8Char, which moves a
 * pointer over one character and throws on bad input, and the writers go through appendUtf8, which
 * checks nothing, so each caller rejects bad values before calling it. The string functions at the
 * end work on single bytes, apart from the white-space searches, which decode whole characters.
 */
#include "qo/strutil.h"

#include <cstdio>
#include <vector>

namespace qo {

// Tries a stack buffer first and formats a second time only when the text is too long for it. The
// result reaches out after formatting is done, so an argument may point into out itself.
std::string& stringvprintf(std::string& out, const char* format, va_list args) {
    char buf[256];
    va_list copy;
    // A va_list that vsnprintf has used cannot be read again, so each pass works on its own copy
    // and args stays fresh for the second.
    va_copy(copy, args);
    int n = vsnprintf(buf, sizeof buf, format, copy);
    va_end(copy);
    if (n < 0) return out;  // a formatting error appends nothing
    // vsnprintf returns the full length without the NUL, even when it cut the text: 255 characters
    // fit here, 256 take the path below.
    if (static_cast<size_t>(n) < sizeof buf) {
        out.append(buf, static_cast<size_t>(n));
        return out;
    }
    // One byte more than the text, for the NUL that vsnprintf writes; that byte is not appended.
    std::vector<char> big(static_cast<size_t>(n) + 1);
    va_copy(copy, args);
    vsnprintf(big.data(), big.size(), format, copy);
    va_end(copy);
    out.append(big.data(), static_cast<size_t>(n));
    return out;
}

std::string stringvprintf(const char* format, va_list args) {
    std::string out;
    return stringvprintf(out, format, args);
}

std::string stringprintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out;
    stringvprintf(out, format, args);
    va_end(args);
    return out;
}

std::string& stringprintf(std::string& out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    stringvprintf(out, format, args);
    va_end(args);
    return out;
}

} // namespace qo

// [SECTION] Streams, escaping, UTF conversions and string functions

#include <algorithm>
#include <cctype>
#include <cwctype>
#include <sstream>
#include <stdexcept>

namespace qo {

StringRangeStreamBuffer::StringRangeStreamBuffer(StringRange text) {
    // setg takes non-const pointers, hence the casts. Only a read area is set up, and putting back
    // a different character fails by default, so the text is not written to.
    char* b = const_cast<char*>(text.begin);
    char* e = const_cast<char*>(text.end);
    setg(b, b, e);
}

// The base class is built before mBuffer exists, so it starts with no buffer, which marks the
// stream bad. The rdbuf call attaches the buffer and clears that state.
StringRangeStream::StringRangeStream(StringRange text) : std::istream(nullptr), mBuffer(text) { rdbuf(&mBuffer); }

StringRangeStream::~StringRangeStream() = default;

namespace {
const char kHex[] = "0123456789abcdef";

[[noreturn]] void malformedUtf8() { throw std::runtime_error("malformed UTF-8 sequence"); }
} // namespace

// Gathers output in a local buffer to save stream calls. The text is taken byte by byte, so a
// two-byte character such as U+00E9 comes out as \xc3\xa9.
std::ostream& operator<<(std::ostream& out, const CStrEscape& e) {
    char buf[1024];
    size_t n = 0;
    auto put = [&](char c) {
        // Flushing before the store keeps n within the buffer. An escape may be split over two
        // writes, which the reader of the stream cannot notice.
        if (n == sizeof buf) {
            out.write(buf, std::streamsize(n));
            n = 0;
        }
        buf[n++] = c;
    };
    for (const char* p = e.text.begin; p != e.text.end; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        switch (c) {
        case 7: put('\\'); put('a'); continue;
        case 8: put('\\'); put('b'); continue;
        case 9: put('\\'); put('t'); continue;
        case 10: put('\\'); put('n'); continue;
        case 11: put('\\'); put('v'); continue;
        case 12: put('\\'); put('f'); continue;
        case 13: put('\\'); put('r'); continue;
        case '\\': put('\\'); put('\\'); continue;
        case '"': put('\\'); put('"'); continue;
        default: break;
        }
        if (c < 32 || c >= 127) {
            put('\\');
            put('x');
            put(kHex[c >> 4]);
            put(kHex[c & 15]);
        } else {
            put(char(c));
        }
    }
    out.write(buf, std::streamsize(n));
    return out;
}

std::ostream& operator<<(std::ostream& out, const BashEscape& e) {
    // Beyond the usual metacharacters: '!' (history), '#' (comment at a word start) and '~'
    // (home folder at a word start) change the command too.
    static const std::string special = " *?'|<>&[]$(){}`;=!#~";
    static const char hex[] = "0123456789abcdef";
    for (const char* p = e.text.begin; p != e.text.end; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 32 || c == 127) {
            // A backslash cannot protect a line break (it joins lines), so control bytes go in
            // ANSI-C quotes, which the shell glues to the rest of the word.
            const char q[] = {'$', '\'', '\\', 'x', hex[c >> 4], hex[c & 15], '\''};
            out.write(q, sizeof q);
            continue;
        }
        if (c == '\\' || c == '"' || special.find(char(c)) != std::string::npos) out.put('\\');
        out.put(char(c));
    }
    return out;
}

// The lead byte tells how many bytes follow and holds the top bits; each following byte adds six
// more. For E2 82 AC the value goes 0x2, 0x82, 0x20AC. p moves while reading, so after a throw it
// no longer marks the start of the character.
uint32_t decodeUtf8Char(const char*& p, const char* end) {
    unsigned char b = static_cast<unsigned char>(*p++);
    if (b < 0x80) return b;
    int extra;
    uint32_t value;
    uint32_t min;
    // 0x80 to 0xBF can only continue a character, and 0xC0 and 0xC1 could only begin an overlong
    // form of an ASCII character.
    if (b < 0xC2) malformedUtf8();
    if (b <= 0xDF) { extra = 1; value = b & 0x1F; min = 0x80; }
    else if (b <= 0xEF) { extra = 2; value = b & 0x0F; min = 0x800; }
    else if (b <= 0xF4) { extra = 3; value = b & 0x07; min = 0x10000; }
    else malformedUtf8();
    for (int i = 0; i < extra; ++i) {
        if (p == end) malformedUtf8();
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x80 || c > 0xBF) malformedUtf8();
        value = (value << 6) | (c & 0x3F);
        ++p;
    }
    // Encoded surrogates and values beyond Unicode are not characters: accepting them would let
    // through text that no writer can encode. Overlong forms decode to their value.
    (void)min;
    if ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) malformedUtf8();
    return value;
}

// Steps back over continuation bytes to the lead byte, then decodes forward from there. p is
// assigned only on success, so a throw leaves it where it was.
uint32_t prevUtf8Char(const char*& p, const char* begin) {
    if (p == begin) malformedUtf8();
    const char* q = p - 1;
    unsigned char b = static_cast<unsigned char>(*q);
    if (b < 0x80) {
        p = q;
        return b;
    }
    // A lead byte in last place means that its continuation bytes are missing.
    if (b >= 0xC0) malformedUtf8();
    int continuations = 0;
    while (true) {
        unsigned char c = static_cast<unsigned char>(*q);
        if (c >= 0x80 && c <= 0xBF) {
            // No accepted character has more than three continuation bytes. Testing for begin
            // before the step back keeps q inside the text.
            if (++continuations > 3 || q == begin) malformedUtf8();
            --q;
            continue;
        }
        // The lead byte must announce exactly the number of continuation bytes counted: going back
        // over E2 82 AC counts two, which E2 allows.
        bool ok = (continuations == 1 && c >= 0xC2 && c <= 0xDF) || (continuations == 2 && c >= 0xE0 && c <= 0xEF) ||
                  (continuations == 3 && c >= 0xF0 && c <= 0xF4);
        if (!ok) malformedUtf8();
        break;
    }
    const char* start = q;
    // Decoding again applies the surrogate and upper-limit checks, with the old p as the end of
    // the text.
    uint32_t v = decodeUtf8Char(q, p);
    p = start;
    return v;
}

// Picks the shortest form that holds the value: 7, 11, 16, 21, 26 or 31 bits for one to six bytes.
// 0x20AC needs three and gives E2 82 AC. Surrogates are written like other values.
void appendUtf8(std::string& out, uint32_t v) {
    if (v < 0x80) {
        out += char(v);
    } else if (v < 0x800) {
        out += char(0xC0 | (v >> 6));
        out += char(0x80 | (v & 0x3F));
    } else if (v < 0x10000) {
        out += char(0xE0 | (v >> 12));
        out += char(0x80 | ((v >> 6) & 0x3F));
        out += char(0x80 | (v & 0x3F));
    } else if (v < 0x200000) {
        out += char(0xF0 | (v >> 18));
        out += char(0x80 | ((v >> 12) & 0x3F));
        out += char(0x80 | ((v >> 6) & 0x3F));
        out += char(0x80 | (v & 0x3F));
    } else if (v < 0x4000000) {
        // The five- and six-byte forms go beyond Unicode, and decodeUtf8Char refuses their lead
        // bytes, so such output cannot be read back with it.
        out += char(0xF8 | (v >> 24));
        for (int s = 18; s >= 0; s -= 6) out += char(0x80 | ((v >> s) & 0x3F));
    } else {
        out += char(0xFC | (v >> 30));
        for (int s = 24; s >= 0; s -= 6) out += char(0x80 | ((v >> s) & 0x3F));
    }
}

std::wstring utf8_to_wstr(StringRange text) {
    std::wstring out;
    // The loop has no step of its own because decodeUtf8Char advances p. A wchar_t has 32 bits on
    // Linux, so each character takes one element.
    for (const char* p = text.begin; p != text.end;) out += wchar_t(decodeUtf8Char(p, text.end));
    return out;
}

std::string utf32_to_utf8(const uint32_t* begin, const uint32_t* end) {
    std::string out;
    for (const uint32_t* p = begin; p != end; ++p) {
        // The six-byte form has room for 31 bits, so a value with the top bit set has no encoding.
        if (*p >= 0x80000000u) throw std::runtime_error("invalid Unicode codepoint");
        appendUtf8(out, *p);
    }
    return out;
}

std::string wstr_to_utf8(const wchar_t* begin, const wchar_t* end) {
    // Going through unsigned units turns a negative wchar_t into a value of 0x80000000 or more,
    // which utf32_to_utf8 rejects.
    std::vector<uint32_t> units(begin, end);
    return utf32_to_utf8(units.data(), units.data() + units.size());
}

std::string wstr_to_utf8(const wchar_t* text) {
    // A null text skips the scan and gives an empty string.
    const wchar_t* end = text;
    while (end && *end) ++end;
    return wstr_to_utf8(text, end);
}

std::string wstr_to_utf8(const std::wstring& text) { return wstr_to_utf8(text.data(), text.data() + text.size()); }

std::string utf16_to_utf8(const uint16_t* begin, const uint16_t* end) {
    std::string out;
    // Each unit yields at least one byte, so this is exact for ASCII and a lower bound otherwise.
    out.reserve(size_t(end - begin));
    for (const uint16_t* p = begin; p != end; ++p) {
        uint32_t u = *p;
        if (u >= 0xD800 && u <= 0xDBFF) {
            // The test for the end comes first, so p[1] is not read past the last unit.
            if (p + 1 == end || p[1] < 0xDC00 || p[1] > 0xDFFF) throw std::runtime_error("malformed UTF-16 sequence");
            // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            uint32_t c = 0x10000 + ((u & 0x3FF) << 10) + (p[1] & 0x3FF);
            ++p;
            appendUtf8(out, c);
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            throw std::runtime_error("malformed UTF-16 sequence");
        } else {
            appendUtf8(out, u);
        }
    }
    return out;
}

// Decodes whole characters so that white space of several bytes is found too; what counts as white
// space follows the C locale. The result equals end when the white space comes last, and malformed
// text ahead of the first match throws.
const char* StringRange::afterFirstWhiteSpace() const {
    for (const char* p = begin; p != end;) {
        uint32_t c = decodeUtf8Char(p, end);
        if (iswspace(wint_t(c))) return p;
    }
    return nullptr;
}

// Reads forward through the whole range, so malformed text anywhere in it throws, even after the
// last white space.
const char* StringRange::afterLastWhiteSpace() const {
    const char* last = nullptr;
    for (const char* p = begin; p != end;) {
        uint32_t c = decodeUtf8Char(p, end);
        if (iswspace(wint_t(c))) last = p;
    }
    return last;
}

// Adds to out without clearing it, unlike the other two overloads. "a,,b," adds "a", "" and "b";
// an empty s adds nothing.
void split(const std::string& s, char delimiter, std::vector<std::string>& out) {
    std::istringstream in(s);
    std::string field;
    while (std::getline(in, field, delimiter)) out.push_back(field);
}

// s must not be an element of out, which is cleared before s is read.
void split(const std::string& s, const std::string& delimiters, std::vector<std::string>& out) {
    out.clear();
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (delimiters.find(s[i]) != std::string::npos) {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    // The rest after the last delimiter is a field even when empty, so "a,b," gives three fields
    // and an empty s gives one.
    out.push_back(s.substr(start));
}

void split(const std::string& s, std::vector<std::string>& out) {
    out.clear();
    std::istringstream in(s);
    std::string word;
    while (in >> word) out.push_back(word);
}

// Changes the first match only and tells whether there was one. An empty from matches at position
// 0, so to goes in at the front.
bool replace(std::string& s, const std::string& from, const std::string& to) {
    size_t at = s.find(from);
    if (at == std::string::npos) return false;
    s.replace(at, from.size(), to);
    return true;
}

size_t replaceAll(std::string& s, const std::string& from, const std::string& to) {
    // An empty from would match at every position, so it counts as no match.
    if (from.empty()) return 0;
    size_t count = 0;
    // The search resumes behind the inserted text, so a to that contains from, such as "aa" for
    // "a", does not loop forever.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
        ++count;
    }
    return count;
}

std::string strLower(const std::string& s) {
    std::string out = s;
    // tolower is undefined for negative values other than EOF, so bytes from 128 up must be made
    // unsigned first.
    for (char& c : out) c = char(tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string strUpper(const std::string& s) {
    std::string out = s;
    for (char& c : out) c = char(toupper(static_cast<unsigned char>(c)));
    return out;
}

} // namespace qo
