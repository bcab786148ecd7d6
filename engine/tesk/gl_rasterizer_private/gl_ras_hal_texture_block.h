// The textures of a program's samplers, indexed by binding slot, handed to the device's
// texture channels (one per sampler's fixed unit) whenever the device applies the block.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tesk/gl_rasterizer_private/gl_ras_hal_shader_program.h"

namespace tesk::ras {

class GlHalTextureBlock : public HalTextureBlock {
public:
    enum Kind : int32_t { KIND_Texture, KIND_TextureBuffer, KIND_Unset };
    struct TextureData {
        Kind kind = KIND_Unset;
        const Uniform* uniform = nullptr;
        // Held, so that a slot never refers to a texture the device has deleted.
        qo::Ref<Texture> texture;
        qo::Ref<TextureBuffer> buffer;
    };

    GlHalTextureBlock(GLRasterizer* rasterizer, GlHalShaderProgram* program, HalParameterBlock* parameters)
        : mRasterizer(rasterizer), mProgram(program), mParameters(parameters) {}

    void updateBindingSlots(const std::map<std::string, Uniform>& uniforms);
    void apply() override;
    void setTexture(int slot, qo::RefNoCount<const Texture> texture) override;
    void setTextureBuffer(int slot, qo::RefNoCount<const TextureBuffer> buffer) override;

    const std::vector<TextureData>& textures() const { return mTextures; }

private:
    TextureData* entry(int slot);

    GLRasterizer* mRasterizer;
    [[maybe_unused]] GlHalShaderProgram* mProgram;
    HalParameterBlock* mParameters;  // receives the size vectors
    std::vector<TextureData> mTextures;
    std::vector<TextureData*> mActive;
};

} // namespace tesk::ras
