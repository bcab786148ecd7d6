// A linked vertex and pixel shader. Linking is where the device learns what the shaders
// expect: active attributes are mapped by name to vertex element usages, and active uniforms
// (names stripped of "u_" and "[0]") are resolved to binding slots, with a fixed texture unit
// per sampler and an optional "<name>_size" companion per sampler.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tesk/gl_rasterizer_private/gl.h"
#include "tesk/rasterizer.h"

namespace tesk::ras {

class GLRasterizer;
class GlHalVertexShader;
class GlHalPixelShader;

struct Uniform {
    GLint location = -1;
    GLint size = 0;  // array length
    GLenum type = 0;
    int textureUnit = -1;  // -1 for a plain uniform
    int sizeSlot = -1;     // binding slot of "<key>_size", -1 when there is none
};

// OpenGL attribute type to (format, components), and attribute name to (usage, index).
extern const std::map<GLenum, std::pair<HalVertexLayout::Format, int>> s_FormatMap;
extern const std::map<std::string, std::pair<HalVertexLayout::Usage, int>> s_UsageMap;

// The key of a uniform: the name without a leading "u_" and a trailing "[0]".
std::string uniformKey(const std::string& name);

class GlHalShaderProgram : public HalShaderProgram {
public:
    explicit GlHalShaderProgram(GLRasterizer* rasterizer) : mRasterizer(rasterizer) {}
    ~GlHalShaderProgram() override;

    bool create(qo::RefNoCount<GlHalVertexShader> vs, qo::RefNoCount<GlHalPixelShader> ps);
    void apply() override { glUseProgram(mProgram); }

    GLuint program() const { return mProgram; }
    const std::vector<HalVertexLayout::VertexElement>& attributes() const { return mAttributes; }
    const std::map<std::string, Uniform>& uniforms() const { return mUniforms; }

private:
    GLRasterizer* mRasterizer;
    GLuint mProgram = 0;
    std::vector<HalVertexLayout::VertexElement> mAttributes;
    std::map<std::string, Uniform> mUniforms;
    int mNextTextureUnit = 0;
};

} // namespace tesk::ras
