#include "qo/strutil.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s += char(c);
    return s;
}

TEST(Strutil, PrintfTakesASecondPassForLongText) {
    std::string arg(300, 'x');
    EXPECT_EQ(qo::stringprintf("<%s>", arg.c_str()), "<" + arg + ">");
    std::string out = "a";
    qo::stringprintf(out, "%d-%s", 5, "b");
    EXPECT_EQ(out, "a5-b");
}

TEST(Strutil, Escapes) {
    std::ostringstream c;
    c << qo::CStrEscape(bytes({'a', 9, 0xC3, '"', '\\', 0}));
    EXPECT_EQ(c.str(), "a\\t\\xc3\\\"\\\\\\x00");
    std::string big(5000, '\n');
    std::ostringstream many;
    many << qo::CStrEscape(big);
    EXPECT_EQ(many.str().size(), 10000u);
    std::ostringstream b;
    b << qo::BashEscape("a b;$x\"\t");
    EXPECT_EQ(b.str(), "a\\ b\\;\\$x\\\"\t");
}

TEST(Strutil, Utf8Decoding) {
    struct Row { std::string in; uint32_t cp; size_t used; bool ok; };
    const Row rows[] = {
        {"A", 'A', 1, true},
        {bytes({0xC2, 0xA9}), 0xA9, 2, true},
        {bytes({0xE2, 0x82, 0xAC}), 0x20AC, 3, true},
        {bytes({0xF0, 0x9F, 0x98, 0x80}), 0x1F600, 4, true},
        {bytes({0xF4, 0x8F, 0xBF, 0xBF}), 0x10FFFF, 4, true},
        {bytes({0xC0, 0x80}), 0, 0, false},
        {bytes({0x80}), 0, 0, false},
        {bytes({0xE2, 0x82}), 0, 0, false},
        {bytes({0xE2, 0x28, 0xAC}), 0, 0, false},
        {bytes({0xED, 0xA0, 0x80}), 0, 0, false},        // surrogate
        {bytes({0xF4, 0x90, 0x80, 0x80}), 0, 0, false},  // above U+10FFFF
        {bytes({0xF5, 0x80, 0x80, 0x80}), 0, 0, false},
    };
    for (const Row& r : rows) {
        const char* p = r.in.data();
        if (r.ok) {
            EXPECT_EQ(qo::decodeUtf8Char(p, r.in.data() + r.in.size()), r.cp);
            EXPECT_EQ(size_t(p - r.in.data()), r.used);
            const char* q = r.in.data() + r.in.size();
            EXPECT_EQ(qo::prevUtf8Char(q, r.in.data()), r.cp);
            EXPECT_EQ(q, r.in.data());
        } else {
            EXPECT_THROW(qo::decodeUtf8Char(p, r.in.data() + r.in.size()), std::runtime_error);
        }
    }
}

TEST(Strutil, Utf16Utf32AndWideConversions) {
    auto u16 = [](std::initializer_list<uint16_t> u) {
        std::vector<uint16_t> v(u);
        return qo::utf16_to_utf8(v.data(), v.data() + v.size());
    };
    EXPECT_EQ(u16({0x0800}), bytes({0xE0, 0xA0, 0x80}));
    EXPECT_EQ(u16({0xFFFD}), bytes({0xEF, 0xBF, 0xBD}));
    EXPECT_EQ(u16({0xD83D, 0xDE00}), bytes({0xF0, 0x9F, 0x98, 0x80}));
    EXPECT_THROW(u16({0xDC00}), std::runtime_error);
    EXPECT_THROW(u16({0xD800}), std::runtime_error);
    auto u32 = [](uint32_t v) { return qo::utf32_to_utf8(&v, &v + 1); };
    EXPECT_EQ(u32(0x7FF), bytes({0xDF, 0xBF}));
    EXPECT_EQ(u32(0x800), bytes({0xE0, 0xA0, 0x80}));
    EXPECT_EQ(u32(0x10000), bytes({0xF0, 0x90, 0x80, 0x80}));
    EXPECT_EQ(u32(0x7FFFFFFF), bytes({0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}));
    EXPECT_THROW(u32(0x80000000u), std::runtime_error);
    std::string text = "caf" + bytes({0xC3, 0xA9}) + bytes({0xF0, 0x9F, 0x98, 0x80});
    std::wstring w = qo::utf8_to_wstr(text);
    EXPECT_EQ(w, std::wstring(L"caf\u00e9\U0001F600"));
    EXPECT_EQ(qo::wstr_to_utf8(w), text);
    EXPECT_EQ(qo::wstr_to_utf8(L"coui://ui/"), "coui://ui/");
}

TEST(Strutil, SplitReplaceAndCase) {
    std::vector<std::string> out;
    qo::split("a,b,", ',', out);
    EXPECT_EQ(out, (std::vector<std::string>{"a", "b"}));
    qo::split("a,,c", ',', out);  // appends
    EXPECT_EQ(out.size(), 5u);
    qo::split("a,b,", std::string(","), out);
    EXPECT_EQ(out, (std::vector<std::string>{"a", "b", ""}));
    qo::split("", std::string(","), out);
    EXPECT_EQ(out, (std::vector<std::string>{""}));
    qo::split("  one two\tthree ", out);
    EXPECT_EQ(out, (std::vector<std::string>{"one", "two", "three"}));
    std::string s = "abc";
    EXPECT_FALSE(qo::replace(s, "x", "y"));
    EXPECT_TRUE(qo::replace(s, "", ">"));
    EXPECT_EQ(s, ">abc");
    std::string t = "aaa";
    EXPECT_EQ(qo::replaceAll(t, "a", "aa"), 3u);
    EXPECT_EQ(t, "aaaaaa");
    EXPECT_EQ(qo::replaceAll(t, "", "x"), 0u);
    EXPECT_EQ(qo::strUpper("coherent-Log"), "COHERENT-LOG");
    EXPECT_EQ(qo::strLower("ABC"), "abc");
}

TEST(Strutil, StringRangeStreamReadsInPlace) {
    std::string text = "12 ab";
    qo::StringRangeStream in(text);
    int n = 0;
    in >> n;
    EXPECT_EQ(n, 12);
    EXPECT_EQ(in.get(), ' ');
    EXPECT_EQ(in.get(), 'a');
    EXPECT_TRUE(in.putback('a'));
    EXPECT_EQ(in.peek(), 'a');
    in.seekg(0);
    EXPECT_TRUE(in.fail());
    qo::StringRange r("a b");
    EXPECT_EQ(r.afterFirstWhiteSpace(), r.begin + 2);
    EXPECT_EQ(qo::StringRange("ab").afterLastWhiteSpace(), nullptr);
}

} // namespace
