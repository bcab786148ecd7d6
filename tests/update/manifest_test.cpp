// Reading and writing manifests, the file digests and the chunked reader.
#include <gtest/gtest.h>

#include <sstream>

#include "qo/logsink.h"
#include "tests/update/fs_fixture.h"
#include "tools/publish/publisher.h"
#include "update/manifest.h"

using updatetest::TempDir;

namespace {

// Checks how manifest text and stored files become Manifest objects, along with the name checks,
// digests and chunked reader. Three kinds of bad input are kept apart: an unusable size reads as 0
// and leaves the manifest complete, a wrong shape gives a partial manifest with complete false and
// one logged line, and stored text that is not JSON throws. The round trip runs from the publisher
// through a compressed file to a manifest, then to JSON text and back. The tests share no state,
// and those that need files make their own temporary folder.
std::shared_ptr<update::Manifest> read(const std::string& json) { return update::Manifest::fromJsonText(json); }

TEST(Manifest, SizeTextsAndNumbers) {
    struct Case {
        std::string value;  // JSON value of "size"
        uint64_t size;
    };
    // A size text has to be all decimal digits and fit in 64 bits, otherwise it reads as 0. A
    // leading zero does not mean octal ("0042" is 42), a trailing space spoils the text, and one
    // more than the largest value gives 0 instead of wrapping or being capped.
    const Case cases[] = {
        {R"("4096")", 4096},  {R"("0042")", 42}, {R"("")", 0},        {R"("12a")", 0},
        {R"("-1")", 0},       {R"("1e3")", 0},   {R"("4096 ")", 0},   {R"("18446744073709551615")", UINT64_MAX},
        {R"("18446744073709551616")", 0}, {"4096", 4096}, {"1048576", 1048576}, {"null", 0},  // numbers read as their exact text
    };
    for (const Case& c : cases) {
        // The value brings its own quotes, so texts, plain numbers and null all go through the
        // same template.
        auto m = read(R"({"bundles":[{"size":)" + c.value + R"(,"entries":[]}]})");
        ASSERT_EQ(m->bundles.size(), 1u) << c.value;
        EXPECT_EQ(m->bundles[0].size, c.size) << c.value;
        EXPECT_TRUE(m->complete);
    }
}

TEST(Manifest, ShapeErrorsGiveAnIncompleteManifest) {
    qo::LogSinkMemory log(0);
    struct Case {
        std::string json;
        std::string message;
        std::string version;
        size_t bundles;
    };
    // What was read before the error is kept. The second case counts all three array elements
    // although the middle one is bad. A top-level array leaves the version empty, while an object
    // without a version gives the text "null".
    const Case cases[] = {
        {R"({"version":"3","patchesFrom":"2"})", "Json value isn't an array", "3", 0},
        {R"({"version":"3","bundles":[{"checksum":"x","entries":[]},5,{}]})", "Json value isn't an object", "3", 3},
        {R"([1,2])", "Json value isn't an object", "", 0},
        {R"({"bundles":[{"entries":{}}]})", "Json value isn't an array", "null", 1},
    };
    for (const Case& c : cases) {
        // One sink serves all cases, and exactly one message is expected from each.
        log.clear();
        auto m = read(c.json);
        ASSERT_NE(m, nullptr);
        EXPECT_FALSE(m->complete) << c.json;
        EXPECT_EQ(m->version, c.version) << c.json;
        EXPECT_EQ(m->bundles.size(), c.bundles) << c.json;
        ASSERT_EQ(log.size(), 1u);
        EXPECT_NE(log.messages().front().find("Error parsing json: " + c.message), std::string::npos)
            << log.messages().front();
    }
    // A bad element does not undo the good one before it: the first bundle keeps its checksum and
    // the second stays blank.
    auto m = read(R"({"bundles":[{"checksum":"x","entries":[]},5]})");
    EXPECT_EQ(m->bundles[0].checksum, "x");
    EXPECT_EQ(m->bundles[1].checksum, "");
}

TEST(Manifest, FieldConversions) {
    // Covers a number where text is expected, fields that are absent, and executable given as
    // text, as a boolean and as a number.
    auto m = read(R"({"version":1.5,"bundles":[{"entries":[
        {"filename":"a","executable":"false"},{"filename":"b"},{"filename":"c","executable":true},
        {"executable":0}]}]})");
    ASSERT_TRUE(m->complete);
    EXPECT_EQ(m->version, "1.5");
    // An absent text field reads as the word "null", not as an empty string, so a test for
    // emptiness would miss it.
    EXPECT_EQ(m->patchesFrom, "null");
    const auto& e = m->bundles[0].entries;
    EXPECT_TRUE(e[0].executable) << "a non-empty string is true";
    EXPECT_FALSE(e[1].executable);
    EXPECT_TRUE(e[2].executable);
    EXPECT_FALSE(e[3].executable);
    EXPECT_EQ(e[3].checksum, "null");
}

