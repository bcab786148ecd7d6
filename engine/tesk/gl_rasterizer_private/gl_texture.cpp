/*
 * Keeps a 2D or cube texture whose OpenGL object is made at its first bind. setBits only copies
 * pixels into a staging block per face and level and marks an upload as pending; bindTexture later
 * creates the object or sends the staged levels. updateBits and generateMips act at once, binding
 * the texture through the device's channel 0. mMutex guards the texture's own state, while
 * release() also takes the device's mutex to hand the object over for deletion. After orphan(),
 * setBits, updateBits and generateMips return without doing anything.
 */
#include "tesk/gl_rasterizer_private/gl_texture.h"

#include <algorithm>

#include "qo/die.h"
#include "tesk/gl_rasterizer_private/gl_check.h"
#include "tesk/gl_rasterizer_private/gl_rasterizer.h"

namespace tesk::ras {

namespace {

const GLFormat kUnsupported = {0, 0, 0, 0, false};

// Indexed by TextureFormat, so rows must keep the enum's order. Formats without an sRGB variant
// repeat the plain one. The compressed rows have client format 0 because the constructor puts the
// internal format there instead.
const GLFormat s_GLFormats[TF_FormatCount] = {
    kUnsupported,
    {GL_RGBA, GL_SRGB8_ALPHA8, GL_RGBA, GL_UNSIGNED_BYTE, true},
    {GL_RGBA, GL_SRGB8, GL_RGBA, GL_UNSIGNED_BYTE, true},
    {GL_RGBA, GL_SRGB8_ALPHA8, GL_BGRA, GL_UNSIGNED_BYTE, true},
    {GL_COMPRESSED_RGB_S3TC_DXT1_EXT, GL_COMPRESSED_SRGB_S3TC_DXT1_EXT, 0, GL_UNSIGNED_BYTE, true},
    {GL_COMPRESSED_RGBA_S3TC_DXT3_EXT, GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT3_EXT, 0, GL_UNSIGNED_BYTE, true},
    {GL_COMPRESSED_RGBA_S3TC_DXT5_EXT, GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT5_EXT, 0, GL_UNSIGNED_BYTE, true},
    {GL_R32F, GL_R32F, GL_RED, GL_FLOAT, true},
    {GL_RG32F, GL_RG32F, GL_RG, GL_FLOAT, true},
    {GL_RGBA32F, GL_RGBA32F, GL_RGBA, GL_FLOAT, true},
    // Half floats take half-float client data, matching the format table's sizes.
    {GL_R16F, GL_R16F, GL_RED, GL_HALF_FLOAT, true},
    {GL_RG16F, GL_RG16F, GL_RG, GL_HALF_FLOAT, true},
    {GL_RGBA16F, GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT, true},
    {GL_R8, GL_R8, GL_RED, GL_UNSIGNED_BYTE, true},
    {GL_RG8, GL_RG8, GL_RG, GL_UNSIGNED_BYTE, true},
    kUnsupported,  // D0: no depth buffer
    {GL_DEPTH_COMPONENT16, GL_DEPTH_COMPONENT16, GL_DEPTH_COMPONENT, GL_UNSIGNED_SHORT, true},
    {GL_DEPTH_COMPONENT24, GL_DEPTH_COMPONENT24, GL_DEPTH_COMPONENT, GL_UNSIGNED_INT, true},
    {GL_DEPTH24_STENCIL8, GL_DEPTH24_STENCIL8, GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8, true},
    {GL_DEPTH_COMPONENT32, GL_DEPTH_COMPONENT32, GL_DEPTH_COMPONENT, GL_UNSIGNED_INT, true},
    kUnsupported, kUnsupported, kUnsupported, kUnsupported, kUnsupported,
    kUnsupported, kUnsupported, kUnsupported, kUnsupported, kUnsupported,
    {GL_DEPTH_COMPONENT16, GL_DEPTH_COMPONENT16, GL_DEPTH_COMPONENT, GL_UNSIGNED_SHORT, true},
    {GL_DEPTH_COMPONENT24, GL_DEPTH_COMPONENT24, GL_DEPTH_COMPONENT, GL_UNSIGNED_INT, true},
    {GL_DEPTH_COMPONENT32, GL_DEPTH_COMPONENT32, GL_DEPTH_COMPONENT, GL_UNSIGNED_INT, true},
};

// Halves the size for each level but never goes below 1: at mip 3 a size of 16 gives 2, and a size
// of 4 gives 1 instead of 0.
int levelSize(int size, int mip) { return std::max(1, size >> mip); }

// The mipmap filters are chosen only when there is more than one level. With both linear flags
// set, 5 levels give GL_LINEAR_MIPMAP_LINEAR and 1 level gives GL_LINEAR.
GLenum minFilter(TextureFilter filter, int mips) {
    const bool min = filter & TF_MinLinear, mip = filter & TF_MipLinear;
    if (mips > 1) {
        if (min) return mip ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR_MIPMAP_NEAREST;
        return mip ? GL_NEAREST_MIPMAP_LINEAR : GL_NEAREST_MIPMAP_NEAREST;
    }
    return min ? GL_LINEAR : GL_NEAREST;
}

} // namespace

// An out-of-range format yields the unsupported entry instead of failing, so callers must check
// the supported flag.
const GLFormat& getGLFormat(TextureFormat format) {
    if (format < 0 || format >= TF_FormatCount) return kUnsupported;
    return s_GLFormats[format];
}

GLTexture::GLTexture(GLRasterizer* device, TextureFormat format, int width, int height, int mips,
                     TextureFilter filter, TextureWrap wrap, bool srgb)
    : mDevice(device), mDeviceMutex(device->deviceMutex()), mFormat(format), mFilter(filter), mWidth(width),
      mHeight(height), mMips(mips), mCompressed(isCompressedFormat(format)), mWrapS(wrap), mWrapT(wrap) {
    const GLFormat& gl = getGLFormat(format);
    if (!gl.supported) qo::die("unsupported pixel format");
    mInfo = &getTextureFormatInfo(format);
    // sRGB applies to the 8-bit colour and the compressed formats only.
    mSrgb = srgb && format >= TF_A8R8G8B8 && format <= TF_DXT5;
    mInternalFormat = mSrgb ? gl.srgbInternalFormat : gl.internalFormat;
    // glCompressedTexImage2D takes the internal format as its format argument, so this has to
    // follow the sRGB choice above.
    mClientFormat = mCompressed ? mInternalFormat : gl.clientFormat;
    mClientType = gl.clientType;
    // One empty slot per level; a null block means nothing is staged for it.
    for (int f = 0; f < faceCount(); ++f) mStaging[f].resize(size_t(std::max(0, mips)));
}

// The name is zero when the texture was never bound or was orphaned, and then no OpenGL call is
// made. Otherwise a current context is needed.
GLTexture::~GLTexture() {
    if (!mName) return;
    glDeleteTextures(1, &mName);
    gl::check("glDeleteTextures (texture deleted)");
}

TextureFactory* GLTexture::factory() const { return mDevice ? mDevice->getTextureFactory() : nullptr; }

// The mutex reference is copied under mMutex, which is let go before the device's mutex is locked,
// so this function never holds both at once. The copy keeps that mutex alive even if orphan()
// drops the member in between, and for the same reason mDevice is looked at only under the
// device's lock. An orphaned texture has no queue to go to and is deleted directly.
void GLTexture::release() {
    qo::Ref<qo::SharedMutex> dm;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        dm = mDeviceMutex;
    }
    if (dm) {
        std::lock_guard<qo::SharedMutex> lock(*dm);
        if (mDevice) {
            mDevice->memoryTracker().removeResource(mDescriptor, getSize());
            mDevice->queueForDelete(this);
            return;
        }
    }
    delete this;
}

