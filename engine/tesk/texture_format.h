// The texture vocabulary of the engine: formats with their block sizes, filters, wrap modes and
// cube faces, the row copy used to stage image data, and the counted texture interfaces that
// materials, render targets and the renderer's own textures hold.
// Does not: create OpenGL objects (the device's textures do that at their first bind).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>

#include "qo/counted.h"

namespace tesk {

enum TextureFormat : int32_t {
    TF_Invalid = 0,
    TF_A8R8G8B8 = 1,  // bytes in r, g, b, a order
    TF_X8R8G8B8 = 2,  // bytes in r, g, b, a order; alpha ignored
    TF_A8B8G8R8 = 3,  // bytes in b, g, r, a order
    TF_DXT1 = 4,
    TF_DXT3 = 5,
    TF_DXT5 = 6,
    TF_R32F = 7,
    TF_RG32F = 8,
    TF_RGBA32F = 9,
    TF_R16F = 10,
    TF_RG16F = 11,
    TF_RGBA16F = 12,
    TF_R8 = 13,
    TF_R8G8 = 14,
    TF_D0 = 15,  // no depth buffer
    TF_D16 = 16,
    TF_D24 = 17,
    TF_D24S8 = 18,
    TF_D32 = 19,
    TF_R8I = 20,
    TF_R8UI = 21,
    TF_R16I = 22,
    TF_R16UI = 23,
    TF_RG8I = 24,
    TF_RG8UI = 25,
    TF_RG16I = 26,
    TF_RG16UI = 27,
    TF_R32I = 28,
    TF_R32UI = 29,
    TF_Shadow16 = 30,  // depth sampled with comparison
    TF_Shadow24 = 31,
    TF_Shadow32 = 32,
    TF_FormatCount = 33
};

// A block is the smallest unit of image data: one texel, or 4 by 4 texels when compressed.
struct TextureFormatInfo {
    const char* name;
    uint32_t bytesPerBlock;
    uint32_t blockWidth;
    uint32_t blockHeight;
};

// Bit set.
enum TextureFilter : uint32_t {
    TF_AllNearest = 0,
    TF_MagLinear = 1,
    TF_MipLinear = 2,
    TF_MinLinear = 4,
    TF_AllLinear = 7
};
inline TextureFilter operator|(TextureFilter a, TextureFilter b) {
    return TextureFilter(uint32_t(a) | uint32_t(b));
}

enum TextureWrap : int32_t {
    TW_Wrap = 0,   // repeat
    TW_Clamp = 1,  // clamp to edge
    TW_Cube = 2    // marker of a cube texture; never given as a wrap mode
};

// OpenGL's order of cube faces; 0 for a 2D texture.
enum TextureCubeFace : int32_t {
    TCF_PositiveX = 0,
    TCF_NegativeX = 1,
    TCF_PositiveY = 2,
    TCF_NegativeY = 3,
    TCF_PositiveZ = 4,
    TCF_NegativeZ = 5
};

// The row of a format; the format must be 0 to 32.
const TextureFormatInfo& getTextureFormatInfo(TextureFormat format);
bool isCompressedFormat(TextureFormat format);  // DXT1, DXT3, DXT5
bool isShadowFormat(TextureFormat format);      // Shadow16, Shadow24, Shadow32

// Bytes of one row of blocks and number of block rows of a width x height image.
size_t textureRowBytes(const TextureFormatInfo& info, size_t width);
size_t textureRowCount(const TextureFormatInfo& info, size_t height);

// Copies the block rows of a width x height image. A pitch of 0 means tightly packed rows;
// a pitch below the row size is a caller error and stops the program.
void copyTextureData(void* dst, size_t dstPitch, const void* src, size_t srcPitch, size_t width,
                     size_t height, const TextureFormatInfo& info);

std::ostream& operator<<(std::ostream& out, TextureFormat format);
std::ostream& operator<<(std::ostream& out, TextureFilter filter);
std::ostream& operator<<(std::ostream& out, TextureWrap wrap);

class TextureFactory;

// A counted texture. Whole-level data may be given from any thread and is uploaded at the
// texture's next bind; rectangle updates and mip generation run on the context's thread.
class Texture : public qo::Counted {
public:
    // The factory that made the texture; null once its device is gone.
    virtual TextureFactory* factory() const = 0;
    virtual int width() const = 0;
    virtual int height() const = 0;
    // Replaces a whole mip level of a face. pitch is the source row pitch in bytes, 0 for
    // tightly packed rows. A level out of range stops the program; a non-zero face of a 2D
    // texture is ignored.
    virtual void setBits(int mip, const void* data, size_t pitch, TextureCubeFace face) = 0;
    // Replaces a rectangle of a level with tightly packed data (context thread).
    virtual void updateBits(int mip, int x, int y, size_t width, size_t height, const void* data,
                            TextureCubeFace face) = 0;
    // The same with the source's row length in texels.
    virtual void updateBits(int mip, int x, int y, size_t width, size_t height, size_t rowLength,
                            const void* data, TextureCubeFace face) = 0;
    // Keeps the staged copies after upload, for textures rewritten often.
    virtual void setDynamic(bool dynamic) = 0;
    // The memory-tracker descriptor, set by the factory.
    virtual void setDescriptor(unsigned long long descriptor) = 0;
    // Derives levels 1 and up from level 0 (context thread).
    virtual void generateMips() = 0;
};

// A buffer texture. The OpenGL device does not provide them.
class TextureBuffer : public qo::Counted {
public:
    // Elements of the buffer's format.
    virtual int count() const = 0;
    // Replaces the contents from the start; data longer than the buffer is cut.
    virtual void setBits(const void* data, size_t bytes) = 0;
};

class TextureFactory {
public:
    virtual qo::Ref<Texture> createTexture(TextureFormat format, int width, int height, int mips,
                                           TextureFilter filter, bool srgb, unsigned category) = 0;
    virtual qo::Ref<Texture> createCubeTexture(TextureFormat format, int width, int height,
                                               int mips, TextureFilter filter, bool srgb,
                                               unsigned category) = 0;

protected:
    ~TextureFactory() = default;
};

class TextureBufferFactory {
public:
    virtual qo::Ref<TextureBuffer> createTextureBuffer(TextureFormat format, int size, bool dynamic,
                                                       unsigned category) = 0;

protected:
    ~TextureBufferFactory() = default;
};

} // namespace tesk
