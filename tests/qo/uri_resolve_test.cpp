/*
 * Exercises resolving a reference against a base and normalising a single text. Tables pin exact
 * results first, for the standard's examples, the known differences, the flag bits and the edge
 * cases. Random texts then check properties that should hold for any input: normalising twice
 * equals normalising once, a written authority survives, and relative stays relative. The random
 * tests parse inputs and results with qo::Uri, so they also rely on the parser being right.
 */
#include "qo/uri.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// The normalisation tests reuse this pair with no base; reference is then simply the input text.
struct ResolveCase {
    const char* reference;
    const char* expected;
};

// The normal and abnormal examples of RFC 3986 section 5.4.
TEST(UriResolve, StandardExamples) {
    // The last segment of the base path, "d;p", is dropped before a relative path is joined. So
    // "../g" becomes "/b/c/../g" and then "/b/g". Surplus ".." segments stop at the root, as
    // "../../../g" shows.
    const char* base = "s://h/b/c/d;p?q";
    const ResolveCase cases[] = {
        {"g:h", "g:h"},
        {"g", "s://h/b/c/g"},
        {"./g", "s://h/b/c/g"},
        {"g/", "s://h/b/c/g/"},
        {"/g", "s://h/g"},
        {"//g", "s://g"},
        {"?y", "s://h/b/c/d;p?y"},
        {"g?y", "s://h/b/c/g?y"},
        {"#s", "s://h/b/c/d;p?q#s"},
        {"g#s", "s://h/b/c/g#s"},
        {"g?y#s", "s://h/b/c/g?y#s"},
        {";x", "s://h/b/c/;x"},
        {"g;x", "s://h/b/c/g;x"},
        {"g;x?y#s", "s://h/b/c/g;x?y#s"},
        {"", "s://h/b/c/d;p?q"},
        {".", "s://h/b/c/"},
        {"./", "s://h/b/c/"},
        {"..", "s://h/b/"},
        {"../", "s://h/b/"},
        {"../g", "s://h/b/g"},
        {"../..", "s://h/"},
        {"../../", "s://h/"},
        {"../../g", "s://h/g"},
        {"../../../g", "s://h/g"},
        {"../../../../g", "s://h/g"},
        {"/./g", "s://h/g"},
        {"/../g", "s://h/g"},
        {"g.", "s://h/b/c/g."},
        {".g", "s://h/b/c/.g"},
        {"g..", "s://h/b/c/g.."},
        {"..g", "s://h/b/c/..g"},
        {"./../g", "s://h/b/g"},
        {"./g/.", "s://h/b/c/g/"},
        {"g/./h", "s://h/b/c/g/h"},
        {"g/../h", "s://h/b/c/h"},
        {"g;x=1/./y", "s://h/b/c/g;x=1/y"},
        {"g;x=1/../y", "s://h/b/c/y"},
        {"g?y/./x", "s://h/b/c/g?y/./x"},
        {"g?y/../x", "s://h/b/c/g?y/../x"},
        {"g#s/./x", "s://h/b/c/g#s/./x"},
        {"g#s/../x", "s://h/b/c/g#s/../x"},
        {"s:g", "s:g"},
    };
    for (const ResolveCase& c : cases) {
        SCOPED_TRACE(c.reference);
        EXPECT_EQ(qo::uriResolve(base, c.reference, 0), c.expected);
    }
}