// A bad level ends the program: with 4 levels, 0 to 3 pass. A texture without levels rejects every
// value.
void GLTexture::checkMip(int mip, bool withLimit) const {
    if (mip >= 0 && mip < mMips) return;
    if (withLimit) qo::dief("invalid mip level %d, must be less than %d", mip, mMips);
    qo::die("invalid mip level");
}

// Makes no upload itself, so the data need only last for the call. On a 2D texture a face other
// than 0 is silently ignored, while on a cube an invalid face dies.
void GLTexture::setBits(int mip, const void* data, size_t pitch, TextureCubeFace face) {
    checkMip(mip, true);
    if (face != 0 && !isCube()) return;
    if (face < 0 || face >= faceCount()) qo::dief("invalid cube face %d", int(face));
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (!mDevice) return;
    const size_t w = size_t(levelSize(mWidth, mip)), h = size_t(levelSize(mHeight, mip));
    const size_t rowBytes = textureRowBytes(*mInfo, w);
    std::unique_ptr<unsigned char[]>& block = mStaging[face][size_t(mip)];
    // A second write to the same level before the next bind reuses the block, so only the last
    // contents reach OpenGL.
    if (!block) block.reset(new unsigned char[rowBytes * textureRowCount(*mInfo, h)]);
    copyTextureData(block.get(), rowBytes, data, pitch, w, h, *mInfo);
    mUploadPending = true;
    mDevice->noteTextureWrite();
}

