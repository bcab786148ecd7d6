// The drawing device: the one interface through which every renderer part creates buffers,
// shaders, programs, state objects, textures and render targets, sets state, clears, draws and
// reads back. State objects are made once from small description records and set before a
// draw; textures are bound to numbered channels; nothing reaches the graphics API until a draw
// applies the state that changed.
//
// Does not: own the context (the platform makes it current), load effect files (the renderer
// does), or lock anything for the caller: every operation runs on the context's thread, except
// the releases of buffers, textures and render targets, which may come from any thread.
//
// Index
//   [SECTION] Vocabulary: capabilities, state types, clear flags, resource types
//   [SECTION] Resource memory tracker
//   [SECTION] State objects and their descriptions
//   [SECTION] Shaders, programs, blocks and vertex layouts
//   [SECTION] Fences, presenter, back-end factory
//   [SECTION] Render targets
//   [SECTION] The device
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "qo/color.h"
#include "qo/counted.h"
#include "qo/rect.h"
#include "qo/vecmath.h"
#include "tesk/mesh.h"
#include "tesk/texture_format.h"

namespace qo {
class TaskQueue;
}

namespace tesk {

class Filesystem;
class Profiler;
class RasMeshVertexBuffer;
class MaterialBindingTable;

// Copies the back buffer to the window; the renderer calls it once per frame after endScene.
class Presenter {
public:
    virtual void present() = 0;

protected:
    ~Presenter() = default;
};

namespace ras {

// [SECTION] Vocabulary: capabilities, state types, clear flags, resource types

enum Capability : uint32_t {
    CAP_AdvancedVirtualTexturing = 0x02,
    CAP_AdvancedBatching = 0x04,
    // sRGB framebuffer writes on; sRGB texture requests honoured.
    CAP_GammaCorrect = 0x20
};

// Bit set of clear targets.
enum ClearFlags : uint32_t { CLEAR_Color = 1, CLEAR_Depth = 2, CLEAR_Stencil = 4 };
inline ClearFlags operator|(ClearFlags a, ClearFlags b) { return ClearFlags(uint32_t(a) | uint32_t(b)); }

enum ResourceType : uint32_t {
    RT_Texture2D = 0,
    RT_Cubemap = 1,
    RT_Texture3D = 2,
    RT_VertexBuffer = 3,
    RT_IndexBuffer = 4,
    RT_Compressed = 0x80000000u,  // or'ed onto a texture type
    RT_CompressedTexture2D = 0x80000000u,
    RT_CompressedCubemap = 0x80000001u
};

// Memory categories with a name; creations pass one as their last argument.
enum MemoryCategory : unsigned {
    MEM_Uncategorized = 0,
    MEM_VirtualTextureAtlas = 1,
    MEM_VirtualTexturePageMap = 2,
    MEM_ShadowMap = 3,
    MEM_RenderTarget = 4,
    MEM_DepthBuffer = 5,
    MEM_CharacterBitmap = 6,
    MEM_PngTexture = 7,
    MEM_BatchTransform = 8,
    MEM_BatchTransformIndex = 9,
    MEM_InstanceTransform = 10  // no name
};

// The category in the high 32 bits, the resource type in the low 32.
inline unsigned long long makeResourceDescriptor(unsigned category, uint32_t type) {
    return (static_cast<unsigned long long>(category) << 32) | type;
}

// [SECTION] Resource memory tracker

// Bytes per (category, type). Not locked: the device calls it under its device mutex.
class RasterizerResourceMemoryTracker {
public:
    struct AllocationDump {
        std::string name;
        uint32_t bytes;
    };

    RasterizerResourceMemoryTracker();

    void setCategoryName(unsigned category, const std::string& name);
    // A new descriptor starts at bytes; a known one grows (32-bit arithmetic).
    void addResource(unsigned long long descriptor, unsigned bytes);
    // Shrinks a known descriptor's total; an unknown descriptor is ignored.
    void removeResource(unsigned long long descriptor, unsigned bytes);
    static const char* getNameFromType(ResourceType type);
    // One line per descriptor in ascending order, also for totals that fell to 0; rebuilt on
    // every call.
    const std::vector<AllocationDump>& dumpAllocationList();

