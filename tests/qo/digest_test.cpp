/*
 * Checks the MD5 and SHA-1 contexts against known digests, against the system's command-line
 * tools, and against themselves when the input arrives in random pieces. md5() and sha1() hash a
 * whole string with one update and serve as the reference for the split runs. Sha1Path chooses the
 * SHA-1 code for as long as it is in scope, so it has to be declared before the hashing it should
 * affect.
 */
#include "qo/digest.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

namespace {

std::string md5(const std::string& s) {
    qo::MD5Context c;
    c.update(s.data(), s.size());
    return c.digest().toString();
}

std::string sha1(const std::string& s) {
    qo::SHA1Context c;
    c.update(s.data(), s.size());
    return c.digest().toString();
}

// Runs the body once on the portable code and once on the SHA instructions where the processor
// has them.
struct Sha1Path {
    bool portable;
    explicit Sha1Path(bool p) : portable(p) { qo::sha1ForcePortableCode(p); }
    // Puts back false, not the earlier setting, so these scopes must not be nested: an inner one
    // would end the outer one's forcing.
    ~Sha1Path() { qo::sha1ForcePortableCode(false); }
    // A copy's destructor would switch the forcing off while the original is still in scope.
    Sha1Path(const Sha1Path&) = delete;
    Sha1Path& operator=(const Sha1Path&) = delete;
};

TEST(Digest, StandardVectors) {
    struct Row { std::string in; const char* md5; const char* sha1; };
    const Row rows[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0", "c12252ceda8be8994d5fa0290a47231c1d16aae3"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "8215ef0796a20bcaaae116d3876c664a",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a", "50abf5706a150990a08b2c5ea40fa0e585554732"},
        {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21", "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (bool portable : {false, true}) {
        Sha1Path code(portable);
        for (const Row& r : rows) {
            // Cut to 20 characters so that a failure on the million-letter row stays readable.
            EXPECT_EQ(md5(r.in), r.md5) << r.in.substr(0, 20);
            EXPECT_EQ(sha1(r.in), r.sha1) << r.in.substr(0, 20) << (portable ? " portable" : "");
        }
    }
}

TEST(Digest, ShaInstructionsAreUsedWhereThereAndCanBeTurnedOff) {
    // Read before anything is forced, so it holds the processor's own answer to compare with
    // afterwards.
    const bool has = qo::sha1UsesShaInstructions();
    {
        Sha1Path code(true);
        EXPECT_FALSE(qo::sha1UsesShaInstructions());
    }
    EXPECT_EQ(qo::sha1UsesShaInstructions(), has);
    // Comes after the checks, so they run on every processor and the skip only reports what was
    // not covered.
    if (!has) GTEST_SKIP() << "this processor has no SHA instructions; only the portable code runs";
}

// The two paths agree over random lengths and random split points, a context switching paths
// between pieces included (the state is the same words either way).
TEST(Digest, PortableAndAcceleratedSha1Agree) {
    if (!qo::sha1UsesShaInstructions()) GTEST_SKIP() << "no SHA instructions on this processor";
    // The fixed seed makes a failing round repeat exactly.
    std::mt19937 rng(5);
    std::string data(300000, '\0');
    for (char& c : data) c = char(rng());
    for (int round = 0; round < 200; ++round) {
        // The first 150 rounds stay below 700 bytes, where block edges matter most; the last 50
        // range up to 299999.
        size_t n = round < 150 ? rng() % 700 : rng() % data.size();
        std::string whole[2];
        for (bool portable : {false, true}) {
            Sha1Path code(portable);
            // The bool is the index: 0 holds the default path's digest, 1 the portable one's.
            whole[portable] = sha1(data.substr(0, n));
        }
        ASSERT_EQ(whole[0], whole[1]) << n;
        qo::SHA1Context split;
        for (size_t at = 0; at < n;) {
            Sha1Path code(rng() % 2);
            // Two times in three the piece is at most 129 bytes, about two blocks; otherwise it is
            // up to 19999. A piece of 0 leaves the position as it is and the loop draws again.
            size_t piece = std::min<size_t>(n - at, rng() % 3 ? rng() % 130 : rng() % 20000);
            split.update(data.data() + at, piece);
            at += piece;
        }
        ASSERT_EQ(split.digest().toString(), whole[0]) << n;
    }
}

// Runs the command on the file and returns the first word it prints, which for these tools is the
// hex digest. The path goes between single quotes, so it must not contain one. If the command
// can't start or prints nothing, the result is empty and the caller's comparison fails.
std::string tool(const char* cmd, const std::string& path) {
    std::string line = std::string(cmd) + " '" + path + "'";
    FILE* p = popen(line.c_str(), "r");
    char buf[128] = {};
    if (p) {
        if (!fgets(buf, sizeof buf, p)) buf[0] = 0;
        pclose(p);
    }
    return std::string(buf).substr(0, std::string(buf).find(' '));
}

// Against the system's md5sum and sha1sum at the padding edges, with random split points.
TEST(Digest, MatchesTheCommandLineToolsWithRandomSplits) {
    std::mt19937 rng(11);
    testsupport::TempDir dir;
    // Padding adds one byte and an 8-byte length: 55 + 1 + 8 = 64 just fits a block, while 56
    // spills into a second. 119 and 120 are the same edge one block later.
    const size_t sizes[] = {1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 65537};
    for (size_t n : sizes) {
        Sha1Path code(n % 2 == 0);
        std::string data(n, '\0');
        for (char& c : data) c = char(rng());
        std::string path = dir / ("f" + std::to_string(n));
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before the tools read it.
        std::ofstream(path, std::ios::binary).write(data.data(), std::streamsize(n));
        qo::MD5Context m;
        qo::SHA1Context s;
        for (size_t at = 0; at < n;) {
            size_t piece = std::min<size_t>(n - at, rng() % 100);
            m.update(data.data() + at, piece);
            s.update(data.data() + at, piece);
            at += piece;
        }
        EXPECT_EQ(m.digest().toString(), tool("md5sum", path)) << n;
        EXPECT_EQ(s.digest().toString(), tool("sha1sum", path)) << n;
    }
}

TEST(Digest, DigestLeavesTheContextUsable) {
    // digest() must work on a copy of the state: had it padded the context itself, adding "c"
    // afterwards could not give the digest of "abc".
    qo::SHA1Context s;
    s.update("ab", 2);
    EXPECT_EQ(s.digest().toString(), sha1("ab"));
    s.update("c", 1);
    EXPECT_EQ(s.digest().toString(), sha1("abc"));
    qo::MD5Context m;
    m.update("ab", 2);
    EXPECT_EQ(m.digest().toString(), md5("ab"));
    m.update("c", 1);
    EXPECT_EQ(m.digest().toString(), md5("abc"));
    // An empty piece may come without data (an empty buffer's data()); the sanitizer build
    // catches a copy from it.
    s.update(nullptr, 0);
    m.update(nullptr, 0);
    EXPECT_EQ(m.digest().toString(), md5("abc"));
    // 2^61 bytes are 2^64 bits, one more than SHA-1's 64-bit length can hold. The data is one
    // letter long, so the throw has to come before any of it is read.
    EXPECT_THROW(s.update("x", size_t(1) << 61), std::runtime_error);
    EXPECT_EQ(s.digest().toString(), sha1("abc"));  // nothing taken
}

} // namespace
