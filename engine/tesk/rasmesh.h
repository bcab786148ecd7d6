// The renderer's mesh buffers: thin wrappers over the device's buffers that add what the
// renderer needs to know about the contents (vertex format, the attribute list that vertex
// layouts match against shader inputs, bounds and bone count).
#pragma once

#include <atomic>
#include <mutex>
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

// A device vertex buffer and index buffer with the material groups drawn from them.
class RasMesh : public Mesh {
public:
    // Copies the groups and freezes their materials.
    RasMesh(qo::RefNoCount<const RasMeshVertexBuffer> vertices, qo::RefNoCount<const RasMeshIndexBuffer> indices,
            const MaterialGroup* groups, int count);

    qo::RefNoCount<const VertexBuffer> getVertexBuffer() const override { return vertexBuffer.get(); }
    qo::RefNoCount<const IndexBuffer> getIndexBuffer() const override { return indexBuffer.get(); }
    const std::vector<MaterialGroup>& getMaterialGroups() const override { return materialGroups; }
    // The first group whose name equals name ignoring ASCII case; -1 for none.
    int getMaterialGroupIndex(qo::StringRange name) const;

    qo::Ref<RasMeshVertexBuffer> vertexBuffer;
    qo::Ref<RasMeshIndexBuffer> indexBuffer;
    std::vector<MaterialGroup> materialGroups;
};

// Buffers and meshes over one device, with each vertex format's attribute list built once.
class RasMeshFactory : public MeshFactory {
public:
    explicit RasMeshFactory(ras::Rasterizer* rasterizer) : mRasterizer(rasterizer) {}

    // A format of 15 or more stops the program. Any thread.
    const std::vector<ras::HalVertexLayout::VertexElement>& getVertexElementMap(VertexFormat format);

    qo::Ref<VertexBuffer> createVertexBuffer(VertexFormat format, int vertexCount, BufferUse use,
                                             unsigned category) override;
    qo::Ref<IndexBuffer> createIndexBuffer(IndexFormat format, int indexCount, BufferUse use,
                                           unsigned category) override;
    // Both buffers must be this factory's (RasMeshVertexBuffer and RasMeshIndexBuffer).
    qo::Ref<Mesh> createMesh(qo::RefNoCount<const VertexBuffer> vertices, qo::RefNoCount<const IndexBuffer> indices,
                             const MaterialGroup* groups, int groupCount) override;

    ras::Rasterizer* rasterizer() const { return mRasterizer; }

protected:
    ras::Rasterizer* mRasterizer;

private:
    std::recursive_mutex mElementMapLock;
    std::vector<ras::HalVertexLayout::VertexElement> mElementMaps[VF_FormatCount];
    std::atomic<bool> mElementMapBuilt[VF_FormatCount] = {};
};

} // namespace tesk
