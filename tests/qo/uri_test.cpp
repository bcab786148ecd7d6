/*
 * Tests splitting a URI into views and the helpers built on that split. A text goes through
 * qo::Uri, whose authority feeds UriAuthority, while UriQuery walks the parameters of a query
 * string. Tables fix individual results, and a random test checks that the views plus their
 * delimiters give back the input. The remaining tests cover percent-encoding, editing parameters
 * in a whole URI, and schemes stacked with "+".
 */
#include "qo/uri.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// nullptr: the component is absent.
struct ParseCase {
    const char* text;
    const char* scheme;
    const char* authority;
    const char* path;
    const char* query;
    const char* fragment;
};

// A null expected means absent, and an empty string means present with no text. "x?" has an empty
// query while "x" has none, and the view is empty in both, so the flag has to be checked
// separately.
void expectComponent(const char* what, bool present, qo::StringRange view, const char* expected) {
    SCOPED_TRACE(what);
    if (!expected) {
        EXPECT_FALSE(present);
        EXPECT_TRUE(view.empty());
    } else {
        EXPECT_TRUE(present);
        EXPECT_EQ(view.str(), expected);
    }
}

TEST(Uri, ParsesComponents) {
    // A scheme must start with a letter and reach its colon without a space or slash, so "1s:x",
    // "a b:c" and "/a:b" are all path. The first "#" starts the fragment, and later "?" and "#"
    // characters belong to it: "?q#f?g#h" gives query "q" and fragment "f?g#h".
    const ParseCase cases[] = {
        {"s://u:p@h:81/a/b?x=1&y#f", "s", "u:p@h:81", "/a/b", "x=1&y", "f"},
        {"x?", nullptr, nullptr, "x", "", nullptr},
        {"x", nullptr, nullptr, "x", nullptr, nullptr},
        {"x#", nullptr, nullptr, "x", nullptr, ""},
        {"//h", nullptr, "h", "", nullptr, nullptr},
        {"mailto:a", "mailto", nullptr, "a", nullptr, nullptr},
        {"a b:c", nullptr, nullptr, "a b:c", nullptr, nullptr},
        {":x", nullptr, nullptr, ":x", nullptr, nullptr},
        {"", nullptr, nullptr, "", nullptr, nullptr},
        {"s:", "s", nullptr, "", nullptr, nullptr},
        {"s://", "s", "", "", nullptr, nullptr},
        {"s:///p", "s", "", "/p", nullptr, nullptr},
        {"s:/p", "s", nullptr, "/p", nullptr, nullptr},
        {"1s:x", nullptr, nullptr, "1s:x", nullptr, nullptr},
        {"a+b-c.d:x", "a+b-c.d", nullptr, "x", nullptr, nullptr},
        {"scheme", nullptr, nullptr, "scheme", nullptr, nullptr},
        {"s://h?q#f?g#h", "s", "h", "", "q", "f?g#h"},
        {"s://h#f", "s", "h", "", nullptr, "f"},
        {"?#", nullptr, nullptr, "", "", ""},
        {"/a:b", nullptr, nullptr, "/a:b", nullptr, nullptr},
        {"s:?q", "s", nullptr, "", "q", nullptr},
        {"/", nullptr, nullptr, "/", nullptr, nullptr},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.text);
        qo::Uri u(c.text);
        expectComponent("scheme", u.hasScheme(), u.scheme, c.scheme);
        expectComponent("authority", u.hasAuthority(), u.authority, c.authority);
        // The path has no presence flag; it may be empty but it is part of every URI, so no row
        // uses null for it.
        EXPECT_EQ(u.path.str(), c.path);
        expectComponent("query", u.hasQuery(), u.query, c.query);
        expectComponent("fragment", u.hasFragment(), u.fragment, c.fragment);
    }
}

TEST(Uri, DefaultConstructedIsEmpty) {
    qo::Uri u;
    // Parsing again with no text set must leave every component absent.
    u.parse();
    EXPECT_FALSE(u.hasScheme());
    EXPECT_FALSE(u.hasAuthority());
    EXPECT_FALSE(u.hasQuery());
    EXPECT_FALSE(u.hasFragment());
    EXPECT_TRUE(u.path.empty());
}

