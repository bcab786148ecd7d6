#include "tesk/rasmesh.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "qo/die.h"
#include "qo/strutil.h"

namespace tesk {

using VL = ras::HalVertexLayout;

std::vector<VL::VertexElement> buildVertexElements(VertexFormat format) {
    if (format < 0 || format >= VF_FormatCount) qo::die("Invalid vertex format");
    const VertexFormatInfo* info = getVertexFormatInfo(format);
    std::vector<VL::VertexElement> out;
    auto add = [&out](const std::string& name, VL::Usage usage, int index, VL::Format fmt, int components,
                      int offset) {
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
    for (int t = 0; t < 8; ++t)
        add(t == 0 ? std::string("a_TexCoord") : qo::stringprintf("a_TexCoord%d", t), VL::USAGE_TexCoord, t,
            VL::FMT_Float, 2, info->texcoord[t]);
    return out;
}

RasMeshVertexBuffer::RasMeshVertexBuffer(VertexFormat format, const VertexFormatInfo* formatInfo,
                                         const std::vector<VL::VertexElement>& elements, int vertexCount,
                                         qo::RefNoCount<VertexBuffer> device)
    : formatInfo(formatInfo), elements(elements), vertexCount(vertexCount), deviceBuffer(device),
      boundsMin{INFINITY, INFINITY, INFINITY}, boundsMax{-INFINITY, -INFINITY, -INFINITY},
      boundingSphere{0, 0, 0, -1}, format(format) {}

void RasMeshVertexBuffer::setBits(const void* data, size_t bytes) {
    const size_t stride = size_t(formatInfo->stride);
    const size_t n = bytes / stride;
    const auto* base = static_cast<const unsigned char*>(data);
    boundsMin = {INFINITY, INFINITY, INFINITY};
    boundsMax = {-INFINITY, -INFINITY, -INFINITY};
    if (formatInfo->position < 0) {
        boundingSphere = {0, 0, 0, -1};
    } else {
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
        float d = 0;
        for (size_t i = 0; i < n; ++i) {
            float p[3];
            position(i, p);
            const float dx = p[0] - c[0], dy = p[1] - c[1], dz = p[2] - c[2];
            d = std::max(d, dx * dx + dy * dy + dz * dz);
        }
        boundingSphere = {c[0], c[1], c[2], 2.0f * std::sqrt(d)};
    }
    if (formatInfo->bones < 0) {
        boneCount = 1;
    } else {
        boneCount = 0;
        for (size_t i = 0; i < n; ++i)
            for (int b = 0; b < 4; ++b) boneCount = std::max(boneCount, int(base[i * stride + size_t(formatInfo->bones) + size_t(b)]) + 1);
    }
    deviceBuffer->setBits(data, bytes);
}

} // namespace tesk
