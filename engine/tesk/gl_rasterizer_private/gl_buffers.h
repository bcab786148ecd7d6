// OpenGL vertex and index buffers. Contents given from any thread are staged in memory; the
// OpenGL buffer object is made and filled on the context's thread at the first bind. A
// released buffer goes back to its device, which pools or deletes it at the end of a scene.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "qo/counted.h"
#include "qo/dlist.h"
#include "tesk/gl_rasterizer_private/gl.h"
#include "tesk/mesh.h"

namespace tesk::ras {

class GLRasterizer;

// What both kinds of buffer are made of: the own mutex, the device and its mutex, the staged
// contents and the OpenGL object. The operations other than stage and release expect the
// mutex held (it is recursive).
class GLBufferCore {
public:
    GLBufferCore(GLRasterizer* device, size_t bytes, BufferUse use);
    ~GLBufferCore();  // deletes the OpenGL object, if any
    GLBufferCore(const GLBufferCore&) = delete;
    GLBufferCore& operator=(const GLBufferCore&) = delete;

    std::recursive_mutex& mutex() { return mMutex; }
    GLRasterizer* device() const { return mDevice; }
    size_t bytes() const { return mBytes; }
    BufferUse use() const { return mUse; }
    GLuint name() const { return mName; }
    bool hasStaging() const { return mStaging != nullptr; }
    unsigned long long descriptor() const { return mDescriptor; }
    void setDescriptor(unsigned long long d) { mDescriptor = d; }

    // Copies at most the buffer's size into the staging block, made at full size when missing.
    void stage(const void* data, size_t bytes);
    // Generates the OpenGL object when there is none; true when it was made now.
    bool generate();
    // Gives the object bound on target storage of the buffer's size, with the usage hint of its
    // use, from the staged contents (undefined without), and frees them.
    void specify(GLenum target);
    // Writes the staged contents, if any, over the storage of the object bound on target, and
    // frees them.
    void refill(GLenum target);
    // Deletes the OpenGL object and the staged contents and forgets the device.
    void orphan();
    // Hands the buffer, whose count reached zero, to its device, or deletes it when the device
    // is gone. Takes the device mutex only after letting go of the own one.
    template <class Buffer> void release(Buffer* buffer);

private:
    std::recursive_mutex mMutex;
    GLRasterizer* mDevice;
    qo::Ref<qo::SharedMutex> mDeviceMutex;
    size_t mBytes;
    GLuint mName = 0;
    std::unique_ptr<unsigned char[]> mStaging;
    BufferUse mUse;
    unsigned long long mDescriptor = 0;
};

class GLVertexBuffer : public VertexBuffer, public qo::DListItem<GLVertexBuffer> {
public:
    GLVertexBuffer(GLRasterizer* device, size_t bytes, BufferUse use);

    void release() override;
    void setBits(const void* data, size_t bytes) override;
    void* map() override;
    void* mapRange(int offset, int length) override;  // not supported: null
    void unmap() override;
    bool isMapped() override;
    void updateRange(int offset, int length, void* data) override;

    // Binds as the array buffer, creating and filling the OpenGL object as needed.
    void bindBuffer();
    // Cuts the buffer from a device that is being destroyed (device mutex held).
    void orphan();

    size_t bytes() const { return mCore.bytes(); }
    BufferUse use() const { return mCore.use(); }
    unsigned long long descriptor() const { return mCore.descriptor(); }
    void setDescriptor(unsigned long long d) { mCore.setDescriptor(d); }
    GLuint glName() const { return mCore.name(); }
    bool hasStaging() const { return mCore.hasStaging(); }

private:
    // Binds the existing object without uploading what is staged; makes it when there is none.
    void bindForWrite();

    GLBufferCore mCore;
    bool mMapped = false;
};

class GLIndexBuffer : public IndexBuffer, public qo::DListItem<GLIndexBuffer> {
public:
    GLIndexBuffer(GLRasterizer* device, IndexFormat format, size_t bytes, BufferUse use);
    ~GLIndexBuffer() override;

    void release() override;
    void setBits(const void* data, size_t bytes) override;

    // Binds as the element array buffer (through the device's record of that binding),
    // creating the object and uploading staged contents.
    void bindBuffer();
    void orphan();
    // Contents were given that the next bind uploads (read from the context's thread).
    bool uploadPending() const { return mPending.load(std::memory_order_acquire); }

    IndexFormat format() const { return mFormat; }
    size_t bytes() const { return mCore.bytes(); }
    BufferUse use() const { return mCore.use(); }
    unsigned long long descriptor() const { return mCore.descriptor(); }
    void setDescriptor(unsigned long long d) { mCore.setDescriptor(d); }
    GLuint glName() const { return mCore.name(); }

private:
    GLBufferCore mCore;
    IndexFormat mFormat;
    std::atomic<bool> mPending{false};
};

} // namespace tesk::ras
