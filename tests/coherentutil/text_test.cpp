#include "coherentutil/text.h"

#include <gtest/gtest.h>

using namespace coherentutil;

TEST(WideTextTest, RoundTripsEveryPlane) {
    std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z";  // a é € 😀 z
    std::wstring wide = toWide(text);
    ASSERT_EQ(wide, (std::wstring{L'a', wchar_t(0xE9), wchar_t(0x20AC), wchar_t(0x1F600), L'z'}));
    EXPECT_EQ(toUtf8(wide), text);
    EXPECT_EQ(toUtf8(wide.c_str()), text);
}

TEST(WideTextTest, BrokenUtf8BecomesReplacementCharacters) {
    struct Case {
        std::string in;
        std::wstring out;
    } cases[] = {
        {"\xff", {wchar_t(0xFFFD)}},
        {"a\xc3", {L'a', wchar_t(0xFFFD)}},             // cut sequence
        {"\xc0\xaf", {wchar_t(0xFFFD), wchar_t(0xFFFD)}},  // overlong "/"
        {"\xed\xa0\x80", {wchar_t(0xFFFD), wchar_t(0xFFFD), wchar_t(0xFFFD)}},  // surrogate
    };
    for (const auto& c : cases) EXPECT_EQ(toWide(c.in), c.out) << c.in;
    EXPECT_EQ(toUtf8(std::wstring{wchar_t(0xD800)}), "\xef\xbf\xbd");
}

TEST(PercentDecodeTest, Table) {
    struct Case {
        const char* in;
        std::string out;
    } cases[] = {
        {"a%20b", "a b"}, {"%2e%2E/x", "../x"}, {"100%", "100%"}, {"%zz", "%zz"}, {"%4", "%4"},
        {"%00", std::string(1, '\0')}, {"plain", "plain"},
    };
    for (const auto& c : cases) EXPECT_EQ(percentDecode(c.in), c.out) << c.in;
}

TEST(CEscapeTest, QuotesBackslashesAndControls) {
    EXPECT_EQ(cEscape("a\"b\\c\nd\x01"), "a\\\"b\\\\c\\nd\\x01");
    EXPECT_EQ(asciiUpper("Error-x"), "ERROR-X");
}
