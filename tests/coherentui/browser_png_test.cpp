// Screencast frames from PNG: every row filter, both of the browser's pixel kinds, pixel data cut
// into chunks anywhere, the general decoder for other kinds, and damaged or hostile files refused.
// Which way a file went shows in what the two ways accept: the general decoder (the one the
// library falls back to, run here on its own) takes a file whose compressed stream has a wrong
// checksum, the row-by-row way never does.
#include "browser_process.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "stb_png.h"

#include <cstdlib>
#include <string>
#include <vector>

using Coherent::UI::backend::decodePng;
using Coherent::UI::backend::Frame;

namespace {

void put32(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += char((v >> shift) & 0xFF);
}

void chunk(std::string& png, const char* type, const std::string& body) {
    put32(png, uint32_t(body.size()));
    std::string typed = std::string(type, 4) + body;
    png += typed;
    put32(png, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(typed.data()), uInt(typed.size()))));
}

std::string header(uint32_t width, uint32_t height, uint8_t depth, uint8_t colour) {
    std::string h;
    put32(h, width);
    put32(h, height);
    h += char(depth);
    h += char(colour);
    h += std::string(3, '\0');  // deflate, adaptive filtering, no interlace
    return h;
}

int paeth(int a, int b, int c) {
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Rows of raw samples (channels bytes a pixel), each stored with the filter filterOf(row).
std::string filtered(const std::vector<std::string>& rows, unsigned channels, int (*filterOf)(size_t)) {
    std::string out;
    for (size_t y = 0; y < rows.size(); ++y) {
        const std::string& row = rows[y];
        const int type = filterOf(y);
        out += char(type);
        for (size_t i = 0; i < row.size(); ++i) {
            const int x = uint8_t(row[i]);
            const int a = i >= channels ? uint8_t(row[i - channels]) : 0;
            const int b = y > 0 ? uint8_t(rows[y - 1][i]) : 0;
            const int c = y > 0 && i >= channels ? uint8_t(rows[y - 1][i - channels]) : 0;
            const int predicted = type == 1 ? a : type == 2 ? b : type == 3 ? (a + b) / 2 : type == 4 ? paeth(a, b, c) : 0;
            out += char(uint8_t(x - predicted));
        }
    }
    return out;
}

std::string deflated(const std::string& raw) {
    uLongf size = compressBound(uLong(raw.size()));
    std::string out(size, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                        uLong(raw.size()), 9),
              Z_OK);
    out.resize(size);
    return out;
}

// A PNG of the given pixel data; its compressed stream in IDAT chunks of at most split bytes,
// with a text chunk after the first when extra is set.
std::string png(uint32_t width, uint32_t height, uint8_t depth, uint8_t colour, const std::string& stream,
                size_t split, bool extra = false) {
    std::string out = "\x89PNG\r\n\x1a\n";
    chunk(out, "IHDR", header(width, height, depth, colour));
    for (size_t at = 0; at < stream.size(); at += split) {
        chunk(out, "IDAT", stream.substr(at, split));
        if (extra && at == 0) chunk(out, "tEXt", std::string("Comment\0frame", 13));
    }
    chunk(out, "IEND", "");
    return out;
}

// Samples that differ from pixel to pixel and row to row, so that every filter's prediction
// matters: any byte, or one of a few close values (where the Paeth predictor's ties decide).
std::vector<std::string> samples(uint32_t width, uint32_t height, unsigned channels) {
    std::vector<std::string> rows;
    uint32_t state = 12345;
    for (uint32_t y = 0; y < height; ++y) {
        std::string row;
        for (uint32_t x = 0; x < width * channels; ++x) {
            state = state * 1103515245u + 12345u;
            row += char((state >> 8) % 3 == 0 ? (state >> 16) & 0xFF : (state >> 16) % 5 * 10);
        }
        rows.push_back(row);
    }
    return rows;
}

// The BGRA a decoder must give for the samples.
std::vector<uint8_t> expectedBgra(const std::vector<std::string>& rows, unsigned channels) {
    std::vector<uint8_t> out;
    for (const std::string& row : rows)
        for (size_t i = 0; i < row.size(); i += channels) {
            out.push_back(uint8_t(row[i + 2]));
            out.push_back(uint8_t(row[i + 1]));
            out.push_back(uint8_t(row[i]));
            out.push_back(channels == 4 ? uint8_t(row[i + 3]) : 255);
        }
    return out;
}

std::vector<uint8_t> pixelsOf(const Frame& f) { return std::vector<uint8_t>(f.bgra.begin(), f.bgra.end()); }

// The compressed stream with its closing checksum (of the inflated bytes) wrong.
std::string damagedChecksum(std::string stream) {
    stream.back() = char(stream.back() ^ 0x01);
    return stream;
}

// Whether the general decoder alone takes the file.
bool generalDecoderTakes(const std::string& file) {
    int w = 0, h = 0, channels = 0;
    stbi_uc* pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(file.data()), int(file.size()), &w, &h,
                                            &channels, 4);
    stbi_image_free(pixels);
    return pixels != nullptr;
}

