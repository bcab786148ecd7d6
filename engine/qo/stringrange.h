// qo::StringRange: a borrowed view of text, the text parameter type of every interface.
// Owns nothing and needs no terminating NUL; pass it by value.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace qo {

struct StringRange {
    const char* begin = nullptr;
    const char* end = nullptr;

    StringRange() = default;
    StringRange(const char* b, const char* e) : begin(b), end(e) {}
    // A null pointer gives an empty range with both pointers null.
    StringRange(const char* text) : begin(text), end(text ? text + std::strlen(text) : nullptr) {}
    // Valid while the string is unchanged.
    StringRange(const std::string& s) : begin(s.data()), end(s.data() + s.size()) {}
    StringRange(std::string_view s) : begin(s.data()), end(s.data() + s.size()) {}

    size_t size() const { return static_cast<size_t>(end - begin); }
    bool empty() const { return begin == end; }
    std::string str() const { return begin ? std::string(begin, end) : std::string(); }
    std::string_view view() const { return begin ? std::string_view(begin, size()) : std::string_view(); }

    // Position just after the first / last white-space character, or null when there is none.
    const char* afterFirstWhiteSpace() const;
    const char* afterLastWhiteSpace() const;

    friend bool operator==(StringRange a, StringRange b) { return a.view() == b.view(); }
};

} // namespace qo
