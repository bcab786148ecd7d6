/*
 * Implements a render target as a framebuffer object with up to 16 colour textures and an optional
 * depth texture. Its OpenGL objects are made late: the first bind, or the first request for a
 * texture, runs createBuffer, which makes the textures and attaches them. Draw mask and viewport
 * are stored on the target and reach OpenGL while it is bound, so a change made earlier waits for
 * bindTarget. Contents leave by a copy to a texture or target, by a direct read, or by the
 * asynchronous path, where prepareAsyncDownload comes first and processAsyncDownload or
 * cancelAsyncDownload ends it. Once orphan has cut the target from its device, the methods that
 * need the device do nothing or return null or false.
 */
#include "tesk/gl_rasterizer_private/gl_render_target.h"

#include "qo/die.h"
#include "tesk/gl_rasterizer_private/gl_check.h"
#include "tesk/gl_rasterizer_private/gl_rasterizer.h"
#include "tesk/gl_rasterizer_private/gl_states.h"
#include "tesk/gl_rasterizer_private/gl_texture.h"
#include "qo/log.h"

namespace tesk::ras {

namespace {

// Indexed by colour texture number. The constructor's limit of 16 textures keeps those numbers
// inside the table.
const GLenum kColorAttachments[16] = {
    GL_COLOR_ATTACHMENT0,  GL_COLOR_ATTACHMENT1,  GL_COLOR_ATTACHMENT2,  GL_COLOR_ATTACHMENT3,
    GL_COLOR_ATTACHMENT4,  GL_COLOR_ATTACHMENT5,  GL_COLOR_ATTACHMENT6,  GL_COLOR_ATTACHMENT7,
    GL_COLOR_ATTACHMENT8,  GL_COLOR_ATTACHMENT9,  GL_COLOR_ATTACHMENT10, GL_COLOR_ATTACHMENT11,
    GL_COLOR_ATTACHMENT12, GL_COLOR_ATTACHMENT13, GL_COLOR_ATTACHMENT14, GL_COLOR_ATTACHMENT15,
};

// An unchecked downcast: the texture must be a GLTexture. Null stays null.
GLTexture* glTexture(Texture* t) { return static_cast<GLTexture*>(t); }

// Keeps the framebuffer bindings as they were while a target makes its objects.
class FramebufferBindingScope {
public:
    // Draw and read bindings are saved apart because they can differ, while binding GL_FRAMEBUFFER
    // inside the scope overwrites both.
    FramebufferBindingScope() {
        glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &mDraw);
        glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &mRead);
    }
    ~FramebufferBindingScope() {
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(mDraw));
        glBindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(mRead));
        gl::check("render target creation (framebuffer object)");
    }

private:
    GLint mDraw = 0, mRead = 0;
};

// Sets the pack alignment to 1 for a read and puts the old value back. With an alignment of 4, a
// row of five 3-byte pixels would take 16 bytes instead of 15, and the data would no longer fit a
// buffer sized by downloadBytes.
class PackAlignmentScope {
public:
    PackAlignmentScope() {
        glGetIntegerv(GL_PACK_ALIGNMENT, &mSaved);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);  // read-backs are tightly packed
    }
    ~PackAlignmentScope() { glPixelStorei(GL_PACK_ALIGNMENT, mSaved); }

private:
    GLint mSaved = 4;
};

} // namespace

// Makes no OpenGL objects: each entry records a format and sRGB flag with a null texture, filled
// in later by makeTextures or createSuperTarget. Both arrays must hold count entries. The viewport
// starts as the whole target.
GLRenderTarget::GLRenderTarget(GLRasterizer* device, int count, TextureFormat* formats, TextureFormat depthFormat,
                               int width, int height, int mips, TextureFilter filter, bool* srgb)
    : mDevice(device), mDeviceMutex(device->deviceMutex()), mDepthFormat(depthFormat), mWidth(width),
      mHeight(height), mMips(mips), mFilter(filter), mViewport{0, 0, width, height} {
    if (count < 0 || count > 16) qo::dief("render target with %d colour textures, at most 16", count);
    for (int i = 0; i < count; ++i) mTextures.push_back({formats[i], srgb[i], nullptr});
}

