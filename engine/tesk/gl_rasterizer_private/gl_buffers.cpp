#include "tesk/gl_rasterizer_private/gl_buffers.h"

#include <algorithm>
#include <cstring>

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

void stage(std::unique_ptr<unsigned char[]>& staging, size_t size, const void* data, size_t bytes) {
    if (!staging) staging.reset(new unsigned char[size]);
    std::memcpy(staging.get(), data, std::min(bytes, size));
}

// Hands a buffer whose count reached zero to its device, or deletes it when the device is gone.
// The own mutex is never held while the device mutex is taken.
template <class Buffer, class GetDevice>
void releaseBuffer(Buffer* buffer, std::recursive_mutex& own, const qo::Ref<qo::SharedMutex>& deviceMutex,
                   GetDevice getDevice) {
    qo::Ref<qo::SharedMutex> dm;
    {
        std::lock_guard<std::recursive_mutex> lock(own);
        dm = deviceMutex;
    }
    if (dm) {
        std::lock_guard<qo::SharedMutex> lock(*dm);
        if (GLRasterizer* device = getDevice()) {
            device->memoryTracker().removeResource(buffer->descriptor(), unsigned(buffer->bytes()));
            device->queueForDelete(buffer);
            return;
        }
    }
    delete buffer;
}

} // namespace

// [SECTION] Vertex buffers

GLVertexBuffer::GLVertexBuffer(GLRasterizer* device, size_t bytes, BufferUse use)
    : mDevice(device), mDeviceMutex(device->deviceMutex()), mBytes(bytes), mUsage(usageHint(use)), mUse(use) {}

GLVertexBuffer::~GLVertexBuffer() {
    if (mName) glDeleteBuffers(1, &mName);
}

void GLVertexBuffer::release() {
    releaseBuffer(this, mMutex, mDeviceMutex, [this] { return mDevice; });
}

void GLVertexBuffer::setBits(const void* data, size_t bytes) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    stage(mStaging, mBytes, data, bytes);
}

void GLVertexBuffer::bindBuffer() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (mName) {
        glBindBuffer(GL_ARRAY_BUFFER, mName);
        if (mStaging) {
            // Re-uploads into the existing storage; when mapping fails the data still goes in.
            void* p = glMapBuffer(GL_ARRAY_BUFFER, GL_WRITE_ONLY);
            if (p) {
                std::memcpy(p, mStaging.get(), mBytes);
                glUnmapBuffer(GL_ARRAY_BUFFER);
            } else {
                glBufferSubData(GL_ARRAY_BUFFER, 0, GLsizeiptr(mBytes), mStaging.get());
            }
            mStaging.reset();
        }
        return;
    }
    glGenBuffers(1, &mName);
    glBindBuffer(GL_ARRAY_BUFFER, mName);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(mBytes), mStaging.get(), mUsage);
    mStaging.reset();
}

void* GLVertexBuffer::map() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (mName)
        glBindBuffer(GL_ARRAY_BUFFER, mName);
    else
        bindBuffer();
    void* p = glMapBuffer(GL_ARRAY_BUFFER, GL_WRITE_ONLY);
    mMapped = p != nullptr;
    return p;
}

void* GLVertexBuffer::mapRange(int, int) { return nullptr; }

void GLVertexBuffer::unmap() {
    if (!mMapped) return;
    glBindBuffer(GL_ARRAY_BUFFER, mName);
    glUnmapBuffer(GL_ARRAY_BUFFER);
    mMapped = false;
}

bool GLVertexBuffer::isMapped() { return mMapped; }

void GLVertexBuffer::updateRange(int offset, int length, void* data) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (mName)
        glBindBuffer(GL_ARRAY_BUFFER, mName);
    else
        bindBuffer();
    glBufferSubData(GL_ARRAY_BUFFER, offset, length, data);
}

void GLVertexBuffer::orphan() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (mName) glDeleteBuffers(1, &mName);
    mName = 0;
    mStaging.reset();
    mDevice = nullptr;
    mDeviceMutex = nullptr;
    unlink();
}

// [SECTION] Index buffers

GLIndexBuffer::GLIndexBuffer(GLRasterizer* device, IndexFormat format, size_t bytes, BufferUse use)
    : mDevice(device), mDeviceMutex(device->deviceMutex()), mFormat(format), mBytes(bytes), mUse(use) {}

GLIndexBuffer::~GLIndexBuffer() {
    if (!mName) return;
    // Deleting unbinds it: the device's record must not keep the name, which OpenGL may give out
    // again.
    if (mDevice) mDevice->forgetBuffer(mName);
    glDeleteBuffers(1, &mName);
}

void GLIndexBuffer::release() {
    releaseBuffer(this, mMutex, mDeviceMutex, [this] { return mDevice; });
}

void GLIndexBuffer::setBits(const void* data, size_t bytes) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    stage(mStaging, mBytes, data, bytes);
    mPending.store(true, std::memory_order_release);
}

void GLIndexBuffer::bindBuffer() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (!mName) glGenBuffers(1, &mName);
    if (mDevice)
        mDevice->bindElementBuffer(mName);
    else
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, mName);
    if (mStaging) {
        glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(mBytes), mStaging.get(), usageHint(mUse));
        mStaging.reset();
    }
    mPending.store(false, std::memory_order_release);
}

void GLIndexBuffer::orphan() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (mName) glDeleteBuffers(1, &mName);
    mName = 0;
    mStaging.reset();
    mPending.store(false);
    mDevice = nullptr;
    mDeviceMutex = nullptr;
    unlink();
}

} // namespace tesk::ras