    // The total of one descriptor, 0 when unknown.
    uint32_t total(unsigned long long descriptor) const;

private:
    std::map<unsigned long long, uint32_t> mTotals;
    std::map<unsigned, std::string> mCategoryNames;
    std::vector<AllocationDump> mDump;
};

// [SECTION] State objects and their descriptions

// Anything the device applies before a draw.
class HalStateObject : public qo::Counted {
public:
    virtual void apply() = 0;
};

// Description records are hashed and compared as their byte images: every byte, padding
// included, starts at zero, so equal fields give equal images.
class HalDepthState : public HalStateObject {
public:
    enum ComparisonFunc : int32_t {
        CMP_Equal = 0,
        CMP_NotEqual = 1,
        CMP_Less = 2,
        CMP_LessEqual = 3,
        CMP_GreaterEqual = 4,
        CMP_Greater = 5,
        CMP_Never = 6,
        CMP_Always = 7
    };
    struct Desc {
        uint8_t enable = 1;  // depth test
        uint8_t write = 1;   // depth writes
        uint8_t zero[2] = {0, 0};
        ComparisonFunc func = CMP_Less;
    };
};

class HalRasterizerState : public HalStateObject {
public:
    // The faces that are culled.
    enum CullMode : int32_t { CULL_Front = 0, CULL_Back = 1, CULL_Both = 2, CULL_None = 3 };
    // Colour write mask bits.
    enum : uint8_t { WRITE_Red = 8, WRITE_Green = 4, WRITE_Blue = 2, WRITE_Alpha = 1 };
    struct Desc {
        uint8_t solid = 1;  // false draws outlines
        uint8_t dither = 0;
        uint8_t writeMask = 15;
        uint8_t zero = 0;
        CullMode cullMode = CULL_Back;
        int32_t depthBias = 0;
        float depthBiasClamp = 0.0f;
        float slopeScaledDepthBias = 0.0f;
    };
};

class HalBlendState : public HalStateObject {
public:
    enum Blend : int32_t {
        BLEND_Zero = 0,
        BLEND_One = 1,
        BLEND_SrcColor = 2,
        BLEND_DestColor = 3,
        BLEND_InvSrcColor = 4,
        BLEND_InvDestColor = 5,
        BLEND_SrcAlpha = 6,
        BLEND_DestAlpha = 7,
        BLEND_InvSrcAlpha = 8,
        BLEND_InvDestAlpha = 9
    };
    enum BlendOp : int32_t { BLENDOP_Add = 0, BLENDOP_Subtract = 1, BLENDOP_Min = 2, BLENDOP_Max = 3 };
    struct Desc {
        uint8_t enable = 0;
        uint8_t zero[3] = {0, 0, 0};
        Blend src = BLEND_One;
        Blend dest = BLEND_Zero;
        BlendOp op = BLENDOP_Add;
    };
};

static_assert(sizeof(HalDepthState::Desc) == 8);
static_assert(sizeof(HalRasterizerState::Desc) == 20);
static_assert(sizeof(HalBlendState::Desc) == 16);

// [SECTION] Shaders, programs, blocks and vertex layouts

class HalVertexShader : public HalStateObject {
public:
    virtual unsigned getShaderType() const = 0;
    virtual const std::string& getNameInt() const = 0;
    std::string name;  // the file the shader was made from
};

class HalPixelShader : public HalStateObject {
public:
    virtual unsigned getShaderType() const = 0;
    virtual const std::string& getNameInt() const = 0;
    std::string name;
};

// Binds the current stream source's elements to a program's vertex attributes.
class HalVertexLayout : public HalStateObject {
public:
    enum Usage : int32_t {
        USAGE_Position = 0,
        USAGE_Normal = 1,
        USAGE_Tangent = 2,
        USAGE_Binormal = 3,
        USAGE_Color = 4,  // packed colour
        USAGE_TexCoord = 5,
        USAGE_Weights = 6,
        USAGE_Bones = 7,
        USAGE_FColor = 8  // float colour
    };
    enum Format : int32_t {
        FMT_Float = 0,
        FMT_Half = 1,
        FMT_Int = 2,
        FMT_UInt = 3,
        FMT_Short = 4,
        FMT_UShort = 5,
        FMT_Byte = 6,
        FMT_UByte = 7,
        FMT_ByteNorm = 8,
        FMT_UByteNorm = 9
    };
    // One attribute of a program (location in locationOrOffset) or one element of a mesh
    // buffer (byte offset within a vertex in locationOrOffset); -1 for none.
    struct VertexElement {
        std::string name;
        int32_t usageIndex = 0;
        Format format = FMT_Float;
        int32_t components = 0;
        int32_t reserved0 = 0;  // -1 in program lists, 0 in mesh lists; not interpreted
        int32_t locationOrOffset = -1;
        int32_t reserved1 = 0;
        Usage usage = USAGE_Position;
    };