TEST(Manifest, PublishedManifestRoundTrips) {
    // Three shapes of file: a plain one, a larger executable and an empty one.
    std::vector<publish::SourceFile> files = {{"a/b", "one"}, {"x", std::string(5000, 'x'), true}, {"e", ""}};
    publish::Options o;
    o.version = "v9";
    o.patchesFrom = "v8";
    // Published once with the default framing and used as the reference for both passes; the
    // framing may change how the manifest is wrapped, but not the bundles it describes.
    auto p = publish::publishFiles(files, o);
    for (auto framing : {publish::ManifestFraming::Gzip, publish::ManifestFraming::Zlib}) {
        o.framing = framing;
        TempDir dir;
        updatetest::writeFile(dir / "m.gz", publish::publishFiles(files, o).manifestBytes);
        auto m = update::Manifest::fromZippedFile(dir / "m.gz");
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->version, "v9");
        EXPECT_EQ(m->patchesFrom, "v8");
        ASSERT_EQ(m->bundles.size(), 1u);
        EXPECT_EQ(m->bundles[0].checksum, p.bundles[0].checksum);
        // The recorded size is that of the bundle's published data, not the sum of the unpacked
        // files.
        EXPECT_EQ(m->bundles[0].size, p.bundles[0].data.size());
        for (size_t i = 0; i < files.size(); ++i) {
            const auto& got = m->bundles[0].entries[i];
            const auto& want = p.bundles[0].entries[i];
            EXPECT_EQ(got.filename, want.filename);
            EXPECT_EQ(got.checksum, want.checksum);
            EXPECT_EQ(got.checksumZ, want.checksumZ);
            EXPECT_EQ(got.size, want.size);
            EXPECT_EQ(got.sizeZ, want.sizeZ);
            EXPECT_EQ(got.offset, want.offset);
            EXPECT_EQ(got.executable, want.executable);
        }
        // Written and read again, the manifest is the same.
        auto again = update::Manifest::fromJsonText(update::Manifest::toJson(m).asString());
        ASSERT_TRUE(again->complete);
        // Fatal, as are the entry counts below, because the loops index both manifests by the same
        // position.
        ASSERT_EQ(again->bundles.size(), m->bundles.size());
        EXPECT_EQ(again->version, m->version);
        for (size_t b = 0; b < m->bundles.size(); ++b) {
            EXPECT_EQ(again->bundles[b].checksum, m->bundles[b].checksum);
            EXPECT_EQ(again->bundles[b].size, m->bundles[b].size);
            ASSERT_EQ(again->bundles[b].entries.size(), m->bundles[b].entries.size());
            for (size_t e = 0; e < m->bundles[b].entries.size(); ++e) {
                const auto& x = again->bundles[b].entries[e];
                const auto& y = m->bundles[b].entries[e];
                // Tying the fields together compares all seven of an entry in one check.
                EXPECT_EQ(std::tie(x.filename, x.checksum, x.checksumZ, x.size, x.sizeZ, x.offset, x.executable),
                          std::tie(y.filename, y.checksum, y.checksumZ, y.size, y.sizeZ, y.offset, y.executable));
            }
        }
    }
}

TEST(Manifest, StoredFilesThatCannotBeRead) {
    TempDir dir;
    // A file that is not there gives a null pointer, whereas one that exists but holds no JSON
    // throws, so a caller has to handle both.
    EXPECT_EQ(update::Manifest::fromZippedFile(dir / "missing"), nullptr);
    updatetest::writeFile(dir / "empty", "");
    // Written out as try and catch because the text of the exception is checked too; ADD_FAILURE
    // records a failure and throws nothing that this handler would catch.
    try {
        update::Manifest::fromZippedFile(dir / "empty");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "EOF encountered while skipping whitespace");
    }
    updatetest::writeFile(dir / "gzipped-text", publish::compress("not json", publish::Storage::Gzip));
    EXPECT_THROW(update::Manifest::fromZippedFile(dir / "gzipped-text"), std::runtime_error);
}

