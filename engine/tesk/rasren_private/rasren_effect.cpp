/*
 * Turns effect definitions held as JSON into techniques that can be drawn with. The effect's
 * loadFromJson makes one technique per array entry; each technique creates its blend, depth and
 * rasterizer states at once and stores its shader file names, and build later consumes those names
 * to compile and link. Build runs inside the load, or on the first call of program() when it was
 * deferred, so findTechnique, setParameters and begin can each trigger compilation. A failed build
 * leaves the program null, and findTechnique then treats the technique as missing.
 */
#include "tesk/rasren_private/rasren_effect.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>

#include "qo/die.h"
#include "qo/log.h"
#include "tesk/filesystem.h"

namespace tesk {

using ras::HalBlendState;
using ras::HalDepthState;
using ras::HalRasterizerState;

namespace {

// Keys compare as plain strings, so names in definition files must match exactly, case included:
// "Add" is not "add".
template <class E> using NameMap = std::map<std::string, E>;

// Serves both the "source" and the "dest" factor of a blend block, so each name here is accepted
// in either position.
const NameMap<HalBlendState::Blend> s_BlendModeMap = {
    {"zero", HalBlendState::BLEND_Zero},
    {"one", HalBlendState::BLEND_One},
    {"src_color", HalBlendState::BLEND_SrcColor},
    {"dst_color", HalBlendState::BLEND_DestColor},
    {"inv_src_color", HalBlendState::BLEND_InvSrcColor},
    {"inv_dst_color", HalBlendState::BLEND_InvDestColor},
    {"src_alpha", HalBlendState::BLEND_SrcAlpha},
    {"dst_alpha", HalBlendState::BLEND_DestAlpha},
    {"inv_src_alpha", HalBlendState::BLEND_InvSrcAlpha},
    {"inv_dst_alpha", HalBlendState::BLEND_InvDestAlpha},
};

const NameMap<HalBlendState::BlendOp> s_BlendOpMap = {
    {"add", HalBlendState::BLENDOP_Add},
    {"subtract", HalBlendState::BLENDOP_Subtract},
    {"min", HalBlendState::BLENDOP_Min},
    {"max", HalBlendState::BLENDOP_Max},
};

const NameMap<HalDepthState::ComparisonFunc> s_DepthCompareMap = {
    {"equals", HalDepthState::CMP_Equal},
    {"notequals", HalDepthState::CMP_NotEqual},
    {"less", HalDepthState::CMP_Less},
    {"lessequals", HalDepthState::CMP_LessEqual},
    {"greaterequals", HalDepthState::CMP_GreaterEqual},
    {"greater", HalDepthState::CMP_Greater},
    {"never", HalDepthState::CMP_Never},
    {"always", HalDepthState::CMP_Always},
};

const NameMap<HalRasterizerState::CullMode> s_CullModeMap = {
    {"front", HalRasterizerState::CULL_Front},
    {"back", HalRasterizerState::CULL_Back},
    {"both", HalRasterizerState::CULL_Both},
    {"none", HalRasterizerState::CULL_None},
};

// A name missing from its table keeps the description's default value, with a log line, so a
// typing error in a bundle file shows up without taking the program down.
template <class E> void lookupName(const NameMap<E>& map, const qo::Json& object, const char* key, E& value) {
    // The caller passes a field of a default-constructed Desc as value, and only a match writes to
    // it. That is how the default survives an unknown name.
    const std::string name = object.get(key).asString("");
    auto it = map.find(name);
    if (it != map.end()) {
        value = it->second;
        return;
    }
    QO_LOG_INFO << "Unknown " << key << " \"" << name << "\" in a state definition; using the default";
}

// The constant depth bias, truncated toward zero. A number beyond an int's range (whose
// conversion is undefined) gives the nearest end of the range, with a log line.
int32_t depthBiasFrom(double value) {
    // Both bounds are exclusive and exact as doubles, and the cast drops the fraction. That is why
    // the limits lie one beyond the int range: -2147483648.5 passes and becomes -2147483648, and
    // 2147483647.9 becomes 2147483647. NaN fails both comparisons and falls through to the clamp.
    if (value > -2147483649.0 && value < 2147483648.0) return int32_t(value);
    // NaN has to be tested first: it is not greater than 0 and would otherwise end up as the
    // smallest int. As an example, 3e9 gives 2147483647 and -3e9 gives -2147483648.
    const int32_t clamped = std::isnan(value) ? 0
                            : value > 0       ? std::numeric_limits<int32_t>::max()
                                              : std::numeric_limits<int32_t>::min();
    QO_LOG_WARN << "depth_bias " << value << " is beyond the range of an int; using " << clamped;
    return clamped;
}

} // namespace

// [SECTION] Technique

RasRenTechnique::RasRenTechnique(ras::Rasterizer* rasterizer) : mRasterizer(rasterizer) {}
RasRenTechnique::~RasRenTechnique() = default;

// Without a "blend" member the technique takes the rasterizer's default blend state instead of
// creating one. The static_cast is unchecked, so the STATE_ constant and the target type must stay
// in step; the depth and rasterizer versions follow the same pattern.
void RasRenTechnique::createBlendState(const qo::Json& definition) {
    if (!definition.hasKey("blend")) {
        mBlend = static_cast<HalBlendState*>(mRasterizer->getDefaultState(ras::Rasterizer::STATE_Blend).get());
        return;
    }
    const qo::Json blend = definition.get("blend");
    HalBlendState::Desc desc;
    desc.enable = blend.get("enabled").asBoolean(false) ? 1 : 0;
    // The names are looked up only for enabled blending, so a block that merely switches blending
    // off needs no names and causes no log lines about them.
    if (desc.enable) {
        lookupName(s_BlendOpMap, blend, "op", desc.op);
        lookupName(s_BlendModeMap, blend, "source", desc.src);
        lookupName(s_BlendModeMap, blend, "dest", desc.dest);
    }
    mBlend = mRasterizer->createBlendState(desc);
}

// An absent "depth" block and an empty one differ: the first selects the rasterizer's default
// state, the second creates a state with both reading and writing off.
void RasRenTechnique::createDepthState(const qo::Json& definition) {
    if (!definition.hasKey("depth")) {
        mDepth = static_cast<HalDepthState*>(mRasterizer->getDefaultState(ras::Rasterizer::STATE_Depth).get());
        return;
    }
    const qo::Json depth = definition.get("depth");
    HalDepthState::Desc desc;
    desc.enable = depth.get("read").asBoolean(false) ? 1 : 0;
    desc.write = depth.get("write").asBoolean(false) ? 1 : 0;
    // Looked up even when "read" is false, so a depth block whose compare name is not in the table
    // logs a line in that case too.
    lookupName(s_DepthCompareMap, depth, "compare", desc.func);
    mDepth = mRasterizer->createDepthState(desc);
}

void RasRenTechnique::createRasterizerState(const qo::Json& definition) {
    if (!definition.hasKey("rast")) {
        mRast = static_cast<HalRasterizerState*>(
            mRasterizer->getDefaultState(ras::Rasterizer::STATE_Rasterizer).get());
        return;
    }
    const qo::Json rast = definition.get("rast");
    HalRasterizerState::Desc desc;
    lookupName(s_CullModeMap, rast, "cullmode", desc.cullMode);
    desc.dither = rast.get("dither").asBoolean(false) ? 1 : 0;
    // Solid fill and the four colour writes default to true, unlike dither, so a "rast" block need
    // only name what it turns off. With just "write_alpha": false, the mask is red, green and
    // blue.
    desc.solid = rast.get("solid").asBoolean(true) ? 1 : 0;
    desc.writeMask = uint8_t((rast.get("write_red").asBoolean(true) ? HalRasterizerState::WRITE_Red : 0) |
                             (rast.get("write_green").asBoolean(true) ? HalRasterizerState::WRITE_Green : 0) |
                             (rast.get("write_blue").asBoolean(true) ? HalRasterizerState::WRITE_Blue : 0) |
                             (rast.get("write_alpha").asBoolean(true) ? HalRasterizerState::WRITE_Alpha : 0));
    desc.depthBias = depthBiasFrom(rast.get("depth_bias").asNumber(0));
    desc.depthBiasClamp = float(rast.get("depth_bias_clamp").asNumber(0.0));
    desc.slopeScaledDepthBias = float(rast.get("slope_scaled_depth_bias").asNumber(0.0));
    mRast = mRasterizer->createRasterizerState(desc);
}

bool RasRenTechnique::loadFromJson(qo::RefNoCount<Filesystem> filesystem, const qo::Json& definition,
                                   TechniqueBuild when) {
    if (!definition.hasKey("vertex") || !definition.hasKey("pixel"))
        qo::die("Techniques must specify vertex and pixel shaders");
    // The name is set before anything can build, because the failure messages in build quote it.
    mName = definition.get("name").asString("null");
    createBlendState(definition);
    createDepthState(definition);
    createRasterizerState(definition);
    mVertexFile = definition.get("vertex").asString("");
    mPixelFile = definition.get("pixel").asString("");
    // The reference keeps the filesystem available for a build that may run long after this call
    // has returned.
    mFilesystem = filesystem.get();
    // Set only once the file names and the filesystem are stored, since from here on program() may
    // start the build.
    mPending = true;
    // The short circuit is what defers the work: for AtFirstUse the left side is already true and
    // build is not called. Shader failures then surface as a null program(), not as a false result
    // here.
    return when == TechniqueBuild::AtFirstUse || build();
}

// The pending flag is cleared before any work, so a failure is final: later calls of program()
// return null without compiling or logging again. Moving the filesystem and the file names into
// locals gives them up on every way out, including the early returns, so a second call would have
// nothing to build from.
bool RasRenTechnique::build() const {
    mPending = false;
    const qo::Ref<Filesystem> filesystem = std::move(mFilesystem);
    const std::string vertexFile = std::move(mVertexFile);
    const std::string pixelFile = std::move(mPixelFile);
    qo::Ref<ras::HalVertexShader> vs = mRasterizer->createVertexShader(filesystem.get(), vertexFile);
    if (!vs) {
        QO_LOG_INFO << "Failed to load vertex shader " << vertexFile << " for technique " << mName;
        return false;
    }
    qo::Ref<ras::HalPixelShader> ps = mRasterizer->createPixelShader(filesystem.get(), pixelFile);
    if (!ps) {
        QO_LOG_INFO << "Failed to load pixel shader " << pixelFile << " for technique " << mName;
        return false;
    }
    mProgram = mRasterizer->createShaderProgram(vs.get(), ps.get());
    if (!mProgram) {
        QO_LOG_INFO << "Failed to link shader program for technique " << mName;
        return false;
    }
    return true;
}

// Const for callers, yet the first call on a deferred technique compiles and links, so it can be
// slow. The technique keeps ownership of the program it hands out.
qo::RefNoCount<ras::HalShaderProgram> RasRenTechnique::program() const {
    if (mPending) build();
    return mProgram.get();
}

void RasRenTechnique::setParameters(qo::RefNoCount<const BoundParameterBlock> block, bool constants,
                                    bool textures) {
    // Fetched before the block is checked, so even a call with a null block builds a pending
    // technique. The explicit this-> is needed because the local variable hides the method's name.
    ras::HalShaderProgram* program = this->program().get();
    if (!block || !program) return;
    if (constants) {
        ras::HalParameterBlock* params = program->parameterBlock.get();
        for (const auto& [slot, v] : block->vectors) params->setVector(slot, v);
        for (const auto& [slot, m] : block->matrices) params->setMatrix(slot, m);
    }
    if (textures) {
        ras::HalTextureBlock* texs = program->textureBlock.get();
        for (const auto& [slot, t] : block->textures) texs->setTexture(slot, t.get());
    }
}

// If the technique is still pending, its build happens here, after the three states have been set.
// Going through findTechnique or selectTechnique first moves that cost ahead of the draw.
void RasRenTechnique::begin() {
    mRasterizer->setDepthState(mDepth.get());
    mRasterizer->setBlendState(mBlend.get());
    mRasterizer->setRasterizerState(mRast.get());
    mRasterizer->setShaderProgram(program().get());
}

// [SECTION] Effect

RasRenEffect::RasRenEffect(ras::Rasterizer* rasterizer, qo::RefNoCount<Filesystem> filesystem)
    : mRasterizer(rasterizer), mFilesystem(filesystem) {
    mTechniques.max_load_factor(1.0f);
}

// One technique that fails to load does not fail the effect; it is skipped and the rest are still
// tried. The name and the flags are assigned before the technique list is checked, so they are
// changed even when the result is false.
bool RasRenEffect::loadFromJson(const qo::Json& definition, TechniqueBuild when) {
    if (!definition.hasKey("name") || !definition.hasKey("techniques")) {
        QO_LOG_INFO << "Failed to load an effect - invalid definition file. Effects must define a name and have at "
                       "least one technique.";
        return false;
    }
    mName = definition.get("name").asString("null");
    // The flags read as false when absent, although the class starts mLit and mHdr as true. Those
    // initial values last only until a definition with the required members is loaded.
    mLit = definition.get("lit").asBoolean(false);
    mTransparent = definition.get("transparent").asBoolean(false);
    mVirtualTextured = definition.get("virtual_textured").asBoolean(false);
    mHdr = definition.get("hdr").asBoolean(false);
    const qo::Json techniques = definition.get("techniques");
    if (!techniques.isArray()) {
        QO_LOG_INFO << "Invalid technique data (no technique list!) for technique " << mName;
        return false;
    }
    for (size_t i = 0; i < techniques.arrayLength(); ++i) {
        auto technique = std::make_unique<RasRenTechnique>(mRasterizer);
        if (!technique->loadFromJson(mFilesystem.get(), techniques.get(i), when)) continue;
        // The first technique to get this far keeps the name. At load, an entry whose shaders fail
        // has already been skipped, so a later one of the same name can take its place. With a
        // deferred build the first entry claims the name even if its build fails later.
        if (mTechniques.count(technique->name())) {
            QO_LOG_INFO << "Duplicate technique " << technique->name() << " for effect " << mName;
            continue;
        }
        const std::string key = technique->name();
        mTechniques.emplace(key, std::move(technique));
    }
    return !mTechniques.empty();
}

RasRenTechnique* RasRenEffect::findTechnique(const std::string& name) const {
    auto it = mTechniques.find(name.empty() ? std::string("Default") : name);
    if (it == mTechniques.end()) return nullptr;
    RasRenTechnique* t = it->second.get();
    // Asking for the program is what triggers a deferred build, so a lookup can compile shaders
    // and needs the rasterizer to be usable at that moment.
    return t->program() ? t : nullptr;
}

RasRenTechnique* RasRenEffect::selectTechnique(const std::string& name) {
    // The raw pointer stays valid when the map grows, because the map holds unique_ptrs and a
    // rehash does not move the techniques themselves.
    if (RasRenTechnique* t = findTechnique(name)) mCurrent = t;
    return mCurrent;
}

} // namespace tesk
