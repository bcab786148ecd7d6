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

// When a technique's shaders are compiled and linked. The driver keeps what it compiled for the
// life of the program, so a renderer that loads every effect file but draws with a few of them
// builds each technique when it is first asked for.
enum class TechniqueBuild { AtLoad, AtFirstUse };

class RasRenTechnique {
public:
    explicit RasRenTechnique(ras::Rasterizer* rasterizer);
    ~RasRenTechnique();

    // A technique without "vertex" or "pixel" stops the program; a state member that is not an
    // object throws. Built at load: false (with a log line) when a shader does not load or the
    // program does not link. Built at first use: true, and those failures come with the build.
    bool loadFromJson(qo::RefNoCount<Filesystem> filesystem, const qo::Json& definition,
                      TechniqueBuild when = TechniqueBuild::AtLoad);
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
    // The linked program, built on the first call when the build was left to first use; null
    // when a shader did not load or the program did not link (logged once, not tried again).
    qo::RefNoCount<ras::HalShaderProgram> program() const;
    // The build has not run yet.
    bool pending() const { return mPending; }

private:
    // Creates the shaders and links them; false with the log line that names the technique.
    bool build() const;

    ras::Rasterizer* mRasterizer;
    std::string mName;
    qo::Ref<ras::HalDepthState> mDepth;
    qo::Ref<ras::HalRasterizerState> mRast;
    qo::Ref<ras::HalBlendState> mBlend;
    // What the build needs; released once it has run. Mutable: asking for the program builds it.
    mutable qo::Ref<Filesystem> mFilesystem;
    mutable std::string mVertexFile;
    mutable std::string mPixelFile;
    mutable bool mPending = false;
    mutable qo::Ref<ras::HalShaderProgram> mProgram;
};

class RasRenEffect : public qo::Counted {
public:
    using TechniqueMap = std::unordered_map<std::string, std::unique_ptr<RasRenTechnique>>;

    RasRenEffect(ras::Rasterizer* rasterizer, qo::RefNoCount<Filesystem> filesystem);

    // True when at least one technique loaded (built at first use: was defined); the caller
    // registers the effect either way.
    bool loadFromJson(const qo::Json& definition, TechniqueBuild when = TechniqueBuild::AtLoad);

    // Makes the named technique current when the effect has it ("" means "Default"); returns
    // the current technique, which stays the previous one (or null) when the name is missing.
    RasRenTechnique* selectTechnique(const std::string& name);
    // The named technique or null; the current technique is left alone. Builds the technique
    // when its build was left to first use; one whose build failed counts as missing, as it
    // would have been discarded at load.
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
