// The OpenGL render target on a framebuffer object. Its framebuffer and textures are made at
// the first bind; the device's back buffer is one of these, copied to the window each frame.
#pragma once

#include <vector>

#include "qo/counted.h"
#include "tesk/gl_rasterizer_private/gl.h"
#include "tesk/rasterizer.h"

namespace tesk::ras {

class GLRasterizer;

class GLRenderTarget : public RenderTarget {
public:
    struct RenderTargetTexture {
        TextureFormat format;
        bool srgb;
        qo::Ref<Texture> texture;  // null until made
    };

    GLRenderTarget(GLRasterizer* device, int count, TextureFormat* formats, TextureFormat depthFormat, int width,
                   int height, int mips, TextureFilter filter, bool* srgb);
    ~GLRenderTarget() override;

    void release() override;
    int numTextures() const override { return int(mTextures.size()); }
    int width() const override { return mWidth; }
    int height() const override { return mHeight; }
    int mips() const override { return mMips; }
    TextureFormat depthFormat() const override { return mDepthFormat; }
    TextureFilter filter() const override { return mFilter; }
    qo::RefNoCount<Texture> getTexture(int index) override;
    qo::RefNoCount<Texture> getDepthTexture() override;
    qo::Ref<RenderTarget> createSuperTarget(int count, TextureFormat* formats, bool* srgb, int* sourceIndices,
                                            TextureFormat depthFormat, bool shareDepth) override;
    void copy(int srcIndex, qo::RefNoCount<Texture> dst, int mip, int srcX, int srcY, int dstX, int dstY, int width,
              int height) override;
    void copy(int srcIndex, qo::RefNoCount<RenderTarget> dst, int dstIndex, ClearFlags mask, int srcX, int srcY,
              int dstX, int dstY, int width, int height, TextureFilter filter) override;
    void setDrawMask(int mask) override;
    void setViewport(const qo::Rect<int>& rect) override;
    bool downloadTextureData(int index, void* out) override;
    void prepareAsyncDownload(int index) override;
    void processAsyncDownload(int index, const std::function<void(const void*)>& callback) override;
    void cancelAsyncDownload(int index) override;

    // Called by the device when the target becomes, or stops being, the current one.
    void bindTarget();
    void unbindTarget();
    // Makes the framebuffer and the textures.
    void createBuffer();
    // The depth texture (of a depth format other than "D0") is made only once something draws
    // with a depth test, reads or copies depth, or shares it: needDepth() then makes it, cleared
    // (true when it did, which binds its texture on a unit).
    void makeDepthOnDemand() { mDepthOnDemand = true; }
    bool needDepth() { return mDepthOnDemand && makeDepthNow(); }
    void applyDrawMask();
    void applyViewport();
    void clearDrawMask();
    // The device goes: delete the OpenGL objects and forget it.
    void orphan();
    void cleanup();

    bool isBound() const { return mBound; }
    GLuint framebuffer() const { return mFramebuffer; }
    int drawMask() const { return mDrawMask; }
    const qo::Rect<int>& viewport() const { return mViewport; }

private:
    void makeTextures();
    void makeDepthTexture();
    void attachDepthTexture();
    bool makeDepthNow();
    // Bytes of one whole colour texture as read back.
    size_t downloadBytes(int index) const;

    GLRasterizer* mDevice;
    qo::Ref<qo::SharedMutex> mDeviceMutex;
    std::vector<RenderTargetTexture> mTextures;
    TextureFormat mDepthFormat;
    int mWidth, mHeight, mMips;
    TextureFilter mFilter;
    GLuint mFramebuffer = 0;
    qo::Ref<Texture> mDepthTexture;
    std::vector<GLuint> mPixelBuffers;
    int mDrawMask = -1;
    bool mBound = false;
    bool mDepthOnDemand = false;
    qo::Rect<int> mViewport;
};

} // namespace tesk::ras
