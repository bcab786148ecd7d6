/*
 * Holds buffer contents in memory until a bind on the context's thread moves them into OpenGL.
 * GLBufferCore does the staging, uploading and releasing, and the vertex and index classes wrap it
 * with their own binding targets. Each buffer has its own mutex and shares its device's mutex;
 * release and orphan meet under the latter, so a buffer either goes back to a living device or is
 * deleted directly.
 */
#include "tesk/gl_rasterizer_private/gl_buffers.h"

#include <algorithm>
#include <cstring>

#include "tesk/gl_rasterizer_private/gl_check.h"
#include "tesk/gl_rasterizer_private/gl_rasterizer.h"

namespace tesk::ras {

namespace {

GLenum usageHint(BufferUse use) {
    switch (use) {
    case BU_Dynamic: return GL_DYNAMIC_DRAW;
    case BU_Stream: return GL_STREAM_DRAW;
    default: return GL_STATIC_DRAW;
    }
}

} // namespace

// [SECTION] Buffer core

GLBufferCore::GLBufferCore(GLRasterizer* device, size_t bytes, BufferUse use)
    : mDevice(device), mDeviceMutex(device->deviceMutex()), mBytes(bytes), mUse(use) {}

GLBufferCore::~GLBufferCore() {
    // A buffer that was never bound, or was orphaned, has no OpenGL object and makes no OpenGL
    // call here.
    if (!mName) return;
    glDeleteBuffers(1, &mName);
    gl::check("glDeleteBuffers (buffer deleted)");
}

void GLBufferCore::stage(const void* data, size_t bytes) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // The block has the full size because uploads copy mBytes from it. Later calls before a bind
    // write into the same block: in a 100-byte buffer, 100 bytes followed by 40 leave the last 60
    // of the first call in place.
    if (!mStaging) mStaging.reset(new unsigned char[mBytes]);
    std::memcpy(mStaging.get(), data, std::min(bytes, mBytes));
}

bool GLBufferCore::generate() {
    if (mName) return false;
    glGenBuffers(1, &mName);
    return true;
}

void GLBufferCore::specify(GLenum target) {
    glBufferData(target, GLsizeiptr(mBytes), mStaging.get(), usageHint(mUse));
    mStaging.reset();
}

void GLBufferCore::refill(GLenum target) {
    if (!mStaging) return;
    // Into the existing storage; when mapping fails the data still goes in.
    if (void* p = glMapBuffer(target, GL_WRITE_ONLY)) {
        std::memcpy(p, mStaging.get(), mBytes);
        glUnmapBuffer(target);
    } else {
        // Drops the error of the failed mapping, which the check at the end of the bind would
        // otherwise report.
        gl::clearError();
        glBufferSubData(target, 0, GLsizeiptr(mBytes), mStaging.get());
    }
    mStaging.reset();
}

void GLBufferCore::orphan() {
    if (mName) {
        glDeleteBuffers(1, &mName);
        gl::check("glDeleteBuffers (buffer orphaned)");
    }
    mName = 0;
    mStaging.reset();
    mDevice = nullptr;
    mDeviceMutex = nullptr;
}

// The device mutex comes first and a buffer's own mutex second when a dying device orphans its
// buffers. Holding the own one while waiting for the device's would be the reverse order and could
// deadlock, so it is held only to copy the reference. That copy also keeps the shared mutex alive
// if orphan clears the member meanwhile.
template <class Buffer> void GLBufferCore::release(Buffer* buffer) {
    qo::Ref<qo::SharedMutex> dm;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        dm = mDeviceMutex;
    }
    if (dm) {
        std::lock_guard<qo::SharedMutex> lock(*dm);
        // Looked at again under the device mutex, since orphan may have run after the reference
        // was copied. In that case the buffer falls through to the plain delete.
        if (mDevice) {
            mDevice->memoryTracker().removeResource(mDescriptor, unsigned(mBytes));
            mDevice->queueForDelete(buffer);
            return;
        }
    }
    delete buffer;
}

// [SECTION] Vertex buffers

