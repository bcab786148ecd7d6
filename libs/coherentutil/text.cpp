#include "coherentutil/text.h"

#include <cstdint>
#include <cstdio>

namespace coherentutil {

namespace {

constexpr uint32_t kReplacement = 0xFFFD;

void appendUtf8(std::string& out, uint32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

std::wstring toWide(qo::StringRange text) {
    std::wstring out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.begin);
    const auto* end = reinterpret_cast<const unsigned char*>(text.end);
    while (p < end) {
        unsigned char b = *p;
        int extra = 0;
        uint32_t c = 0, min = 0;
        if (b < 0x80) { c = b; }
        else if ((b & 0xE0) == 0xC0) { extra = 1; c = b & 0x1F; min = 0x80; }
        else if ((b & 0xF0) == 0xE0) { extra = 2; c = b & 0x0F; min = 0x800; }
        else if ((b & 0xF8) == 0xF0) { extra = 3; c = b & 0x07; min = 0x10000; }
        else { out += wchar_t(kReplacement); ++p; continue; }
        if (end - p < extra + 1) {
            out += wchar_t(kReplacement);
            ++p;
            continue;
        }
        bool ok = true;
        for (int k = 1; k <= extra; ++k) {
            if ((p[k] & 0xC0) != 0x80) { ok = false; break; }
            c = (c << 6) | (p[k] & 0x3F);
        }
        if (!ok || c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            out += wchar_t(kReplacement);
            ++p;
            continue;
        }
        out += wchar_t(c);
        p += extra + 1;
    }
    return out;
}

std::string toUtf8(const wchar_t* text) {
    std::string out;
    for (; text && *text; ++text) appendUtf8(out, uint32_t(*text));
    return out;
}

std::string toUtf8(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) appendUtf8(out, uint32_t(c));
    return out;
}

std::string percentDecode(qo::StringRange text) {
    std::string out;
    out.reserve(text.size());
    for (const char* p = text.begin; p < text.end; ++p) {
        if (*p == '%' && text.end - p >= 3) {
            int hi = hexValue(p[1]), lo = hexValue(p[2]);
            if (hi >= 0 && lo >= 0) {
                out += char(hi * 16 + lo);
                p += 2;
                continue;
            }
        }
        out += *p;
    }
    return out;
}

std::string cEscape(qo::StringRange text) {
    std::string out;
    for (const char* p = text.begin; p < text.end; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02x", c);
                out += buf;
            } else {
                out += char(c);
            }
        }
    }
    return out;
}

std::string asciiUpper(qo::StringRange text) {
    std::string out = text.str();
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return out;
}

} // namespace coherentutil
