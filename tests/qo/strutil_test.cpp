/*
 * Checks text formatting, escaping, UTF conversion, splitting, replacing and in-place reading.
 * Most tests compare fixed inputs with exact bytes. Two go further: escaped text is handed to a
 * real bash and must come back unchanged, and every Unicode scalar value is sent through the
 * encoders and decoders in both directions. Malformed UTF-8 must throw when read forwards as well
 * as backwards.
 */
#include "qo/strutil.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace {

// Builds a string from numeric byte values, which allows zero bytes and values above 127 without
// hex escapes running into the letters after them.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s += char(c);
    return s;
}

TEST(Strutil, PrintfTakesASecondPassForLongText) {
    std::string arg(300, 'x');
    EXPECT_EQ(qo::stringprintf("<%s>", arg.c_str()), "<" + arg + ">");
    std::string out = "a";
    // This overload appends to its first argument, so the "a" already there stays in front.
    qo::stringprintf(out, "%d-%s", 5, "b");
    EXPECT_EQ(out, "a5-b");
}

TEST(Strutil, Escapes) {
    std::ostringstream c;
    // Tab has a short escape, while 0xC3 and the zero byte become two-digit hex. The zero byte
    // must not end the text early.
    c << qo::CStrEscape(bytes({'a', 9, 0xC3, '"', '\\', 0}));
    EXPECT_EQ(c.str(), "a\\t\\xc3\\\"\\\\\\x00");
    // Each newline becomes two characters, so 5000 of them must give 10000 with nothing cut off in
    // long output.
    std::string big(5000, '\n');
    std::ostringstream many;
    many << qo::CStrEscape(big);
    EXPECT_EQ(many.str().size(), 10000u);
    std::ostringstream b;
    b << qo::BashEscape("a b;$x\"\t!");
    // Most special characters get a backslash, but the tab is written as $'\x09', bash's quoting
    // form for hex codes.
    EXPECT_EQ(b.str(), "a\\ b\\;\\$x\\\"$'\\x09'\\!");
}

// Runs the command in bash and returns its standard output. Failures are reported as text in the
// result, so the caller's comparison fails without a separate error path.
std::string runBash(const std::string& command) {
    int fds[2];
    if (pipe(fds) != 0) return "(pipe failed)";
    pid_t pid = fork();
    if (pid < 0) return "(fork failed)";
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execl("/bin/bash", "bash", "--norc", "--noprofile", "-c", command.c_str(), static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit skips the exit handlers and stdio buffers inherited
        // from the test process, and 127 marks the run as failed.
        _exit(127);
    }
    // While the parent holds the write end open, read would never report the end of the output.
    close(fds[1]);
    std::string got;
    char buf[4096];
    // Reads to the end before waiting; a child blocked on a full pipe would otherwise never exit.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) got += "(bash failed)";
    return got;
}

// Escaped text pasted into a real bash command line must come back as exactly one word holding
// exactly those bytes, whatever they are (an empty text stays empty: no quotes are added).
TEST(Strutil, BashEscapeSurvivesARealShell) {
    std::mt19937 rng(5);
    std::vector<std::string> texts = {"plain", "a b", "*?'|<>&[]$(){}`;=\\\"", "!x #y ~z", "\n\t\r\x7f\x01",
                                      "$(touch /nonexistent/x); rm -rf ~", "caf\xc3\xa9"};
    std::string random;
    // Bytes run from 1 to 255. Zero is left out because the command is passed as a C string, which
    // ends there.
    for (int i = 0; i < 500; ++i) random += char(1 + rng() % 255);
    texts.push_back(random);
    for (const std::string& text : texts) {
        std::ostringstream cmd;
        // bash's printf repeats its format for each argument, so "a b" must print <a b><>. Split
        // into two words it would print <a><b><>. The final '' shows that the word ended where it
        // should.
        cmd << "printf '<%s>' " << qo::BashEscape(text) << " ''";
        EXPECT_EQ(runBash(cmd.str()), "<" + text + "><>") << cmd.str();
    }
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
            // Decoding moves p past the character, and the next check measures how many bytes that
            // took.
            EXPECT_EQ(qo::decodeUtf8Char(p, r.in.data() + r.in.size()), r.cp);
            EXPECT_EQ(size_t(p - r.in.data()), r.used);
            // Reading backwards starts one past the last byte and must stop exactly at the first.
            const char* q = r.in.data() + r.in.size();
            EXPECT_EQ(qo::prevUtf8Char(q, r.in.data()), r.cp);
            EXPECT_EQ(q, r.in.data());
        } else {
            // The failing rows cover an overlong form, a lone continuation byte, a cut-off
            // sequence, a wrong second byte and values outside the Unicode range.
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
    // A low surrogate without a high one before it, and below, a high one with nothing after it.
    EXPECT_THROW(u16({0xDC00}), std::runtime_error);
    EXPECT_THROW(u16({0xD800}), std::runtime_error);
    auto u32 = [](uint32_t v) { return qo::utf32_to_utf8(&v, &v + 1); };
    EXPECT_EQ(u32(0x7FF), bytes({0xDF, 0xBF}));
    EXPECT_EQ(u32(0x800), bytes({0xE0, 0xA0, 0x80}));
    EXPECT_EQ(u32(0x10000), bytes({0xF0, 0x90, 0x80, 0x80}));
    // The encoder takes values up to 31 bits, using as many as six bytes. That is wider than the
    // decoder, which refuses lead bytes such as 0xF5.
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
    // With a char separator, the empty piece after the last comma is dropped and the results are
    // appended: two pieces here plus three from "a,,c" make five.
    qo::split("a,b,", ',', out);
    EXPECT_EQ(out, (std::vector<std::string>{"a", "b"}));
    qo::split("a,,c", ',', out);  // appends
    EXPECT_EQ(out.size(), 5u);
    // With a string separator, the vector is replaced and the trailing empty piece is kept, so
    // even an empty text gives one piece.
    qo::split("a,b,", std::string(","), out);
    EXPECT_EQ(out, (std::vector<std::string>{"a", "b", ""}));
    qo::split("", std::string(","), out);
    EXPECT_EQ(out, (std::vector<std::string>{""}));
    qo::split("  one two\tthree ", out);
    EXPECT_EQ(out, (std::vector<std::string>{"one", "two", "three"}));
    std::string s = "abc";
    EXPECT_FALSE(qo::replace(s, "x", "y"));
    // An empty search text matches at the start, so replace inserts there, whereas replaceAll
    // below does nothing and returns 0.
    EXPECT_TRUE(qo::replace(s, "", ">"));
    EXPECT_EQ(s, ">abc");
    std::string t = "aaa";
    // Inserted text is not searched again; otherwise replacing "a" with "aa" would never finish.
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
    // Seeking is not supported and sets the fail state, so nothing more is read from the stream.
    in.seekg(0);
    EXPECT_TRUE(in.fail());
    qo::StringRange r("a b");
    // Index 2 is the "b" just after the space. Without any white space the result is null, as the
    // next check shows.
    EXPECT_EQ(r.afterFirstWhiteSpace(), r.begin + 2);
    EXPECT_EQ(qo::StringRange("ab").afterLastWhiteSpace(), nullptr);
}