GLVertexBuffer::GLVertexBuffer(GLRasterizer* device, size_t bytes, BufferUse use)
    : mCore(device, bytes, use) {}

void GLVertexBuffer::release() { mCore.release(this); }

void GLVertexBuffer::setBits(const void* data, size_t bytes) { mCore.stage(data, bytes); }

void GLVertexBuffer::bindBuffer() {
    std::lock_guard<std::recursive_mutex> lock(mCore.mutex());
    // A new object needs storage, so specify allocates and fills it; an existing one keeps its
    // storage and refill overwrites it only if something is staged.
    const bool made = mCore.generate();
    glBindBuffer(GL_ARRAY_BUFFER, mCore.name());
    if (made)
        mCore.specify(GL_ARRAY_BUFFER);
    else
        mCore.refill(GL_ARRAY_BUFFER);
    gl::check("vertex buffer bind and upload");
}

void GLVertexBuffer::bindForWrite() {
    if (mCore.name())
        glBindBuffer(GL_ARRAY_BUFFER, mCore.name());
    else
        bindBuffer();
}

void* GLVertexBuffer::map() {
    std::lock_guard<std::recursive_mutex> lock(mCore.mutex());
    bindForWrite();
    void* p = glMapBuffer(GL_ARRAY_BUFFER, GL_WRITE_ONLY);
    // A failed mapping is answered with null; its error is not left for a later call.
    if (!p) gl::clearError();
    mMapped = p != nullptr;
    return p;
}

void* GLVertexBuffer::mapRange(int, int) { return nullptr; }

void GLVertexBuffer::unmap() {
    if (!mMapped) return;
    // Bound again because another vertex buffer may have been bound since map().
    glBindBuffer(GL_ARRAY_BUFFER, mCore.name());
    glUnmapBuffer(GL_ARRAY_BUFFER);
    gl::check("glUnmapBuffer (vertex buffer unmap)");
    mMapped = false;
}

bool GLVertexBuffer::isMapped() { return mMapped; }

void GLVertexBuffer::updateRange(int offset, int length, void* data) {
    std::lock_guard<std::recursive_mutex> lock(mCore.mutex());
    bindForWrite();
    glBufferSubData(GL_ARRAY_BUFFER, offset, length, data);
    gl::check("glBufferSubData (vertex buffer updateRange)");
}

void GLVertexBuffer::orphan() {
    std::lock_guard<std::recursive_mutex> lock(mCore.mutex());
    mCore.orphan();
    // Takes the buffer out of its list, so the departing device keeps no link to it.
    unlink();
}

// [SECTION] Index buffers

GLIndexBuffer::GLIndexBuffer(GLRasterizer* device, IndexFormat format, size_t bytes, BufferUse use)
    : mCore(device, bytes, use), mFormat(format) {}

GLIndexBuffer::~GLIndexBuffer() {
    // Deleting unbinds it: the device's record must not keep the name, which OpenGL may give out
    // again.
    if (mCore.name() && mCore.device()) mCore.device()->forgetBuffer(mCore.name());
}

void GLIndexBuffer::release() { mCore.release(this); }

void GLIndexBuffer::setBits(const void* data, size_t bytes) {
    std::lock_guard<std::recursive_mutex> lock(mCore.mutex());
    mCore.stage(data, bytes);
    mPending.store(true, std::memory_order_release);
}

void GLIndexBuffer::bindBuffer() {
    std::lock_guard<std::recursive_mutex> lock(mCore.mutex());
    mCore.generate();
    if (GLRasterizer* device = mCore.device())
        device->bindElementBuffer(mCore.name());
    else
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, mCore.name());
    if (mCore.hasStaging()) mCore.specify(GL_ELEMENT_ARRAY_BUFFER);
    mPending.store(false, std::memory_order_release);
    gl::check("index buffer bind and upload");
}

void GLIndexBuffer::orphan() {
    std::lock_guard<std::recursive_mutex> lock(mCore.mutex());
    mCore.orphan();
    mPending.store(false);
    unlink();
}

} // namespace tesk::ras