// Components with their delimiters rebuild the text exactly, for random texts made mostly of
// delimiters.
TEST(Uri, ComponentsRebuildTheInput) {
    const std::string alphabet = ":/?#@&=+.-a1 %[]";
    std::mt19937 rng(7);
    for (int i = 0; i < 5000; ++i) {
        std::string text;
        for (int n = int(rng() % 14); n > 0; --n) text += alphabet[rng() % alphabet.size()];
        // About one text in eight gets a byte of any value, including NUL and bytes above 127,
        // which the alphabet lacks.
        if (rng() % 8 == 0) text += char(rng() % 256);
        qo::Uri u(text);
        std::string rebuilt;
        // Each delimiter is added only when its component is reported present. A parser that
        // mistook an empty query for a missing one would lose the "?" here and fail the
        // comparison.
        if (u.hasScheme()) rebuilt += u.scheme.str() + ":";
        if (u.hasAuthority()) rebuilt += "//" + u.authority.str();
        rebuilt += u.path.str();
        if (u.hasQuery()) rebuilt += "?" + u.query.str();
        if (u.hasFragment()) rebuilt += "#" + u.fragment.str();
        ASSERT_EQ(rebuilt, text);
        // Every view lies inside the text.
        for (qo::StringRange v : {u.scheme, u.authority, u.path, u.query, u.fragment}) {
            ASSERT_GE(v.begin, u.text.begin);
            ASSERT_LE(v.end, u.text.end);
            ASSERT_LE(v.begin, v.end);
        }

        qo::UriAuthority a(u.authority);
        std::string auth;
        // The delimiters of an authority are detected from gaps between the views. In "h:" the
        // port is empty but begins one past the end of the host, so the colon is restored. In "@h"
        // the host begins after the start of the text, so the "@" is restored although the user is
        // empty.
        if (a.host.begin != a.text.begin) {  // user information ended by "@"
            auth = a.user.str();
            if (a.password.begin != a.user.end) auth += ":" + a.password.str();
            auth += "@";
        }
        auth += a.host.str();
        if (a.port.begin != a.host.end) auth += ":" + a.port.str();
        ASSERT_EQ(auth, u.authority.str()) << text;
    }
}

