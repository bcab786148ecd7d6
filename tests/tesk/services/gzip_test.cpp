/*
 * Tests in-memory gzip and gunzip, and the gunzip that reads a file stream and hands each output
 * block to a callback. Packed input comes from three sources: the code under test, zlib directly
 * and the gzip command-line tool, so reader and writer are also checked against outside
 * implementations. Most tests unpack the same bytes both ways, writing them to a temporary
 * directory for the streamed pass. The rest cover damaged input, output limits, memory use and a
 * callback that throws.
 */
#include "tesk/gzip.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <numeric>
#include <stdexcept>

#include "tests/tesk/services/services_fixture.h"

namespace {

using tesktest::TempDir;
using tesktest::mixedData;

std::vector<char> bytesOf(const std::string& s) { return std::vector<char>(s.begin(), s.end()); }

// A zlib-wrapped stream made by zlib itself.
std::vector<char> zlibCompress(const std::vector<char>& in) {
    // The size goes in as the worst-case capacity and comes back from compress2 as the length
    // actually written, so the buffer has to be cut to it afterwards.
    uLongf size = compressBound(in.size());
    std::vector<char> out(size);
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(in.data()),
                        in.size(), 6),
              Z_OK);
    out.resize(size);
    return out;
}

std::vector<char> readAll(const std::string& path) {
    std::string s = tesktest::readFile(path);
    return bytesOf(s);
}

void writeAll(const std::string& path, const std::vector<char>& data) {
    tesktest::writeFile(path, std::string(data.begin(), data.end()));
}

// Streams a file through the streamed gunzip, collecting the output.
bool gunzipFile(const std::string& path, std::vector<char>& out, int* calls = nullptr) {
    std::ifstream in(path, std::ios::binary);
    int n = 0;
    // Each block is a full 128 KiB buffer of which only the first count bytes are output, so
    // appending the whole block would add stale bytes. Output is appended to what the caller's
    // vector already holds, and blocks delivered before a failure stay there.
    bool ok = tesk::gunzip(in, [&](const std::vector<char>& block, size_t count) {
        EXPECT_EQ(block.size(), 0x20000u);
        EXPECT_LE(count, block.size());
        out.insert(out.end(), block.begin(), block.begin() + static_cast<long>(count));
        ++n;
    });
    if (calls) *calls = n;
    return ok;
}

TEST(Gzip, BothWrappersOfAFiveLetterWord) {
    TempDir t;
    tesktest::writeFile(t / "word", "hello");
    ASSERT_EQ(tesktest::run("gzip -c '" + (t / "word") + "' > '" + (t / "word.gz") + "'"), 0);
    const std::vector<char> word = bytesOf("hello");
    struct Case {
        const char* name;
        std::vector<char> packed;
    };
    const Case cases[] = {
        {"gzip tool", readAll(t / "word.gz")},
        {"zlib wrapper", zlibCompress(word)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> out;
        // The same call takes both formats with no hint from the caller, so the wrapper has to be
        // recognised from the bytes themselves.
        EXPECT_TRUE(tesk::gunzip(c.packed, out));
        EXPECT_EQ(out, word);

        writeAll(t / "packed", c.packed);
        std::vector<char> streamed;
        EXPECT_TRUE(gunzipFile(t / "packed", streamed));
        EXPECT_EQ(streamed, word);
    }
}

TEST(Gzip, RoundTripsAcrossSizes) {
    TempDir t;
    for (size_t size : {size_t(1), size_t(2), size_t(100), size_t(65536), size_t(1) << 20, size_t(8) << 20}) {
        SCOPED_TRACE(size);
        for (bool compressible : {true, false}) {
            std::vector<char> data = mixedData(size, static_cast<unsigned>(size));
            // Takes bits 13 to 20 of a product as the byte: for i = 1 the product is 0x9E3779B1,
            // shifted it is 0x4F1BB, and 0xBB is stored. Neighbouring bytes differ widely, leaving
            // deflate little to match.
            if (!compressible)
                for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
            std::vector<char> packed;
            ASSERT_TRUE(tesk::gzip(data, packed));
            std::vector<char> back;
            ASSERT_TRUE(tesk::gunzip(packed, back));
            EXPECT_TRUE(back == data);

            writeAll(t / "p.gz", packed);
            std::vector<char> streamed;
            ASSERT_TRUE(gunzipFile(t / "p.gz", streamed));
            EXPECT_TRUE(streamed == data);
        }
    }
}

TEST(Gzip, OutputReadByTheGzipTool) {
    TempDir t;
    std::vector<char> data = mixedData(200000);
    std::vector<char> packed;
    ASSERT_TRUE(tesk::gzip(data, packed));
    writeAll(t / "ours.gz", packed);
    // The tool checks the CRC and length in the trailer as it unpacks, so a zero status vouches
    // for those fields too.
    ASSERT_EQ(tesktest::run("gzip -dc '" + (t / "ours.gz") + "' > '" + (t / "plain") + "'"), 0);
    EXPECT_TRUE(readAll(t / "plain") == data);
}

TEST(Gzip, BadInputsFail) {
    std::vector<char> out;
    EXPECT_FALSE(tesk::gzip({}, out));
    EXPECT_FALSE(tesk::gunzip(std::vector<char>{}, out));
    EXPECT_FALSE(tesk::gunzip(std::vector<char>{'\x1f'}, out));  // one byte ends, and fails
    std::vector<char> noise(4096);
    // The noise is the same on each run and starts with 00 EF. That is neither the gzip magic 1F
    // 8B nor a zlib header, whose first byte has 8 in its low four bits.
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919) ^ (i >> 3));
    EXPECT_FALSE(tesk::gunzip(noise, out));

    TempDir t;
    writeAll(t / "noise", noise);
    std::vector<char> streamed;
    EXPECT_FALSE(gunzipFile(t / "noise", streamed));
    // Never opened, so every read fails; the empty file below opens normally but yields no bytes.
    std::ifstream closed;
    EXPECT_FALSE(tesk::gunzip(closed, [](const std::vector<char>&, size_t) {}));
    writeAll(t / "empty", {});
    EXPECT_FALSE(gunzipFile(t / "empty", streamed));
}