GLRenderTarget::~GLRenderTarget() {
    // After orphan the OpenGL objects are already gone and mDevice is null, so no OpenGL call is
    // made here.
    if (mDevice) cleanup();
}

void GLRenderTarget::release() {
    // A local reference, so the mutex outlives this object if it is deleted as soon as the lock is
    // let go.
    qo::Ref<qo::SharedMutex> dm = mDeviceMutex;
    {
        std::lock_guard<qo::SharedMutex> lock(*dm);
        // Read under the lock. With a device, deletion is left to its queue; without one there is
        // no queue, and the object deletes itself after the lock is released.
        if (mDevice) {
            mDevice->queueForDelete(this);
            return;
        }
    }
    delete this;
}

// Fills in the missing textures and keeps those already set, which is how a super target goes on
// using its source's. Colour texture i is bound on channel i, and the depth texture on the channel
// after the last colour.
void GLRenderTarget::makeTextures() {
    for (size_t i = 0; i < mTextures.size(); ++i) {
        RenderTargetTexture& e = mTextures[i];
        if (!e.texture)
            e.texture = mDevice->createTexture(e.format, mWidth, mHeight, mMips, mFilter, e.srgb, MEM_RenderTarget);
        // Bound at once, which makes its OpenGL object with storage for every level.
        mDevice->setTexture(int(i), e.texture, true);
    }
    if (mDepthFormat == TF_D0)
        mDepthTexture = nullptr;
    else if (!mDepthOnDemand)
        makeDepthTexture();
    // The units now hold this target's textures: the samplers get theirs back at the next draw.
    mDevice->dirtyState(Rasterizer::STATE_TextureBlock);
}

void GLRenderTarget::makeDepthTexture() {
    if (!mDepthTexture)
        mDepthTexture = mDevice->createTexture(mDepthFormat, mWidth, mHeight, mMips, mFilter, false, MEM_DepthBuffer);
    mDevice->setTexture(int(mTextures.size()), mDepthTexture, true);
}

void GLRenderTarget::attachDepthTexture() {
    // A packed depth and stencil texture has to serve both attachment points; the other depth
    // formats carry no stencil.
    const GLenum attachment = mDepthFormat == TF_D24S8 ? GL_DEPTH_STENCIL_ATTACHMENT : GL_DEPTH_ATTACHMENT;
    glFramebufferTexture2D(GL_FRAMEBUFFER, attachment, GL_TEXTURE_2D, glTexture(mDepthTexture.get())->glName(), 0);
}

