// Text utilities: printf into std::string, escaping manipulators, UTF-8/16/32 and wide
// conversions, a stream over borrowed text, split, replace and case change. All text is UTF-8.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <istream>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "qo/stringrange.h"

namespace qo {

// [SECTION] Formatting
std::string stringprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string& stringprintf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
std::string stringvprintf(const char* format, va_list args);
std::string& stringvprintf(std::string& out, const char* format, va_list args);

// [SECTION] Streams over borrowed text
// Reads the range in place: get, peek and putback of the character just read work; seeking and
// writing fail as for a plain streambuf.
class StringRangeStreamBuffer : public std::streambuf {
public:
    explicit StringRangeStreamBuffer(StringRange text);
};

// The text must outlive the stream.
class StringRangeStream : public std::istream {
public:
    explicit StringRangeStream(StringRange text);
    ~StringRangeStream() override;

private:
    StringRangeStreamBuffer mBuffer;
};

// [SECTION] Escaping manipulators (each byte on its own; no quotes added)
struct CStrEscape {
    explicit CStrEscape(StringRange t) : text(t) {}
    StringRange text;
};
struct BashEscape {
    explicit BashEscape(StringRange t) : text(t) {}
    StringRange text;
};
std::ostream& operator<<(std::ostream& out, const CStrEscape& e);
std::ostream& operator<<(std::ostream& out, const BashEscape& e);

// [SECTION] UTF conversions; all throw std::runtime_error on bad input and give no partial result
// One character at p (p < end), advancing p past it. Rejects overlong-free but invalid scalars:
// encoded surrogates and values above U+10FFFF are "malformed UTF-8 sequence" too.
uint32_t decodeUtf8Char(const char*& p, const char* end);
// The character ending just before p; moves p back to its first byte.
uint32_t prevUtf8Char(const char*& p, const char* begin);
std::wstring utf8_to_wstr(StringRange text);
std::string wstr_to_utf8(const wchar_t* begin, const wchar_t* end);
std::string wstr_to_utf8(const wchar_t* text);
std::string wstr_to_utf8(const std::wstring& text);
std::string utf16_to_utf8(const uint16_t* begin, const uint16_t* end);
// The six-byte form: values up to 0x7FFFFFFF are written, larger ones are "invalid Unicode codepoint".
std::string utf32_to_utf8(const uint32_t* begin, const uint32_t* end);
// Appends the UTF-8 of one code point (any value below 0x80000000).
void appendUtf8(std::string& out, uint32_t codePoint);

// [SECTION] String functions
// Fields as std::getline reads them: a delimiter at the very end gives no empty last field.
void split(const std::string& s, char delimiter, std::vector<std::string>& out);
// Clears out; cuts at every delimiter byte, keeping empty fields.
void split(const std::string& s, const std::string& delimiters, std::vector<std::string>& out);
// Replaces out with the white-space separated words of s.
void split(const std::string& s, std::vector<std::string>& out);
bool replace(std::string& s, const std::string& from, const std::string& to);
size_t replaceAll(std::string& s, const std::string& from, const std::string& to);
std::string strLower(const std::string& s);
std::string strUpper(const std::string& s);

} // namespace qo
