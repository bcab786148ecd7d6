// Vertex and pixel shaders built from the GLSL files of the bundle's "shaders" folder, with one
// level of "#include" expanded from the same folder.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "qo/counted.h"
#include "tesk/gl_rasterizer_private/gl.h"
#include "tesk/rasterizer.h"

namespace tesk::ras {

class GLRasterizer;
class GlHalShaderProgram;

class GlShaderBuilder {
public:
    static constexpr long long kMaxShaderBytes = 1048576;
    static constexpr long long kMaxIncludeBytes = 131072;

    explicit GlShaderBuilder(GLRasterizer* rasterizer) : mRasterizer(rasterizer) {}
    virtual GLenum getShaderType() const = 0;
    virtual const std::string& getNameInt() const = 0;
    virtual ~GlShaderBuilder() = default;

    // Reads "/shaders/<fileName>" and expands its include directives into code().
    bool loadAndPreprocessShaderCode(qo::RefNoCount<Filesystem> fs, const std::string& fileName);
    // Loads, then compiles; compile errors are logged with the whole source.
    bool buildShader(qo::RefNoCount<Filesystem> fs, const std::string& fileName);
    void addProgram(GlHalShaderProgram* program) { mPrograms.push_back(program); }
    void removeProgram(qo::RefNoCount<GlHalShaderProgram> program);

    const std::string& code() const { return mCode; }
    GLuint shaderObject() const { return mShader; }
    size_t programCount() const { return mPrograms.size(); }

    // Include name to contents, read once per process and never refreshed.
    static std::unordered_map<std::string, std::string> sIncludeFiles;

private:
    std::string mCode;
    GLuint mShader = 0;
    GLRasterizer* mRasterizer;
    std::vector<GlHalShaderProgram*> mPrograms;  // not owned
};

class GlHalVertexShader : public HalVertexShader, public GlShaderBuilder {
public:
    explicit GlHalVertexShader(GLRasterizer* rasterizer) : GlShaderBuilder(rasterizer) {}
    bool create(qo::RefNoCount<Filesystem> fs, const std::string& fileName);
    void apply() override {}
    GLenum getShaderType() const override { return GL_VERTEX_SHADER; }
    const std::string& getNameInt() const override { return name; }
};

class GlHalPixelShader : public HalPixelShader, public GlShaderBuilder {
public:
    explicit GlHalPixelShader(GLRasterizer* rasterizer) : GlShaderBuilder(rasterizer) {}
    bool create(qo::RefNoCount<Filesystem> fs, const std::string& fileName);
    void apply() override {}
    GLenum getShaderType() const override { return GL_FRAGMENT_SHADER; }
    const std::string& getNameInt() const override { return name; }
};

} // namespace tesk::ras
