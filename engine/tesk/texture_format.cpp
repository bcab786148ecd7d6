/*
 * Answers size questions about texture formats from one table and copies image rows by those
 * sizes. The row helpers round an image up to whole blocks, and copyTextureData builds on them, so
 * compressed and plain formats share one path.
 */
#include "tesk/texture_format.h"

#include <cstring>
#include <ostream>

#include "qo/die.h"

namespace tesk {

namespace {

// Indexed by the TextureFormat value, so the rows must keep the enum's order. The numbers are
// bytes per block, block width and block height.
const TextureFormatInfo s_TextureFormatInfos[TF_FormatCount] = {
    {"Invalid", 0, 0, 0},   {"A8R8G8B8", 4, 1, 1}, {"X8R8G8B8", 4, 1, 1}, {"A8B8G8R8", 4, 1, 1},
    {"DXT1", 8, 4, 4},      {"DXT3", 16, 4, 4},    {"DXT5", 16, 4, 4},    {"R32F", 4, 1, 1},
    {"RG32F", 8, 1, 1},     {"RGBA32F", 16, 1, 1}, {"R16F", 2, 1, 1},     {"RG16F", 4, 1, 1},
    {"RGBA16F", 8, 1, 1},   {"R8", 1, 1, 1},       {"R8G8", 2, 1, 1},     {"D0", 0, 1, 1},
    {"D16", 2, 1, 1},       {"D24", 3, 1, 1},      {"D24S8", 4, 1, 1},    {"D32", 4, 1, 1},
    {"R8I", 1, 1, 1},       {"R8UI", 1, 1, 1},     {"R16I", 2, 1, 1},     {"R16UI", 2, 1, 1},
    {"RG8I", 2, 1, 1},      {"RG8UI", 2, 1, 1},    {"RG16I", 4, 1, 1},    {"RG16UI", 4, 1, 1},
    {"R32I", 4, 1, 1},      {"R32UI", 4, 1, 1},    {"Shadow16", 2, 1, 1}, {"Shadow24", 3, 1, 1},
    {"Shadow32", 4, 1, 1},
};

// Rounds up: 5 over 4 gives 2. A divisor of 0, as in the TF_Invalid row, gives 0 instead of
// dividing by zero.
size_t ceilDiv(size_t a, size_t b) { return b ? (a + b - 1) / b : 0; }

} // namespace

const TextureFormatInfo& getTextureFormatInfo(TextureFormat format) {
    if (format < 0 || format >= TF_FormatCount) qo::dief("invalid texture format %d", int(format));
    return s_TextureFormatInfos[format];
}

bool isCompressedFormat(TextureFormat format) {
    return format == TF_DXT1 || format == TF_DXT3 || format == TF_DXT5;
}

bool isShadowFormat(TextureFormat format) {
    return format == TF_Shadow16 || format == TF_Shadow24 || format == TF_Shadow32;
}

// A DXT1 image 10 texels wide has 3 blocks in a row, 3 * 8 = 24 bytes.
size_t textureRowBytes(const TextureFormatInfo& info, size_t width) {
    return ceilDiv(width, info.blockWidth) * info.bytesPerBlock;
}

size_t textureRowCount(const TextureFormatInfo& info, size_t height) {
    return ceilDiv(height, info.blockHeight);
}

void copyTextureData(void* dst, size_t dstPitch, const void* src, size_t srcPitch, size_t width,
                     size_t height, const TextureFormatInfo& info) {
    const size_t rowBytes = textureRowBytes(info, width);
    const size_t rows = textureRowCount(info, height);
    // Zero pitches are replaced before the check below, which would otherwise reject them as too
    // small.
    if (dstPitch == 0) dstPitch = rowBytes;
    if (srcPitch == 0) srcPitch = rowBytes;
    if (dstPitch < rowBytes || srcPitch < rowBytes) qo::die("pitch too small for copyTextureData");
    // With no padding on either side the image is one contiguous run, so a single copy does.
    if (dstPitch == rowBytes && srcPitch == rowBytes) {
        std::memcpy(dst, src, rows * rowBytes);
        return;
    }
    auto* d = static_cast<unsigned char*>(dst);
    auto* s = static_cast<const unsigned char*>(src);
    // Padding in the destination stays untouched: 40-byte rows at a pitch of 64 leave 24 bytes
    // alone after each.
    for (size_t r = 0; r < rows; ++r, d += dstPitch, s += srcPitch) std::memcpy(d, s, rowBytes);
}

std::ostream& operator<<(std::ostream& out, TextureFormat format) {
    // Tests the range itself, since getTextureFormatInfo would stop the program on a bad value
    // that here should just print.
    if (format >= 0 && format < TF_FormatCount) return out << "TF_" << s_TextureFormatInfos[format].name;
    return out << "TextureFormat(" << int(format) << ")";
}

std::ostream& operator<<(std::ostream& out, TextureFilter filter) {
    const uint32_t f = filter;
    out << ((f & TF_MagLinear) ? "TF_MagLinear|" : "TF_MagNearest|");
    out << ((f & TF_MipLinear) ? "TF_MipLinear|" : "TF_MipNearest|");
    out << ((f & TF_MinLinear) ? "TF_MinLinear" : "TF_MinNearest");
    // Bits outside the three known ones follow as a number: 9 prints as
    // TF_MagLinear|TF_MipNearest|TF_MinNearest|8.
    if (f >= 8) out << "|" << (f & ~7u);
    return out;
}

std::ostream& operator<<(std::ostream& out, TextureWrap wrap) {
    switch (wrap) {
    case TW_Wrap: return out << "TW_WRAP";
    case TW_Clamp: return out << "TW_CLAMP";
    // TW_Cube also lands here and prints as TextureWrap(2).
    default: return out << "TextureWrap(" << int(wrap) << ")";
    }
}

} // namespace tesk
