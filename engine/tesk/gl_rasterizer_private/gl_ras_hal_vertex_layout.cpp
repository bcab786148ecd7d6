/*
 * Points OpenGL's vertex attribute arrays at the current mesh buffer. rebind picks the binding
 * list for the vertex format of stream 0, building it at first use by matching mesh elements to
 * shader attributes. apply then binds the buffer, sets the pointers and leaves enabled just the
 * arrays in that list. It uses the list chosen last, so rebind has to run after a change of format
 * and before apply. sEnabledIndices is shared by all layouts and must mirror what OpenGL has
 * enabled.
 */
#include "tesk/gl_rasterizer_private/gl_ras_hal_vertex_layout.h"

#include "qo/die.h"
#include "tesk/gl_rasterizer_private/gl_buffers.h"
#include "tesk/gl_rasterizer_private/gl_check.h"
#include "tesk/gl_rasterizer_private/gl_rasterizer.h"
#include "tesk/rasmesh.h"

namespace tesk::ras {

using VL = HalVertexLayout;

const std::map<VL::Format, std::pair<GLenum, bool>> s_GlFormatMap = {
    {VL::FMT_Float, {GL_FLOAT, false}},       {VL::FMT_Half, {GL_HALF_FLOAT, false}},
    {VL::FMT_Int, {GL_INT, false}},           {VL::FMT_UInt, {GL_UNSIGNED_INT, false}},
    {VL::FMT_Short, {GL_SHORT, false}},       {VL::FMT_UShort, {GL_UNSIGNED_SHORT, false}},
    {VL::FMT_Byte, {GL_BYTE, false}},         {VL::FMT_UByte, {GL_UNSIGNED_BYTE, false}},
    {VL::FMT_ByteNorm, {GL_BYTE, true}},      {VL::FMT_UByteNorm, {GL_UNSIGNED_BYTE, true}},
};

uint32_t GlHalVertexLayout::sEnabledIndices = 0;

GlHalVertexLayout::GlHalVertexLayout(GLRasterizer* rasterizer, qo::RefNoCount<HalVertexShader>,
                                     const std::vector<VertexElement>& attributes)
    : mRasterizer(rasterizer), mAttributes(attributes) {}

void GlHalVertexLayout::rebind() {
    const auto& streams = mRasterizer->streamSources();
    if (streams.empty() || !streams[0]) return;
    const VertexFormat format = streams[0]->format;
    // The format indexes mBindings next, so a value out of range must not get past here.
    if (format < 0 || format >= VF_FormatCount) qo::die("Invalid vertex format");
    std::vector<BindAttrib>& list = mBindings[size_t(format)];
    // An empty list stands for one not built yet, so a format that matches no attribute is matched
    // again on every rebind.
    if (list.empty()) buildBindingData(list);
    mCurrent = &list;
}

void GlHalVertexLayout::buildBindingData(std::vector<BindAttrib>& out) {
    out.clear();
    for (const auto& stream : mRasterizer->streamSources()) {
        if (!stream) continue;
        for (const VertexElement& a : mAttributes) {
            if (a.locationOrOffset == -1) continue;
            for (const VertexElement& e : stream->elements) {
                if (e.usage != a.usage || e.usageIndex != a.usageIndex || e.locationOrOffset == -1) continue;
                auto gl = s_GlFormatMap.find(e.format);
                if (gl == s_GlFormatMap.end()) qo::dief("invalid vertex element format %d", int(e.format));
                out.push_back({GLuint(a.locationOrOffset), a.components, gl->second.first, gl->second.second,
                               e.locationOrOffset, GLsizei(stream->formatInfo->stride)});
            }
        }
    }
}

void GlHalVertexLayout::apply() {
    const auto& streams = mRasterizer->streamSources();
    if (streams.empty() || !streams[0]) return;
    auto* buffer = exactCast<GLVertexBuffer>(streams[0]->deviceBuffer.get());
    if (!buffer) qo::die("stream source is not over a vertex buffer of this device");
    // glVertexAttribPointer records the buffer bound at the time of the call, so this comes before
    // the pointers are set.
    buffer->bindBuffer();
    uint32_t mask = 0;
    if (mCurrent) {
        for (const BindAttrib& b : *mCurrent) {
            const uint32_t bit = 1u << (b.location & 31);
            if (!(sEnabledIndices & bit)) glEnableVertexAttribArray(b.location);
            mask |= bit;
            glVertexAttribPointer(b.location, b.components, b.type, b.normalised ? GL_TRUE : GL_FALSE, b.stride,
                                  reinterpret_cast<const void*>(b.offset));
        }
    }
    // Takes one set bit a turn, lowest first. With binary 1011 enabled and 0011 needed, stale is
    // 1000 and only location 3 is disabled; left on, it would go on reading through the pointer of
    // an earlier mesh.
    for (uint32_t stale = sEnabledIndices & ~mask; stale; stale &= stale - 1)
        glDisableVertexAttribArray(GLuint(__builtin_ctz(stale)));
    sEnabledIndices = mask;
    gl::check("vertex layout apply (glEnableVertexAttribArray, glVertexAttribPointer)");
}

} // namespace tesk::ras