TEST(BrowserPng, DecodesEveryFilterAndChunkingOfTheBrowsersKinds) {
    struct Case {
        const char* name;
        uint32_t width, height;
        unsigned channels;
        int (*filterOf)(size_t);
        size_t split;
        bool extra;
    };
    const Case cases[] = {
        {"rgb, no filter", 5, 3, 3, [](size_t) { return 0; }, 1 << 20, false},
        {"rgb, sub", 5, 3, 3, [](size_t) { return 1; }, 1 << 20, false},
        {"rgb, up", 5, 3, 3, [](size_t) { return 2; }, 1 << 20, false},
        {"rgb, average", 5, 3, 3, [](size_t) { return 3; }, 1 << 20, false},
        {"rgb, paeth", 5, 3, 3, [](size_t) { return 4; }, 1 << 20, false},
        {"rgba, each filter in turn", 33, 11, 4, [](size_t y) { return int(y % 5); }, 1 << 20, false},
        {"rgb, a chunk every 7 bytes", 17, 9, 3, [](size_t y) { return int((y + 2) % 5); }, 7, false},
        {"rgba, one-byte chunks, a text chunk between", 6, 4, 4, [](size_t y) { return int(4 - y % 5); }, 1, true},
        {"one pixel", 1, 1, 4, [](size_t) { return 4; }, 1 << 20, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rows = samples(c.width, c.height, c.channels);
        const uint8_t colour = c.channels == 4 ? 6 : 2;
        const std::string stream = deflated(filtered(rows, c.channels, c.filterOf));
        Frame f;
        ASSERT_TRUE(decodePng(png(c.width, c.height, 8, colour, stream, c.split, c.extra), f));
        EXPECT_EQ(f.width, c.width);
        EXPECT_EQ(f.height, c.height);
        EXPECT_EQ(pixelsOf(f), expectedBgra(rows, c.channels));
        // Decoded row by row, not by the general decoder, which would have taken this one.
        const std::string unchecked = png(c.width, c.height, 8, colour, damagedChecksum(stream), c.split, c.extra);
        ASSERT_TRUE(generalDecoderTakes(unchecked));
        EXPECT_FALSE(decodePng(unchecked, f));
    }
}

TEST(BrowserPng, AFrameIsReusedAcrossSizes) {
    Frame f;
    for (uint32_t side : {40u, 8u, 64u}) {
        const auto rows = samples(side, side, 4);
        ASSERT_TRUE(decodePng(png(side, side, 8, 6, deflated(filtered(rows, 4, [](size_t) { return 2; })), 1 << 20), f));
        EXPECT_EQ(f.width, side);
        EXPECT_EQ(pixelsOf(f), expectedBgra(rows, 4));
    }
}

TEST(BrowserPng, OtherKindsGoThroughTheGeneralDecoder) {
    // Grey, 8 bits: each sample becomes blue, green and red alike.
    std::string raw;
    for (int y = 0; y < 2; ++y) raw += std::string(1, '\0') + char(10 + y) + char(200 + y) + char(77);
    const std::vector<uint8_t> expected = {10, 10, 10, 255, 200, 200, 200, 255, 77, 77, 77, 255,
                                           11, 11, 11, 255, 201, 201, 201, 255, 77, 77, 77, 255};
    // With the stream's checksum wrong as well: only the general decoder takes that.
    for (const std::string& stream : {deflated(raw), damagedChecksum(deflated(raw))}) {
        Frame f;
        ASSERT_TRUE(decodePng(png(3, 2, 8, 0, stream, 1 << 20), f));
        EXPECT_EQ(f.width, 3u);
        EXPECT_EQ(pixelsOf(f), expected);
    }
}

TEST(BrowserPng, RefusesDamagedAndHostileFiles) {
    const auto rows = samples(9, 6, 3);
    const std::string raw = filtered(rows, 3, [](size_t y) { return int(y % 5); });
    const std::string stream = deflated(raw);
    const std::string good = png(9, 6, 8, 2, stream, 1 << 20);
    Frame check;
    ASSERT_TRUE(decodePng(good, check));

    std::string badFilter = raw;
    badFilter[(9 * 3 + 1) * 2] = 5;  // the third row's filter byte
    std::string flipped = stream;
    flipped[flipped.size() / 2] = char(flipped[flipped.size() / 2] ^ 0x40);
    std::string longer = raw + raw.substr(0, 9 * 3 + 1);
    std::string noEnd = good.substr(0, good.size() - 12);
    std::string criticalUnknown = good;
    criticalUnknown.insert(8 + 25, std::string("\0\0\0\0ABCD\0\0\0\0", 12));

    const struct {
        const char* name;
        std::string file;
    } cases[] = {
        {"not a PNG", "GIF89a" + good.substr(6)},
        {"empty", ""},
        {"cut in the pixel data", good.substr(0, good.size() / 2)},
        {"no end chunk", noEnd},
        {"a row filter that does not exist", png(9, 6, 8, 2, deflated(badFilter), 1 << 20)},
        {"damaged compressed data", png(9, 6, 8, 2, flipped, 1 << 20)},
        {"fewer rows than the header says", png(9, 7, 8, 2, stream, 1 << 20)},
        {"more rows than the header says", png(9, 6, 8, 2, deflated(longer), 1 << 20)},
        {"a row of another width", png(8, 6, 8, 2, stream, 1 << 20)},
        {"no pixel data", png(9, 6, 8, 2, "", 1 << 20)},
        {"zero width", png(0, 6, 8, 2, stream, 1 << 20)},
        {"a side far larger than a screen", png(1u << 20, 1, 8, 2, stream, 1 << 20)},
        {"too many pixels in all", png(30000, 30000, 8, 6, stream, 1 << 20)},
        {"a critical chunk of an unknown kind", criticalUnknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Frame f;
        EXPECT_FALSE(decodePng(c.file, f));
    }
}

} // namespace
