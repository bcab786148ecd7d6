// OpenGL depth, rasterizer and blend states. Each keeps process-wide records of the value it
// last gave OpenGL and calls OpenGL only when a value differs; the records stay true while
// every change of these states goes through the state objects (one context per process).
#pragma once

#include "tesk/gl_rasterizer_private/gl.h"
#include "tesk/rasterizer.h"

namespace tesk::ras {

class GLRasterizer;

class GlHalDepthState : public HalDepthState {
public:
    explicit GlHalDepthState(const Desc& desc);
    void apply() override;

    static GLenum sCurrentDepthFunc;
    static bool sCurrentDepthMask;
    static bool sDepthEnabled;

private:
    Desc mDesc;
    bool mWrite;
    GLenum mFunc;
    bool mEnable;
};

class GlHalRasterizerState : public HalRasterizerState {
public:
    explicit GlHalRasterizerState(const Desc& desc);
    void apply() override;

    static bool sCurrentSolid;
    static int sCurrentWriteMask;
    static bool sCurrentCullEnabled;
    static GLenum sCurrentCullMode;
    static bool sCurrentDither;
    // Polygon offset from the depth-bias fields; the clamp has no counterpart in this API
    // level and is kept only as a record.
    static int sCurrentDepthBias;
    static float sCurrentDepthBiasClamp;
    static float sCurrentSlopScaledDepthBias;

private:
    Desc mDesc;
    bool mCullEnabled;
    GLenum mCullFace;
};

class GlHalBlendState : public HalBlendState {
public:
    GlHalBlendState(const Desc& desc, GLRasterizer* device);
    void apply() override;

    static bool sCurrentEnabled;
    static GLenum sCurrentSrcBlend;
    static GLenum sCurrentDestBlend;
    static GLenum sCurrentBlendOp;

private:
    Desc mDesc;
    [[maybe_unused]] GLRasterizer* mDevice;
    bool mEnable;
    GLenum mSrc;
    GLenum mDest;
    GLenum mOp;
};

} // namespace tesk::ras
