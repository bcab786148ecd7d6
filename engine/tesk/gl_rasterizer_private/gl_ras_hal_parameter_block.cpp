/*
 * Keeps the values of a program's plain uniforms in memory and sends the changed ones to OpenGL.
 * updateBindingSlots lays out one entry per binding slot and must run before the setters, which
 * ignore a slot without a uniform. A setter stores the value, queues its entry and marks the
 * parameter block state dirty. apply later uploads the queued entries and empties the queue, so an
 * untouched value is not sent again.
 */
#include "tesk/gl_rasterizer_private/gl_ras_hal_parameter_block.h"

#include <algorithm>

#include "tesk/gl_rasterizer_private/gl_check.h"
#include "tesk/gl_rasterizer_private/gl_rasterizer.h"
#include "tesk/parameterblock.h"

namespace tesk::ras {

static_assert(sizeof(qo::Mat4x4f) == 16 * sizeof(float), "matrices are uploaded as 16 floats");

void GlHalParameterBlock::updateBindingSlots(const std::map<std::string, Uniform>& uniforms) {
    MaterialBindingTable* table = mRasterizer->getBindingTable();
    std::vector<std::pair<int, const Uniform*>> considered;
    // Starts at one so that the table is not empty without uniforms. Slots 3 and 7 give n = 8, and
    // the six gaps keep a null uniform.
    int n = 1;
    for (const auto& [key, u] : uniforms) {
        if (u.textureUnit != -1) continue;
        const int slot = table->getSlot(key);
        considered.emplace_back(slot, &u);
        n = std::max(n, slot + 1);
    }
    mParameters.assign(size_t(n), ParameterData());
    mActive.clear();
    mDirty.clear();
    // Pointers into mParameters are taken only after assign has given it its final size; growing
    // it later would leave mActive and mDirty dangling.
    for (const auto& [slot, u] : considered) {
        mParameters[size_t(slot)].uniform = u;
        mActive.push_back(&mParameters[size_t(slot)]);
    }
}

GlHalParameterBlock::ParameterData* GlHalParameterBlock::entry(int slot) {
    if (slot < 0 || size_t(slot) >= mParameters.size()) return nullptr;
    ParameterData& p = mParameters[size_t(slot)];
    return p.uniform ? &p : nullptr;
}

void GlHalParameterBlock::setVector(int slot, const qo::Vec4<float>& v) {
    ParameterData* p = entry(slot);
    if (!p) return;
    if (p->kind == KIND_Unset) {
        switch (p->uniform->type) {
        case GL_FLOAT: p->kind = KIND_Float1; break;
        case GL_FLOAT_VEC2: p->kind = KIND_Float2; break;
        case GL_FLOAT_VEC3: p->kind = KIND_Float3; break;
        case GL_FLOAT_VEC4: p->kind = KIND_Float4; break;
        default: return;
        }
    }
    // Relies on the order of the enum: the four float kinds come first, so a slot already used for
    // matrices is left alone.
    if (p->kind > KIND_Float4) return;
    // Equal values alone are not enough to skip: a new entry already holds zeros, and a first zero
    // vector must still be queued.
    if (p->vec[0] == v.x && p->vec[1] == v.y && p->vec[2] == v.z && p->vec[3] == v.w && !p->dirty && p->uploaded)
        return;
    p->vec[0] = v.x;
    p->vec[1] = v.y;
    p->vec[2] = v.z;
    p->vec[3] = v.w;
    markDirty(p);
}

void GlHalParameterBlock::setMatrix(int slot, const qo::Mat4x4f& m) {
    ParameterData* p = entry(slot);
    if (!p) return;
    if (p->kind == KIND_Unset) {
        p->kind = KIND_Matrix;
        p->matrices.resize(1);
    }
    if (p->kind != KIND_Matrix) return;
    if (p->uploaded && p->matrices[0] == m) return;
    p->matrices[0] = m;
    markDirty(p);
}

void GlHalParameterBlock::setMatrixArray(int slot, const qo::Mat4x4f* matrices, int count) {
    ParameterData* p = entry(slot);
    if (!p) return;
    if (p->kind == KIND_Unset) p->kind = KIND_MatrixArray;
    if (p->kind != KIND_MatrixArray) return;
    // The old contents are not compared, so each accepted call leads to an upload. A negative
    // count gives an empty array, for which apply sends nothing and the program keeps its former
    // values.
    p->matrices.assign(matrices, matrices + std::max(0, count));
    markDirty(p);
}

void GlHalParameterBlock::markDirty(ParameterData* p) {
    if (!p->dirty) {
        p->dirty = true;
        mDirty.push_back(p);
    }
    mRasterizer->dirtyState(Rasterizer::STATE_ParameterBlock);
}

// The program must be in use by now, since glUniform* writes to the current one.
void GlHalParameterBlock::apply() {
    for (ParameterData* p : mDirty) {
        p->dirty = false;
        p->uploaded = true;
        const GLint loc = p->uniform->location;
        switch (p->kind) {
        case KIND_Float1: glUniform1f(loc, p->vec[0]); break;
        case KIND_Float2: glUniform2f(loc, p->vec[0], p->vec[1]); break;
        case KIND_Float3: glUniform3f(loc, p->vec[0], p->vec[1], p->vec[2]); break;
        case KIND_Float4: glUniform4f(loc, p->vec[0], p->vec[1], p->vec[2], p->vec[3]); break;
        case KIND_Matrix:
            glUniformMatrix4fv(loc, 1, GL_FALSE, reinterpret_cast<const float*>(p->matrices.data()));
            break;
        case KIND_MatrixArray:
            if (!p->matrices.empty())
                glUniformMatrix4fv(loc, GLsizei(p->matrices.size()), GL_FALSE,
                                   reinterpret_cast<const float*>(p->matrices.data()));
            break;
        case KIND_Unset: break;
        }
    }
    mDirty.clear();
    gl::check("parameter block apply (glUniform*)");
}

} // namespace tesk::ras
