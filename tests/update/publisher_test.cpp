// The test publisher: every entry must be recoverable from its bundle at its offset with its
// digest, so that the update engine's tests stand on a correct reference.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/update/fs_fixture.h"
#include "tools/publish/publisher.h"

using updatetest::TempDir;

namespace {

// Gives back the file content an entry stands for, not its stored bytes as they are. A sizeZ of 0
// marks a raw entry, whose size bytes are cut straight out of the bundle. For a compressed entry
// the whole tail of the bundle from its offset is handed over, later entries included, so this
// relies on inflate stopping at the end of the first stream.
std::string storedForm(const publish::Bundle& b, const publish::Entry& e) {
    if (e.sizeZ == 0) return b.data.substr(e.offset, e.size);
    return publish::inflate(b.data.substr(e.offset));
}

// The bundle checksum covers the stored bytes, while an entry's size and checksum describe the
// content after inflating. The manifest is inflated as well, so call this only for a publication
// whose manifest framing is compressed, not Plain.
void expectConsistent(const publish::Publication& p) {
    for (const publish::Bundle& b : p.bundles) {
        EXPECT_EQ(b.checksum, publish::sha1Hex(b.data));
        for (const publish::Entry& e : b.entries) {
            std::string content = storedForm(b, e);
            EXPECT_EQ(content.size(), e.size) << e.filename;
            EXPECT_EQ(publish::sha1Hex(content), e.checksum) << e.filename;
        }
    }
    EXPECT_EQ(publish::inflate(p.manifestBytes), p.manifestJson);
}

// Repeatable noise that does not compress: the same n and seed give the same bytes. Each byte
// comes from bits 16 to 23 of a linear congruential generator, because its lowest bits repeat
// after a few steps. Seed 0 starts at x = 1, the first step gives 1103527590, and the first byte
// is 0xC6.
std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

TEST(Publisher, DigestsMatchOpenSslReferenceValues) {
    // Known SHA-1 values pin down sha1Hex itself, since expectConsistent uses that same function
    // to judge checksums.
    EXPECT_EQ(publish::sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(publish::sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    for (auto s : {publish::Storage::Gzip, publish::Storage::Zlib}) {
        // Noise followed by a long run, so that one stream has a part that does not shrink and a
        // part that shrinks well.
        std::string data = pattern(100000, 3) + std::string(50000, 'a');
        std::string z = publish::compress(data, s);
        // 0x1f is the first byte of the gzip magic, 0x78 the usual first byte of a zlib header.
        // inflate below is not told which of the two it gets.
        EXPECT_EQ(static_cast<unsigned char>(z[0]), s == publish::Storage::Gzip ? 0x1f : 0x78);
        EXPECT_EQ(publish::inflate(z), data);
    }
    EXPECT_THROW(publish::inflate("not a stream"), std::runtime_error);
}

TEST(Publisher, EveryKindOfEntryIsRecoverable) {
    // bin/game has 70000 raw bytes, more than the 50000 set as bundleBytes below, yet storedForm
    // must find it whole in one bundle. data/text.txt and copy.txt have equal content, which gives
    // the sharing pass something to share.
    std::vector<publish::SourceFile> files = {
        {"empty.txt", "", false, publish::Storage::Auto},
        {"bin/game", pattern(70000, 1), true, publish::Storage::Raw},
        {"data/text.txt", std::string(40000, 'x') + "end", false, publish::Storage::Gzip},
        {"data/zlib.bin", std::string(3000, 'z'), false, publish::Storage::Zlib},
        {"data/deep/er/copy.txt", std::string(40000, 'x') + "end", false, publish::Storage::Auto},
        {"random.bin", pattern(5000, 2), false, publish::Storage::Auto},
    };
    for (bool share : {false, true}) {
        publish::Options o;
        o.bundleBytes = 50000;  // several bundles
        o.shareDuplicates = share;
        publish::Publication p = publish::publishFiles(files, o);
        expectConsistent(p);
        ASSERT_GE(p.bundles.size(), 2u);
        size_t count = 0;
        for (const auto& b : p.bundles)
            for (const auto& e : b.entries) {
                ++count;
                if (e.filename == "empty.txt" || e.filename == "random.bin") {
                    EXPECT_EQ(e.sizeZ, 0u) << e.filename << ": empty and incompressible files stay raw";
                }
                if (e.filename == "data/zlib.bin") {
                    EXPECT_NE(e.sizeZ, 0u);
                }
                EXPECT_EQ(e.executable, e.filename == "bin/game") << e.filename;
            }
        // A shared duplicate still has an entry of its own, so both passes must count 6.
        EXPECT_EQ(count, files.size());
        // Sizes are decimal strings, the executable flag is written only when set.
        EXPECT_NE(p.manifestJson.find("\"size\":\"70000\""), std::string::npos);
        EXPECT_EQ(p.manifestJson.find("\"executable\":false"), std::string::npos);
        EXPECT_NE(p.manifestJson.find("\"executable\":true"), std::string::npos);
    }
}

TEST(Publisher, SharedDuplicatesPointAtOneStoredForm) {
    std::vector<publish::SourceFile> files = {
        {"a", std::string(1000, 'q')}, {"b", "other"}, {"c", std::string(1000, 'q')}};
    publish::Options o;
    o.shareDuplicates = true;
    publish::Publication p = publish::publishFiles(files, o);
    // Offsets can be compared only within one bundle, so the three files must have landed
    // together.
    ASSERT_EQ(p.bundles.size(), 1u);
    const auto& e = p.bundles[0].entries;
    EXPECT_EQ(e[0].offset, e[2].offset);
    EXPECT_EQ(e[0].checksum, e[2].checksum);
    o.shareDuplicates = false;
    publish::Publication q = publish::publishFiles(files, o);
    EXPECT_NE(q.bundles[0].entries[0].offset, q.bundles[0].entries[2].offset);
    expectConsistent(q);
}

TEST(Publisher, FaultSwitchesChangeOnlyWhatTheyName) {
    std::vector<publish::SourceFile> files = {{"a", "content"}};
    publish::Options o;
    o.upperCaseChecksums = true;
    o.numericSizes = true;
    o.framing = publish::ManifestFraming::Plain;
    publish::Publication p = publish::publishFiles(files, o);
    EXPECT_EQ(p.manifestBytes, p.manifestJson);
    std::string upper = p.bundles[0].checksum;
    // Digits stay as they are; only the letters a to f change.
    for (char& c : upper) c = static_cast<char>(toupper(c));
    EXPECT_NE(p.manifestJson.find("\"checksum\":\"" + upper + "\""), std::string::npos);
    // "content" is 7 bytes long. The missing quotes show a number, and the comma shows that it
    // ends after the 7.
    EXPECT_NE(p.manifestJson.find("\"size\":7,"), std::string::npos);
    // Back to the defaults, so that the framing is the only switch set here.
    o = publish::Options{};
    o.framing = publish::ManifestFraming::Zlib;
    EXPECT_EQ(static_cast<unsigned char>(publish::publishFiles(files, o).manifestBytes[0]), 0x78);
}

TEST(Publisher, ToolPublishesAFolderLikeTheLibrary) {
    TempDir game, out;
    updatetest::writeFile(game / "run.sh", "#!/bin/sh\necho hi\n", 0755);
    updatetest::writeFile(game / "a/b/c.txt", std::string(20000, 'c'));
    updatetest::writeFile(game / "a/empty", "");
    std::vector<publish::SourceFile> read = publish::readFolder(game.path());
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(read[0].filename, "a/b/c.txt");
    EXPECT_TRUE(read[2].executable);
    EXPECT_FALSE(read[0].executable);

    // Runs the built tool in a process of its own. Its standard output is dropped, but its error
    // output still shows in the test log.
    std::string cmd = std::string(VORN_BINARY_DIR) + "/tools/publish/publish --version 7 --manifest-name m.gz '" +
                      game.path() + "' '" + out.path() + "' > /dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    publish::Options o;
    o.version = "7";
    publish::Publication p = publish::publishFolder(game.path(), o);
    // Compares bytes, not just names, so the tool and the library must produce identical output
    // for the same folder, compressed streams included.
    for (const auto& [name, bytes] : p.files("m.gz")) EXPECT_EQ(updatetest::readFile(out / name), bytes) << name;
}

} // namespace