// Every scalar value through UTF-32 and UTF-16 to UTF-8, then decoded forwards and backwards and
// through wide text: the encoders and both decoders agree on all of them.
TEST(Strutil, EveryCodePointRoundTrips) {
    std::vector<uint32_t> all;
    std::vector<uint16_t> units;
    for (uint32_t c = 0; c <= 0x10FFFF; ++c) {
        // Surrogates are not characters of their own and have no valid UTF-8 form.
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        all.push_back(c);
        if (c < 0x10000) {
            units.push_back(uint16_t(c));
        } else {
            // For 0x1F600, subtracting 0x10000 leaves 0xF600, whose upper bits are 0x3D, giving
            // 0xD83D. The low ten bits are 0x200, giving 0xDE00; the subtraction does not alter
            // them.
            units.push_back(uint16_t(0xD800 + ((c - 0x10000) >> 10)));
            units.push_back(uint16_t(0xDC00 | (c & 0x3FF)));
        }
    }
    std::string utf8 = qo::utf32_to_utf8(all.data(), all.data() + all.size());
    EXPECT_EQ(qo::utf16_to_utf8(units.data(), units.data() + units.size()), utf8);
    const char* p = utf8.data();
    const char* end = utf8.data() + utf8.size();
    size_t i = 0;
    while (p != end && i < all.size()) ASSERT_EQ(qo::decodeUtf8Char(p, end), all[i++]);
    // Together with the next check this shows that the bytes and the expected values ran out at
    // the same moment.
    EXPECT_EQ(i, all.size());
    EXPECT_EQ(p, end);
    while (p != utf8.data()) ASSERT_EQ(qo::prevUtf8Char(p, utf8.data()), all[--i]);
    EXPECT_EQ(i, 0u);
    std::wstring wide = qo::utf8_to_wstr(utf8);
    // One wide character per code point, which requires a 32-bit wchar_t as on Linux.
    ASSERT_EQ(wide.size(), all.size());
    EXPECT_EQ(qo::wstr_to_utf8(wide), utf8);
}

TEST(Strutil, StepBackRefusesWhatIsNotOneCharacter) {
    // Stepping back has to count continuation bytes until it meets a lead byte, and that lead must
    // announce exactly this count. In the fourth row 0xE0 promises two continuation bytes but only
    // one follows.
    const std::string rows[] = {
        bytes({0x80}),                    // a continuation byte reaching the start
        bytes({0xC3}),                    // a lead byte with nothing after it
        bytes({'a', 0xA9}),               // an ASCII byte before a continuation
        bytes({0xE0, 0xA9}),              // a three-byte lead before one continuation
        bytes({0xC2, 0x80, 0x80}),        // a two-byte lead before two
        bytes({0x80, 0x80, 0x80, 0x80}),  // four continuation bytes
        bytes({0xC0, 0x80}),
        bytes({0xF5, 0x80, 0x80, 0x80}),
        bytes({0xED, 0xA0, 0x80}),        // an encoded surrogate
        bytes({0xF4, 0x90, 0x80, 0x80}),  // above U+10FFFF
    };
    for (const std::string& r : rows) {
        const char* p = r.data() + r.size();
        EXPECT_THROW(qo::prevUtf8Char(p, r.data()), std::runtime_error) << testing::PrintToString(r);
    }
}

} // namespace