TEST(Manifest, NamesFromTheNetwork) {
    const std::string good(40, 'a');
    EXPECT_TRUE(update::isValidChecksum(good));
    // The path and the one ending in "g" are both 40 characters long (6 + 34 and 39 + 1), so only
    // a check of the characters can reject them.
    for (std::string bad : {std::string(40, 'A'), std::string(39, 'a'), std::string(41, 'a'), "../../" + good.substr(6),
                            good.substr(1) + "g", std::string()})
        EXPECT_FALSE(update::isValidChecksum(bad)) << bad;
    // One leading slash is accepted, and dots are fine as long as they are not a whole path
    // segment.
    for (std::string ok : {"a", "a/b.txt", "/a/b", "..a/b..", ".hidden"}) EXPECT_TRUE(update::isValidFilename(ok)) << ok;
    // Refused are empty segments, "." or ".." as a segment, a trailing slash, backslashes and an
    // embedded NUL, which the explicit length of 3 keeps in the string.
    for (std::string bad : std::vector<std::string>{"", "/", "//a", "../x", "a/../b", "a//b", "a/", "./a", "a/.", "a\\b",
                                                    std::string("a\0b", 3)})
        EXPECT_FALSE(update::isValidFilename(bad)) << bad;
}

TEST(Digests, FilesAgainstOpenSsl) {
    TempDir dir;
    std::string big(300000, '\0');
    // 7 is odd, so the low byte of i * 7 runs through all 256 values before it repeats, zero bytes
    // included.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    updatetest::writeFile(dir / "big", big);
    updatetest::writeFile(dir / "empty", "");
    std::vector<char> copy{'x'};
    EXPECT_EQ(update::readAndChecksum(dir / "big", &copy), publish::sha1Hex(big));
    // The file's bytes are appended after what the vector already held, so the comparison skips
    // the first byte.
    EXPECT_EQ(std::string(copy.begin() + 1, copy.end()), big);
    EXPECT_EQ(update::readAndChecksum(dir / "empty", nullptr), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    // A file that cannot be read gives an empty string, which is distinct from the digest of an
    // empty file just above.
    EXPECT_EQ(update::readAndChecksum(dir / "missing", nullptr), "");
    EXPECT_EQ(update::readAndChecksum(dir.path(), nullptr), "") << "a folder cannot be read";
    EXPECT_EQ(update::readAndChecksumMD5(dir / "empty", nullptr), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(update::checksumBytes({'a', 'b', 'c'}), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(ChunkedReader, ChunksLimitsAndEnd) {
    struct Case {
        size_t streamSize;
        int64_t limit;
        std::vector<size_t> chunks;
    };
    // The limit caps the total, not the chunk: 300000 is 131072 + 131072 + 37856. Both 0 and -1
    // mean no limit, a stream of exactly one chunk is not followed by an empty one, and a stream
    // shorter than its limit simply ends.
    const Case cases[] = {
        {400000, 300000, {131072, 131072, 37856}},
        {200000, 0, {131072, 68928}},
        {200000, -1, {131072, 68928}},
        {131072, -1, {131072}},
        {0, -1, {}},
        {10, 300000, {10}},
    };
    for (const Case& c : cases) {
        std::istringstream in(std::string(c.streamSize, 'q'));
        update::ChunkedReader r(in, update::kChunkSize, c.limit);
        std::vector<size_t> got;
        // The bound of 10 makes a reader that never reports its end fail the comparison instead of
        // looping forever.
        for (int i = 0; i < 10 && r.readBytes(); ++i) got.push_back(r.buffer.size());
        EXPECT_EQ(got, c.chunks) << c.streamSize << " / " << c.limit;
        // Once at the end, further reads keep returning false, and reaching the end or the limit
        // is not an error.
        EXPECT_FALSE(r.readBytes());
        EXPECT_FALSE(r.error);
    }
}

} // namespace