TEST(Gzip, EveryTruncationIsAnError) {
    // Every cut point, including the ones where the output fills its buffer exactly.
    TempDir t;
    std::vector<char> data = mixedData(3000);
    std::vector<char> packed;
    ASSERT_TRUE(tesk::gzip(data, packed));
    // The last eight cuts keep all the deflate data and lose only part of the CRC and length
    // trailer, so having produced all the output must not count as success.
    for (size_t cut = 1; cut < packed.size(); ++cut) {
        SCOPED_TRACE(cut);
        std::vector<char> part(packed.begin(), packed.begin() + static_cast<long>(cut));
        std::vector<char> out;
        EXPECT_FALSE(tesk::gunzip(part, out));
        // The streamed pass needs a file per cut, so it samples every 97th one, plus the cut that
        // lacks a single byte.
        if (cut % 97 == 0 || cut == packed.size() - 1) {
            writeAll(t / "part", part);
            std::vector<char> streamed;
            EXPECT_FALSE(gunzipFile(t / "part", streamed));
        }
    }
    // A stream whose output is exactly the first buffer size, cut at its last byte.
    std::vector<char> fit = mixedData(2 * 100);
    std::vector<char> z = zlibCompress(fit);
    // Removes the last byte of the Adler-32 checksum: all 200 bytes can still be inflated, but the
    // stream never reaches its end.
    z.pop_back();
    std::vector<char> out;
    EXPECT_FALSE(tesk::gunzip(z, out));
}

TEST(Gzip, OutputLimit) {
    std::vector<char> zeros(10 << 20, 0);  // compresses about a thousand times
    std::vector<char> packed;
    ASSERT_TRUE(tesk::gzip(zeros, packed));
    ASSERT_LT(packed.size(), zeros.size() / 100);
    std::vector<char> out;
    EXPECT_FALSE(tesk::gunzip(packed, out, 1 << 20));
    EXPECT_LE(out.size(), size_t(1) << 20);
    // The limit is inclusive: one byte less than the output fails, exactly its size passes.
    EXPECT_FALSE(tesk::gunzip(packed, out, zeros.size() - 1));
    ASSERT_TRUE(tesk::gunzip(packed, out, zeros.size()));
    EXPECT_TRUE(out == zeros);
    // The default limit still lets it through, by repeated doubling.
    out.clear();
    ASSERT_TRUE(tesk::gunzip(packed, out));
    EXPECT_EQ(out.size(), zeros.size());
}

