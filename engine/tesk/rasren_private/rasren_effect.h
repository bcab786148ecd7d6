// Effects and techniques read from the effect definition files. An effect is a named family of
// draw passes; a technique bundles a depth, rasterizer and blend state with a linked program.
// Drawing code selects a technique by name (empty means "Default"), sets its parameters by
// binding slot, calls begin, draws and calls end.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "qo/counted.h"
#include "qo/json.h"
#include "tesk/parameterblock.h"
#include "tesk/rasterizer.h"

namespace tesk {

class Filesystem;

class RasRenTechnique {
public:
    explicit RasRenTechnique(ras::Rasterizer* rasterizer) : mRasterizer(rasterizer) {}

    // A technique without "vertex" or "pixel" stops the program. False (with a log line) when
    // a shader does not load or the program does not link; a state member that is not an
    // object throws.
    bool loadFromJson(qo::RefNoCount<Filesystem> filesystem, const qo::Json& definition);
    void createBlendState(const qo::Json& definition);
    void createDepthState(const qo::Json& definition);
    void createRasterizerState(const qo::Json& definition);

    // Vectors and matrices go to the program's parameter block, textures to its texture block.
    void setParameters(qo::RefNoCount<const BoundParameterBlock> block, bool constants, bool textures);
    // Sets the states and the program on the device.
    void begin();
    void end() {}

    const std::string& name() const { return mName; }
    qo::RefNoCount<ras::HalDepthState> depthState() const { return mDepth.get(); }
    qo::RefNoCount<ras::HalRasterizerState> rasterizerState() const { return mRast.get(); }
    qo::RefNoCount<ras::HalBlendState> blendState() const { return mBlend.get(); }
    qo::RefNoCount<ras::HalShaderProgram> program() const { return mProgram.get(); }

private:
    ras::Rasterizer* mRasterizer;
    std::string mName;
    qo::Ref<ras::HalDepthState> mDepth;
    qo::Ref<ras::HalRasterizerState> mRast;
    qo::Ref<ras::HalBlendState> mBlend;
    qo::Ref<ras::HalShaderProgram> mProgram;
};

class RasRenEffect : public qo::Counted {
public:
    using TechniqueMap = std::unordered_map<std::string, std::unique_ptr<RasRenTechnique>>;

    RasRenEffect(ras::Rasterizer* rasterizer, qo::RefNoCount<Filesystem> filesystem);

    // True when at least one technique loaded; the caller registers the effect either way.
    bool loadFromJson(const qo::Json& definition);

    // Makes the named technique current when the effect has it ("" means "Default"); returns
    // the current technique, which stays the previous one (or null) when the name is missing.
    RasRenTechnique* selectTechnique(const std::string& name);
    // The named technique or null; the current technique is left alone.
    RasRenTechnique* findTechnique(const std::string& name) const;
    RasRenTechnique* currentTechnique() const { return mCurrent; }

    const std::string& name() const { return mName; }
    const TechniqueMap& techniques() const { return mTechniques; }
    bool virtualTextured() const { return mVirtualTextured; }
    bool hdr() const { return mHdr; }
    bool lit() const { return mLit; }
    bool transparent() const { return mTransparent; }

private:
    ras::Rasterizer* mRasterizer;
    qo::Ref<Filesystem> mFilesystem;
    TechniqueMap mTechniques;
    RasRenTechnique* mCurrent = nullptr;
    std::string mName;
    bool mVirtualTextured = false;
    bool mHdr = true;
    bool mLit = true;
    bool mTransparent = false;
};

} // namespace tesk
