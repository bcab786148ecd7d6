/*
 * Turns vertex formats into attribute lists, wraps device buffers together with what is known
 * about their contents, and builds meshes from those wrappers. The factory takes the cached
 * attribute list of a format, sizes a device buffer from the format's stride and puts both into a
 * wrapper, which createMesh later requires. Bounds, bounding sphere and bone count are measured
 * from the bytes given to setBits. Writes through map, mapRange or updateRange go straight to the
 * device buffer and leave those measurements as they were.
 */
#include "tesk/rasmesh.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "qo/die.h"
#include "qo/strutil.h"

namespace tesk {

using VL = ras::HalVertexLayout;

// Tries the attributes in a fixed order, so the order of the list does not depend on how the
// format lays them out in memory.
std::vector<VL::VertexElement> buildVertexElements(VertexFormat format) {
    if (format < 0 || format >= VF_FormatCount) qo::die("Invalid vertex format");
    const VertexFormatInfo* info = getVertexFormatInfo(format);
    std::vector<VL::VertexElement> out;
    auto add = [&out](const std::string& name, VL::Usage usage, int index, VL::Format fmt, int components,
                      int offset) {
        // A negative offset in the format's row marks an attribute the format lacks.
        if (offset < 0) return;
        VL::VertexElement e;
        e.name = name;
        e.usageIndex = index;
        e.format = fmt;
        e.components = components;
        e.reserved0 = 0;
        e.locationOrOffset = offset;
        e.reserved1 = 0;
        e.usage = usage;
        out.push_back(std::move(e));
    };
    add("a_Position", VL::USAGE_Position, 0, VL::FMT_Float, 3, info->position);
    add("a_Weights", VL::USAGE_Weights, 0, VL::FMT_UByteNorm, 4, info->weights);
    add("a_Bones", VL::USAGE_Bones, 0, VL::FMT_UByte, 4, info->bones);
    add("a_Normal", VL::USAGE_Normal, 0, VL::FMT_Float, 3, info->normal);
    add("a_Tangent", VL::USAGE_Tangent, 0, VL::FMT_Float, 3, info->tangent);
    add("a_Binormal", VL::USAGE_Binormal, 0, VL::FMT_Float, 3, info->binormal);
    add("a_Color", VL::USAGE_Color, 0, VL::FMT_UByteNorm, 1, info->color);
    add("a_FColor", VL::USAGE_FColor, 0, VL::FMT_Float, 4, info->fcolor[0]);
    add("a_FColor1", VL::USAGE_FColor, 1, VL::FMT_Float, 4, info->fcolor[1]);
    // Set 0 keeps the plain name and later sets append their number: t = 3 gives a_TexCoord3 with
    // usage index 3.
    for (int t = 0; t < 8; ++t)
        add(t == 0 ? std::string("a_TexCoord") : qo::stringprintf("a_TexCoord%d", t), VL::USAGE_TexCoord, t,
            VL::FMT_Float, 2, info->texcoord[t]);
    return out;
}

// The box starts inside out, so the first position measured replaces both corners, and the radius
// of -1 marks a sphere not yet measured. The attribute list is copied, but formatInfo is kept as a
// pointer and must outlive the buffer.
RasMeshVertexBuffer::RasMeshVertexBuffer(VertexFormat format, const VertexFormatInfo* formatInfo,
                                         const std::vector<VL::VertexElement>& elements, int vertexCount,
                                         qo::RefNoCount<VertexBuffer> device)
    : formatInfo(formatInfo), elements(elements), vertexCount(vertexCount), deviceBuffer(device),
      boundsMin{INFINITY, INFINITY, INFINITY}, boundsMax{-INFINITY, -INFINITY, -INFINITY},
      boundingSphere{0, 0, 0, -1}, format(format) {}

// Measures whole vertices only: with a stride of 24, 100 bytes count as 4 vertices. The sphere
// needs a second pass over the positions, because its centre is the middle of the finished box.
void RasMeshVertexBuffer::setBits(const void* data, size_t bytes) {
    const size_t stride = size_t(formatInfo->stride);
    const size_t n = bytes / stride;
    const auto* base = static_cast<const unsigned char*>(data);
    boundsMin = {INFINITY, INFINITY, INFINITY};
    boundsMax = {-INFINITY, -INFINITY, -INFINITY};
    if (formatInfo->position < 0) {
        boundingSphere = {0, 0, 0, -1};
    } else {
        // Copied out bytewise, since nothing guarantees that a position is aligned for float in
        // the caller's data.
        auto position = [&](size_t i, float p[3]) {
            std::memcpy(p, base + i * stride + size_t(formatInfo->position), 3 * sizeof(float));
        };
        for (size_t i = 0; i < n; ++i) {
            float p[3];
            position(i, p);
            boundsMin = {std::min(boundsMin.x, p[0]), std::min(boundsMin.y, p[1]), std::min(boundsMin.z, p[2])};
            boundsMax = {std::max(boundsMax.x, p[0]), std::max(boundsMax.y, p[1]), std::max(boundsMax.z, p[2])};
        }
        const float c[3] = {(boundsMin.x + boundsMax.x) * 0.5f, (boundsMin.y + boundsMax.y) * 0.5f,
                            (boundsMin.z + boundsMax.z) * 0.5f};
        // Holds the squared distance, so a single square root after the loop is enough.
        float d = 0;
        for (size_t i = 0; i < n; ++i) {
            float p[3];
            position(i, p);
            const float dx = p[0] - c[0], dy = p[1] - c[1], dz = p[2] - c[2];
            d = std::max(d, dx * dx + dy * dy + dz * dz);
        }
        // Positions (0, 0, 0) and (2, 0, 0) give centre (1, 0, 0), d = 1 and a stored radius of 2.
        boundingSphere = {c[0], c[1], c[2], 2.0f * std::sqrt(d)};
    }
    if (formatInfo->bones < 0) {
        boneCount = 1;
    } else {
        // One more than the highest bone index: a vertex with indices 0, 3, 7, 0 gives 8. Weights
        // are not looked at, so an index with zero weight counts too.
        boneCount = 0;
        for (size_t i = 0; i < n; ++i)
            for (int b = 0; b < 4; ++b) boneCount = std::max(boneCount, int(base[i * stride + size_t(formatInfo->bones) + size_t(b)]) + 1);
    }
    deviceBuffer->setBits(data, bytes);
}

// [SECTION] Meshes

RasMesh::RasMesh(qo::RefNoCount<const RasMeshVertexBuffer> vertices, qo::RefNoCount<const RasMeshIndexBuffer> indices,
                 const MaterialGroup* groups, int count)
    : vertexBuffer(const_cast<RasMeshVertexBuffer*>(vertices.get())),
      indexBuffer(const_cast<RasMeshIndexBuffer*>(indices.get())) {
    // A negative count is taken as zero; converted to size_t directly it would ask for an enormous
    // reservation.
    materialGroups.reserve(size_t(std::max(count, 0)));
    for (int i = 0; i < count; ++i) {
        materialGroups.push_back(groups[i]);
        materialGroups.back().material.freeze();
    }
}

// Lengths are compared first, then single characters. Only A to Z are folded, independent of the
// locale, so bytes outside ASCII must match exactly.
int RasMesh::getMaterialGroupIndex(qo::StringRange name) const {
    const std::string_view n = name.view();
    for (size_t i = 0; i < materialGroups.size(); ++i) {
        const std::string& g = materialGroups[i].name;
        if (g.size() != n.size()) continue;
        bool same = true;
        for (size_t k = 0; k < n.size() && same; ++k) {
            auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
            same = lower(g[k]) == lower(n[k]);
        }
        if (same) return int(i);
    }
    return -1;
}

// [SECTION] Mesh factory

const std::vector<VL::VertexElement>& RasMeshFactory::getVertexElementMap(VertexFormat format) {
    if (format < 0 || format >= VF_FormatCount) qo::die("Invalid vertex format");
    // The acquire load pairs with the release store below: a thread that sees true also sees the
    // finished list, and skips the lock.
    if (!mElementMapBuilt[format].load(std::memory_order_acquire)) {
        std::lock_guard<std::recursive_mutex> lock(mElementMapLock);
        // Another thread may have built the list while this one waited. The mutex already orders
        // the two, so a relaxed load is enough.
        if (!mElementMapBuilt[format].load(std::memory_order_relaxed)) {
            mElementMaps[format] = buildVertexElements(format);
            // Must come after the list is complete. From then on the list is not written again,
            // which is why a reference to it can be returned and read without the lock.
            mElementMapBuilt[format].store(true, std::memory_order_release);
        }
    }
    return mElementMaps[format];
}

// The size is multiplied as size_t, so large counts do not overflow int; a negative count
// allocates zero bytes.
qo::Ref<VertexBuffer> RasMeshFactory::createVertexBuffer(VertexFormat format, int vertexCount, BufferUse use,
                                                         unsigned category) {
    const std::vector<VL::VertexElement>& elements = getVertexElementMap(format);
    const VertexFormatInfo* info = getVertexFormatInfo(format);
    qo::Ref<VertexBuffer> device =
        mRasterizer->createVertexBuffer(size_t(info->stride) * size_t(std::max(vertexCount, 0)), use, category);
    return qo::Ref<VertexBuffer>(new RasMeshVertexBuffer(format, info, elements, vertexCount, device));
}

qo::Ref<IndexBuffer> RasMeshFactory::createIndexBuffer(IndexFormat format, int indexCount, BufferUse use,
                                                       unsigned category) {
    qo::Ref<IndexBuffer> device = mRasterizer->createIndexBuffer(
        format, size_t(getIndexFormatInfo(format).bytes) * size_t(std::max(indexCount, 0)), use, category);
    return qo::Ref<IndexBuffer>(new RasMeshIndexBuffer(device));
}

qo::Ref<Mesh> RasMeshFactory::createMesh(qo::RefNoCount<const VertexBuffer> vertices,
                                         qo::RefNoCount<const IndexBuffer> indices, const MaterialGroup* groups,
                                         int groupCount) {
    auto* v = dynamic_cast<const RasMeshVertexBuffer*>(vertices.get());
    auto* i = dynamic_cast<const RasMeshIndexBuffer*>(indices.get());
    // A null buffer is accepted. A non-null one that fails the cast is of a foreign type, and
    // stops the program here before the mesh could treat it as a wrapper.
    if ((vertices && !v) || (indices && !i)) qo::die("createMesh: the buffers must come from this mesh factory");
    return qo::Ref<Mesh>(new RasMesh(v, i, groups, groupCount));
}

} // namespace tesk
