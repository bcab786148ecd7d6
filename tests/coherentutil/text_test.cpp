/*
 * Checks percent decoding with a table: two-digit hex escapes in either case become single bytes,
 * and incomplete or invalid ones stay as written.
 */
#include "coherentutil/text.h"

#include <gtest/gtest.h>

TEST(PercentDecodeTest, Table) {
    struct Case {
        const char* in;
        std::string out;
    } cases[] = {
        {"a%20b", "a b"}, {"%2e%2E/x", "../x"}, {"100%", "100%"}, {"%zz", "%zz"}, {"%4", "%4"},
        {"%00", std::string(1, '\0')}, {"plain", "plain"}, {"%C3%A9", "\xc3\xa9"},
    };
    for (const auto& c : cases) EXPECT_EQ(coherentutil::percentDecode(c.in), c.out) << c.in;
}