// Adds the depth texture to a framebuffer that was made without one. Returns true when it was
// added by this call, and false when there is no depth format, the depth exists already or the
// framebuffer is still to be made.
bool GLRenderTarget::makeDepthNow() {
    mDepthOnDemand = false;
    // Without a framebuffer yet, the first bind makes the depth with the rest.
    if (!mDevice || mDepthFormat == TF_D0 || mDepthTexture || !mFramebuffer) return false;
    FramebufferBindingScope keep;
    makeDepthTexture();
    mDevice->dirtyState(Rasterizer::STATE_TextureBlock);
    glBindFramebuffer(GL_FRAMEBUFFER, mFramebuffer);
    attachDepthTexture();
    // As the frame's clears so far would have left it: nothing tested or wrote depth here yet.
    glDisable(GL_SCISSOR_TEST);
    // glClear obeys the depth mask, so with depth writes off the new texture would keep undefined
    // contents.
    glDepthMask(GL_TRUE);
    glClearDepth(1.0);
    glClearStencil(0);
    glClear(GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    // Back to the value the depth state has on record, so that record and OpenGL agree again.
    glDepthMask(GlHalDepthState::sCurrentDepthMask ? GL_TRUE : GL_FALSE);
    glEnable(GL_SCISSOR_TEST);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
        QO_LOG_INFO << "adding a depth buffer to a frame buffer failed";
    return true;
}

void GLRenderTarget::createBuffer() {
    if (!mDevice) return;
    FramebufferBindingScope keep;
    makeTextures();
    // Nothing to attach: mFramebuffer stays 0, which is the window's framebuffer.
    if (mTextures.empty() && mDepthFormat == TF_D0) return;
    if (!mFramebuffer) glGenFramebuffers(1, &mFramebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, mFramebuffer);
    for (size_t i = 0; i < mTextures.size(); ++i)
        glFramebufferTexture2D(GL_FRAMEBUFFER, kColorAttachments[i], GL_TEXTURE_2D,
                               glTexture(mTextures[i].texture.get())->glName(), 0);
    if (mDepthTexture) attachDepthTexture();
    if (mTextures.empty()) {
        // Depth only.
        glDrawBuffer(GL_NONE);
        glReadBuffer(GL_NONE);
    }
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
        QO_LOG_INFO << "creating frame buffer failed";
}

void GLRenderTarget::bindTarget() {
    if (!mDevice) return;
    if (!mFramebuffer) createBuffer();
    // Binds for drawing and reading alike. It must precede applyDrawMask, because the draw buffers
    // are state of the bound framebuffer object.
    glBindFramebuffer(GL_FRAMEBUFFER, mFramebuffer);
    applyDrawMask();
    applyViewport();
    mBound = true;
    gl::check("render target bind (glBindFramebuffer, glDrawBuffers, glViewport)");
}

void GLRenderTarget::unbindTarget() {
    // Acts on the bound framebuffer, so this must run before another target is bound.
    if (mTextures.size() >= 2) glDrawBuffer(kColorAttachments[0]);
    mBound = false;
    gl::check("render target unbind (glDrawBuffer)");
}

// Turns the mask into a list of attachments, bit i standing for colour texture i. The list has no
// gaps: with three textures, mask 5 (binary 101) gives attachments 0 and 2, so shader output 1
// goes to attachment 2. Targets with fewer than two textures ignore the mask.
void GLRenderTarget::applyDrawMask() {
    const int n = numTextures();
    if (n < 2) return;
    const unsigned m = unsigned(mDrawMask);
    GLenum buffers[16];
    int count = 0;
    if (((m + 1) & m) == 0) {
        // All ones, none, or a run of ones from bit 0.
        const int ones = m == ~0u ? 32 : __builtin_popcount(m);
        // Bits beyond the last texture are dropped: mask 7 on two textures gives 2, and mask -1
        // selects all of them.
        count = std::min(n, ones);
        for (int i = 0; i < count; ++i) buffers[i] = kColorAttachments[i];
    } else if ((m & (m - 1)) == 0) {
        // A single bit, such as mask 4 for attachment 2. On a target with two textures that bit is
        // out of range, the list stays empty and colour drawing is turned off below.
        const int bit = __builtin_ctz(m);
        if (bit < n) buffers[count++] = kColorAttachments[bit];
    } else {
        for (int i = 0; i < n; ++i)
            if (m & (1u << i)) buffers[count++] = kColorAttachments[i];
    }
    if (count == 0) {
        glDrawBuffer(GL_NONE);
    } else {
        glDrawBuffers(count, buffers);
    }
}

// Leaves mDrawMask as it is, so the next bindTarget or setDrawMask brings the mask back. This
// target's framebuffer must be bound.
void GLRenderTarget::clearDrawMask() {
    if (mTextures.size() < 2) return;
    glDrawBuffer(kColorAttachments[0]);
    gl::check("render target clearDrawMask (glDrawBuffer)");
}

void GLRenderTarget::setDrawMask(int mask) {
    mDrawMask = mask;
    if (!mBound) return;
    applyDrawMask();
    gl::check("render target draw mask (glDrawBuffers)");
}

void GLRenderTarget::applyViewport() {
    // The stored rectangle counts y from the top, OpenGL from the bottom. With a height of 600, a
    // rectangle from y 100 to 300 starts at 600 - 300 = 300 and is 200 high.
    const int x = mViewport.x0, y = mHeight - mViewport.y1;
    const int w = mViewport.x1 - mViewport.x0, h = mViewport.y1 - mViewport.y0;
    glViewport(x, y, w, h);
    glScissor(x, y, w, h);
    glEnable(GL_SCISSOR_TEST);
    if (mDevice) mDevice->dirtyState(Rasterizer::STATE_TextureBlock);
}

void GLRenderTarget::setViewport(const qo::Rect<int>& rect) {
    mViewport = rect;
    if (!mBound) return;
    applyViewport();
    gl::check("render target viewport (glViewport, glScissor)");
}

qo::RefNoCount<Texture> GLRenderTarget::getTexture(int index) {
    if (index < 0 || index >= numTextures()) return nullptr;
    // Makes the whole target, not just this texture, so a texture can be asked for before the
    // first bind.
    if (!mTextures[size_t(index)].texture) createBuffer();
    return mTextures[size_t(index)].texture;
}

qo::RefNoCount<Texture> GLRenderTarget::getDepthTexture() {
    if (mDepthFormat == TF_D0) return nullptr;
    // Comes before createBuffer, which leaves out a depth texture that is still on demand.
    needDepth();
    if (!mDepthTexture) createBuffer();
    return mDepthTexture;
}

// Makes a target of the same size that can share this one's textures. With source indices {1, -1},
// its texture 0 is this target's texture 1, and its texture 1 is a new one of the requested
// format, made at first use.
qo::Ref<RenderTarget> GLRenderTarget::createSuperTarget(int count, TextureFormat* formats, bool* srgb,
                                                        int* sourceIndices, TextureFormat depthFormat,
                                                        bool shareDepth) {
    if (!mDevice) return nullptr;
    if (shareDepth) needDepth();
    // The textures must exist before they are shared; a null entry would make the new target
    // create its own.
    if (!mFramebuffer) createBuffer();
    qo::Ref<GLRenderTarget> target(
        new GLRenderTarget(mDevice, count, formats, depthFormat, mWidth, mHeight, mMips, mFilter, srgb));
    // makeDepthTexture keeps a texture that is already set. The attachment point is chosen from
    // depthFormat, which therefore has to agree with the shared texture.
    if (shareDepth) target->mDepthTexture = mDepthTexture;
    for (int i = 0; i < count; ++i) {
        const int src = sourceIndices[i];
        if (src < 0) continue;
        if (src >= numTextures()) qo::dief("super target source index %d out of range, target has %d", src, numTextures());
        // Takes the source's format and sRGB flag along with the texture, in place of those passed
        // in.
        target->mTextures[size_t(i)] = mTextures[size_t(src)];
    }
    mDevice->registerRenderTarget(target.get());
    return target;
}

void GLRenderTarget::copy(int srcIndex, qo::RefNoCount<Texture> dst, int mip, int srcX, int srcY, int dstX, int dstY,
                          int width, int height) {
    if (!mDevice || !dst) return;
    // Binds this target as the framebuffer to read from. The previous target comes back at the
    // end; if there was none, this one stays current.
    qo::Ref<RenderTarget> previous = mDevice->setRenderTarget(this);
    glReadBuffer(kColorAttachments[srcIndex]);
    // Through channel 0 (which makes unit 0 active, through the device's record), also when it
    // holds dst already, so the bind really happens.
    mDevice->setTexture(0, nullptr, false);
    mDevice->setTexture(0, dst.get(), true);
    mDevice->dirtyState(Rasterizer::STATE_TextureBlock);  // the samplers get their textures back
    glCopyTexSubImage2D(GL_TEXTURE_2D, mip, dstX, dstY, srcX, srcY, width, height);
    gl::check("render target copy to a texture (glReadBuffer, glCopyTexSubImage2D)");
    if (previous) mDevice->setRenderTarget(previous);
}

void GLRenderTarget::copy(int srcIndex, qo::RefNoCount<RenderTarget> dst, int dstIndex, ClearFlags mask, int srcX,
                          int srcY, int dstX, int dstY, int width, int height, TextureFilter filter) {
    if (!mDevice) return;
    qo::Ref<RenderTarget> previous = mDevice->setRenderTarget(this);
    auto* target = static_cast<GLRenderTarget*>(dst.get());
    // Depth on demand must exist on both sides before the blit, or there would be nothing to read
    // or write.
    if (mask & (CLEAR_Depth | CLEAR_Stencil)) {
        needDepth();
        if (target) target->needDepth();
    }
    if (target && !target->mFramebuffer) target->createBuffer();
    glBindFramebuffer(GL_READ_FRAMEBUFFER, mFramebuffer);
    if (!mTextures.empty()) glReadBuffer(kColorAttachments[srcIndex]);
    GLbitfield bits = 0;
    if (mask & CLEAR_Color) bits |= GL_COLOR_BUFFER_BIT;
    if (mDepthFormat != TF_D0) {
        if (mask & CLEAR_Depth) bits |= GL_DEPTH_BUFFER_BIT;
        if (mask & CLEAR_Stencil) bits |= GL_STENCIL_BUFFER_BIT;
    }
    // A null destination means the window's framebuffer, number 0.
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, target ? target->mFramebuffer : 0);
    // Sends the colour to the chosen attachment alone. The destination's own draw mask returns at
    // its next bindTarget.
    if (target && target->numTextures() >= 2) glDrawBuffer(kColorAttachments[dstIndex]);
    // The scissor rectangle is this target's viewport; it must not cut the destination.
    glDisable(GL_SCISSOR_TEST);
    // Both rectangles have the same size, so nothing is scaled. OpenGL refuses depth or stencil
    // bits with linear filtering, so such a mask needs another filter.
    glBlitFramebuffer(srcX, srcY, srcX + width, srcY + height, dstX, dstY, dstX + width, dstY + height, bits,
                      filter == TF_MagLinear ? GL_LINEAR : GL_NEAREST);
    glEnable(GL_SCISSOR_TEST);
    // Drawing goes back to this target, the device's current one, until the device switches.
    glBindFramebuffer(GL_FRAMEBUFFER, mFramebuffer);
    gl::check("render target copy to a target (glBlitFramebuffer)");
    if (previous) mDevice->setRenderTarget(previous);
}