TEST(Uri, ParsesAuthorities) {
    struct Case {
        const char* text;
        const char* user;
        const char* password;
        const char* host;
        const char* port;
    };
    // The first "@" ends the user information, so "u@a@b" has host "a@b". A colon before it
    // separates the password, which is why "h:8@x" has user "h". After it, the first colon starts
    // the port and later ones stay in it, as in "u@h:1:2".
    const Case cases[] = {
        {"u:p@h:81", "u", "p", "h", "81"},
        {"h:8@x", "h", "8", "x", ""},
        {"[::1]:80", "", "", "[", ":1]:80"},
        {"h", "", "", "h", ""},
        {"h:", "", "", "h", ""},
        {"u@h", "u", "", "h", ""},
        {"u@", "u", "", "", ""},
        {"u@h:1:2", "u", "", "h", "1:2"},
        {"u@a@b", "u", "", "a@b", ""},
        {"", "", "", "", ""},
        {":p@h", "", "p", "h", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        qo::UriAuthority a(c.text);
        EXPECT_EQ(a.user.str(), c.user);
        EXPECT_EQ(a.password.str(), c.password);
        EXPECT_EQ(a.host.str(), c.host);
        EXPECT_EQ(a.port.str(), c.port);
    }
}

TEST(Uri, IteratesQueryParameters) {
    struct Case {
        const char* query;
        std::vector<std::pair<std::string, std::string>> params;
    };
    // Empty parts between "&" signs are skipped, but "=x" is kept as a parameter with an empty
    // name. The first "=" splits name from value, so "a==b" has the value "=b".
    const Case cases[] = {
        {"x=1&y", {{"x", "1"}, {"y", ""}}},
        {"", {}},
        {"&&&", {}},
        {"&&a=1&&b=&", {{"a", "1"}, {"b", ""}}},
        {"=x&a==b", {{"", "x"}, {"a", "=b"}}},
        {"a", {{"a", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        qo::UriQuery q(c.query);
        std::vector<std::pair<std::string, std::string>> seen;
        // name and value describe the current parameter and change with each parseNext(), so both
        // are copied out as strings on every step.
        for (q.parseFirst(); !q.atEnd(); q.parseNext()) seen.emplace_back(q.name.str(), q.value.str());
        EXPECT_EQ(seen, c.params);
    }
    qo::UriQuery q("a=1&b=2&b=3");
    // find() stops at the first match and leaves value on it, so the later "b=3" is not seen. The
    // search is case-sensitive.
    ASSERT_TRUE(q.find("b"));
    EXPECT_EQ(q.value.str(), "2");
    EXPECT_FALSE(q.find("B"));
    EXPECT_FALSE(q.find("c"));
}

TEST(Uri, EncodesEveryByte) {
    const std::string unreserved = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._~-";
    const char* hex = "0123456789abcdef";
    for (int b = 0; b < 256; ++b) {
        // Built with an explicit length, because a C string could not carry the NUL byte.
        const std::string one(1, char(b));
        SCOPED_TRACE(b);
        const bool passes = unreserved.find(char(b)) != std::string::npos;
        // The high four bits select the first digit and the low four the second, so byte 0xe9
        // becomes "%e9" in lower case.
        const std::string escaped = {'%', hex[b >> 4], hex[b & 15]};
        EXPECT_EQ(qo::uriEncode(one, false, ""), passes ? one : escaped);
        EXPECT_EQ(qo::uriEncode(one, true, ""), passes ? one : b == ' ' ? "+" : escaped);
        // Any byte named in extra passes (NUL cannot be named).
        if (b) {
            EXPECT_EQ(qo::uriEncode(one, false, one.c_str()), one);
        }
    }
    std::string all;
    for (int b = 0; b < 256; ++b) all += char(b);
    std::string encoded = qo::uriEncode(all, false, "");
    // 26 + 26 + 10 letters and digits plus "._~-" make 66 bytes that stay single. The other 190
    // take three characters each, for a total of 636.
    EXPECT_EQ(encoded.size(), 66 + 3 * (256 - 66));
}

TEST(Uri, EncodingCases) {
    struct Case {
        const char* text;
        bool plus;
        const char* extra;
        const char* expected;
    };
    // Characters in extra pass unchanged, and that takes precedence over plus: with a space in
    // extra, "a b" stays as it is even though plus is true.
    const Case cases[] = {
        {"a b", false, "", "a%20b"},
        {"a b", true, "", "a+b"},
        {"\xe9", false, "", "%e9"},
        {"~._-", false, "", "~._-"},
        {"/'!*:(),", false, "/'!*:(),", "/'!*:(),"},
        {"/'!*:(),", false, "", "%2f%27%21%2a%3a%28%29%2c"},
        {"a b", true, " ", "a b"},
        {"", true, "", ""},
        {"0a1b2c3d/x y", false, "/'!*:(),", "0a1b2c3d/x%20y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(qo::uriEncode(c.text, c.plus, c.extra), c.expected);
    }
    std::string out = "x=";
    // Appends after the "x=" already in out and encodes only the new text.
    qo::uriEncodeAppend(out, "a&b", false, "");
    EXPECT_EQ(out, "x=a%26b");
}

TEST(Uri, ReadsAndEditsParameters) {
    struct Case {
        // Only 's' uses value; the erase and get rows leave it empty.
        char op;  // 's' set, 'e' erase, 'g' get
        const char* uri;
        const char* name;
        const char* value;
        const char* expected;
    };
    // Setting replaces the first match and removes later ones, so "a=1&b=2&a=3" becomes "a=9&b=2";
    // an empty value writes the bare name. A name not yet present goes at the end of the query,
    // before the fragment. Erasing the last parameter removes the "?" as well. Reading returns the
    // raw text, so "%41" is not decoded, and a "?" after "#" starts no query.
    const Case cases[] = {
        {'s', "p?a=1&b=2&a=3#f", "a", "9", "p?a=9&b=2#f"},
        {'s', "p?a=1&b=2&a=3#f", "a", "", "p?a&b=2#f"},
        {'s', "p", "c", "1", "p?c=1"},
        {'s', "p?b=&&c#f", "a", "1", "p?b=&c&a=1#f"},
        {'s', "s://h/p?#f", "a", "1", "s://h/p?a=1#f"},
        {'s', "p?A=1", "a", "2", "p?A=1&a=2"},
        {'e', "p?a=1&b=2#f", "b", "", "p?a=1#f"},
        {'e', "p?a=1#f", "a", "", "p#f"},
        {'e', "p?a=1&a=2&&b", "a", "", "p?b"},
        {'e', "p?#f", "a", "", "p#f"},
        {'e', "p", "a", "", "p"},
        {'g', "p?a=1&b", "b", "", ""},
        {'g', "p?a=1&b", "c", "", ""},
        {'g', "p?a=1&b&a=2", "a", "", "1"},
        {'g', "p?a=%41#a=2", "a", "", "%41"},
        {'g', "p#?a=1", "a", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, c.op) + " " + c.uri + " " + c.name);
        std::string got = c.op == 's'   ? qo::uriSetParameter(c.uri, c.name, c.value)
                          : c.op == 'e' ? qo::uriEraseParameter(c.uri, c.name)
                                        : qo::uriGetParameter(c.uri, c.name);
        EXPECT_EQ(got, c.expected);
    }
    EXPECT_EQ(qo::uriEraseParameter(qo::uriEraseParameter("p?a=1&b=2#f", "a"), "b"), "p#f");
}

TEST(Uri, SchemeStack) {
    struct Case {
        const char* uri;
        const char* top;
        const char* pop;
    };
    // The top is the scheme up to its first "+", or all of it if there is none. Popping removes
    // that part with its "+" or ":", so "a+b+c:" leaves "b+c:". A text without a scheme has an
    // empty top and comes back unchanged.
    const Case cases[] = {
        {"a+b:x", "a", "b:x"},
        {"a:x", "a", "x"},
        {"zip+s://h/x", "zip", "s://h/x"},
        {"/a/b", "", "/a/b"},
        {"", "", ""},
        {"a+b+c:", "a", "b+c:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(qo::uriTopScheme(c.uri), c.top);
        EXPECT_EQ(qo::uriPopScheme(c.uri), c.pop);
    }
    EXPECT_EQ(qo::uriPushScheme("s://h/x", "zip"), "zip+s://h/x");
    // With no scheme to stack on, the new one is joined by ":" instead of "+". Popping removes
    // either separator, so both round trips below restore the input.
    EXPECT_EQ(qo::uriPushScheme("/a/b", "zip"), "zip:/a/b");
    EXPECT_EQ(qo::uriPushScheme("/a/b", ""), "/a/b");
    EXPECT_EQ(qo::uriPopScheme(qo::uriPushScheme("s://h/x", "zip")), "s://h/x");
    EXPECT_EQ(qo::uriPopScheme(qo::uriPushScheme("h/x", "zip")), "h/x");
}

} // namespace