    // Picks the binding list for the current stream source's vertex format.
    virtual void rebind() = 0;
};

// The values of a program's plain uniforms, by binding slot. Slots the program does not use
// are ignored.
class HalParameterBlock : public HalStateObject {
public:
    // Whether the program may have a value at slot; setting one it has not does nothing, so a
    // caller may skip computing it.
    virtual bool hasSlot(int /*slot*/) const { return true; }
    virtual void setMatrix(int slot, const qo::Mat4x4f& m) = 0;
    virtual void setMatrixArray(int slot, const qo::Mat4x4f* matrices, int count) = 0;
    virtual void setVector(int slot, const qo::Vec4<float>& v) = 0;
};

// The textures of a program's samplers, by binding slot.
class HalTextureBlock : public HalStateObject {
public:
    virtual void setTexture(int slot, qo::RefNoCount<const Texture> texture) = 0;
    virtual void setTextureBuffer(int slot, qo::RefNoCount<const TextureBuffer> buffer) = 0;
};

// A linked vertex and pixel shader with its own vertex layout and blocks.
class HalShaderProgram : public HalStateObject {
public:
    qo::Ref<HalVertexShader> vertexShader;
    qo::Ref<HalPixelShader> pixelShader;
    qo::Ref<HalVertexLayout> vertexLayout;
    qo::Ref<HalParameterBlock> parameterBlock;
    qo::Ref<HalTextureBlock> textureBlock;
};

// [SECTION] Fences, presenter, back-end factory

// Marks the commands issued before it; isReady never blocks.
class Fence : public qo::Counted {
public:
    virtual bool isReady() const = 0;
};

// How the API-neutral device half creates back-end objects; null when the back end cannot.
class HalObjectFactory {
public:
    virtual qo::Ref<HalVertexLayout> createHalVertexLayout(qo::RefNoCount<HalVertexShader> shader,
                                                           std::vector<HalVertexLayout::VertexElement> elements) = 0;
    virtual qo::Ref<HalVertexShader> createHalVertexShader(qo::RefNoCount<Filesystem> fs,
                                                           const std::string& fileName) = 0;
    virtual qo::Ref<HalPixelShader> createHalPixelShader(qo::RefNoCount<Filesystem> fs,
                                                         const std::string& fileName) = 0;
    virtual qo::Ref<HalParameterBlock> createHalParameterBlock() = 0;
    virtual qo::Ref<HalDepthState> createHalDepthState(const HalDepthState::Desc& desc) = 0;
    virtual qo::Ref<HalRasterizerState> createHalRasterizerState(const HalRasterizerState::Desc& desc) = 0;
    virtual qo::Ref<HalBlendState> createHalBlendState(const HalBlendState::Desc& desc) = 0;

protected:
    ~HalObjectFactory() = default;
};

// [SECTION] Render targets

// Colour textures and an optional depth texture of one size, drawn into while current.
// Coordinates of the copies are window coordinates of the textures (origin bottom left); the
// viewport is given with y growing downwards.
class RenderTarget : public qo::Counted {
public:
    virtual int numTextures() const = 0;
    virtual int width() const = 0;
    virtual int height() const = 0;
    virtual int mips() const = 0;
    virtual TextureFormat depthFormat() const = 0;  // TF_D0 for none
    virtual TextureFilter filter() const = 0;
    // Null for an index out of range. Makes the textures when they do not exist yet.
    virtual qo::RefNoCount<Texture> getTexture(int index) = 0;
    // Null without depth.
    virtual qo::RefNoCount<Texture> getDepthTexture() = 0;
    // A target of the same size whose entry i shares this target's texture sourceIndices[i]
    // (a negative index gets a texture of its own); shareDepth shares the depth texture.
    virtual qo::Ref<RenderTarget> createSuperTarget(int count, TextureFormat* formats, bool* srgb,
                                                    int* sourceIndices, TextureFormat depthFormat,
                                                    bool shareDepth) = 0;
    // Copies a rectangle of colour texture srcIndex into level mip of the 2D texture dst.
    virtual void copy(int srcIndex, qo::RefNoCount<Texture> dst, int mip, int srcX, int srcY, int dstX,
                      int dstY, int width, int height) = 0;
    // Blits into colour texture dstIndex of dst, or into the window when dst is null. mask
    // picks colour, depth and stencil; filter TF_MagLinear alone filters linearly, any other
    // value nearest.
    virtual void copy(int srcIndex, qo::RefNoCount<RenderTarget> dst, int dstIndex, ClearFlags mask,
                      int srcX, int srcY, int dstX, int dstY, int width, int height,
                      TextureFilter filter) = 0;
    // Bit n sends drawing to colour texture n; -1 all.
    virtual void setDrawMask(int mask) = 0;
    // The drawing rectangle in target pixels, top-left origin.
    virtual void setViewport(const qo::Rect<int>& rect) = 0;
    // Reads colour texture index of the whole target into out (height rows of the texture's
    // row size, bottom row first). The caller makes this target current first.
    virtual bool downloadTextureData(int index, void* out) = 0;
    // Starts a read-back into a pixel buffer; the target must be current. Insert a fence and
    // finish with processAsyncDownload once it is ready.
    virtual void prepareAsyncDownload(int index) = 0;
    virtual void processAsyncDownload(int index, const std::function<void(const void*)>& callback) = 0;
    virtual void cancelAsyncDownload(int index) = 0;
};

// [SECTION] The device

// Not counted: the platform owns the one device through the pointer its factory returns.
class Rasterizer {
public:
    enum StateType : int32_t {
        STATE_Depth = 0,
        STATE_Rasterizer = 1,
        STATE_Blend = 2,
        STATE_ShaderProgram = 3,
        STATE_ParameterBlock = 4,
        STATE_TextureBlock = 5,
        STATE_StreamSource = 7
    };

