// The OpenGL texture: image data from any thread is kept per mip level and cube face, and the
// OpenGL object is made and filled when the texture is first bound on the context's thread.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "qo/counted.h"
#include "qo/dlist.h"
#include "tesk/gl_rasterizer_private/gl.h"
#include "tesk/texture_format.h"

namespace tesk::ras {

class GLRasterizer;

struct GLFormat {
    GLenum internalFormat;      // linear
    GLenum srgbInternalFormat;  // the same as internalFormat where sRGB does not apply
    GLenum clientFormat;
    GLenum clientType;
    bool supported;
};
// The OpenGL formats of a texture format.
const GLFormat& getGLFormat(TextureFormat format);

class GLTexture : public Texture, public qo::DListItem<GLTexture> {
public:
    GLTexture(GLRasterizer* device, TextureFormat format, int width, int height, int mips, TextureFilter filter,
              TextureWrap wrap, bool srgb);
    ~GLTexture() override;

    void release() override;
    TextureFactory* factory() const override;
    int width() const override { return mWidth; }
    int height() const override { return mHeight; }
    void setBits(int mip, const void* data, size_t pitch, TextureCubeFace face) override;
    void updateBits(int mip, int x, int y, size_t width, size_t height, const void* data,
                    TextureCubeFace face) override;
    void updateBits(int mip, int x, int y, size_t width, size_t height, size_t rowLength, const void* data,
                    TextureCubeFace face) override;
    void setDynamic(bool dynamic) override;
    void setDescriptor(unsigned long long descriptor) override { mDescriptor = descriptor; }
    void generateMips() override;

    // Binds on the active texture unit, making and filling the OpenGL object as needed.
    void bindTexture();
    // Contents were given that the next bind uploads (read from the context's thread).
    bool uploadPending() const { return mUploadPending.load(std::memory_order_acquire); }
    // Applied at the next bind (2D textures).
    void setWrap(TextureWrap s, TextureWrap t);
    // Bytes of all levels and faces, as tracked by the device.
    unsigned getSize() const;
    void orphan();

    TextureFormat format() const { return mFormat; }
    int mips() const { return mMips; }
    bool isCube() const { return mWrapS == TW_Cube; }
    bool isSrgb() const { return mSrgb; }
    bool isCompressed() const { return mCompressed; }
    GLenum target() const { return isCube() ? GL_TEXTURE_CUBE_MAP : GL_TEXTURE_2D; }
    GLuint glName() const { return mName; }
    GLenum glInternalFormat() const { return mInternalFormat; }
    GLenum glClientFormat() const { return mClientFormat; }
    GLenum glClientType() const { return mClientType; }
    unsigned long long descriptor() const { return mDescriptor; }
    bool hasStaging(int mip, TextureCubeFace face);

private:
    // Binds this texture through channel 0; with mMutex held. Returns what the channel held, for
    // the caller to let go after mMutex: a texture's release takes the device's lock, which the
    // device takes before texture locks (when it orphans them).
    qo::Ref<Texture> bindThroughChannel0();
    void checkMip(int mip, bool withLimit) const;
    void upload(bool create);
    int faceCount() const { return isCube() ? 6 : 1; }
    void applyWrap();

    std::recursive_mutex mMutex;
    GLRasterizer* mDevice;
    qo::Ref<qo::SharedMutex> mDeviceMutex;
    TextureFormat mFormat;
    const TextureFormatInfo* mInfo;
    TextureFilter mFilter;
    int mWidth;
    int mHeight;
    int mMips;
    bool mCompressed;
    bool mSrgb;
    GLenum mInternalFormat = 0;
    GLenum mClientFormat = 0;  // the compressed internal format for compressed textures
    GLenum mClientType = GL_UNSIGNED_BYTE;
    std::atomic<bool> mUploadPending{false};
    std::array<std::vector<std::unique_ptr<unsigned char[]>>, 6> mStaging;
    GLuint mName = 0;
    unsigned long long mDescriptor = 0;
    TextureWrap mWrapS;
    TextureWrap mWrapT;
    bool mDynamic = false;
    bool mWrapDirty = false;
};

} // namespace tesk::ras
