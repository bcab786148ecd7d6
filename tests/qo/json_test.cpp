/*
 * Checks how qo::Json turns text into values, writes values back as text, and converts and shares
 * them once made. Most cases go through three helpers: parse reads one value from a string,
 * compact writes it on one line, and errorOf gives the message of a failed read, so tables of
 * input and expected text can drive them. Two stream buffers defined here feed the reader in
 * pieces, and outcome condenses a read into one string that is compared with reading the whole
 * text at once. Writer cases often close the loop by parsing what was written.
 */
#include "qo/json.h"
#include "qo/strutil.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

using qo::Json;

namespace {

// Reads only the first value and drops the stream with whatever follows it, which is why the row
// "1.5.2" can pass with the value 1.5. What a read leaves behind has to be checked on a stream the
// test keeps.
Json parse(const std::string& text) {
    std::istringstream in(text);
    return Json::readFrom(in);
}

std::string compact(const Json& j) {
    std::ostringstream out;
    j.writeTo(out, -1, 0);
    return out.str();
}

// Catches only std::runtime_error, so any other exception type fails the test as uncaught. A read
// that succeeds gives a marker text that equals none of the expected messages, so the comparison
// fails and shows it.
std::string errorOf(const std::string& text) {
    try {
        parse(text);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(JsonReader, ValuesAndTheirCompactText) {
    struct Row { const char* in; const char* out; };
    const Row rows[] = {
        {"null", "null"},
        {"  true", "true"},
        {"false", "false"},
        {"0", "0"},
        {"-12", "-12"},
        {"3.5", "3.5"},
        {"1e3", "1000"},
        {"007", "7"},
        {"1.", "1"},
        {"0.1", "0.1"},
        {"1234567", "1234567"},
        {"9007199254740993", "9007199254740992"},
        {"1e300", "1e+300"},
        {"0.30000000000000004", "0.30000000000000004"},
        {"[]", "[]"},
        {"[true,null]", "[true,null]"},
        {"{}", "{}"},
        {"{\"a\":null}", "{}"},
        {"{\"a\":1,\"a\":2}", "{\"a\":2}"},
        {"{\"a\":1,\"a\":null}", "{}"},
        {"\"\\/\\v\"", "\"/\\u000b\""},
        {"\"tab\there\"", "\"tab\\there\""},
        {"\"\x7f\"", "\"\\u007f\""},
        {"\"\\ud83d\\ude00\"", "\"\\ud83d\\ude00\""},
        {"\"\xf0\x90\x80\x80\"", "\"\\ud800\\udc00\""},
        {"\"caf\xc3\xa9\"", "\"caf\\u00e9\""},
        {"[1,[2,[3]]]", "[1,[2,[3]]]"},
        {"-.5", "-0.5"},
        {"1E+2", "100"},
        {"2e-400", "0"},  // underflow is accepted, as by the stream extraction
        {"1.5.2", "1.5"},
        {"0x10", "0"},
        {"1e21", "1e+21"},
        {"\"\\u0000\"", "\"\\u0000\""},
        {"{\"\\u00e9\":[]}", "{\"\\u00e9\":[]}"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(compact(parse(r.in)), r.out);
    }
}

TEST(JsonReader, ErrorsHaveTheirExactMessages) {
    struct Row { const char* in; const char* message; };
    const Row rows[] = {
        {"", "EOF encountered while skipping whitespace"},
        {"[1,", "EOF encountered while skipping whitespace"},
        {"\"abc", "EOF encountered while reading Json string"},
        {"\"a\\", "EOF encountered while reading Json string"},
        {"{1:2}", "Invalid key in Json object, must be a quoted string"},
        {"{\"a\":1,}", "Invalid key in Json object, must be a quoted string"},
        {"{\"a\" 1}", "Invalid character following key in Json object, expected ':'"},
        {"[1 2]", "Invalid character following value in Json array, expected ',' or ']'"},
        {"[1,]", "invalid character encountered while reading Json value"},
        {"+1", "invalid character encountered while reading Json value"},
        {".5", "invalid character encountered while reading Json value"},
        {"\xc3\xa9", "invalid character encountered while reading Json value"},
        {"nullx", "invalid token encountered while reading Json value: nullx"},
        {"True", "invalid token encountered while reading Json value: True"},
        {"-", "Parse of number failed while reading Json string"},
        {"1e", "Parse of number failed while reading Json string"},
        {"-e5", "Parse of number failed while reading Json string"},
        {"1e400", "Parse of number failed while reading Json string"},
        {"-1e400", "Parse of number failed while reading Json string"},
        {"{\"\xff\":1}", "malformed UTF-8 sequence"},  // keys too: the writer could not write it back
        {"{\"\xed\xa0\x80\":1}", "malformed UTF-8 sequence"},
        {"\"\\q\"", "invalid \\ escape in Json string"},
        {"\"\\u12g4\"", "invalid hex digit following \\u escape in Json string"},
        {"\"\\udc00\"", "malformed UTF-16 sequence"},
        {"\"\\ud800x\"", "malformed UTF-16 sequence"},
        {"\"\\ud800\\u0041\"", "malformed UTF-16 sequence"},
        {"\"\xc3\x28\"", "malformed UTF-8 sequence"},
        {"\"\xed\xa0\x80\"", "malformed UTF-8 sequence"},  // an encoded surrogate
        {"\"\xf4\x90\x80\x80\"", "malformed UTF-8 sequence"},  // above U+10FFFF
    };
    for (const Row& r : rows) EXPECT_EQ(errorOf(r.in), r.message) << r.in;
    // Only the presence of an error is checked here; the message is left open.
    EXPECT_NE(errorOf("{\"a\":1 x"), "(no error)");
}

TEST(JsonReader, DeepNestingThrowsInsteadOfOverflowingTheStack) {
    // Exactly kMaxDepth open arrays must still be accepted, which pins the limit from below; the
    // cases after it go past the limit.
    std::string ok(Json::kMaxDepth, '[');
    ok += std::string(Json::kMaxDepth, ']');
    EXPECT_NO_THROW(parse(ok));
    // None of these brackets is closed, so getting the depth message rather than the EOF one shows
    // that the reader stops at the limit instead of descending to the end of the text.
    std::string deep(100000, '[');
    EXPECT_EQ(errorOf(deep), "Json value nested deeper than 512 levels");
    std::string objects;
    for (int i = 0; i < 1000; ++i) objects += "{\"a\":";
    EXPECT_EQ(errorOf(objects), "Json value nested deeper than 512 levels");
}

TEST(JsonReader, LeavesTheRestOfTheStream) {
    std::istringstream in("null, 12abc \"s\"x");
    EXPECT_TRUE(Json::readFrom(in).isNull());
    EXPECT_EQ(in.peek(), ',');
    // The reader skips whitespace before a value but not separators, so the caller has to take the
    // comma away before the next read.
    in.get();
    EXPECT_EQ(Json::readFrom(in).asNumber(), 12);
    EXPECT_EQ(in.peek(), 'a');
    std::string word;
    in >> word;
    EXPECT_EQ(Json::readFrom(in).asString(), "s");
    EXPECT_EQ(in.get(), 'x');
    qo::StringRangeStream borrowed("[1] tail");
    EXPECT_EQ(Json::readFrom(borrowed).arrayLength(), 1u);
    EXPECT_EQ(borrowed.get(), ' ');
    // Hexadecimal is not a number form here: the number ends after the 0 and the x stays in the
    // stream.
    qo::StringRangeStream hex("0x10");
    EXPECT_EQ(Json::readFrom(hex).asNumber(), 0);
    EXPECT_EQ(hex.get(), 'x');
}

// Configuration and manifests are read from files: values one after another, then the end.
TEST(JsonReader, ReadsValuesFromAFileOneAfterAnother) {
    testsupport::TempDir dir;
    std::string path = dir / "values.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is opened for reading.
    std::ofstream(path) << "{\"a\":[true,null]} 7\n\"three\"";
    {
        std::ifstream in(path);
        Json first = Json::readFrom(in);
        EXPECT_EQ(compact(first.get("a")), "[true,null]");
        EXPECT_EQ(in.peek(), ' ');
        EXPECT_EQ(Json::readFrom(in).asNumber(), 7);
        EXPECT_EQ(Json::readFrom(in).asString(), "three");
        // With only the end left, a read throws rather than giving a null value, so a loop over
        // values has to look for the end itself.
        EXPECT_THROW(Json::readFrom(in), std::runtime_error);
    }
}

// Stream buffers the reader meets besides whole texts: a file's buffer refilled a few bytes at a
// time, so that every token is cut at some point, and a buffer without a get area that hands out
// one character per call. Each reads as the whole text does, errors and what is left included.
class SmallChunks : public std::streambuf {
public:
    // chunk must be from 1 to 16: underflow copies up to that many bytes into mWindow without a
    // check of its own, and a chunk of 0 would hand out a character from an empty window.
    SmallChunks(std::string text, size_t chunk) : mText(std::move(text)), mChunk(chunk) {}

protected:
    // Refills only when the window is used up, since underflow may be called again without the
    // character being consumed. With a chunk of 3, "[1,2" arrives as "[1," and then "2". Each
    // refill overwrites the window and starts the get area at its first byte, so characters of the
    // previous chunk can no longer be put back.
    int_type underflow() override {
        if (gptr() && gptr() < egptr()) return traits_type::to_int_type(*gptr());
        if (mAt >= mText.size()) return traits_type::eof();
        size_t n = std::min(mChunk, mText.size() - mAt);
        memcpy(mWindow, mText.data() + mAt, n);
        mAt += n;
        setg(mWindow, mWindow, mWindow + n);
        return traits_type::to_int_type(*gptr());
    }

private:
    std::string mText;
    size_t mChunk;
    size_t mAt = 0;
    char mWindow[16];
};

// setg is never called, so the get area stays empty and peeking goes to underflow while taking a
// character goes to uflow. The first must leave mAt alone and the second must advance it;
// otherwise a peek would lose a character or a read would repeat one.
class NoGetArea : public std::streambuf {
public:
    explicit NoGetArea(std::string text) : mText(std::move(text)) {}

protected:
    int_type underflow() override { return mAt < mText.size() ? traits_type::to_int_type(mText[mAt]) : traits_type::eof(); }
    int_type uflow() override { return mAt < mText.size() ? traits_type::to_int_type(mText[mAt++]) : traits_type::eof(); }
    // Without a get area, putting a character back ends up here. It moves mAt back and leaves
    // mText unchanged; at the start of the text there is nothing to return to, so it reports eof.
    int_type pbackfail(int_type c) override {
        if (mAt == 0) return traits_type::eof();
        --mAt;
        return c;
    }

private:
    std::string mText;
    size_t mAt = 0;
};

// What a read gives: the value's compact text or the error, then the rest of the stream and
// whether the end was reached.
std::string outcome(std::istream& in) {
    std::string result;
    try {
        result = compact(Json::readFrom(in));
    } catch (const std::runtime_error& e) {
        result = std::string("error: ") + e.what();
    }
    // Must be taken before clear(), which resets the eof flag along with the failure flags.
    const bool eof = in.eof();
    in.clear();
    // Stream buffer iterators keep whitespace, which >> would skip. The extra parentheses around
    // the first argument stop the line from being read as a function declaration.
    std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return result + " | rest: " + rest + (eof ? " | eof" : "");
}

TEST(JsonReader, EveryKindOfStreamBufferReadsAlike) {
    // The texts end or fail at awkward places: inside a number, a word, an escape or a multi-byte
    // character. "123" has nothing after its last digit, so the reader learns that the number is
    // over only by meeting the end.
    const char* texts[] = {
        "[1, 22, -333, 4.5e1, 12345678901234567890123, 007x] tail",
        "{\"key with \\\"escapes\\\" and \\u00e9\":\"caf\xc3\xa9 \\ud83d\\ude00\"} ",
        "  \t\n[true,false,null,\"\",[],{}]",
        "\"a long string that spans many chunks of the buffer, with \\n escapes \\t inside\"rest",
        "123",
        "-",
        "nul",
        "[1,2",
        "\"abc",
        "\"\\u12",
        "{\"a\":1 x}",
        "\"\xe2\x82\"",
        "   ",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        // This outcome is the reference, so the test shows that the buffers agree, not that the
        // result itself is right; the exact values and messages are checked by the tables above.
        std::istringstream whole(text);
        const std::string expected = outcome(whole);
        qo::StringRangeStream borrowed(text);
        EXPECT_EQ(outcome(borrowed), expected);
        // A chunk of 1 cuts between all bytes, and 16 is the full size of mWindow.
        for (size_t chunk : {1, 2, 3, 7, 16}) {
            SmallChunks buf(text, chunk);
            std::istream in(&buf);
            EXPECT_EQ(outcome(in), expected) << "chunks of " << chunk;
        }
        NoGetArea single(text);
        std::istream in(&single);
        EXPECT_EQ(outcome(in), expected) << "no get area";
    }
    // A stream without a buffer has badbit set from the start, and the read must report that as an
    // error.
    std::istream none(nullptr);
    EXPECT_THROW(Json::readFrom(none), std::runtime_error);
}

// An overlong form encodes a character in more bytes than it needs. It would be written back as
// the shortest form, so the value would not survive a write and a read: JSON text refuses it
// like other malformed UTF-8, in values and keys, and so do makeString and the writer.
TEST(JsonReader, OverlongUtf8IsRefused) {
    const std::string overlong[] = {
        "\xc0\x80", "\xc1\xbf",                          // two bytes: U+0000, U+007F
        "\xe0\x80\x80", "\xe0\x81\xbf", "\xe0\x9f\xbf",       // three bytes: U+0000, U+007F, U+07FF
        "\xf0\x80\x80\x80", "\xf0\x82\x9f\x80", "\xf0\x8f\xbf\xbf",  // four bytes: U+0000, U+27C0, U+FFFF
    };
    for (const std::string& bytes : overlong) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        EXPECT_EQ(errorOf("\"" + bytes + "\""), "malformed UTF-8 sequence");
        // Plain characters on both sides place the bad bytes in the middle of a string, so
        // detection cannot depend on their being at its start.
        EXPECT_EQ(errorOf("\"ab" + bytes + "cd\""), "malformed UTF-8 sequence");
        EXPECT_EQ(errorOf("{\"" + bytes + "\":1}"), "malformed UTF-8 sequence");
        EXPECT_THROW(Json::makeString(bytes), std::runtime_error);
        // makeString refuses these bytes, so they are handed to the writer directly through
        // JsonQuote.
        std::ostringstream out;
        EXPECT_THROW(out << qo::JsonQuote(bytes), std::runtime_error);
    }
    // Other callers of the general decoder keep its documented forms.
    const std::string threeBytes = "\xe0\x80\x80", fourBytes = "\xf0\x82\x9f\x80";
    const char* p = threeBytes.data();
    EXPECT_EQ(qo::decodeUtf8Char(p, p + 3), 0u);
    p = fourBytes.data();
    // The payload bits of 82 9f 80 are 2, 0x1f and 0, and 0x2000 + 0x7C0 + 0 gives 0x27C0.
    EXPECT_EQ(qo::decodeUtf8Char(p, p + 4), 0x27C0u);
}

// The shortest forms at every length boundary read, write as escapes and read back as the same
// bytes.
TEST(JsonReader, ValidUtf8RoundTripsThroughText) {
    // The characters sit on both sides of each length change: U+007F and U+0080, U+07FF and
    // U+0800, U+FFFF and U+10000. U+D7FF and U+E000 border the surrogate range, and U+10FFFF is
    // the last code point.
    const std::string text = std::string("a\x7f") + "\xc2\x80" + "\xdf\xbf" + "\xe0\xa0\x80" + "\xed\x9f\xbf" + "\xee\x80\x80" +
                             "\xef\xbf\xbf" + "\xf0\x90\x80\x80" + "\xf0\x9f\x98\x80" + "\xf4\x8f\xbf\xbf" + "z";
    Json read = parse("{\"" + text + "\":\"" + text + "\"}");
    ASSERT_EQ(read.get(text).asString(), text);
    const std::string written = compact(read);
    // The last pair follows from U+10FFFF: less 0x10000 it is 0xFFFFF, whose upper and lower ten
    // bits are all ones, giving d800 + 3ff = dbff and dc00 + 3ff = dfff.
    EXPECT_EQ(written, "{\"a\\u007f\\u0080\\u07ff\\u0800\\ud7ff\\ue000\\uffff\\ud800\\udc00\\ud83d\\ude00\\udbff\\udfffz\":"
                       "\"a\\u007f\\u0080\\u07ff\\u0800\\ud7ff\\ue000\\uffff\\ud800\\udc00\\ud83d\\ude00\\udbff\\udfffz\"}");
    EXPECT_EQ(parse(written).get(text).asString(), text);
}

TEST(JsonWriter, RoundTripsRandomTextAndNumbers) {
    std::mt19937 rng(7);
    // Picks one of four ranges first, so that ASCII and the characters above U+FFFF each come up
    // about a quarter of the time. The ranges leave out D800 to DFFF, since surrogates are not
    // characters and their encoded form is refused.
    auto randomChar = [&]() -> uint32_t {
        switch (rng() % 4) {
        case 0: return rng() % 0x80;
        case 1: return 0x80 + rng() % (0xD800 - 0x80);
        case 2: return 0xE000 + rng() % (0x10000 - 0xE000);
        default: return 0x10000 + rng() % (0x110000 - 0x10000);
        }
    };
    for (int i = 0; i < 300; ++i) {
        std::string text;
        for (int k = rng() % 20; k > 0; --k) qo::appendUtf8(text, randomChar());
        Json s = Json::makeString(text);
        std::string written = compact(s);
        for (char c : written) ASSERT_TRUE(c >= 32 && c < 127) << "writer output is ASCII";
        ASSERT_EQ(parse(written).asString(), text);
    }
    const double numbers[] = {0.1, 1.0 / 3, -2.5e-300, 1e21, 123456789012345.0, 4294967296.0, 8589934591.0,
                              std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min()};
    for (double d : numbers) EXPECT_EQ(parse(compact(Json::makeNumber(d))).asNumber(), d) << d;
    for (int i = 0; i < 1000; ++i) {
        // Random bit patterns reach exponents of all sizes, which random decimal values would
        // hardly do. Infinities and NaN are skipped below because they are written as null and
        // could not read back as numbers.
        uint64_t bits = (uint64_t(rng()) << 32) | rng();
        double d;
        memcpy(&d, &bits, sizeof d);
        if (!std::isfinite(d)) continue;
        ASSERT_EQ(parse(compact(Json::makeNumber(d))).asNumber(), d);
    }
    EXPECT_EQ(compact(Json::makeNumber(1234567)), "1234567");
    EXPECT_EQ(compact(Json::makeNumber(-0.0)), "-0");
    EXPECT_EQ(compact(Json::makeNumber(std::nan(""))), "null");
    EXPECT_EQ(compact(Json::makeNumber(INFINITY)), "null");
}

// A document far larger than the writer's buffer reaches the stream whole and in order.
TEST(JsonWriter, LargeDocumentReadsBack) {
    Json list = Json::makeArray();
    for (int i = 0; i < 20000; ++i) {
        Json entry = Json::makeObject();
        entry.set("filename", Json::makeString("data/file" + std::to_string(i) + ".pak"));
        // The widening comes before the multiplication because the last product, 19999 * 1000003 =
        // 19999059997, does not fit in 32 bits.
        entry.set("size", Json::makeNumber(int64_t(i) * 1000003));
        list.push_back(entry);
    }
    for (int step : {-1, 2}) {
        std::ostringstream out;
        list.writeTo(out, step, 0);
        ASSERT_GT(out.str().size(), 100000u);
        Json back = parse(out.str());
        ASSERT_EQ(back.arrayLength(), 20000u);
        for (size_t i = 0; i < 20000; i += 997) {
            EXPECT_EQ(back.get(i).get("filename").asString(), "data/file" + std::to_string(i) + ".pak");
            EXPECT_EQ(back.get(i).get("size").asNumber(), double(i) * 1000003);
        }
    }
}

TEST(JsonWriter, MalformedTextThrowsAndLeavesWhatCameBefore) {
    std::string bad = "ab\xc3\x28";
    std::ostringstream out;
    EXPECT_THROW(out << qo::JsonQuote(bad), std::runtime_error);
    // The opening quote and the valid prefix have already reached the stream when the bad sequence
    // is found, so after a throw the output is an unfinished string.
    EXPECT_EQ(out.str(), "\"ab");
}

TEST(JsonWriter, IndentedLayoutLinesUpAfterKeys) {
    Json o = Json::makeObject();
    Json a = Json::makeArray();
    a.push_back(Json::makeNumber(1));
    a.push_back(Json::makeBoolean(true));
    o.set("ab", a);
    std::ostringstream out;
    o.writeTo(out, 2, 0);
    // The array opens at column 8, after two spaces of indent and the six characters of the key,
    // colon and space. Its elements are therefore at 8 + 2 = 10 and its closing bracket is back at
    // 8.
    EXPECT_EQ(out.str(), "{\n  \"ab\": [\n          1,\n          true\n        ]\n}");
    std::ostringstream empty;
    Json::makeArray().writeTo(empty, 2, 0);
    EXPECT_EQ(empty.str(), "[]");
}

TEST(JsonValue, ConversionsAndSharing) {
    struct Row { Json v; bool b; const char* s; };
    // The defaults passed below are true and "dflt", so a false or another text shows that the
    // value itself decided. Null is the one row that takes the default text; NaN is still a number
    // and gives "null".
    const Row rows[] = {
        {Json(), true, "dflt"},
        {Json::makeBoolean(false), false, "false"},
        {Json::makeNumber(0), false, "0"},
        {Json::makeNumber(std::nan("")), true, "null"},
        {Json::makeString(""), false, ""},
        {Json::makeArray(2), true, "[null,null]"},
        {Json::makeObject(), false, "{}"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.v.asBoolean(true), r.b) << r.s;
        EXPECT_EQ(r.v.asString("dflt"), r.s);
    }
    EXPECT_EQ(Json::makeString(" 12.5 ").asNumber(), 12.5);
    EXPECT_EQ(Json::makeString("1e3").asNumber(), 1000);
    for (const char* bad : {"", "12abc", "abc", "1e3 x"}) {
        // Caught by hand because EXPECT_THROW would check only the type, not the message.
        try {
            Json::makeString(bad).asNumber();
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Can't convert Json string to a number");
        }
    }
    EXPECT_THROW(Json::makeArray().asNumber(), std::runtime_error);
    EXPECT_TRUE(Json::makeObject().get("a").isNull());
    EXPECT_THROW(Json::makeNumber(1).get("a"), std::runtime_error);
    EXPECT_THROW(Json::makeObject().arrayLength(), std::runtime_error);
    EXPECT_THROW(Json::makeString("\xc3\x28"), std::runtime_error);

    Json a = Json::makeArray(3);
    Json copy = a;
    a.push_back(Json::makeNumber(1));
    EXPECT_EQ(copy.arrayLength(), 4u);  // shared, no copy-on-write
    EXPECT_EQ(a.get(5, Json::makeNumber(9)).asNumber(), 9);
    // Setting past the end grows the array: the length goes from 4 to 6, and the skipped index 4
    // is filled with null.
    a.set(5, Json::makeBoolean(true));
    EXPECT_EQ(a.arrayLength(), 6u);
    EXPECT_TRUE(a.get(4).isNull());
    EXPECT_TRUE(copy == a);
    Json b1 = parse("[1]"), b2 = parse("[1]");
    // Arrays compare by shared data, not by content: copy equals a because both refer to one
    // array, while two separate reads of "[1]" differ.
    EXPECT_FALSE(b1 == b2);

    Json o = Json::makeObject();
    o.set("a", Json());
    EXPECT_EQ(o.numKeys(), 0u);
    o.set("a", Json::makeNumber(1));
    EXPECT_TRUE(o.hasKey("a"));
    o.set("a", Json());
    EXPECT_FALSE(o.hasKey("a"));
    EXPECT_EQ(o.get("a", Json::makeNumber(2)).asNumber(), 2);
    std::ostringstream t;
    // A type number outside the enumeration prints as its number instead of failing.
    t << Json::TYPE_Object << ' ' << Json::Type(9);
    EXPECT_EQ(t.str(), "TYPE_Object Json::Type(9)");
}

// Copies of one value made and dropped on several threads share its data safely and free it
// once (the sanitizer builds check the counting).
TEST(JsonValue, CopiesOnSeveralThreads) {
    Json shared = Json::makeArray();
    for (int i = 0; i < 100; ++i) shared.push_back(Json::makeString(std::to_string(i)));
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    // Each thread captures its own copy of the list, so resetting shared below, while threads may
    // still run, leaves them a valid reference. wrong is captured by reference and has to outlive
    // them, which the joins ensure.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([shared, &wrong] {
            for (int i = 0; i < 2000; ++i) {
                Json copy = shared;
                if (copy.get(size_t(i % 100)).asString() != std::to_string(i % 100)) ++wrong;
            }
        });
    shared = Json();
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