// Unlike setBits, answers false for a bad level. A level that was uploaded also gives false,
// unless the texture is dynamic and kept its block.
bool GLTexture::hasStaging(int mip, TextureCubeFace face) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return face < faceCount() && mip >= 0 && mip < mMips && mStaging[face][size_t(mip)] != nullptr;
}

// Changes the texture now bound to GL_TEXTURE_2D on the active unit, so the caller must have bound
// this one first. Any mode but TW_Wrap clamps to the edge.
void GLTexture::applyWrap() {
    const GLint s = mWrapS == TW_Wrap ? GL_REPEAT : GL_CLAMP_TO_EDGE;
    const GLint t = mWrapT == TW_Wrap ? GL_REPEAT : GL_CLAMP_TO_EDGE;
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, s);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, t);
    mWrapDirty = false;
}

void GLTexture::bindTexture() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    const GLenum tgt = target();
    // A texture with no levels has nothing to create; if it has no name either, binding 0 leaves
    // the unit without a texture.
    if (mName || mMips == 0) {
        glBindTexture(tgt, mName);
        if (mWrapDirty && !isCube() && mName) applyWrap();
        // Must come after the bind, since the upload writes to whatever texture is bound.
        if (mUploadPending) upload(false);
        gl::check("texture bind (glBindTexture, glTexParameteri, upload)");
        return;
    }
    glGenTextures(1, &mName);
    glBindTexture(tgt, mName);
    // Tells OpenGL where the chain ends: 3 levels give a maximum of 2. Left at its default, a
    // shortened chain would count as incomplete under a mipmap filter and could not be sampled
    // properly.
    glTexParameteri(tgt, GL_TEXTURE_MAX_LEVEL, mMips - 1);
    if (!isCube()) applyWrap();
    glTexParameteri(tgt, GL_TEXTURE_MIN_FILTER, GLint(minFilter(mFilter, mMips)));
    glTexParameteri(tgt, GL_TEXTURE_MAG_FILTER, (mFilter & TF_MagLinear) ? GL_LINEAR : GL_NEAREST);
    // Sampling a shadow format then returns the result of comparing the reference value with the
    // stored depth, passing where it is less or equal.
    if (isShadowFormat(mFormat)) {
        glTexParameteri(tgt, GL_TEXTURE_COMPARE_MODE, GL_COMPARE_REF_TO_TEXTURE);
        glTexParameteri(tgt, GL_TEXTURE_COMPARE_FUNC, GL_LEQUAL);
    }
    upload(true);
    gl::check("texture creation (glGenTextures, glTexParameteri, glTexImage2D)");
}

// With create set, every level of every face is specified, and those without a block get storage
// with undefined contents. Otherwise only levels that have a block are sent. The texture must
// already be bound.
void GLTexture::upload(bool create) {
    // Staged rows are tightly packed; OpenGL's default unpack alignment of 4 would skew rows
    // whose size is not a multiple of 4.
    GLint alignment = 4;
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    // For example, a one-byte format 5 pixels wide has rows of 5 bytes, but with alignment 4
    // OpenGL would step 8 bytes from row to row.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    for (int f = 0; f < faceCount(); ++f) {
        const GLenum faceTarget = isCube() ? GLenum(GL_TEXTURE_CUBE_MAP_POSITIVE_X + f) : GLenum(GL_TEXTURE_2D);
        for (int m = 0; m < mMips; ++m) {
            std::unique_ptr<unsigned char[]>& block = mStaging[f][size_t(m)];
            if (!create && !block) continue;
            const int w = levelSize(mWidth, m), h = levelSize(mHeight, m);
            if (mCompressed) {
                const GLsizei bytes =
                    GLsizei(textureRowBytes(*mInfo, size_t(w)) * textureRowCount(*mInfo, size_t(h)));
                // Compressed levels are specified anew on each upload, not just at creation. The
                // byte count must match the level's size exactly or OpenGL rejects the call.
                glCompressedTexImage2D(faceTarget, m, mClientFormat, w, h, 0, bytes, block.get());
            } else if (create) {
                glTexImage2D(faceTarget, m, GLint(mInternalFormat), w, h, 0, mClientFormat, mClientType, block.get());
            } else {
                glTexSubImage2D(faceTarget, m, 0, 0, w, h, mClientFormat, mClientType, block.get());
            }
            // A dynamic texture keeps its blocks, which saves allocating them at the next setBits,
            // but each later upload sends all the kept levels again.
            if (block && !mDynamic) block.reset();
        }
    }
    glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
    mUploadPending = false;
}

