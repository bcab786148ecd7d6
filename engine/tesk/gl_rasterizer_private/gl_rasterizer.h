// The OpenGL drawing device: OpenGL 2.1 with framebuffer objects, ARB instancing and sync
// objects, on the context the platform makes current. Besides drawing it owns the lifetime of
// its resources: buffers, textures and render targets may be released from any thread, but
// their OpenGL objects are deleted only at the end of a scene on the context's thread, and
// small buffers are pooled for reuse.
//
// Bindings: the device remembers the element array buffer and the active texture unit it last
// set, and what each texture unit holds (its channels), and sets them only when they change.
// Every call of the device's own that binds behind those records goes through bindElementBuffer
// and activeTextureUnit; beginScene forgets them all, so OpenGL calls made between frames by
// others on the context cannot leave them wrong.
//
// Locks: the device mutex (recursive) guards the memory tracker, the live and trash lists, the
// registered render targets and the pools. It may be held while a resource's own mutex is
// taken, never the other way round.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "qo/counted.h"
#include "qo/dlist.h"
#include "tesk/gl_rasterizer_private/gl.h"
#include "tesk/ras_private/rasterizer_impl.h"

namespace tesk::ras {

class GLVertexBuffer;
class GLIndexBuffer;
class GLTexture;
class GLRenderTarget;

// p as T when it is exactly a T (the device's own leaf classes), else null: cheaper than a
// dynamic_cast on the draw path.
template <class T, class Base> T* exactCast(Base* p) {
    return p && typeid(*p) == typeid(T) ? static_cast<T*>(p) : nullptr;
}

class GLFence : public Fence {
public:
    GLFence();
    ~GLFence() override;
    bool isReady() const override;

private:
    GLsync mSync;
};

class GLRasterizer : public RasterizerImpl,
                     public TextureFactory,
                     public TextureBufferFactory,
                     public HalObjectFactory {
public:
    // Buffers up to this size are pooled after their release.
    static constexpr size_t kPoolLimit = 1048576;
    // Ends of scene a pooled buffer waits for reuse.
    static constexpr int kPoolAge = 4;

    GLRasterizer(Profiler& profiler, qo::TaskQueue* mainQueue);
    ~GLRasterizer() override;

    // The capability bits for the driver's vendor and renderer strings.
    static uint32_t capabilitiesFor(const std::string& vendor, const std::string& renderer);

    // [SECTION] Device operations
    void init() override;
    qo::ClipSpaceConvention getClipSpaceConvention() const override { return qo::CLIP_OpenGL; }
    bool needHalfPixelOffset() const override { return false; }
    bool hasBottomLeftOrigin() const override { return true; }
    TextureFactory* getTextureFactory() override { return this; }
    TextureBufferFactory* getTextureBufferFactory() override { return this; }
    MaterialBindingTable* getBindingTable() const override { return mBindingTable.get(); }
    qo::Ref<VertexBuffer> createVertexBuffer(size_t bytes, BufferUse use, unsigned category) override;
    qo::Ref<IndexBuffer> createIndexBuffer(IndexFormat format, size_t bytes, BufferUse use,
                                           unsigned category) override;
    qo::Ref<HalShaderProgram> createShaderProgram(qo::RefNoCount<HalVertexShader> vs,
                                                  qo::RefNoCount<HalPixelShader> ps) override;
    qo::Ref<RenderTarget> createRenderTarget(int count, TextureFormat* formats, bool* srgb, TextureFormat depthFormat,
                                             int width, int height, int mips, TextureFilter filter) override;
    qo::Ref<RenderTarget> setRenderTarget(qo::RefNoCount<RenderTarget> target) override;
    void getBackbufferSize(int& width, int& height) override;
    qo::Ref<RenderTarget> getDefaultRenderTarget() override { return mDefaultTarget; }
    bool beginScene() override;
    void enableSRGB(bool on) override;
    void clear(ClearFlags flags, const qo::Color4f& colour, float depth, int stencil) override;
    void setIndices(qo::RefNoCount<IndexBuffer> buffer) override;
    void drawIndexedPrimitive(PrimitiveType type, int baseVertex, int minVertex, int vertexCount, int startIndex,
                              int primitiveCount) override;
    void drawPrimitive(PrimitiveType type, int startVertex, int primitiveCount) override;
    void drawIndexedBatch(PrimitiveType type, int baseVertex, int minVertex, int vertexCount, int startIndex,
                          int primitiveCount, int instanceCount) override;
    void drawBatch(PrimitiveType type, int startVertex, int primitiveCount, int instanceCount) override;
    void endScene() override;
    Presenter* getPresenter() override { return &mPresenter; }
    void resize(int width, int height) override;
    qo::Ref<Fence> addFence() override;
    void applyTextureChannel(int channel) override;

    // [SECTION] Bindings (context thread)
    // Binds name as the element array buffer unless it is bound already.
    void bindElementBuffer(GLuint name);
    // Makes unit the active texture unit unless it is already.
    void activeTextureUnit(int unit);
    // Forgets the element array buffer and the active unit, and binds every channel again at
    // the next draw.
    void invalidateBindings();
    // The OpenGL buffer name is about to be deleted, which unbinds it.
    void forgetBuffer(GLuint name);
    // A texture was given contents to upload at its next bind (any thread).
    void noteTextureWrite() { mTextureWrites.fetch_add(1, std::memory_order_release); }
    // What the records say, for tests; kUnknownBinding / -1 when forgotten.
    static constexpr GLuint kUnknownBinding = ~0u;
    GLuint boundElementBuffer() const { return mBoundElements; }
    int activeUnit() const { return mActiveUnit; }

    // [SECTION] Texture factories
    qo::Ref<Texture> createTexture(TextureFormat format, int width, int height, int mips, TextureFilter filter,
                                   bool srgb, unsigned category) override;
    qo::Ref<Texture> createCubeTexture(TextureFormat format, int width, int height, int mips, TextureFilter filter,
                                       bool srgb, unsigned category) override;
    // Not supported by this device: null.
    qo::Ref<TextureBuffer> createTextureBuffer(TextureFormat format, int size, bool dynamic, unsigned category) override;

    // [SECTION] Back-end factory
    qo::Ref<HalVertexLayout> createHalVertexLayout(qo::RefNoCount<HalVertexShader> shader,
                                                   std::vector<HalVertexLayout::VertexElement> elements) override;
    qo::Ref<HalVertexShader> createHalVertexShader(qo::RefNoCount<Filesystem> fs, const std::string& fileName) override;
    qo::Ref<HalPixelShader> createHalPixelShader(qo::RefNoCount<Filesystem> fs, const std::string& fileName) override;
    qo::Ref<HalParameterBlock> createHalParameterBlock() override { return nullptr; }
    qo::Ref<HalDepthState> createHalDepthState(const HalDepthState::Desc& desc) override;
    qo::Ref<HalRasterizerState> createHalRasterizerState(const HalRasterizerState::Desc& desc) override;
    qo::Ref<HalBlendState> createHalBlendState(const HalBlendState::Desc& desc) override;

    // [SECTION] Called by the device's resources
    // A resource whose count reached zero; called with the device mutex held.
    void queueForDelete(GLVertexBuffer* buffer);
    void queueForDelete(GLIndexBuffer* buffer);
    void queueForDelete(GLTexture* texture);
    void queueForDelete(GLRenderTarget* target);
    // A target made outside createRenderTarget (super targets).
    void registerRenderTarget(qo::RefNoCount<GLRenderTarget> target);
    qo::Ref<Texture> createTextureInternal(TextureFormat format, int width, int height, int mips, TextureFilter filter,
                                           bool cube, bool srgb, unsigned category);
    // Ages the pools by frames; entries that run out go to the trash.
    void ageTrash(int frames);
    bool supportsRenderTargets() const { return true; }
    const qo::Ref<qo::SharedMutex>& deviceMutex() const { return mDeviceMutex; }
    RenderTarget* currentRenderTarget() const { return mCurrentTarget.get(); }
    // The back buffer presented last, copied to the window's back buffer again; false when none
    // was presented yet.
    bool presentShownAgain();
    bool gammaCorrect() const { return mGammaCorrect; }

    // Counts for tests and diagnostics (device mutex taken).
    size_t pooledBufferCount();
    size_t trashedObjectCount();
    size_t liveTextureCount();

private:
    class GLPresenter : public Presenter {
    public:
        explicit GLPresenter(GLRasterizer* device) : mDevice(device) {}
        void present() override;

    private:
        GLRasterizer* mDevice;
    };

    struct PoolEntry {
        int age;
        void* buffer;
    };
    // Keyed by byte size, and for index buffers also by index format, so that a request never
    // gets a buffer whose indices have another width.
    using Pool = std::unordered_map<uint64_t, std::vector<PoolEntry>>;
    static uint64_t poolKey(size_t bytes, int format) { return (uint64_t(bytes) << 1) | uint64_t(format & 1); }

    GLenum bindIndicesForDraw(GLenum& indexType, int& indexSize);
    void copyToWindow(GLRenderTarget* target);
    // The dirty state, and the current target's depth when the draw needs it.
    void applyStateForDraw();
    void applyPendingUploads() override;
    // A pooled buffer of exactly this size (and index format), taken out of the pool; null when
    // there is none or the size is never pooled.
    template <class Buffer> Buffer* takePooled(Pool& pool, size_t bytes, int format);
    // A released buffer goes to the pool when it is small enough, else to the trash.
    template <class Buffer> void poolOrTrash(Buffer* buffer, Pool& pool, qo::DList<Buffer>& trash, int format);
    template <class Buffer> void agePool(Pool& pool, qo::DList<Buffer>& trash, int frames);
    // Deletes every trashed object; with the device mutex held, on the context's thread.
    void deleteTrash();
    template <class Object> static void deleteAll(qo::DList<Object>& trash);

    qo::Ref<qo::SharedMutex> mDeviceMutex;
    Profiler& mProfiler;
    [[maybe_unused]] qo::TaskQueue* mMainQueue;
    GLPresenter mPresenter;
    int mBackWidth = -1;
    int mBackHeight = -1;
    bool mGammaCorrect = false;
    qo::DList<GLVertexBuffer> mVertexBuffers;
    qo::DList<GLIndexBuffer> mIndexBuffers;
    qo::DList<GLTexture> mTextures;
    std::unordered_set<GLRenderTarget*> mRenderTargets;
    Pool mVertexPool;
    Pool mIndexPool;
    qo::DList<GLVertexBuffer> mVertexTrash;
    qo::DList<GLIndexBuffer> mIndexTrash;
    qo::DList<GLTexture> mTextureTrash;
    std::vector<GLRenderTarget*> mRenderTargetTrash;
    qo::Ref<IndexBuffer> mCurrentIndices;
    GLuint mBoundElements = kUnknownBinding;
    int mActiveUnit = -1;
    // The device texture each unit holds, as last applied, and the units that hold one.
    std::array<GLTexture*, kChannelCount> mUnitTextures{};
    uint64_t mUnitsWithTexture = 0;
    // Texture writes so far, and as of the last look at the units' pending uploads.
    std::atomic<uint64_t> mTextureWrites{0};
    uint64_t mTextureWritesSeen = 0;
    qo::Ref<RenderTarget> mDefaultTarget;
    // The back buffer presented last: the default target, or the one a resize replaced until the
    // next present.
    qo::Ref<RenderTarget> mShownTarget;
    qo::Ref<RenderTarget> mCurrentTarget;
    std::unique_ptr<MaterialBindingTable> mBindingTable;
};

} // namespace tesk::ras
