/*
 * Gives OpenGL the depth, rasterizer and blend settings held by immutable state objects. The
 * constructors turn descriptor values into OpenGL enums and stop the program on an invalid one, so
 * apply() has nothing left to validate there. Each apply() compares its values with static records
 * shared by all objects of its class and updates a record right after the matching OpenGL call.
 */
#include "tesk/gl_rasterizer_private/gl_states.h"

#include "qo/die.h"
#include "tesk/gl_rasterizer_private/gl_check.h"

namespace tesk::ras {

// OpenGL's initial state.
GLenum GlHalDepthState::sCurrentDepthFunc = GL_LESS;
bool GlHalDepthState::sCurrentDepthMask = true;
bool GlHalDepthState::sDepthEnabled = false;
bool GlHalRasterizerState::sCurrentSolid = true;
int GlHalRasterizerState::sCurrentWriteMask = 15;
bool GlHalRasterizerState::sCurrentCullEnabled = false;
GLenum GlHalRasterizerState::sCurrentCullMode = GL_BACK;
bool GlHalRasterizerState::sCurrentDither = true;
int GlHalRasterizerState::sCurrentDepthBias = 0;
float GlHalRasterizerState::sCurrentDepthBiasClamp = 0.0f;
float GlHalRasterizerState::sCurrentSlopScaledDepthBias = 0.0f;
bool GlHalBlendState::sCurrentEnabled = false;
GLenum GlHalBlendState::sCurrentSrcBlend = GL_ONE;
GLenum GlHalBlendState::sCurrentDestBlend = GL_ZERO;
GLenum GlHalBlendState::sCurrentBlendOp = GL_FUNC_ADD;

namespace {

// N comes from the array itself, so adding an entry widens the accepted range. For kBlendOp, with
// 4 entries, 3 gives GL_MAX and 4 dies.
template <size_t N> GLenum lookup(const GLenum (&table)[N], int value, const char* what) {
    if (value < 0 || size_t(value) >= N) qo::dief("invalid %s %d", what, value);
    return table[value];
}

// The descriptor's value is the index, so the order of entries is the mapping: 2 gives GL_LESS.
// The same holds for the two tables below.
const GLenum kCompare[] = {GL_EQUAL, GL_NOTEQUAL, GL_LESS, GL_LEQUAL, GL_GEQUAL, GL_GREATER, GL_NEVER, GL_ALWAYS};
const GLenum kBlend[] = {GL_ZERO,      GL_ONE,           GL_SRC_COLOR,           GL_DST_COLOR,
                         GL_ONE_MINUS_SRC_COLOR, GL_ONE_MINUS_DST_COLOR, GL_SRC_ALPHA, GL_DST_ALPHA,
                         GL_ONE_MINUS_SRC_ALPHA, GL_ONE_MINUS_DST_ALPHA};
const GLenum kBlendOp[] = {GL_FUNC_ADD, GL_FUNC_SUBTRACT, GL_MIN, GL_MAX};

void enable(GLenum cap, bool on) {
    if (on)
        glEnable(cap);
    else
        glDisable(cap);
}

} // namespace

GlHalDepthState::GlHalDepthState(const Desc& desc)
    : mDesc(desc), mWrite(desc.write != 0), mFunc(lookup(kCompare, desc.func, "comparison function")),
      mEnable(desc.enable != 0) {}

void GlHalDepthState::apply() {
    if (mFunc != sCurrentDepthFunc) {
        glDepthFunc(mFunc);
        sCurrentDepthFunc = mFunc;
    }
    if (mWrite != sCurrentDepthMask) {
        glDepthMask(mWrite ? GL_TRUE : GL_FALSE);
        sCurrentDepthMask = mWrite;
    }
    // With the depth test off OpenGL does not write depth either, so the write flag matters to
    // draws only while the test is on.
    if (mEnable != sDepthEnabled) {
        enable(GL_DEPTH_TEST, mEnable);
        sDepthEnabled = mEnable;
    }
    gl::check("depth state apply");
}

GlHalRasterizerState::GlHalRasterizerState(const Desc& desc) : mDesc(desc) {
    switch (desc.cullMode) {
    case CULL_Front: mCullEnabled = true, mCullFace = GL_FRONT; break;
    case CULL_Back: mCullEnabled = true, mCullFace = GL_BACK; break;
    case CULL_Both: mCullEnabled = true, mCullFace = GL_FRONT_AND_BACK; break;
    // The face has no effect while culling is off, but apply() still sends and records it, so it
    // must be a valid enum.
    case CULL_None: mCullEnabled = false, mCullFace = GL_BACK; break;
    default: qo::dief("invalid cull mode %d", int(desc.cullMode));
    }
}

void GlHalRasterizerState::apply() {
    const bool solid = mDesc.solid != 0;
    if (solid != sCurrentSolid) {
        glPolygonMode(GL_FRONT_AND_BACK, solid ? GL_FILL : GL_LINE);
        sCurrentSolid = solid;
    }
    if (mCullEnabled != sCurrentCullEnabled) {
        enable(GL_CULL_FACE, mCullEnabled);
        sCurrentCullEnabled = mCullEnabled;
    }
    if (mCullFace != sCurrentCullMode) {
        glCullFace(mCullFace);
        sCurrentCullMode = mCullFace;
    }
    const int mask = mDesc.writeMask;
    if (mask != sCurrentWriteMask) {
        // OpenGL takes all four channels in one call, so a change in one resends them all. The
        // mask also limits colour clears, not just draws.
        glColorMask((mask & WRITE_Red) != 0, (mask & WRITE_Green) != 0, (mask & WRITE_Blue) != 0,
                    (mask & WRITE_Alpha) != 0);
        sCurrentWriteMask = mask;
    }
    const bool dither = mDesc.dither != 0;
    if (dither != sCurrentDither) {
        enable(GL_DITHER, dither);
        sCurrentDither = dither;
    }
    // Bias and slope are compared as a pair because one call sets both. Going from 0 and 0 to bias
    // 2 and slope 1.5 enables the offset and calls glPolygonOffset(1.5, 2). Going back only
    // disables it; the old numbers stay in OpenGL without effect.
    if (mDesc.depthBias != sCurrentDepthBias || mDesc.slopeScaledDepthBias != sCurrentSlopScaledDepthBias) {
        const bool offset = mDesc.depthBias != 0 || mDesc.slopeScaledDepthBias != 0.0f;
        enable(GL_POLYGON_OFFSET_FILL, offset);
        if (offset) glPolygonOffset(mDesc.slopeScaledDepthBias, float(mDesc.depthBias));
        sCurrentDepthBias = mDesc.depthBias;
        sCurrentSlopScaledDepthBias = mDesc.slopeScaledDepthBias;
    }
    sCurrentDepthBiasClamp = mDesc.depthBiasClamp;
    gl::check("rasterizer state apply");
}

GlHalBlendState::GlHalBlendState(const Desc& desc, GLRasterizer* device)
    : mDesc(desc), mDevice(device), mEnable(desc.enable != 0) {
    // The factors and operation are looked up only when blending is on, so a disabled state
    // accepts any values in those fields. Its substitutes equal the initial records, so applying
    // it first makes no state call.
    if (mEnable) {
        mSrc = lookup(kBlend, desc.src, "blend factor");
        mDest = lookup(kBlend, desc.dest, "blend factor");
        mOp = lookup(kBlendOp, desc.op, "blend operation");
    } else {
        mSrc = GL_ONE;
        mDest = GL_ZERO;
        mOp = GL_FUNC_ADD;
    }
}

void GlHalBlendState::apply() {
    if (mEnable != sCurrentEnabled) {
        enable(GL_BLEND, mEnable);
        sCurrentEnabled = mEnable;
    }
    // The factors apply to colour and alpha alike. OpenGL ignores them for GL_MIN and GL_MAX.
    if (mSrc != sCurrentSrcBlend || mDest != sCurrentDestBlend) {
        glBlendFunc(mSrc, mDest);
        sCurrentSrcBlend = mSrc;
        sCurrentDestBlend = mDest;
    }
    if (mOp != sCurrentBlendOp) {
        glBlendEquation(mOp);
        sCurrentBlendOp = mOp;
    }
    gl::check("blend state apply");
}

} // namespace tesk::ras
