// The renderer's mesh buffers: thin wrappers over the device's buffers that add what the
// renderer needs to know about the contents (vertex format, the attribute list that vertex
// layouts match against shader inputs, bounds and bone count).
#pragma once

#include <vector>

#include "qo/counted.h"
#include "qo/vecmath.h"
#include "tesk/mesh.h"
#include "tesk/rasterizer.h"

namespace tesk {

// The attribute list of a vertex format, derived from its row of the format table; a format
// of 15 or more stops the program.
std::vector<ras::HalVertexLayout::VertexElement> buildVertexElements(VertexFormat format);

class RasMeshVertexBuffer : public VertexBuffer {
public:
    RasMeshVertexBuffer(VertexFormat format, const VertexFormatInfo* formatInfo,
                        const std::vector<ras::HalVertexLayout::VertexElement>& elements, int vertexCount,
                        qo::RefNoCount<VertexBuffer> deviceBuffer);

    // Recomputes the bounds and the bone count, then hands the data to the device buffer.
    void setBits(const void* data, size_t bytes) override;
    void* map() override { return deviceBuffer->map(); }
    void* mapRange(int offset, int length) override { return deviceBuffer->mapRange(offset, length); }
    void unmap() override { deviceBuffer->unmap(); }
    bool isMapped() override { return deviceBuffer->isMapped(); }
    void updateRange(int offset, int length, void* data) override { deviceBuffer->updateRange(offset, length, data); }

    const VertexFormatInfo* formatInfo;
    std::vector<ras::HalVertexLayout::VertexElement> elements;
    int vertexCount;
    qo::Ref<VertexBuffer> deviceBuffer;
    qo::Vec3<float> boundsMin;
    qo::Vec3<float> boundsMax;
    // Centre and twice the distance to the farthest vertex; (0, 0, 0, -1) without positions.
    qo::Vec4<float> boundingSphere;
    VertexFormat format;
    int boneCount = 0;
};

class RasMeshIndexBuffer : public IndexBuffer {
public:
    explicit RasMeshIndexBuffer(qo::RefNoCount<IndexBuffer> device) : deviceBuffer(device) {}
    void setBits(const void* data, size_t bytes) override { deviceBuffer->setBits(data, bytes); }

    qo::Ref<IndexBuffer> deviceBuffer;
};

} // namespace tesk