// Where resolution with flags 0 knowingly differs from the RFC (which gives the second text).
TEST(UriResolve, DifferencesFromTheStandard) {
    struct Case {
        const char* base;
        const char* reference;
        const char* expected;
        const char* standard;
    };
    // Empty segments collapse, so "g//h" loses a slash. An empty reference still has the dots in
    // the base path removed. Without a root, surplus ".." segments are kept: "a/b" with "../../x"
    // joins to "a/../../x", where "a/.." cancels and "../x" is left.
    const Case cases[] = {
        {"s://h/b/c", "g//h", "s://h/b/g/h", "s://h/b/g//h"},
        {"s://h/a/./b", "", "s://h/a/b", "s://h/a/./b"},
        {"a/b", "../../x", "../x", "/x"},
        {"", "a/..", "", "/"},
        {"", "a/../b", "b", "/b"},
        {"", "../../x", "../../x", "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " + " + c.reference);
        EXPECT_EQ(qo::uriResolve(c.base, c.reference, 0), c.expected);
        // Fails as soon as a row starts to agree with the standard, so the table can't keep an
        // entry that is no longer a difference.
        EXPECT_NE(qo::uriResolve(c.base, c.reference, 0), c.standard);
    }
}

TEST(UriResolve, FlagsAndEdges) {
    struct Case {
        const char* base;
        const char* reference;
        int flags;
        const char* expected;
    };
    // Rows that share a base and reference but not flags show what a bit changes. With "?y" on
    // "?x", 0x1000 joins the queries to "x&y", while 0 replaces the old one. With "//h", 0x10
    // takes the base path but loses "?q", and 0x110 keeps it. For another host, "//k", 0x10 takes
    // nothing from the base, whereas 0x20 still takes the path.
    const Case cases[] = {
        {"s://h", "g", 0, "s://h/g"},
        {"s://h/b/c/d", "..", 0, "s://h/b/"},
        {"s://h/a", "g", 0, "s://h/g"},
        {"s://h/a?x", "?y", 0x1000, "s://h/a?x&y"},
        {"s://h/a?x", "?y", 0, "s://h/a?y"},
        {"s://h/a?x", "?", 0x1000, "s://h/a?x"},
        {"s://h/a?x#f", "", 0, "s://h/a?x"},
        {"s://h/b/c/d;p?q", "s:g", 0x45, "s://h/b/c/g"},
        {"s://h/b/c/d;p?q", "s:g", 0x5, "s://h/b/c/g"},
        {"s://h/b/c/d;p?q", "t:g", 0x5, "t:g"},
        {"s://h/b/c/d;p?q", "t:g", 0xa, "t://h/b/c/g"},
        {"s://h/b/c/d;p?q", "s:", 0x45, "s://h/b/c/d;p?q"},
        {"s://h/b/c/d;p?q", "s:", 0x5, "s://h/b/c/d;p"},
        {"s://h/b/c/d;p?q", "//h/g", 0x10, "s://h/g"},
        {"s://h/b/c/d;p?q", "//h", 0, "s://h"},
        {"s://h/b/c/d;p?q", "//k", 0x10, "s://k"},
        {"s://h/b/c/d;p?q", "//k", 0x20, "s://k/b/c/d;p"},
        {"s://h/b/c/d;p?q", "//k", 0x220, "s://k/b/c/d;p?q"},
        {"s://h/b/c/d;p?q", "//h", 0x110, "s://h/b/c/d;p?q"},
        {"s://h/b/c/d;p?q", "//h", 0x10, "s://h/b/c/d;p"},
        {"s://h/b/c/d;p?q", "g", 0x800, "s://h/b/c/g?q"},
        {"s://h/b/c/d;p?q", "d;p", 0x400, "s://h/b/c/d;p?q"},
        {"s://h/b/c/d;p?q", "g", 0x400, "s://h/b/c/g"},
        {"mailto:a", "b", 0, "mailto:b"},
        {"s:a/b", "c", 0, "s:a/c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " + " + c.reference + " flags " + std::to_string(c.flags));
        EXPECT_EQ(qo::uriResolve(c.base, c.reference, c.flags), c.expected);
    }
    std::string out = "prefix ";
    // This form appends to the string it is given, so text already in out must survive.
    qo::Uri("s://h/a").resolve(qo::Uri("b"), out, 0);
    EXPECT_EQ(out, "prefix s://h/b");
}

// A written authority is followed by a path that starts with "/", however the flags let the
// reference take the base's parts; and what has neither scheme nor authority stays relative.
TEST(UriResolve, KeepsAuthorityAndPathApartAndRelativeReferencesRelative) {
    struct Case {
        const char* base;
        const char* reference;
        int flags;
        const char* expected;
    };
    // A path joined to an authority gets a leading "/", or "h" and "x" would merge into the host
    // "hx". Without a scheme, "a/../b:c" shrinks to "b:c", which would read back as scheme "b", so
    // "./" goes in front. "b/c:d" needs no prefix because a slash precedes the colon, and "1:x"
    // needs none because a scheme can't start with a digit.
    const Case cases[] = {
        {"s://h/a", "t:x", 0x2, "t://h/x"},
        {"s://h", "t:x", 0x2, "t://h/x"},
        {"s://h/a", "t:../x", 0x2, "t://h/x"},
        {"s://h/a", "t:", 0x2, "t://h"},
        {"s:a/b", "//h", 0x20, "s://h/a/b"},
        {"s:a/b", "//h", 0x10, "s://h"},
        {"s:a", "//h/x", 0x20, "s://h/x"},
        {"", "a/../b:c", 0, "./b:c"},
        {"a/", "../b:c", 0, "./b:c"},
        {"", "./b:c", 0, "./b:c"},
        {"", "b/c:d", 0, "b/c:d"},
        {"", "1:x", 0, "1:x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " + " + c.reference + " flags " + std::to_string(c.flags));
        EXPECT_EQ(qo::uriResolve(c.base, c.reference, c.flags), c.expected);
    }
}

TEST(UriResolve, DotSegmentsThroughNormalisation) {
    // Paths with no authority and no scheme run through dot-segment removal unchanged otherwise.
    const ResolveCase cases[] = {
        {"/b/c/../../../g", "/g"},
        {"a/../b", "b"},
        {"a/..", ""},
        {"../../x", "../../x"},
        {".//x", "/x"},
        {"a//b///c", "a/b/c"},
        {"/..", "/"},
        {"/../", "/"},
        {"..", ".."},
        {"../a/../..", "../.."},
        {"a/b/../../..", ".."},
        {"./.", ""},
        {"/./", "/"},
        {"a/./b/.", "a/b/"},
        {"...", "..."},
        {"a/.../..", "a/"},
    };
    for (const ResolveCase& c : cases) {
        SCOPED_TRACE(c.reference);
        EXPECT_EQ(qo::uriNormalize(c.reference), c.expected);
    }
}

TEST(UriNormalize, Cases) {
    // In the first row the scheme and host become lower case but the user "U" does not. Port 80
    // stays because scheme "s" has no default port. "%7E" decodes to "~", and "b/.." cancels. In
    // the query, "%41" becomes "A", the empty part and the nameless "=2" go, and "b=" shortens to
    // "b". Malformed escapes are dropped, while "%26" stays escaped because a bare "&" would split
    // the parameter.
    const ResolveCase cases[] = {
        {"S://U@H:80/%7Ea/./b/../c?%41=1&&=2&b=#%7e", "s://U@h:80/~a/c?A=1&b#~"},
        {"ftp://h:21/", "ftp://h/"},
        {"ftp://h:2121/", "ftp://h:2121/"},
        {"FTP://h:21/", "ftp://h/"},
        {"http://h:80/", "http://h/"},
        {"https://h:443/", "https://h/"},
        {"gopher://h:70/", "gopher://h/"},
        {"http://h:443/", "http://h:443/"},
        {"http://h:/", "http://h/"},
        {"s://h/a/%2e%2E/b", "s://h/b"},
        {"s://h/a%zzb", "s://h/ab"},
        {"s://h/a%4", "s://h/a"},
        {"s://h/a%", "s://h/a"},
        {"s://:pw@h/", "s://h/"},
        {"s://u:p%41@h/", "s://u:pA@h/"},
        {"s://H%41st.EXAMPLE/", "s://hast.example/"},
        {"s://h/%2F", "s://h/"},
        {"s://h/a%2fb", "s://h/a/b"},
        {"s://h/a b", "s://h/a%20b"},
        {"s://h/%C3%A9", "s://h/%c3%a9"},
        {"s://h/?", "s://h/"},
        {"s://h/?&&", "s://h/"},
        {"s://h/?=1", "s://h/"},
        {"s://h/?a+b=c%20d", "s://h/?a+b=c+d"},
        {"s://h/?a=%2B", "s://h/?a=%2b"},
        {"s://h/?a=b&c=d%26e", "s://h/?a=b&c=d%26e"},
        {"s://h/?a=b=c", "s://h/?a=b%3dc"},
        {"s://h/#", "s://h/"},
        {"s://h/#a b/?", "s://h/#a%20b/?"},
        {"s:a/./b", "s:a/b"},
        {"", ""},
    };
    for (const ResolveCase& c : cases) {
        SCOPED_TRACE(c.reference);
        EXPECT_EQ(qo::uriNormalize(c.reference), c.expected);
    }
    // Normalising twice changes nothing more.
    for (const ResolveCase& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(qo::uriNormalize(c.expected), c.expected);
    }
}

// Escapes that decode to nothing leave no empty part behind, an "@" in a port is escaped so it
// cannot pass for the end of a user, and a first segment that would read as a scheme gets "./".
TEST(UriNormalize, OnceIsEnough) {
    const ResolveCase cases[] = {
        {"#%", ""},
        {"s://h/#%zz", "s://h/"},
        {"s://@:@", "s://:%40"},
        {"s://@h:1@x/", "s://h:1%40x/"},
        {"s://u@h:1@x/", "s://u@h:1%40x/"},
        {"http://h:%38%30/", "http://h/"},
        {"s://h:%zz/", "s://h/"},
        {"s://%zz@h/", "s://h/"},
        {"s://%zz:pw@h/", "s://h/"},
        {"http://h/?a=1&%zz&b=2", "http://h/?a=1&b=2"},
        {"s://h/?%zz=1&b", "s://h/?b"},
        {"s://h/?a=%zz", "s://h/?a"},
        {"s://h/?%zz", "s://h/"},
        {"a/../b:c", "./b:c"},
        {"b%3Ac", "./b:c"},
        {"./b:c", "./b:c"},
        {"b/c:d", "b/c:d"},
    };
    for (const ResolveCase& c : cases) {
        SCOPED_TRACE(c.reference);
        const std::string once = qo::uriNormalize(c.reference);
        EXPECT_EQ(once, c.expected);
        EXPECT_EQ(qo::uriNormalize(once), once);
    }
}

// Random texts over the bytes that matter to the parser and the recoding.
std::string randomUri(std::mt19937& rng) {
    // Pieces can combine across their borders: "%2" followed by "B" forms the valid escape "%2B",
    // while at the end of the text it is a broken one. "%25" yields a literal percent sign, which
    // has to stay escaped or a second pass would decode what follows it.
    static const std::string pieces[] = {"s",  "h",  "a",  "B",  ":",   "/",   "//", "?",   "#",   "@",  "%",  "%2",
                                         "%zz", "%41", "%3A", "%2F", "%2e", "%40", ".",  "..",  "&",  "=",  "+",  " ",
                                         "80", "~",  "http:", "s://", "%25", "[",  "!",  "\xe9"};
    // Both bounds are inclusive, hence the -1 for the last index. A count of zero gives the empty
    // text, which is a valid input here.
    std::uniform_int_distribution<size_t> count(0, 10), pick(0, std::size(pieces) - 1);
    std::string out;
    for (size_t i = count(rng); i > 0; --i) out += pieces[pick(rng)];
    return out;
}

TEST(UriNormalize, IsIdempotentAndKeepsRelativeReferencesRelativeOverRandomTexts) {
    // The fixed seed repeats the same sequence of texts with a given standard library, so a
    // failure can be reproduced.
    std::mt19937 rng(23);
    for (int i = 0; i < 50000; ++i) {
        const std::string text = randomUri(rng);
        const std::string once = qo::uriNormalize(text);
        ASSERT_EQ(qo::uriNormalize(once), once) << "input " << text;
        // Only one direction is checked: a text without a scheme must not gain one, for example
        // when "%3A" decodes to a colon in the first segment.
        if (!qo::Uri(text).hasScheme()) {
            ASSERT_FALSE(qo::Uri(once).hasScheme()) << "input " << text << " gave " << once;
        }
    }
}

// The result reads back with the authority that was written, and a reference resolved against a
// base that have no scheme between them stays relative.
TEST(UriResolve, KeepsTheWrittenAuthorityOverRandomTexts) {
    std::mt19937 rng(29);
    // Covers every combination of the low 13 bits, including ones that the tables don't list.
    std::uniform_int_distribution<int> flags(0, 0x1fff);
    for (int i = 0; i < 50000; ++i) {
        const std::string baseText = randomUri(rng), refText = randomUri(rng);
        const int f = flags(rng);
        const qo::Uri base(baseText), ref(refText);
        const std::string out = qo::uriResolve(baseText, refText, f);
        const qo::Uri result(out);
        // Holds both inputs, the flags and the output, which is all that is needed to turn a
        // failure into a table row.
        const std::string trace = baseText + " + " + refText + " flags " + std::to_string(f) + " gave " + out;
        const bool sameScheme = ref.hasScheme() && ref.scheme == base.scheme;
        const bool takesBase = !ref.hasScheme() || (f & 0x2) || ((f & 0x1) && sameScheme);
        if (ref.hasAuthority()) {
            ASSERT_TRUE(result.hasAuthority()) << trace;
            ASSERT_EQ(result.authority.str(), ref.authority.str()) << trace;
        } else if (takesBase && base.hasAuthority()) {
            ASSERT_TRUE(result.hasAuthority()) << trace;
            ASSERT_EQ(result.authority.str(), base.authority.str()) << trace;
        } else {
            ASSERT_FALSE(result.hasAuthority()) << trace;
        }
        if (!base.hasScheme() && !ref.hasScheme()) {
            ASSERT_FALSE(result.hasScheme()) << trace;
        }
    }
}

} // namespace