// A row length of 0 tells OpenGL that rows are exactly width pixels long.
void GLTexture::updateBits(int mip, int x, int y, size_t width, size_t height, const void* data,
                           TextureCubeFace face) {
    updateBits(mip, x, y, width, height, 0, data, face);
}

// rowLength counts pixels, not bytes, and lets a part be taken out of a larger image: for a 16 by
// 16 piece of an image 64 pixels wide, pass 64 and point data at the piece's first pixel.
void GLTexture::updateBits(int mip, int x, int y, size_t width, size_t height, size_t rowLength,
                           const void* data, TextureCubeFace face) {
    checkMip(mip, false);
    if (face != 0 && !isCube()) return;
    if (face < 0 || face >= faceCount()) qo::dief("invalid cube face %d", int(face));
    if (mCompressed) qo::die("partial updates of compressed textures are not supported");
    qo::Ref<Texture> previous;  // let go after the lock below
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (!mDevice) return;
    // Binding sends any staged levels first, so this update lands on top of them and is not
    // overwritten by them at the next bind.
    previous = bindThroughChannel0();
    GLint savedRowLength = 0, savedAlignment = 4;
    glGetIntegerv(GL_UNPACK_ROW_LENGTH, &savedRowLength);
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &savedAlignment);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, GLint(rowLength));
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    const GLenum faceTarget = isCube() ? GLenum(GL_TEXTURE_CUBE_MAP_POSITIVE_X + face) : GLenum(GL_TEXTURE_2D);
    glTexSubImage2D(faceTarget, mip, x, y, GLsizei(width), GLsizei(height), mClientFormat, mClientType, data);
    // Both unpack settings are global to the context, so the previous values are put back for
    // other uploads.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, savedRowLength);
    glPixelStorei(GL_UNPACK_ALIGNMENT, savedAlignment);
    gl::check("texture updateBits (glTexSubImage2D)");
}

void GLTexture::setDynamic(bool dynamic) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mDynamic = dynamic;
}

// Fills the smaller levels from level 0, replacing what they held. The bind below first uploads a
// staged level 0, so the mips come from the newest pixels.
void GLTexture::generateMips() {
    if (mMips < 2) return;
    qo::Ref<Texture> previous;  // let go after the lock below
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (!mDevice) return;
    previous = bindThroughChannel0();
    glGenerateMipmap(GL_TEXTURE_2D);
    gl::check("glGenerateMipmap");
}

// Callers hold mMutex and have checked mDevice. The bind locks mMutex again on the same thread,
// which works because it is recursive. The former texture is returned to keep it alive, not put
// back on the channel.
qo::Ref<Texture> GLTexture::bindThroughChannel0() {
    qo::Ref<Texture> previous = mDevice->textureChannel(0).texture;
    // Applying the channel makes unit 0 active, through the device's record of it. Also when
    // the channel holds this texture already, so the bind runs (and uploads pending
    // levels) and the channel record stays true.
    mDevice->setTexture(0, nullptr, false);
    mDevice->setTexture(0, this, true);
    // Unit 0 now holds this texture: the current program's samplers get theirs back at the next
    // draw.
    mDevice->dirtyState(Rasterizer::STATE_TextureBlock);
    return previous;
}

// Makes no OpenGL call; the new modes take effect at the next bind, or at creation if the texture
// has no object yet.
void GLTexture::setWrap(TextureWrap s, TextureWrap t) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (s == mWrapS && t == mWrapT) return;
    mWrapS = s;
    mWrapT = t;
    mWrapDirty = true;
}

// Adds up the bytes of all levels: 4 by 4 pixels of 4 bytes with 3 levels make 64 + 16 + 4 = 84,
// and 504 for a cube. release() subtracts this figure from the memory tracker.
unsigned GLTexture::getSize() const {
    unsigned total = 0;
    for (int m = 0; m < mMips; ++m)
        total += unsigned(textureRowBytes(*mInfo, size_t(mWidth >> m)) * textureRowCount(*mInfo, size_t(mHeight >> m)));
    return isCube() ? total * 6 : total;
}

void GLTexture::orphan() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (mName) {
        glDeleteTextures(1, &mName);
        gl::check("glDeleteTextures (texture orphaned)");
    }
    // Keeps the destructor from deleting the same name a second time.
    mName = 0;
    // Only the blocks go; the slots remain, so hasStaging can still index them and answers false.
    for (auto& face : mStaging)
        for (auto& block : face) block.reset();
    unlink();
    mDevice = nullptr;
    // With no mutex left, a later release() skips the device and deletes the texture directly.
    mDeviceMutex = nullptr;
}

} // namespace tesk::ras
