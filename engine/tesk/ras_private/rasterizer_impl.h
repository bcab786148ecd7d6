// The API-neutral half of the drawing device: shader and state-object caches, default states,
// the current states, texture channels and vertex streams, and the ordered application of
// whatever changed just before a draw. A back end derives from it and supplies the factory.
// Included by the device back ends only.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "tesk/rasterizer.h"

namespace tesk::ras {

// 64-bit hash of a byte image: whole little-endian words first, then the remaining bytes.
uint64_t hash_memory(const void* data, size_t bytes);

class RasterizerImpl : public Rasterizer {
public:
    static constexpr int kChannelCount = 64;

    explicit RasterizerImpl(HalObjectFactory* factory);
    ~RasterizerImpl() override;

    void init() override;
    qo::Ref<HalVertexShader> createVertexShader(qo::RefNoCount<Filesystem> fs, const std::string& fileName) override;
    qo::Ref<HalPixelShader> createPixelShader(qo::RefNoCount<Filesystem> fs, const std::string& fileName) override;
    qo::Ref<HalDepthState> createDepthState(const HalDepthState::Desc& desc) override;
    qo::Ref<HalRasterizerState> createRasterizerState(const HalRasterizerState::Desc& desc) override;
    qo::Ref<HalBlendState> createBlendState(const HalBlendState::Desc& desc) override;
    qo::Ref<HalStateObject> getDefaultState(StateType type) override;
    void setDepthState(qo::RefNoCount<HalDepthState> state) override;
    void setRasterizerState(qo::RefNoCount<HalRasterizerState> state) override;
    void setBlendState(qo::RefNoCount<HalBlendState> state) override;
    void setShaderProgram(qo::RefNoCount<HalShaderProgram> program) override;
    void setStreamSource(const std::vector<qo::RefNoCount<const RasMeshVertexBuffer>>& buffers) override;
    void setStreamSource(qo::RefNoCount<const RasMeshVertexBuffer> buffer) override;
    void setTexture(int channel, qo::RefNoCount<const Texture> texture, bool immediate) override;
    void setTextureBuffer(int channel, qo::RefNoCount<const TextureBuffer> buffer, bool immediate) override;
    void dirtyState(StateType type) override;

    // Binds what channel n holds on texture unit n.
    virtual void applyTextureChannel(int channel) = 0;

    // Called by the back end at the start of every draw. Applies only what changed: a channel
    // is bound again only when it changed or was marked dirty (see dirtyAllChannels).
    void applyDirtyState();

    // Read by the back end and its objects.
    const std::vector<qo::RefNoCount<const RasMeshVertexBuffer>>& streamSources() const { return mStreamSources; }
    struct TextureChannel {
        bool isBuffer = false;
        // Channels keep what they hold alive, so a texture released while bound is never
        // bound again after the device deleted it.
        qo::Ref<Texture> texture;
        qo::Ref<TextureBuffer> buffer;
    };
    const TextureChannel& textureChannel(int channel) const { return mChannels[channel]; }
    HalDepthState* currentDepthState() const { return mCurrentDepth; }
    HalRasterizerState* currentRasterizerState() const { return mCurrentRasterizer; }
    HalBlendState* currentBlendState() const { return mCurrentBlend; }
    HalShaderProgram* currentShaderProgram() const { return mCurrentProgram.get(); }
    uint32_t stateDirtyMask() const { return mStateDirty; }
    uint64_t channelDirtyMask() const { return mChannelDirty; }

protected:
    // Every channel is applied again at the next draw (after OpenGL calls that may have changed
    // the units' bindings behind the device).
    void dirtyAllChannels() { mChannelDirty = ~0ull; }
    // Called by applyDirtyState after the dirty channels: channels whose texture's contents wait
    // to be uploaded are bound again by the back end.
    virtual void applyPendingUploads() {}

    // Drops the stream list, the channels, the current program, the default states and every
    // cached object (the back end's destructor calls it while its objects can still go).
    void releaseStateObjects();

private:
    template <class Desc, class State>
    struct StateCache {
        struct Entry {
            Desc desc;
            qo::Ref<State> state;
        };
        // Keyed by hash; the description is compared too, so a hash collision never shares
        // one object between two descriptions.
        std::unordered_map<uint64_t, std::vector<Entry>> map;

        template <class Make> qo::Ref<State> get(const Desc& desc, Make make) {
            std::vector<Entry>& bucket = map[hash_memory(&desc, sizeof desc)];
            for (Entry& e : bucket) {
                if (std::memcmp(&e.desc, &desc, sizeof desc) != 0) continue;
                if (!e.state) e.state = make(desc);
                return e.state;
            }
            bucket.push_back({desc, make(desc)});
            return bucket.back().state;
        }
    };

    void markDirty(StateType type) { mStateDirty |= 1u << type; }
    void setChannel(int channel, bool isBuffer, Texture* texture, TextureBuffer* buffer, bool immediate);

    HalObjectFactory* mFactory;
    std::unordered_map<std::string, qo::Ref<HalVertexShader>> mVertexShaders;
    std::unordered_map<std::string, qo::Ref<HalPixelShader>> mPixelShaders;
    StateCache<HalDepthState::Desc, HalDepthState> mDepthStates;
    StateCache<HalRasterizerState::Desc, HalRasterizerState> mRasterizerStates;
    StateCache<HalBlendState::Desc, HalBlendState> mBlendStates;
    HalDepthState* mCurrentDepth = nullptr;
    HalRasterizerState* mCurrentRasterizer = nullptr;
    HalBlendState* mCurrentBlend = nullptr;
    // Held, so that a program whose technique went away is never applied again.
    qo::Ref<HalShaderProgram> mCurrentProgram;
    HalParameterBlock* mCurrentParameterBlock = nullptr;
    HalTextureBlock* mCurrentTextureBlock = nullptr;
    std::array<qo::Ref<HalStateObject>, 6> mDefaultStates;
    HalVertexLayout* mCurrentVertexLayout = nullptr;
    std::vector<qo::RefNoCount<const RasMeshVertexBuffer>> mStreamSources;
    std::array<TextureChannel, kChannelCount> mChannels;
    uint64_t mChannelDirty = ~0ull;
    uint32_t mStateDirty = ~0u;
};

} // namespace tesk::ras
