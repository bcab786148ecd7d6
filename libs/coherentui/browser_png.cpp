// Screencast frames: PNG (lossless) to BGRA.
//
// The browser's frames are 8-bit RGB or RGBA, not interlaced: those are inflated row by row
// straight into the frame, so a decode needs two rows of memory besides the frame itself. Any
// other kind of PNG goes through the general decoder, which needs the whole image twice more.
#include "browser_process.h"

#include <zlib.h>

#include "stb_png.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace Coherent::UI::backend {

namespace {

constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// Larger than any screen; keeps a hostile header from asking for gigabytes.
constexpr uint32_t kMaxSide = 1u << 15;
constexpr uint64_t kMaxPixels = uint64_t(1) << 26;

uint32_t be32(const unsigned char* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

uint8_t paeth(int a, int b, int c) {
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return uint8_t(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Undoes a row's filter in place; prior is the row above (zeros for the first).
bool unfilter(uint8_t type, uint8_t* row, const uint8_t* prior, size_t length, unsigned bpp) {
    switch (type) {
    case 0:
        return true;
    case 1:
        for (size_t i = bpp; i < length; ++i) row[i] = uint8_t(row[i] + row[i - bpp]);
        return true;
    case 2:
        for (size_t i = 0; i < length; ++i) row[i] = uint8_t(row[i] + prior[i]);
        return true;
    case 3:
        for (size_t i = 0; i < length; ++i)
            row[i] = uint8_t(row[i] + ((i >= bpp ? row[i - bpp] : 0) + prior[i]) / 2);
        return true;
    case 4:
        for (size_t i = 0; i < length; ++i)
            row[i] = uint8_t(row[i] + (i >= bpp ? paeth(row[i - bpp], prior[i], prior[i - bpp]) : prior[i]));
        return true;
    default:
        return false;
    }
}

// Pixels of bpp bytes (RGB or RGBA) to BGRA; opaque without alpha.
void toBgra(const uint8_t* s, uint8_t* d, size_t pixels, unsigned bpp) {
    for (size_t i = 0; i < pixels; ++i, s += bpp, d += 4) {
        d[0] = s[2];
        d[1] = s[1];
        d[2] = s[0];
        d[3] = bpp == 4 ? s[3] : 255;
    }
}

enum class Fast { Decoded, Failed, NotMine };

// The browser's kind of PNG, inflated row by row into out.
Fast decodeDirect(const std::string& png, Frame& out) {
    const auto* data = reinterpret_cast<const unsigned char*>(png.data());
    const size_t size = png.size();
    // The signature, then the header chunk: length 13, "IHDR".
    if (size < 8 + 8 + 13 + 4 || memcmp(data, kSignature, 8) != 0 || be32(data + 8) != 13 ||
        memcmp(data + 12, "IHDR", 4) != 0)
        return Fast::Failed;
    const unsigned char* ihdr = data + 16;
    const uint32_t width = be32(ihdr), height = be32(ihdr + 4);
    const uint8_t depth = ihdr[8], colour = ihdr[9], compression = ihdr[10], filter = ihdr[11], interlace = ihdr[12];
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide || uint64_t(width) * height > kMaxPixels ||
        compression != 0 || filter != 0)
        return Fast::Failed;
    if (depth != 8 || (colour != 2 && colour != 6) || interlace != 0) return Fast::NotMine;
    const unsigned bpp = colour == 6 ? 4 : 3;
    const size_t stride = size_t(width) * bpp;

    z_stream z{};
    if (inflateInit(&z) != Z_OK) return Fast::Failed;
    struct End {
        z_stream& z;
        ~End() { inflateEnd(&z); }
    } end{z};

    out.width = width;
    out.height = height;
    out.bgra.resize(size_t(width) * height * 4);
    // A row as stored (its filter byte first), and the row above it unfiltered.
    std::vector<uint8_t> rows(2 * (stride + 1), 0);
    uint8_t* row = rows.data();
    uint8_t* prior = rows.data() + stride + 1;
    uint32_t y = 0;
    size_t filled = 0;
    bool streamEnded = false;

    size_t at = 8 + 8 + 13 + 4;
    for (;;) {
        if (size - at < 12) return Fast::Failed;  // no IEND
        const uint32_t length = be32(data + at);
        const unsigned char* type = data + at + 4;
        if (length > size - at - 12) return Fast::Failed;
        const unsigned char* body = data + at + 8;
        at += 12 + size_t(length);
        if (memcmp(type, "IEND", 4) == 0) break;
        if (memcmp(type, "IDAT", 4) != 0) {
            if (!(type[0] & 0x20)) return Fast::NotMine;  // a critical chunk this path does not know
            continue;
        }
        z.next_in = const_cast<Bytef*>(body);
        z.avail_in = length;
        while (z.avail_in > 0 && !streamEnded) {
            // Once every row is in, only the stream's end (its checksum) may follow.
            uint8_t beyond = 0;
            const bool complete = y == height;
            z.next_out = complete ? &beyond : row + filled;
            z.avail_out = complete ? 1 : uInt(stride + 1 - filled);
            const int r = inflate(&z, Z_NO_FLUSH);
            if (r != Z_OK && r != Z_STREAM_END) return Fast::Failed;
            streamEnded = r == Z_STREAM_END;
            if (complete) {
                if (z.avail_out == 0) return Fast::Failed;  // more pixel data than rows
                continue;
            }
            filled = stride + 1 - z.avail_out;
            if (filled < stride + 1) continue;
            if (!unfilter(row[0], row + 1, prior + 1, stride, bpp)) return Fast::Failed;
            toBgra(row + 1, out.bgra.data() + size_t(y) * width * 4, width, bpp);
            std::swap(row, prior);
            filled = 0;
            ++y;
        }
        if (streamEnded && z.avail_in > 0) return Fast::Failed;
    }
    return y == height && filled == 0 && streamEnded ? Fast::Decoded : Fast::Failed;
}

} // namespace

bool decodePng(const std::string& png, Frame& out) {
    const Fast direct = decodeDirect(png, out);
    if (direct != Fast::NotMine) return direct == Fast::Decoded;
    if (png.size() > size_t(INT_MAX)) return false;
    int w = 0, h = 0, channels = 0;
    stbi_uc* rgba = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png.data()), int(png.size()), &w, &h,
                                          &channels, 4);
    if (!rgba) return false;
    out.width = unsigned(w);
    out.height = unsigned(h);
    out.bgra.resize(size_t(w) * size_t(h) * 4);
    toBgra(rgba, out.bgra.data(), size_t(w) * size_t(h), 4);
    stbi_image_free(rgba);
    return true;
}

} // namespace Coherent::UI::backend
