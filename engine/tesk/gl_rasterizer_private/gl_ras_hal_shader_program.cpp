/*
 * Links a vertex and a pixel shader and turns what OpenGL reports about the result into tables for
 * the device. create attaches and links, then walks the active attributes to build the vertex
 * layout and the active uniforms to fill mUniforms, giving samplers their texture units on the
 * way. Size companions are resolved next, and last the parameter and texture blocks take their
 * slots from the finished map. The blocks keep pointers into that map, so its entries must stay
 * while the blocks are used.
 */
#include "tesk/gl_rasterizer_private/gl_ras_hal_shader_program.h"

#include <cstring>

#include "qo/log.h"
#include "tesk/gl_rasterizer_private/gl_check.h"
#include "tesk/gl_rasterizer_private/gl_ras_hal_parameter_block.h"
#include "tesk/gl_rasterizer_private/gl_ras_hal_texture_block.h"
#include "tesk/gl_rasterizer_private/gl_ras_hal_vertex_layout.h"
#include "tesk/gl_rasterizer_private/gl_rasterizer.h"
#include "tesk/gl_rasterizer_private/gl_shader.h"
#include "tesk/parameterblock.h"

namespace tesk::ras {

using VL = HalVertexLayout;

const std::map<GLenum, std::pair<VL::Format, int>> s_FormatMap = {
    {GL_FLOAT, {VL::FMT_Float, 1}},      {GL_FLOAT_VEC2, {VL::FMT_Float, 2}}, {GL_FLOAT_VEC3, {VL::FMT_Float, 3}},
    {GL_FLOAT_VEC4, {VL::FMT_Float, 4}}, {GL_INT, {VL::FMT_Int, 1}},          {GL_INT_VEC2, {VL::FMT_Int, 2}},
    {GL_INT_VEC3, {VL::FMT_Int, 3}},     {GL_INT_VEC4, {VL::FMT_Int, 4}},     {GL_UNSIGNED_INT, {VL::FMT_UInt, 1}},
};

const std::map<std::string, std::pair<VL::Usage, int>> s_UsageMap = {
    {"a_Position", {VL::USAGE_Position, 0}}, {"a_Color", {VL::USAGE_Color, 0}},
    {"a_Normal", {VL::USAGE_Normal, 0}},     {"a_Tangent", {VL::USAGE_Tangent, 0}},
    {"a_Binormal", {VL::USAGE_Binormal, 0}}, {"a_TexCoord", {VL::USAGE_TexCoord, 0}},
    {"a_TexCoord1", {VL::USAGE_TexCoord, 1}}, {"a_TexCoord2", {VL::USAGE_TexCoord, 2}},
    {"a_TexCoord3", {VL::USAGE_TexCoord, 3}}, {"a_TexCoord4", {VL::USAGE_TexCoord, 4}},
    {"a_TexCoord5", {VL::USAGE_TexCoord, 5}}, {"a_TexCoord6", {VL::USAGE_TexCoord, 6}},
    {"a_TexCoord7", {VL::USAGE_TexCoord, 7}}, {"a_Bones", {VL::USAGE_Bones, 0}},
    {"a_Weights", {VL::USAGE_Weights, 0}},   {"a_FColor", {VL::USAGE_FColor, 0}},
    {"a_FColor1", {VL::USAGE_FColor, 1}},
};

// The two cuts are independent: "u_Bones[0]" gives "Bones", "Bones" stays as it is, and "u_" alone
// gives an empty key.
std::string uniformKey(const std::string& name) {
    std::string key = name;
    if (key.size() >= 2 && key.compare(0, 2, "u_") == 0) key.erase(0, 2);
    if (key.size() >= 3 && key.compare(key.size() - 3, 3, "[0]") == 0) key.erase(key.size() - 3);
    return key;
}

// create registers the program with both shaders before it links, so this also undoes the
// registration after a failed link. The null tests cover a program whose create never ran.
GlHalShaderProgram::~GlHalShaderProgram() {
    if (vertexShader) static_cast<GlHalVertexShader*>(vertexShader.get())->removeProgram(this);
    if (pixelShader) static_cast<GlHalPixelShader*>(pixelShader.get())->removeProgram(this);
}

bool GlHalShaderProgram::create(qo::RefNoCount<GlHalVertexShader> vs, qo::RefNoCount<GlHalPixelShader> ps) {
    mProgram = glCreateProgram();
    vertexShader = vs.get();
    pixelShader = ps.get();
    qo::Ref<GlHalParameterBlock> params(new GlHalParameterBlock(mRasterizer, this));
    qo::Ref<GlHalTextureBlock> textures(new GlHalTextureBlock(mRasterizer, this, params.get()));
    parameterBlock = params.get();
    textureBlock = textures.get();
    vs->addProgram(this);
    ps->addProgram(this);

    glAttachShader(mProgram, vs->shaderObject());
    glAttachShader(mProgram, ps->shaderObject());
    glLinkProgram(mProgram);
    GLint linked = 0;
    glGetProgramiv(mProgram, GL_LINK_STATUS, &linked);
    gl::check("program link (glCreateProgram, glAttachShader, glLinkProgram)");
    if (!linked) {
        QO_LOG_INFO << "Failed to link shader program: vertex shader " << vs->name << " and pixel shader " << ps->name;
        // Room for 2047 characters and the terminator; OpenGL cuts a longer log to fit.
        char log[2048] = {};
        glGetProgramInfoLog(mProgram, sizeof log, nullptr, log);
        QO_LOG_INFO << log;
        gl::check("glGetProgramInfoLog");
        return false;
    }

    GLint attributeCount = 0;
    glGetProgramiv(mProgram, GL_ACTIVE_ATTRIBUTES, &attributeCount);
    // glUniform1i below writes to the program in use, so this one has to be current before its
    // samplers get their units.
    glUseProgram(mProgram);
    // The device's program record changes behind its back here; the next draw must apply.
    mRasterizer->dirtyState(Rasterizer::STATE_ShaderProgram);

    mAttributes.clear();
    for (GLint i = 0; i < attributeCount; ++i) {
        char name[256] = {};
        GLint size = 0;
        GLenum type = 0;
        glGetActiveAttrib(mProgram, GLuint(i), sizeof name, nullptr, &size, &type, name);
        const GLint location = glGetAttribLocation(mProgram, name);
        // Built-in inputs such as gl_VertexID are fed by OpenGL itself and have no location to
        // bind.
        if (std::strncmp(name, "gl_", 3) == 0) continue;
        auto usage = s_UsageMap.find(name);
        auto format = s_FormatMap.find(type);
        if (usage == s_UsageMap.end() || format == s_FormatMap.end()) {
            // No mesh element can feed it: leave it unbound.
            QO_LOG_INFO << "Unsupported vertex attribute " << name << " in shader program of vertex shader "
                        << vs->name;
            continue;
        }
        VL::VertexElement e;
        e.name = name;
        e.usageIndex = usage->second.second;
        e.format = format->second.first;
        e.components = format->second.second;
        e.reserved0 = -1;
        // For a shader attribute this field is the location; in a mesh element the same field is
        // the byte offset, and the vertex layout pairs the two.
        e.locationOrOffset = location;
        e.reserved1 = 0;
        e.usage = usage->second.first;
        mAttributes.push_back(std::move(e));
    }
    gl::check("program attributes (glUseProgram, glGetActiveAttrib, glGetAttribLocation)");
    vertexLayout = qo::Ref<HalVertexLayout>(new GlHalVertexLayout(mRasterizer, vs.get(), mAttributes));

    GLint uniformCount = 0;
    glGetProgramiv(mProgram, GL_ACTIVE_UNIFORMS, &uniformCount);
    for (GLint i = 0; i < uniformCount; ++i) {
        char name[256] = {};
        GLint size = 0;
        GLenum type = 0;
        glGetActiveUniform(mProgram, GLuint(i), sizeof name, nullptr, &size, &type, name);
        const GLint location = glGetUniformLocation(mProgram, name);
        int unit = -1;
        if (type == GL_SAMPLER_2D || type == GL_SAMPLER_CUBE || type == GL_SAMPLER_2D_SHADOW ||
            type == GL_SAMPLER_CUBE_SHADOW) {
            // Units run from 0 in the order OpenGL lists the samplers. The program stores the
            // unit, so a later texture change only has to touch the channel of that number.
            unit = mNextTextureUnit++;
            glUniform1i(location, unit);
        }
        mUniforms[uniformKey(name)] = Uniform{location, size, type, unit, -1};
    }
    gl::check("program uniforms (glGetActiveUniform, glGetUniformLocation, glUniform1i)");
    MaterialBindingTable* table = mRasterizer->getBindingTable();
    // A second pass, because a companion may be listed after its sampler. The sampler "u_Diffuse"
    // has the key "Diffuse", and an active "u_Diffuse_size" supplies its slot; without one,
    // sizeSlot stays -1 and no size is sent.
    for (auto& [key, u] : mUniforms)
        if (u.textureUnit != -1 && mUniforms.count(key + "_size")) u.sizeSlot = table->getSlot(key + "_size");
    // Nodes of a std::map do not move, so the pointers the blocks take to these entries hold as
    // long as none is erased.
    params->updateBindingSlots(mUniforms);
    textures->updateBindingSlots(mUniforms);
    return true;
}

} // namespace tesk::ras
