/*
 * Keeps the currently selected render state and sends it to the device only when something
 * changed. Setters record the new selection and mark a bit, in mStateDirty for state objects and
 * in mChannelDirty for texture channels; applyDirtyState() then applies what is marked and clears
 * the bits. Shaders and state objects are created through caches in front of the factory. init()
 * selects the default depth, rasterizer and blend states and marks everything for the first apply.
 */
#include "tesk/ras_private/rasterizer_impl.h"

#include "qo/die.h"

namespace tesk::ras {

// Reads eight bytes at a time and the rest singly, so 11 bytes take one word step and three byte
// steps. Words are put together with the first byte lowest, which gives the same result on any
// byte order and needs no alignment. Empty input gives 0.
uint64_t hash_memory(const void* data, size_t bytes) {
    const auto* p = static_cast<const unsigned char*>(data);
    uint64_t h = 0;
    auto step = [&h](uint64_t v) { h ^= v + 0x9E3779B9ull + (h << 6) + (h >> 2); };
    size_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
        uint64_t w = 0;
        for (int b = 7; b >= 0; --b) w = (w << 8) | p[i + b];
        step(w);
    }
    for (; i < bytes; ++i) step(p[i]);
    return h;
}

RasterizerImpl::RasterizerImpl(HalObjectFactory* factory) : mFactory(factory) {}

RasterizerImpl::~RasterizerImpl() { releaseStateObjects(); }

// Bindings, current selections and defaults are dropped before the caches, so that none of them
// still names a state object once its cache lets go of it.
void RasterizerImpl::releaseStateObjects() {
    mStreamSources.clear();
    for (TextureChannel& c : mChannels) c = TextureChannel();
    mCurrentProgram = nullptr;
    mCurrentDepth = nullptr;
    mCurrentRasterizer = nullptr;
    mCurrentBlend = nullptr;
    mCurrentParameterBlock = nullptr;
    mCurrentTextureBlock = nullptr;
    mCurrentVertexLayout = nullptr;
    for (auto& s : mDefaultStates) s = nullptr;
    mDepthStates.map.clear();
    mRasterizerStates.map.clear();
    mBlendStates.map.clear();
    mVertexShaders.clear();
    mPixelShaders.clear();
}

void RasterizerImpl::init() {
    // The defaults go through the same create functions that callers use, so they are held in the
    // caches as well.
    HalDepthState::Desc depth;
    qo::Ref<HalDepthState> d = createDepthState(depth);
    mDefaultStates[STATE_Depth] = d.get();
    mCurrentDepth = d.get();

    HalRasterizerState::Desc rast;
    qo::Ref<HalRasterizerState> r = createRasterizerState(rast);
    mDefaultStates[STATE_Rasterizer] = r.get();
    mCurrentRasterizer = r.get();

    HalBlendState::Desc blend;
    qo::Ref<HalBlendState> b = createBlendState(blend);
    mDefaultStates[STATE_Blend] = b.get();
    mCurrentBlend = b.get();

    mCurrentProgram = nullptr;
    mCurrentParameterBlock = nullptr;
    mCurrentTextureBlock = nullptr;
    // Sets bits 0 to 30, so the next applyDirtyState() applies each selected object whatever was
    // applied before. Texture channels have their own mask and are not affected.
    mStateDirty = 0x7FFFFFFF;
}

qo::Ref<HalVertexShader> RasterizerImpl::createVertexShader(qo::RefNoCount<Filesystem> fs, const std::string& fileName) {
    // The file name alone is the key, so fs is not consulted once a shader is held. If the factory
    // returns null, the slot stays empty and the next call with that name tries again.
    qo::Ref<HalVertexShader>& slot = mVertexShaders[fileName];
    if (!slot) slot = mFactory->createHalVertexShader(fs, fileName);
    return slot;
}

qo::Ref<HalPixelShader> RasterizerImpl::createPixelShader(qo::RefNoCount<Filesystem> fs, const std::string& fileName) {
    qo::Ref<HalPixelShader>& slot = mPixelShaders[fileName];
    if (!slot) slot = mFactory->createHalPixelShader(fs, fileName);
    return slot;
}

qo::Ref<HalDepthState> RasterizerImpl::createDepthState(const HalDepthState::Desc& desc) {
    return mDepthStates.get(desc, [this](const HalDepthState::Desc& d) { return mFactory->createHalDepthState(d); });
}

qo::Ref<HalRasterizerState> RasterizerImpl::createRasterizerState(const HalRasterizerState::Desc& desc) {
    return mRasterizerStates.get(desc,
                                 [this](const HalRasterizerState::Desc& d) { return mFactory->createHalRasterizerState(d); });
}

qo::Ref<HalBlendState> RasterizerImpl::createBlendState(const HalBlendState::Desc& desc) {
    return mBlendStates.get(desc, [this](const HalBlendState::Desc& d) { return mFactory->createHalBlendState(d); });
}

// init() fills only the depth, rasterizer and blend entries; an accepted type is therefore no
// promise of a non-null result.
qo::Ref<HalStateObject> RasterizerImpl::getDefaultState(StateType type) {
    if (type < 0 || type > STATE_TextureBlock) qo::dief("no default state of type %d", int(type));
    return mDefaultStates[type];
}

// States are compared by address, so selecting the current one again costs no device call. A null
// state is accepted, but applyDirtyState() then issues nothing for it.
void RasterizerImpl::setDepthState(qo::RefNoCount<HalDepthState> state) {
    if (state.get() == mCurrentDepth) return;
    mCurrentDepth = state.get();
    markDirty(STATE_Depth);
}

