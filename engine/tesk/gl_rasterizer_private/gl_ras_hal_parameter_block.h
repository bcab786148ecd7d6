// The values of a program's plain uniforms, indexed by binding slot and uploaded whenever the
// device applies the block.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tesk/gl_rasterizer_private/gl_ras_hal_shader_program.h"

namespace tesk::ras {

class GlHalParameterBlock : public HalParameterBlock {
public:
    enum Kind : int32_t { KIND_Float1, KIND_Float2, KIND_Float3, KIND_Float4, KIND_Matrix, KIND_MatrixArray, KIND_Unset };
    struct ParameterData {
        Kind kind = KIND_Unset;
        const Uniform* uniform = nullptr;
        float vec[4] = {0, 0, 0, 0};
        std::vector<qo::Mat4x4f> matrices;  // one for KIND_Matrix
        // Changed since the last apply: the program keeps uploaded values, so only changes go out.
        bool dirty = false;
        bool uploaded = false;
    };

    GlHalParameterBlock(GLRasterizer* rasterizer, GlHalShaderProgram* program)
        : mRasterizer(rasterizer), mProgram(program) {}

    void updateBindingSlots(const std::map<std::string, Uniform>& uniforms);
    void apply() override;
    bool hasSlot(int slot) const override {
        return slot >= 0 && size_t(slot) < mParameters.size() && mParameters[size_t(slot)].uniform;
    }
    void setMatrix(int slot, const qo::Mat4x4f& m) override;
    void setMatrixArray(int slot, const qo::Mat4x4f* matrices, int count) override;
    void setVector(int slot, const qo::Vec4<float>& v) override;

    const std::vector<ParameterData>& parameters() const { return mParameters; }

private:
    ParameterData* entry(int slot);
    // Marks p changed since the last apply.
    void markDirty(ParameterData* p);

    GLRasterizer* mRasterizer;
    [[maybe_unused]] GlHalShaderProgram* mProgram;  // the owner
    std::vector<ParameterData> mParameters;
    std::vector<ParameterData*> mActive;
    std::vector<ParameterData*> mDirty;  // what the next apply uploads, each once
};

} // namespace tesk::ras