    Rasterizer();
    virtual ~Rasterizer();
    Rasterizer(const Rasterizer&) = delete;
    Rasterizer& operator=(const Rasterizer&) = delete;

    // Start-up on the context's thread: capabilities, then default states.
    virtual void init() = 0;
    virtual qo::ClipSpaceConvention getClipSpaceConvention() const = 0;
    virtual bool needHalfPixelOffset() const = 0;
    // Texture and viewport origin at the bottom left.
    virtual bool hasBottomLeftOrigin() const = 0;
    virtual TextureFactory* getTextureFactory() = 0;
    virtual TextureBufferFactory* getTextureBufferFactory() = 0;
    // Owned by the device.
    virtual MaterialBindingTable* getBindingTable() const = 0;

    // Create
    virtual qo::Ref<VertexBuffer> createVertexBuffer(size_t bytes, BufferUse use, unsigned category) = 0;
    virtual qo::Ref<IndexBuffer> createIndexBuffer(IndexFormat format, size_t bytes, BufferUse use,
                                                   unsigned category) = 0;
    // Cached by file name; null when the file is missing or does not compile (retried on the
    // next request).
    virtual qo::Ref<HalVertexShader> createVertexShader(qo::RefNoCount<Filesystem> fs, const std::string& fileName) = 0;
    virtual qo::Ref<HalPixelShader> createPixelShader(qo::RefNoCount<Filesystem> fs, const std::string& fileName) = 0;
    // Null when linking fails; not cached.
    virtual qo::Ref<HalShaderProgram> createShaderProgram(qo::RefNoCount<HalVertexShader> vs,
                                                          qo::RefNoCount<HalPixelShader> ps) = 0;
    // Cached per description.
    virtual qo::Ref<HalDepthState> createDepthState(const HalDepthState::Desc& desc) = 0;
    virtual qo::Ref<HalRasterizerState> createRasterizerState(const HalRasterizerState::Desc& desc) = 0;
    virtual qo::Ref<HalBlendState> createBlendState(const HalBlendState::Desc& desc) = 0;
    // The default state of a kind 0 to 5 (null for the kinds without a default).
    virtual qo::Ref<HalStateObject> getDefaultState(StateType type) = 0;

