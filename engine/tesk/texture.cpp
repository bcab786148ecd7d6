/*
 * Implements a texture that works in one of two modes, fixed in the constructor. An auto-atlased
 * texture writes whole levels to its CPU copy and drops any device texture, which
 * rasterizerTexture then builds again from that copy when asked. The other kind creates its device
 * texture in the constructor and passes writes on to it. Orphaning cuts the link to the renderer:
 * a device texture already made stays, but no new one can be created.
 */
#include "tesk/texture.h"

#include <algorithm>

#include "qo/die.h"
#include "tesk/rasren.h"
#include "tesk/rasterizer.h"

namespace tesk {

namespace {

// All conditions must hold, and the size limit is inclusive: a 64 x 64 TF_A8R8G8B8 texture with
// one level and TF_AllLinear qualifies, while one 65 wide or with two levels does not.
bool atlasable(TextureFormat format, int width, int height, int mips, TextureFilter filter) {
    return (format == TF_A8R8G8B8 || format == TF_X8R8G8B8) && width <= RasRenTexture::kMaxAtlasedSize &&
           height <= RasRenTexture::kMaxAtlasedSize && mips == 1 && (filter & TF_MagLinear);
}

// Each level halves the size, but never below one texel: 16 at level 5 shifts to 0 and gives 1.
// Callers check the level first, since a negative shift count is undefined.
int levelSize(int size, int mip) { return std::max(1, size >> mip); }

} // namespace

RasRenTexture::RasRenTexture(RasRen* renderer, qo::RefNoCount<qo::SharedMutex> rendererLock, TextureFormat format,
                             int width, int height, int mips, TextureFilter filter, bool cube, bool srgb,
                             unsigned category)
    : mRenderer(renderer),
      mRendererLock(rendererLock),
      mFormat(format),
      mFilter(filter),
      mWidth(width),
      mHeight(height),
      mMips(mips),
      mSrgb(srgb),
      mAutoAtlased(atlasable(format, width, height, mips, filter)),
      mCategory(category) {
    if (mAutoAtlased) {
        if (cube) qo::die("Auto atlased cube textures are not supported");
        const TextureFormatInfo& info = getTextureFormatInfo(format);
        int w = width, h = height;
        for (int level = 0; level < mips; ++level) {
            // The block starts zero-filled, so a texture drawn before its first setBits has
            // all-zero texels. A 64 x 32 texture takes 64 * 4 * 32 = 8192 bytes.
            mCpuLevels.emplace_back(textureRowBytes(info, size_t(w)) * textureRowCount(info, size_t(h)));
            w = (w + 1) / 2;
            h = (h + 1) / 2;
        }
        return;
    }
    // This is the rasterizer's own factory, not the renderer's factory that factory() returns.
    TextureFactory* device = renderer->rasterizer()->getTextureFactory();
    mDeviceTexture = cube ? device->createCubeTexture(format, width, height, mips, filter, srgb, category)
                          : device->createTexture(format, width, height, mips, filter, srgb, category);
}

RasRenTexture::~RasRenTexture() {
    // The renderer's lock must be taken before the texture's own, so its reference is copied under
    // the own lock, which is released before the renderer's lock is taken. The counted copy also
    // keeps the mutex alive until it has been unlocked.
    qo::Ref<qo::SharedMutex> rendererLock;
    {
        std::lock_guard<std::recursive_mutex> lock(mLock);
        rendererLock = mRendererLock;
    }
    // Null after orphan(), which has already unlinked the texture.
    if (rendererLock) {
        std::lock_guard<qo::SharedMutex> lock(*rendererLock);
        unlink();
    }
}

TextureFactory* RasRenTexture::factory() const {
    std::lock_guard<std::recursive_mutex> lock(mLock);
    return mRenderer ? mRenderer->getTextureFactory() : nullptr;
}

void RasRenTexture::setBits(int mip, const void* data, size_t pitch, TextureCubeFace face) {
    std::lock_guard<std::recursive_mutex> lock(mLock);
    if (!mAutoAtlased) {
        mDeviceTexture->setBits(mip, data, pitch, face);
        return;
    }
    // The same check as the device makes: the CPU copy has one block per level.
    if (mip < 0 || mip >= mMips) qo::dief("invalid mip level %d, must be less than %d", mip, mMips);
    // Without this, rasterizerTexture would go on returning a device texture with the old texels.
    mDeviceTexture = nullptr;
    const TextureFormatInfo& info = getTextureFormatInfo(mFormat);
    const size_t w = size_t(levelSize(mWidth, mip)), h = size_t(levelSize(mHeight, mip));
    copyTextureData(mCpuLevels[size_t(mip)].data(), 0, data, pitch, w, h, info);
}

void RasRenTexture::uploadBits(int mip, const void* data, size_t pitch, TextureCubeFace face) {
    std::lock_guard<std::recursive_mutex> lock(mLock);
    const TextureFormatInfo& info = getTextureFormatInfo(mFormat);
    // A rectangle update takes its row length in whole texels, and no compressed data.
    if (mAutoAtlased || !mDeviceTexture || isCompressedFormat(mFormat) || info.bytesPerBlock == 0 ||
        pitch % info.bytesPerBlock != 0) {
        // setBits takes the same lock again, which works because the mutex is recursive. The
        // condition tests for a block size of 0 before it takes the remainder, which would
        // otherwise divide by zero.
        setBits(mip, data, pitch, face);
        return;
    }
    if (mip < 0 || mip >= mMips) qo::dief("invalid mip level %d, must be less than %d", mip, mMips);
    const size_t w = size_t(levelSize(mWidth, mip)), h = size_t(levelSize(mHeight, mip));
    // A pitch of 0 passes, as it means tightly packed rows. A level 100 texels wide at 4 bytes
    // each needs at least 400.
    if (pitch != 0 && pitch < textureRowBytes(info, w)) qo::die("pitch too small for copyTextureData");
    // Compressed formats were sent to setBits above, so a block is one texel and the division
    // gives the row length in texels: 1024 bytes at 4 per texel is 256. A pitch of 0 stays 0.
    mDeviceTexture->updateBits(mip, 0, 0, w, h, pitch / info.bytesPerBlock, data, face);
}

void RasRenTexture::updateBits(int mip, int x, int y, size_t width, size_t height, const void* data,
                               TextureCubeFace face) {
    std::lock_guard<std::recursive_mutex> lock(mLock);
    if (mDeviceTexture) mDeviceTexture->updateBits(mip, x, y, width, height, data, face);
}

void RasRenTexture::updateBits(int mip, int x, int y, size_t width, size_t height, size_t rowLength,
                               const void* data, TextureCubeFace face) {
    std::lock_guard<std::recursive_mutex> lock(mLock);
    if (mDeviceTexture) mDeviceTexture->updateBits(mip, x, y, width, height, rowLength, data, face);
}

void RasRenTexture::setDynamic(bool dynamic) {
    std::lock_guard<std::recursive_mutex> lock(mLock);
    if (mDeviceTexture) mDeviceTexture->setDynamic(dynamic);
}

void RasRenTexture::setDescriptor(unsigned long long descriptor) {
    if (mDeviceTexture) mDeviceTexture->setDescriptor(descriptor);
}

void RasRenTexture::generateMips() {
    if (mDeviceTexture) mDeviceTexture->generateMips();
}

qo::RefNoCount<Texture> RasRenTexture::rasterizerTexture() {
    std::lock_guard<std::recursive_mutex> lock(mLock);
    // An existing device texture is returned as it is, also after orphan(); without one, an
    // orphaned texture returns null here.
    if (mDeviceTexture || !mRenderer) return mDeviceTexture.get();
    mDeviceTexture = mRenderer->rasterizer()->getTextureFactory()->createTexture(mFormat, mWidth, mHeight, mMips,
                                                                               mFilter, mSrgb, 0);
    // The CPU levels are tightly packed, hence the pitch of 0. One face is enough, because the
    // constructor refuses auto-atlased cube textures.
    for (int level = 0; level < mMips; ++level)
        mDeviceTexture->setBits(level, mCpuLevels[size_t(level)].data(), 0, TCF_PositiveX);
    return mDeviceTexture.get();
}

void RasRenTexture::copyCpuLevel0(void* dst, size_t dstPitch) const {
    std::lock_guard<std::recursive_mutex> lock(mLock);
    // at(0) throws std::out_of_range when the texture has no CPU copy.
    copyTextureData(dst, dstPitch, mCpuLevels.at(0).data(), 0, size_t(mWidth), size_t(mHeight),
                    getTextureFormatInfo(mFormat));
}

bool RasRenTexture::hasDeviceTexture() {
    std::lock_guard<std::recursive_mutex> lock(mLock);
    return bool(mDeviceTexture);
}

void RasRenTexture::orphan() {
    std::lock_guard<std::recursive_mutex> lock(mLock);
    // Unlinking changes the renderer's list, which the caller's lock protects. It comes before the
    // references are cleared, because the destructor skips unlinking once mRendererLock is null.
    unlink();
    mRenderer = nullptr;
    mRendererLock = nullptr;
}

} // namespace tesk