size_t GLRenderTarget::downloadBytes(int index) const {
    const TextureFormatInfo& info = getTextureFormatInfo(mTextures[size_t(index)].format);
    return textureRowBytes(info, size_t(mWidth)) * textureRowCount(info, size_t(mHeight));
}

// Reads from the framebuffer bound for reading, so this target must be bound first. The out buffer
// must hold downloadBytes(index) bytes; rows arrive bottom first, and the call waits for the
// drawing to finish.
bool GLRenderTarget::downloadTextureData(int index, void* out) {
    if (!mDevice || index < 0 || index >= numTextures()) return false;
    GLTexture* t = glTexture(getTexture(index).get());
    PackAlignmentScope pack;
    glReadBuffer(kColorAttachments[index]);
    glReadPixels(0, 0, mWidth, mHeight, t->glClientFormat(), t->glClientType(), out);
    gl::check("render target download (glReadBuffer, glReadPixels)");
    return true;
}

void GLRenderTarget::prepareAsyncDownload(int index) {
    if (!mBound) qo::die("Render target must be bound to perform an async download");
    if (index < 0 || index >= numTextures()) qo::dief("async download of texture %d, target has %d", index, numTextures());
    // One pixel buffer for each colour texture, made at the first download and kept until cleanup.
    if (mPixelBuffers.empty()) {
        mPixelBuffers.assign(mTextures.size(), 0);
        glGenBuffers(GLsizei(mPixelBuffers.size()), mPixelBuffers.data());
    }
    GLTexture* t = glTexture(mTextures[size_t(index)].texture.get());
    PackAlignmentScope pack;
    glReadBuffer(kColorAttachments[index]);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, mPixelBuffers[size_t(index)]);
    glBufferData(GL_PIXEL_PACK_BUFFER, GLsizeiptr(downloadBytes(index)), nullptr, GL_STREAM_READ);
    // With a pixel pack buffer bound, the last argument is an offset into it, so null means its
    // start and the call need not wait for the pixels.
    glReadPixels(0, 0, mWidth, mHeight, t->glClientFormat(), t->glClientType(), nullptr);
    // Left bound, it would make a later glReadPixels treat its memory pointer as an offset.
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    gl::check("render target async download (glBufferData, glReadPixels into a pixel buffer)");
}