    // State: recorded here, applied at the next draw.
    virtual void setDepthState(qo::RefNoCount<HalDepthState> state) = 0;
    virtual void setRasterizerState(qo::RefNoCount<HalRasterizerState> state) = 0;
    virtual void setBlendState(qo::RefNoCount<HalBlendState> state) = 0;
    // p must not be null.
    virtual void setShaderProgram(qo::RefNoCount<HalShaderProgram> program) = 0;
    virtual void setStreamSource(const std::vector<qo::RefNoCount<const RasMeshVertexBuffer>>& buffers) = 0;
    virtual void setStreamSource(qo::RefNoCount<const RasMeshVertexBuffer> buffer) = 0;
    // immediate binds at once; otherwise at the next draw.
    virtual void setTexture(int channel, qo::RefNoCount<const Texture> texture, bool immediate) = 0;
    virtual void setTextureBuffer(int channel, qo::RefNoCount<const TextureBuffer> buffer, bool immediate) = 0;

    // Render targets. The arrays hold count entries.
    virtual qo::Ref<RenderTarget> createRenderTarget(int count, TextureFormat* formats, bool* srgb,
                                                     TextureFormat depthFormat, int width, int height,
                                                     int mips, TextureFilter filter) = 0;
    // Makes target current (not null) and returns the one that was current.
    virtual qo::Ref<RenderTarget> setRenderTarget(qo::RefNoCount<RenderTarget> target) = 0;
    // A cached target of the back buffer's size shifted right by shift, one X8R8G8B8 sRGB
    // texture and D24S8; null when the shifted size is 0.
    virtual qo::Ref<RenderTarget> getBackBufferScratchTarget(int index, int shift);
    virtual void getBackbufferSize(int& width, int& height) = 0;
    // The back buffer; null before the first resize.
    virtual qo::Ref<RenderTarget> getDefaultRenderTarget() = 0;

    // Draw
    virtual bool beginScene() = 0;
    virtual void enableSRGB(bool on) = 0;
    // Clears the current target; the colour write mask of the current state still applies.
    virtual void clear(ClearFlags flags, const qo::Color4f& colour, float depth, int stencil) = 0;
    virtual void setIndices(qo::RefNoCount<IndexBuffer> buffer) = 0;
    virtual void drawIndexedPrimitive(PrimitiveType type, int baseVertex, int minVertex, int vertexCount,
                                      int startIndex, int primitiveCount) = 0;
    virtual void drawPrimitive(PrimitiveType type, int startVertex, int primitiveCount) = 0;
    virtual void drawIndexedBatch(PrimitiveType type, int baseVertex, int minVertex, int vertexCount,
                                  int startIndex, int primitiveCount, int instanceCount) = 0;
    virtual void drawBatch(PrimitiveType type, int startVertex, int primitiveCount, int instanceCount) = 0;
    // Deletes what was released since the last end of scene.
    virtual void endScene() = 0;
    // Applies the current object of that kind again at the next draw.
    virtual void dirtyState(StateType type) = 0;
    virtual Presenter* getPresenter() = 0;
    // The window's back-buffer size.
    virtual void resize(int width, int height) = 0;
    // A fence after all commands issued so far.
    virtual qo::Ref<Fence> addFence() = 0;

    uint32_t capabilities = 0;  // Capability bits, filled by init

    RasterizerResourceMemoryTracker& memoryTracker() { return mMemoryTracker; }

protected:
    // Empties the scratch targets (the back buffer's size changed or the device goes).
    void clearScratchTargets() { mScratchTargets.clear(); }

private:
    std::map<int32_t, qo::Ref<RenderTarget>> mScratchTargets;
    RasterizerResourceMemoryTracker mMemoryTracker;
};

} // namespace ras
} // namespace tesk