void RasterizerImpl::setRasterizerState(qo::RefNoCount<HalRasterizerState> state) {
    if (state.get() == mCurrentRasterizer) return;
    mCurrentRasterizer = state.get();
    markDirty(STATE_Rasterizer);
}

void RasterizerImpl::setBlendState(qo::RefNoCount<HalBlendState> state) {
    if (state.get() == mCurrentBlend) return;
    mCurrentBlend = state.get();
    markDirty(STATE_Blend);
}

// A program brings its own vertex layout, parameter block and texture block, so all of them are
// replaced and marked together. The stream source is marked too, because the vertex buffers must
// be bound again through the new layout. Setting the current program again returns early and does
// not fetch its blocks anew.
void RasterizerImpl::setShaderProgram(qo::RefNoCount<HalShaderProgram> program) {
    if (!program) qo::die("setShaderProgram: the program must not be null");
    if (program.get() == mCurrentProgram.get()) return;
    mCurrentVertexLayout = program->vertexLayout.get();
    mCurrentParameterBlock = program->parameterBlock.get();
    mCurrentTextureBlock = program->textureBlock.get();
    mCurrentProgram = program.get();
    markDirty(STATE_ShaderProgram);
    markDirty(STATE_ParameterBlock);
    markDirty(STATE_TextureBlock);
    markDirty(STATE_StreamSource);
}

void RasterizerImpl::setStreamSource(const std::vector<qo::RefNoCount<const RasMeshVertexBuffer>>& buffers) {
    mStreamSources = buffers;
    markDirty(STATE_StreamSource);
}

void RasterizerImpl::setStreamSource(qo::RefNoCount<const RasMeshVertexBuffer> buffer) {
    mStreamSources.assign(1, buffer);
    markDirty(STATE_StreamSource);
}

void RasterizerImpl::setChannel(int channel, bool isBuffer, Texture* texture, TextureBuffer* buffer, bool immediate) {
    if (channel < 0 || channel >= kChannelCount)
        qo::dief("texture channel %d out of range, must be 0 to %d", channel, kChannelCount - 1);
    TextureChannel& c = mChannels[channel];
    // isBuffer is compared as well, since an empty texture channel and an empty buffer channel
    // both hold two null pointers.
    if (c.isBuffer == isBuffer && c.texture.get() == texture && c.buffer.get() == buffer) return;
    c.isBuffer = isBuffer;
    c.texture = texture;
    c.buffer = buffer;
    if (immediate) {
        // Clears a bit left by an earlier deferred call, so applyDirtyState() does not apply the
        // channel a second time. Channel 5 is bit 0x20; the 64-bit mask limits kChannelCount to
        // 64.
        mChannelDirty &= ~(1ull << channel);
        applyTextureChannel(channel);
    } else {
        mChannelDirty |= 1ull << channel;
    }
}

void RasterizerImpl::setTexture(int channel, qo::RefNoCount<const Texture> texture, bool immediate) {
    setChannel(channel, false, const_cast<Texture*>(texture.get()), nullptr, immediate);
}

void RasterizerImpl::setTextureBuffer(int channel, qo::RefNoCount<const TextureBuffer> buffer, bool immediate) {
    setChannel(channel, true, nullptr, const_cast<TextureBuffer*>(buffer.get()), immediate);
}

// Forces a state to be applied again although the selection is the same, which the setters would
// skip.
void RasterizerImpl::dirtyState(StateType type) { markDirty(type); }

void RasterizerImpl::applyDirtyState() {
    if (mStateDirty) {
        // The layout depends on both the program and the vertex buffers, so a change of either
        // rebinds it, and rebind() comes before apply().
        if ((mStateDirty & ((1u << STATE_ShaderProgram) | (1u << STATE_StreamSource))) && mCurrentVertexLayout) {
            mCurrentVertexLayout->rebind();
            mCurrentVertexLayout->apply();
        }
        if ((mStateDirty & (1u << STATE_Depth)) && mCurrentDepth) mCurrentDepth->apply();
        if ((mStateDirty & (1u << STATE_Rasterizer)) && mCurrentRasterizer) mCurrentRasterizer->apply();
        if ((mStateDirty & (1u << STATE_Blend)) && mCurrentBlend) mCurrentBlend->apply();
        if ((mStateDirty & (1u << STATE_ShaderProgram)) && mCurrentProgram) mCurrentProgram->apply();
        if ((mStateDirty & (1u << STATE_ParameterBlock)) && mCurrentParameterBlock) mCurrentParameterBlock->apply();
        if ((mStateDirty & (1u << STATE_TextureBlock)) && mCurrentTextureBlock) mCurrentTextureBlock->apply();
        mStateDirty = 0;
    }
    // Takes the lowest marked channel each time: mask 101000 in binary gives channel 3, becomes
    // 100000 and then gives channel 5. The bit is cleared before the channel is applied, so a mark
    // made meanwhile is kept. Running after the state objects, the loop also picks up channels
    // marked while those were applied. The loop condition matters, as __builtin_ctzll(0) is
    // undefined.
    while (mChannelDirty) {
        const int channel = __builtin_ctzll(mChannelDirty);
        mChannelDirty &= mChannelDirty - 1;
        applyTextureChannel(channel);
    }
    // Runs on every call, even when no state or channel was marked.
    applyPendingUploads();
}

} // namespace tesk::ras
