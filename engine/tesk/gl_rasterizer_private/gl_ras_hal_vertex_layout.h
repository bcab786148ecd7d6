// Binds the current mesh buffer's elements to a program's vertex attributes, matching them by
// usage and usage index; the matching is cached per vertex format.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "tesk/gl_rasterizer_private/gl.h"
#include "tesk/rasterizer.h"

namespace tesk::ras {

class GLRasterizer;

// Vertex element format to (OpenGL type, normalised).
extern const std::map<HalVertexLayout::Format, std::pair<GLenum, bool>> s_GlFormatMap;

class GlHalVertexLayout : public HalVertexLayout {
public:
    struct BindAttrib {
        GLuint location;
        GLint components;  // from the shader attribute
        GLenum type;       // from the mesh element
        bool normalised;
        int64_t offset;
        GLsizei stride;
    };

    GlHalVertexLayout(GLRasterizer* rasterizer, qo::RefNoCount<HalVertexShader> shader,
                      const std::vector<VertexElement>& attributes);

    void rebind() override;
    void apply() override;
    void buildBindingData(std::vector<BindAttrib>& out);

    const std::vector<BindAttrib>* currentBindings() const { return mCurrent; }

    // Vertex attribute arrays enabled in OpenGL, bit i for location i (one context).
    static uint32_t sEnabledIndices;

private:
    GLRasterizer* mRasterizer;
    std::array<std::vector<BindAttrib>, VF_FormatCount> mBindings;
    std::vector<BindAttrib>* mCurrent = nullptr;
    std::vector<VertexElement> mAttributes;
};

} // namespace tesk::ras