// A small stream whose trailer claims a huge size: the memory the refusal costs follows the
// data actually inflated, not the claim. Measured as the peak memory of a child that runs it.
TEST(Gzip, ALyingTrailerCostsNoMemory) {
    std::vector<char> noise(1 << 20);
    uint64_t x = 88172645463325252ull;
    for (char& c : noise) {
        // A xorshift generator; its state must start nonzero, since zero would stay zero. The
        // noise hardly compresses, so about 1 MiB is really inflated.
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<char>(x);
    }
    std::vector<char> packed;
    ASSERT_TRUE(tesk::gzip(noise, packed));
    packed.resize(packed.size() - 4);  // a truncated stream that states 500 MiB
    const uint32_t claim = 500u << 20;
    // Appends the length low byte first, as gzip stores it: 0x1F400000 becomes 00 00 40 1F.
    for (int i = 0; i < 4; ++i) packed.push_back(static_cast<char>(claim >> (8 * i)));
    auto peakKiB = [&](bool run) {
        pid_t pid = fork();
        if (pid == 0) {
            std::vector<char> out;
            if (run) tesk::gunzip(packed, out);
            // Leaves without running the exit handlers or flushing the stdio buffers inherited
            // from the test process.
            _exit(0);
        }
        int status = 0;
        struct rusage usage {};
        // Reports the usage of this one child. The idle child gives the baseline of memory
        // inherited through fork, which the difference removes.
        wait4(pid, &status, 0, &usage);
        return usage.ru_maxrss;
    };
    const long idle = peakKiB(false);
    const long used = peakKiB(true);
    // ru_maxrss counts KiB on Linux, so the bound is 32 MiB: ample for the 1 MiB of real data, far
    // below the claimed 500 MiB.
    EXPECT_LT(used - idle, 32 << 10) << "KiB beyond an idle child";
}

TEST(Gzip, BytesAfterTheStreamAreIgnored) {
    std::vector<char> data = mixedData(5000);
    std::vector<char> packed;
    ASSERT_TRUE(tesk::gzip(data, packed));
    std::vector<char> padded = packed;
    // The buffer now ends in "junk" instead of the length field, so its last four bytes say
    // nothing about the output size.
    for (char c : std::string("trailing junk")) padded.push_back(c);
    std::vector<char> out;
    ASSERT_TRUE(tesk::gunzip(padded, out));
    EXPECT_TRUE(out == data);

    TempDir t;
    writeAll(t / "padded", padded);
    std::vector<char> streamed;
    ASSERT_TRUE(gunzipFile(t / "padded", streamed));
    EXPECT_TRUE(streamed == data);
}

TEST(Gzip, StreamedCallsAddUp) {
    TempDir t;
    // About 300 KiB compressed, several output blocks.
    std::vector<char> data = mixedData(700 * 1024, 7);
    std::vector<char> packed;
    ASSERT_TRUE(tesk::gzip(data, packed));
    ASSERT_GT(packed.size(), 200u * 1024);
    writeAll(t / "big.gz", packed);
    std::vector<char> out;
    int calls = 0;
    ASSERT_TRUE(gunzipFile(t / "big.gz", out, &calls));
    // 716800 bytes in blocks of at most 131072 need at least six calls.
    EXPECT_GE(calls, 6);
    EXPECT_TRUE(out == data);

    // The stream starts wherever the file stream stands (an entry inside a bundle).
    std::vector<char> bundle = bytesOf("HEADER");
    bundle.insert(bundle.end(), packed.begin(), packed.end());
    writeAll(t / "bundle", bundle);
    std::ifstream in(t / "bundle", std::ios::binary);
    // Skips the six bytes of "HEADER"; a reader that rewound to the start of the file would fail
    // on them.
    in.seekg(6);
    size_t total = 0;
    ASSERT_TRUE(tesk::gunzip(in, [&](const std::vector<char>&, size_t n) { total += n; }));
    EXPECT_EQ(total, data.size());
}

TEST(Gzip, ThrowingCallbackPassesTheException) {
    TempDir t;
    std::vector<char> packed;
    ASSERT_TRUE(tesk::gzip(mixedData(400 * 1024), packed));
    writeAll(t / "p.gz", packed);
    std::ifstream in(t / "p.gz", std::ios::binary);
    int calls = 0;
    EXPECT_THROW(tesk::gunzip(in,
                              [&](const std::vector<char>&, size_t) {
                                  if (++calls == 2) throw std::runtime_error("disk full");
                              }),
                 std::runtime_error);
    // 400 KiB takes at least four blocks, so a count of two shows the callback is not called again
    // once it has thrown.
    EXPECT_EQ(calls, 2);
}

} // namespace