void GLRenderTarget::processAsyncDownload(int index, const std::function<void(const void*)>& callback) {
    if (mPixelBuffers.empty()) qo::die("Render target has not been prepared for async download");
    if (index < 0 || index >= numTextures()) qo::dief("async download of texture %d, target has %d", index, numTextures());
    glBindBuffer(GL_PIXEL_PACK_BUFFER, mPixelBuffers[size_t(index)]);
    // Waits if the read has not finished. The pointer is valid only until the unmap, so the
    // callback must copy what it wants to keep.
    const void* p = glMapBuffer(GL_PIXEL_PACK_BUFFER, GL_READ_ONLY);
    // Runs also when the callback throws. It acts on the bound pack buffer, so the callback must
    // leave that binding alone. Setting the size to 0 frees the storage but keeps the name for the
    // next prepareAsyncDownload.
    struct Finish {
        const void* mapped;
        ~Finish() {
            if (mapped) glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
            glBufferData(GL_PIXEL_PACK_BUFFER, 0, nullptr, GL_STREAM_READ);
            glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
            gl::check("render target async download (glMapBuffer, glUnmapBuffer)");
        }
    } finish{p};
    // When mapping fails the callback is not called at all.
    if (p) callback(p);
}

// Drops a prepared download without mapping it; the buffer name stays for later use.
void GLRenderTarget::cancelAsyncDownload(int index) {
    if (mPixelBuffers.empty()) qo::die("Render target has not been prepared for async download");
    if (index < 0 || index >= numTextures()) qo::dief("async download of texture %d, target has %d", index, numTextures());
    glBindBuffer(GL_PIXEL_PACK_BUFFER, mPixelBuffers[size_t(index)]);
    glBufferData(GL_PIXEL_PACK_BUFFER, 0, nullptr, GL_STREAM_READ);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    gl::check("render target cancelAsyncDownload (glBufferData)");
}

// Names are zeroed and the list emptied, so a second call deletes nothing. The textures stay
// referenced by their entries. Needs the context current.
void GLRenderTarget::cleanup() {
    if (mFramebuffer) glDeleteFramebuffers(1, &mFramebuffer);
    mFramebuffer = 0;
    if (!mPixelBuffers.empty()) glDeleteBuffers(GLsizei(mPixelBuffers.size()), mPixelBuffers.data());
    mPixelBuffers.clear();
    gl::check("render target cleanup (glDeleteFramebuffers, glDeleteBuffers)");
}

void GLRenderTarget::orphan() {
    // Must come before mDevice is cleared, since the destructor skips cleanup for a target without
    // a device.
    cleanup();
    mDevice = nullptr;
}

} // namespace tesk::ras
