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

class GLVertexBuffer : public VertexBuffer, public qo::DListItem<GLVertexBuffer> {
public:
    GLVertexBuffer(GLRasterizer* device, size_t bytes, BufferUse use);
    ~GLVertexBuffer() override;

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

    size_t bytes() const { return mBytes; }
    BufferUse use() const { return mUse; }
    unsigned long long descriptor() const { return mDescriptor; }
    void setDescriptor(unsigned long long d) { mDescriptor = d; }
    GLuint glName() const { return mName; }
    bool hasStaging() const { return mStaging != nullptr; }

private:
    std::recursive_mutex mMutex;
    GLRasterizer* mDevice;
    qo::Ref<qo::SharedMutex> mDeviceMutex;
    size_t mBytes;
    GLuint mName = 0;
    std::unique_ptr<unsigned char[]> mStaging;
    GLenum mUsage;
    BufferUse mUse;
    unsigned long long mDescriptor = 0;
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
    size_t bytes() const { return mBytes; }
    BufferUse use() const { return mUse; }
    unsigned long long descriptor() const { return mDescriptor; }
    void setDescriptor(unsigned long long d) { mDescriptor = d; }
    GLuint glName() const { return mName; }

private:
    std::recursive_mutex mMutex;
    GLRasterizer* mDevice;
    qo::Ref<qo::SharedMutex> mDeviceMutex;
    IndexFormat mFormat;
    size_t mBytes;
    GLuint mName = 0;
    std::unique_ptr<unsigned char[]> mStaging;
    std::atomic<bool> mPending{false};
    BufferUse mUse;
    unsigned long long mDescriptor = 0;
};

} // namespace tesk::ras
