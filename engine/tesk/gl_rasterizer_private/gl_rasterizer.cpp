/*
 * Implements the rendering device on OpenGL: it creates resources, binds them, draws and copies
 * the back buffer to the window. beginScene forgets the cached bindings and binds the back buffer,
 * draws apply dirty state first, and endScene ages the pooled buffers and deletes the trash.
 * Released buffers up to a size limit wait in pools for reuse, other released objects in trash
 * lists. mDeviceMutex is recursive, since methods that lock it call one another. The cached
 * bindings must match OpenGL, so code that binds past them has to invalidate them.
 */
#include "tesk/gl_rasterizer_private/gl_rasterizer.h"

#include <string>

#include "qo/die.h"
#include "qo/log.h"
#include "tesk/gl_rasterizer_private/gl_buffers.h"
#include "tesk/gl_rasterizer_private/gl_check.h"
#include "tesk/gl_rasterizer_private/gl_ras_hal_shader_program.h"
#include "tesk/gl_rasterizer_private/gl_ras_hal_vertex_layout.h"
#include "tesk/gl_rasterizer_private/gl_render_target.h"
#include "tesk/gl_rasterizer_private/gl_shader.h"
#include "tesk/gl_rasterizer_private/gl_states.h"
#include "tesk/gl_rasterizer_private/gl_texture.h"
#include "tesk/parameterblock.h"
#include "tesk/ras_private/device_counters.h"

namespace tesk::ras {

namespace {

// How a primitive type is drawn and counted: elements is the number of vertices one primitive
// takes, so 12 triangles draw 36, and counter names the profiler event.
struct PrimitiveInfo {
    GLenum mode;
    int elements;
    const char* counter;
};

PrimitiveInfo primitiveInfo(PrimitiveType type) {
    switch (type) {
    case PRIM_Points: return {GL_POINTS, 1, "points"};
    case PRIM_Lines: return {GL_LINES, 2, "lines"};
    case PRIM_Triangles: return {GL_TRIANGLES, 3, "tris"};
    default: qo::die("unsupported primitive type");
    }
}

std::string glString(GLenum name) {
    // Can be null, for instance when the query fails. Building a std::string from null would be
    // undefined, so the result is an empty one.
    const GLubyte* s = glGetString(name);
    return s ? std::string(reinterpret_cast<const char*>(s)) : std::string();
}

} // namespace

// [SECTION] Fences

GLFence::GLFence() : mSync(glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0)) { gl::check("glFenceSync"); }

GLFence::~GLFence() {
    if (!mSync) return;
    glDeleteSync(mSync);
    gl::check("glDeleteSync");
}

// Polls and returns at once, as the timeout is 0. The flush bit sends the fence on its way to the
// GPU; without it a caller polling in a loop might never see it signal. A failed wait counts as
// not ready.
bool GLFence::isReady() const {
    const GLenum r = glClientWaitSync(mSync, GL_SYNC_FLUSH_COMMANDS_BIT, 0);
    gl::check("glClientWaitSync");
    return r == GL_ALREADY_SIGNALED || r == GL_CONDITION_SATISFIED;
}

// [SECTION] Construction, start-up, destruction

GLRasterizer::GLRasterizer(Profiler& profiler, qo::TaskQueue* mainQueue)
    : RasterizerImpl(this), mDeviceMutex(new qo::SharedMutex(qo::SharedMutex::Recursive)), mProfiler(profiler),
      mMainQueue(mainQueue), mPresenter(this), mBindingTable(new MaterialBindingTable) {}

// The capability needs both searches to fail; either match alone leaves the result 0, and init
// then does not turn on sRGB writes.
uint32_t GLRasterizer::capabilitiesFor(const std::string& vendor, const std::string& renderer) {
    if (vendor.find("ATI Technologies") == std::string::npos && renderer.find("Intel") == std::string::npos)
        return CAP_GammaCorrect;
    return 0;
}

// Entry points are loaded before the other OpenGL work, and the base class starts last, when
// capabilities and mGammaCorrect are set.
void GLRasterizer::init() {
    gl::loadEntryPoints();
    const std::string renderer = glString(GL_RENDERER), vendor = glString(GL_VENDOR);
    const std::string version = glString(GL_VERSION), glsl = glString(GL_SHADING_LANGUAGE_VERSION);
    QO_LOG_INFO << "HAL initializing...";
    QO_LOG_INFO << "OpenGL Vendor: " << vendor;
    QO_LOG_INFO << "OpenGL Renderer: " << renderer;
    QO_LOG_INFO << "OpenGL Version: " << version;
    QO_LOG_INFO << "OpenGL Shader Language Version: " << glsl;
    capabilities = capabilitiesFor(vendor, renderer);
    if (capabilities & CAP_GammaCorrect)
        QO_LOG_INFO << "Gamma correct pipeline enabled.";
    else
        QO_LOG_INFO << "Gamma correct pipeline not currently supported on this platform.";
    QO_LOG_INFO << "Ranged mapping disabled.";
    QO_LOG_INFO << "Advanced instancing disabled.";
    QO_LOG_INFO << "Advanced shader models disabled.";
    QO_LOG_INFO << "Buffer textures disabled.";
    if (capabilities & CAP_GammaCorrect) {
        mGammaCorrect = true;
        enableSRGB(true);
    }
    gl::check("device start-up (glGetString)");
    RasterizerImpl::init();
}

// The order matters. References held by the device's state go first, then the live buffers are
// orphaned, then the targets are released and orphaned, and then the textures, since targets hold
// textures. The pools and the trash are emptied at the end, so that they catch what the earlier
// steps released.
GLRasterizer::~GLRasterizer() {
    std::lock_guard<qo::SharedMutex> lock(*mDeviceMutex);
    // What only the device's state held goes to the trash now, while deleting it still works.
    releaseStateObjects();
    mCurrentIndices = nullptr;
    // A later device on this context must not draw from arrays over this device's buffers.
    for (uint32_t e = GlHalVertexLayout::sEnabledIndices; e; e &= e - 1)
        glDisableVertexAttribArray(GLuint(__builtin_ctz(e)));
    GlHalVertexLayout::sEnabledIndices = 0;
    while (GLVertexBuffer* b = mVertexBuffers.front()) b->orphan();
    while (GLIndexBuffer* b = mIndexBuffers.front()) b->orphan();
    // The two loops above rely on orphan taking the buffer off its list; otherwise front would
    // return the same one for ever.
    clearScratchTargets();
    mCurrentTarget = nullptr;
    mDefaultTarget = nullptr;
    mShownTarget = nullptr;
    for (GLRenderTarget* t : mRenderTargets) t->orphan();
    mRenderTargets.clear();
    while (GLTexture* t = mTextures.front()) t->orphan();
    // Pool entries start at age kPoolAge and their age only falls, so one step of kPoolAge + 1
    // moves each of them to the trash.
    ageTrash(kPoolAge + 1);
    deleteTrash();
    // Textures the deleted targets held were orphaned above and went at once.
    gl::check("device destruction");
}

// [SECTION] Buffers and pools

qo::Ref<VertexBuffer> GLRasterizer::createVertexBuffer(size_t bytes, BufferUse use, unsigned category) {
    const unsigned long long descriptor = makeResourceDescriptor(category, RT_VertexBuffer);
    std::lock_guard<qo::SharedMutex> lock(*mDeviceMutex);
    // Stream buffers skip the pool and are made afresh; others may take over a released buffer of
    // the same size. Only a new buffer is appended to mVertexBuffers, but the descriptor and the
    // memory record are set in both cases, because a reused buffer may now serve another category.
    auto* b = use != BU_Stream ? takePooled<GLVertexBuffer>(mVertexPool, bytes, 0) : nullptr;
    if (!b) {
        b = new GLVertexBuffer(this, bytes, use);
        mVertexBuffers.append(b);
    }
    b->setDescriptor(descriptor);
    memoryTracker().addResource(descriptor, unsigned(bytes));
    return b;
}

qo::Ref<IndexBuffer> GLRasterizer::createIndexBuffer(IndexFormat format, size_t bytes, BufferUse use,
                                                     unsigned category) {
    const unsigned long long descriptor = makeResourceDescriptor(category, RT_IndexBuffer);
    std::lock_guard<qo::SharedMutex> lock(*mDeviceMutex);
    // As for vertex buffers, but with the index format in the key, so that 16-bit and 32-bit
    // buffers of equal size are not exchanged.
    auto* b = use != BU_Stream ? takePooled<GLIndexBuffer>(mIndexPool, bytes, format) : nullptr;
    if (!b) {
        b = new GLIndexBuffer(this, format, bytes, use);
        mIndexBuffers.append(b);
    }
    b->setDescriptor(descriptor);
    memoryTracker().addResource(descriptor, unsigned(bytes));
    return b;
}

// Looks for the same size and format, not for a larger buffer that would also do. The limit is the
// one poolOrTrash applies, so a request above it could find nothing. A key whose entries run out
// is erased. The cast holds because each pool is used with one buffer class.
template <class Buffer> Buffer* GLRasterizer::takePooled(Pool& pool, size_t bytes, int format) {
    if (bytes > kPoolLimit) return nullptr;
    auto it = pool.find(poolKey(bytes, format));
    if (it == pool.end() || it->second.empty()) return nullptr;
    auto* b = static_cast<Buffer*>(it->second.back().buffer);
    it->second.pop_back();
    if (it->second.empty()) pool.erase(it);
    return b;
}

// A buffer within the limit stays available until kPoolAge frames of ageing have passed; a larger
// one goes to the trash at once and is deleted by the next deleteTrash.
template <class Buffer>
void GLRasterizer::poolOrTrash(Buffer* buffer, Pool& pool, qo::DList<Buffer>& trash, int format) {
    if (buffer->bytes() > kPoolLimit)
        trash.append(buffer);
    else
        pool[poolKey(buffer->bytes(), format)].push_back({kPoolAge, buffer});
}

void GLRasterizer::queueForDelete(GLVertexBuffer* buffer) { poolOrTrash(buffer, mVertexPool, mVertexTrash, 0); }

void GLRasterizer::queueForDelete(GLIndexBuffer* buffer) {
    poolOrTrash(buffer, mIndexPool, mIndexTrash, buffer->format());
}

void GLRasterizer::queueForDelete(GLTexture* texture) { mTextureTrash.append(texture); }

void GLRasterizer::queueForDelete(GLRenderTarget* target) {
    // Taken out of the live set, so that the device's destructor does not orphan a target that is
    // already waiting for deletion.
    mRenderTargets.erase(target);
    mRenderTargetTrash.push_back(target);
}

// Takes frames off each entry's age and moves the entry to the trash once nothing would be left.
// An entry of age 3, aged by 1 a call, survives two calls and is trashed in the third.
template <class Buffer> void GLRasterizer::agePool(Pool& pool, qo::DList<Buffer>& trash, int frames) {
    for (auto it = pool.begin(); it != pool.end();) {
        std::vector<PoolEntry>& entries = it->second;
        for (size_t i = 0; i < entries.size();) {
            if (entries[i].age > frames) {
                entries[i].age -= frames;
                ++i;
                continue;
            }
            trash.append(static_cast<Buffer*>(entries[i].buffer));
            // The last entry fills the gap, and i stays where it is so that the moved entry is
            // looked at too.
            entries[i] = entries.back();
            entries.pop_back();
        }
        it = entries.empty() ? pool.erase(it) : std::next(it);
    }
}

void GLRasterizer::ageTrash(int frames) {
    std::lock_guard<qo::SharedMutex> lock(*mDeviceMutex);
    agePool(mVertexPool, mVertexTrash, frames);
    agePool(mIndexPool, mIndexTrash, frames);
}

void GLRasterizer::endScene() {
    std::lock_guard<qo::SharedMutex> lock(*mDeviceMutex);
    // Ageing comes before deletion, so buffers that expire now are deleted in the same call.
    // ageTrash locks the mutex again, which works because it is recursive.
    ageTrash(1);
    deleteTrash();
    // Marked dirty so that the next draw applies the program and its textures again, even when
    // neither was changed.
    dirtyState(STATE_ShaderProgram);
    dirtyState(STATE_TextureBlock);
}

template <class Object> void GLRasterizer::deleteAll(qo::DList<Object>& trash) {
    while (Object* o = trash.front()) {
        // Unlinked before it is deleted, because front would otherwise return the freed object on
        // the next turn.
        o->unlink();
        delete o;
    }
}

void GLRasterizer::deleteTrash() {
    deleteAll(mVertexTrash);
    deleteAll(mIndexTrash);
    deleteAll(mTextureTrash);
    // Textures a deleted target held wait in the texture trash for the next end of scene (or
    // went at once, when orphaned).
    while (!mRenderTargetTrash.empty()) {
        std::vector<GLRenderTarget*> targets;
        // The batch is moved out first, so a destructor that queues another target does not
        // disturb the loop over this one; the outer loop picks up the newcomer.
        targets.swap(mRenderTargetTrash);
        for (GLRenderTarget* t : targets) delete t;
    }
}

size_t GLRasterizer::pooledBufferCount() {
    std::lock_guard<qo::SharedMutex> lock(*mDeviceMutex);
    size_t n = 0;
    for (auto& [k, v] : mVertexPool) n += v.size();
    for (auto& [k, v] : mIndexPool) n += v.size();
    return n;
}

size_t GLRasterizer::trashedObjectCount() {
    std::lock_guard<qo::SharedMutex> lock(*mDeviceMutex);
    return mVertexTrash.size() + mIndexTrash.size() + mTextureTrash.size() + mRenderTargetTrash.size();
}

size_t GLRasterizer::liveTextureCount() {
    std::lock_guard<qo::SharedMutex> lock(*mDeviceMutex);
    return mTextures.size();
}

// [SECTION] Shaders and state objects

qo::Ref<HalShaderProgram> GLRasterizer::createShaderProgram(qo::RefNoCount<HalVertexShader> vs,
                                                            qo::RefNoCount<HalPixelShader> ps) {
    // A null shader, or one of another class, fails the cast and leads to a null program.
    auto* glvs = dynamic_cast<GlHalVertexShader*>(vs.get());
    auto* glps = dynamic_cast<GlHalPixelShader*>(ps.get());
    if (!glvs || !glps) return nullptr;
    qo::Ref<GlHalShaderProgram> program(new GlHalShaderProgram(this));
    // After a failed link the only reference goes out of scope here, and the program's destructor
    // takes it off both shaders' lists.
    if (!program->create(glvs, glps)) return nullptr;
    return program;
}

qo::Ref<HalVertexLayout> GLRasterizer::createHalVertexLayout(qo::RefNoCount<HalVertexShader> shader,
                                                             std::vector<HalVertexLayout::VertexElement> elements) {
    return qo::Ref<HalVertexLayout>(new GlHalVertexLayout(this, shader, elements));
}

qo::Ref<HalVertexShader> GLRasterizer::createHalVertexShader(qo::RefNoCount<Filesystem> fs, const std::string& fileName) {
    qo::Ref<GlHalVertexShader> shader(new GlHalVertexShader(this));
    if (!shader->create(fs, fileName)) return nullptr;
    return shader;
}

qo::Ref<HalPixelShader> GLRasterizer::createHalPixelShader(qo::RefNoCount<Filesystem> fs, const std::string& fileName) {
    qo::Ref<GlHalPixelShader> shader(new GlHalPixelShader(this));
    if (!shader->create(fs, fileName)) return nullptr;
    return shader;
}

qo::Ref<HalDepthState> GLRasterizer::createHalDepthState(const HalDepthState::Desc& desc) {
    return qo::Ref<HalDepthState>(new GlHalDepthState(desc));
}

qo::Ref<HalRasterizerState> GLRasterizer::createHalRasterizerState(const HalRasterizerState::Desc& desc) {
    return qo::Ref<HalRasterizerState>(new GlHalRasterizerState(desc));
}

qo::Ref<HalBlendState> GLRasterizer::createHalBlendState(const HalBlendState::Desc& desc) {
    return qo::Ref<HalBlendState>(new GlHalBlendState(desc, this));
}

// [SECTION] Textures

qo::Ref<Texture> GLRasterizer::createTexture(TextureFormat format, int width, int height, int mips,
                                             TextureFilter filter, bool srgb, unsigned category) {
    return createTextureInternal(format, width, height, mips, filter, false, srgb, category);
}

qo::Ref<Texture> GLRasterizer::createCubeTexture(TextureFormat format, int width, int height, int mips,
                                                 TextureFilter filter, bool srgb, unsigned category) {
    return createTextureInternal(format, width, height, mips, filter, true, srgb, category);
}

// Always null, in line with the start-up log, which reports buffer textures as disabled.
qo::Ref<TextureBuffer> GLRasterizer::createTextureBuffer(TextureFormat, int, bool, unsigned) { return nullptr; }

qo::Ref<Texture> GLRasterizer::createTextureInternal(TextureFormat format, int width, int height, int mips,
                                                     TextureFilter filter, bool cube, bool srgb, unsigned category) {
    // A texture is treated as sRGB only when the device also writes sRGB; decoding on read without
    // encoding on write would darken the picture.
    auto* t = new GLTexture(this, format, width, height, mips, filter, cube ? TW_Cube : TW_Wrap,
                            srgb && mGammaCorrect);
    uint32_t type = cube ? RT_Cubemap : RT_Texture2D;
    if (isCompressedFormat(format)) type |= RT_Compressed;
    const unsigned long long descriptor = makeResourceDescriptor(category, type);
    t->setDescriptor(descriptor);
    std::lock_guard<qo::SharedMutex> lock(*mDeviceMutex);
    memoryTracker().addResource(descriptor, t->getSize());
    mTextures.append(t);
    return t;
}

// Brings one texture unit in line with its channel and records the result for applyPendingUploads.
// A unit's bit is set exactly when its pointer in mUnitTextures is not null, so that method can
// follow the pointer without a test.
void GLRasterizer::applyTextureChannel(int channel) {
    activeTextureUnit(channel);
    const TextureChannel& c = textureChannel(channel);
    const uint64_t bit = 1ull << channel;
    if (!c.isBuffer && c.texture) {
        auto* t = exactCast<GLTexture>(c.texture.get());
        if (!t) qo::dief("texture on channel %d is not a texture of this device (bind its rasterizer texture)", channel);
        t->bindTexture();
        mUnitTextures[size_t(channel)] = t;
        mUnitsWithTexture |= bit;
    } else {
        glBindTexture(GL_TEXTURE_2D, 0);
        mUnitTextures[size_t(channel)] = nullptr;
        mUnitsWithTexture &= ~bit;
    }
    gl::check("texture channel apply (glActiveTexture, glBindTexture)");
}

void GLRasterizer::applyPendingUploads() {
    // A bound texture given new contents stays in its channel: bound again, it uploads them.
    // Every unit here was applied from its channel, which holds the texture alive. Nothing to
    // look at while no texture was written since the last look.
    const uint64_t writes = mTextureWrites.load(std::memory_order_acquire);
    if (writes == mTextureWritesSeen) return;
    // Takes the count read before the scan, so a write that arrives during the scan is noticed the
    // next time.
    mTextureWritesSeen = writes;
    for (uint64_t units = mUnitsWithTexture; units; units &= units - 1) {
        const int unit = __builtin_ctzll(units);
        if (mUnitTextures[size_t(unit)]->uploadPending()) applyTextureChannel(unit);
    }
}

// [SECTION] Bindings

void GLRasterizer::bindElementBuffer(GLuint name) {
    if (name == mBoundElements) return;
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, name);
    mBoundElements = name;
}

void GLRasterizer::activeTextureUnit(int unit) {
    if (unit == mActiveUnit) return;
    glActiveTexture(GLenum(GL_TEXTURE0 + unit));
    mActiveUnit = unit;
}

void GLRasterizer::invalidateBindings() {
    // These markers stand for an unknown state: the next bind of an index buffer or choice of a
    // unit differs from them and so reaches OpenGL, whatever is bound now.
    mBoundElements = kUnknownBinding;
    mActiveUnit = -1;
    mUnitTextures.fill(nullptr);
    mUnitsWithTexture = 0;
    dirtyAllChannels();
}

void GLRasterizer::forgetBuffer(GLuint name) {
    // OpenGL may give the name of a deleted buffer to a new one. Without this, bindElementBuffer
    // would take the new buffer for bound and skip the call.
    if (name == mBoundElements) mBoundElements = kUnknownBinding;
}

// [SECTION] Render targets

qo::Ref<RenderTarget> GLRasterizer::createRenderTarget(int count, TextureFormat* formats, bool* srgb,
                                                       TextureFormat depthFormat, int width, int height, int mips,
                                                       TextureFilter filter) {
    qo::Ref<GLRenderTarget> target(
        new GLRenderTarget(this, count, formats, depthFormat, width, height, mips, filter, srgb));
    registerRenderTarget(target.get());
    return target;
}

void GLRasterizer::registerRenderTarget(qo::RefNoCount<GLRenderTarget> target) {
    std::lock_guard<qo::SharedMutex> lock(*mDeviceMutex);
    mRenderTargets.insert(target.get());
}

// Returns the target that was current, so that a caller can put it back later. The result is null
// when there was none, and null must not be passed in again, as it stops the program. The old
// target is unbound before the new one is bound, and previous keeps it alive after mCurrentTarget
// lets go.
qo::Ref<RenderTarget> GLRasterizer::setRenderTarget(qo::RefNoCount<RenderTarget> target) {
    if (!target) qo::die("setRenderTarget: the target must not be null");
    if (target.get() == mCurrentTarget.get()) return mCurrentTarget;
    qo::Ref<RenderTarget> previous = mCurrentTarget;
    if (previous) static_cast<GLRenderTarget*>(previous.get())->unbindTarget();
    mCurrentTarget = target.get();
    static_cast<GLRenderTarget*>(target.get())->bindTarget();
    return previous;
}

void GLRasterizer::getBackbufferSize(int& width, int& height) {
    width = mBackWidth;
    height = mBackHeight;
}

void GLRasterizer::resize(int width, int height) {
    if (width == mBackWidth && height == mBackHeight) return;
    mBackWidth = width;
    mBackHeight = height;
    clearScratchTargets();
    TextureFormat format = TF_X8R8G8B8;
    bool srgb = mGammaCorrect;
    // The back buffer is replaced, not resized in place. The old one lives on only while something
    // else refers to it, such as mShownTarget, or mCurrentTarget until the call below.
    mDefaultTarget = createRenderTarget(1, &format, &srgb, TF_D24S8, width, height, 1, TF_AllLinear);
    // A frame of flat pictures (the launcher's page) draws no depth: a frame-sized buffer saved.
    static_cast<GLRenderTarget*>(mDefaultTarget.get())->makeDepthOnDemand();
    setRenderTarget(mDefaultTarget);
}

// [SECTION] Scenes, clears and draws

bool GLRasterizer::beginScene() {
    // Without a back buffer (no resize yet) there is nothing to draw into.
    if (!mDefaultTarget) return false;
    invalidateBindings();
    // The current target is dropped so the back buffer is bound afresh (the presenter left the
    // window framebuffer bound); it is unbound properly so its bound flag stays true.
    if (mCurrentTarget) static_cast<GLRenderTarget*>(mCurrentTarget.get())->unbindTarget();
    mCurrentTarget = nullptr;
    setRenderTarget(mDefaultTarget);
    return true;
}

void GLRasterizer::enableSRGB(bool on) {
    if (on)
        glEnable(GL_FRAMEBUFFER_SRGB);
    else
        glDisable(GL_FRAMEBUFFER_SRGB);
    gl::check("glEnable/glDisable(GL_FRAMEBUFFER_SRGB)");
}

void GLRasterizer::clear(ClearFlags flags, const qo::Color4f& colour, float depth, int stencil) {
    GLbitfield mask = 0;
    HalDepthState* current = currentDepthState();
    if (flags & CLEAR_Color) {
        glClearColor(colour.r, colour.g, colour.b, colour.a);
        mask |= GL_COLOR_BUFFER_BIT;
    }
    if (flags & CLEAR_Depth) {
        // Through the state objects, so their records stay true.
        qo::Ref<HalStateObject> d = getDefaultState(STATE_Depth);
        if (d) d->apply();
        mask |= GL_DEPTH_BUFFER_BIT;
        glClearDepth(depth);
        // glClear changes depth only while depth writes are on, so they are forced on after the
        // default state has been applied. Applying the current state again below puts its own
        // setting back.
        glDepthMask(GL_TRUE);
    }
    if (flags & CLEAR_Stencil) {
        mask |= GL_STENCIL_BUFFER_BIT;
        glClearStencil(stencil);
    }
    glClear(mask);
    if ((flags & CLEAR_Depth) && current) current->apply();
    gl::check("clear (glClear)");
}

// Only records the buffer; bindIndicesForDraw binds it at the draw. The class is tested here,
// which lets that method use a plain static_cast. Null is accepted and clears the record, after
// which an indexed draw stops the program.
void GLRasterizer::setIndices(qo::RefNoCount<IndexBuffer> buffer) {
    if (buffer.get() == mCurrentIndices.get()) return;
    if (buffer && !exactCast<GLIndexBuffer>(buffer.get()))
        qo::die("setIndices: not an index buffer of this device (pass the mesh's device buffer)");
    mCurrentIndices = buffer.get();
}

GLenum GLRasterizer::bindIndicesForDraw(GLenum& indexType, int& indexSize) {
    if (!mCurrentIndices) qo::die("indexed draw without an index buffer (setIndices)");
    auto* ib = static_cast<GLIndexBuffer*>(mCurrentIndices.get());
    switch (ib->format()) {
    case IF_UInt16: indexType = GL_UNSIGNED_SHORT, indexSize = 2; break;
    case IF_UInt32: indexType = GL_UNSIGNED_INT, indexSize = 4; break;
    default: qo::die("unsupported index buffer format");
    }
    // Bound already, with nothing staged: nothing to do.
    if (ib->glName() != mBoundElements || ib->uploadPending()) ib->bindBuffer();
    return indexType;
}

void GLRasterizer::drawIndexedPrimitive(PrimitiveType type, int baseVertex, int, int, int startIndex,
                                        int primitiveCount) {
    applyStateForDraw();
    noteDeviceEvent(mProfiler, "draw indexed prim", 1);
    if (baseVertex != 0) qo::die("unsupported operation: non-zero base_vertex_index");
    const PrimitiveInfo p = primitiveInfo(type);
    noteDeviceEvent(mProfiler, p.counter, primitiveCount);
    GLenum indexType;
    int indexSize;
    bindIndicesForDraw(indexType, indexSize);
    // Ten triangles from index 300 with 16-bit indices draw 30 elements starting at byte 600. With
    // an index buffer bound, OpenGL reads the pointer argument as a byte offset into it.
    glDrawElements(p.mode, primitiveCount * p.elements, indexType,
                   reinterpret_cast<const void*>(uintptr_t(startIndex) * uintptr_t(indexSize)));
    gl::check("glDrawElements");
}

void GLRasterizer::drawPrimitive(PrimitiveType type, int startVertex, int primitiveCount) {
    applyStateForDraw();
    noteDeviceEvent(mProfiler, "draw prim", 1);
    const PrimitiveInfo p = primitiveInfo(type);
    noteDeviceEvent(mProfiler, p.counter, primitiveCount);
    bindElementBuffer(0);
    // The count is in vertices, not primitives: 4 lines from vertex 10 read vertices 10 to 17.
    glDrawArrays(p.mode, startVertex, primitiveCount * p.elements);
    gl::check("glDrawArrays");
}

void GLRasterizer::drawIndexedBatch(PrimitiveType type, int baseVertex, int, int, int startIndex, int primitiveCount,
                                    int instanceCount) {
    applyStateForDraw();
    noteDeviceEvent(mProfiler, "draw indexed batches", 1);
    noteDeviceEvent(mProfiler, "draw indexed batch total", instanceCount);
    if (baseVertex != 0) qo::die("unsupported operation: non-zero base_vertex_index");
    const PrimitiveInfo p = primitiveInfo(type);
    // Widened before the multiplication: 100000 primitives in 50000 instances make 5000000000,
    // more than a 32-bit int holds.
    noteDeviceEvent(mProfiler, p.counter, (long long)primitiveCount * instanceCount);
    GLenum indexType;
    int indexSize;
    bindIndicesForDraw(indexType, indexSize);
    gl::DrawElementsInstancedARB(p.mode, primitiveCount * p.elements, indexType,
                                 reinterpret_cast<const void*>(uintptr_t(startIndex) * uintptr_t(indexSize)),
                                 instanceCount);
    gl::check("glDrawElementsInstanced");
}

void GLRasterizer::drawBatch(PrimitiveType type, int startVertex, int primitiveCount, int instanceCount) {
    applyStateForDraw();
    noteDeviceEvent(mProfiler, "draw batches", 1);
    noteDeviceEvent(mProfiler, "draw batch total", instanceCount);
    const PrimitiveInfo p = primitiveInfo(type);
    noteDeviceEvent(mProfiler, p.counter, primitiveCount);
    bindElementBuffer(0);
    gl::DrawArraysInstancedARB(p.mode, startVertex, primitiveCount * p.elements, instanceCount);
    gl::check("glDrawArraysInstanced");
}

void GLRasterizer::applyStateForDraw() {
    // Comes before the depth test below, because sDepthEnabled has to reflect the depth state this
    // draw uses.
    applyDirtyState();
    // A draw with the depth test on gets the target's depth when the target makes it on demand;
    // making it binds its texture, so the draw's textures go back to their units.
    if (GlHalDepthState::sDepthEnabled && mCurrentTarget &&
        static_cast<GLRenderTarget*>(mCurrentTarget.get())->needDepth())
        applyDirtyState();
}

qo::Ref<Fence> GLRasterizer::addFence() { return qo::Ref<Fence>(new GLFence()); }

// [SECTION] Presenter

void GLRasterizer::GLPresenter::present() {
    auto* target = static_cast<GLRenderTarget*>(mDevice->mDefaultTarget.get());
    // Null until the first resize, when there is no picture to show.
    if (!target) return;
    mDevice->copyToWindow(target);
    // Kept until the next present, also when a resize replaces the back buffer in between.
    mDevice->mShownTarget = target;
}

// Leaves the window framebuffer bound while mCurrentTarget still names the target. Drawing into
// that target again has to go through beginScene, which drops the record; otherwise
// setRenderTarget would return early and the draws would land in the window.
void GLRasterizer::copyToWindow(GLRenderTarget* target) {
    target->setViewport(qo::Rect<int>{0, 0, target->width(), target->height()});
    setRenderTarget(target);
    if (target->framebuffer())
        target->copy(0, nullptr, 0, CLEAR_Color, 0, 0, 0, 0, target->width(), target->height(), TF_AllNearest);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    gl::check("presenter copy to the window");
}

// Copies the picture presented last to the window again without drawing a new one, from the target
// that present kept. Returns false, with nothing copied, when nothing has been presented yet or
// the target has no framebuffer.
bool GLRasterizer::presentShownAgain() {
    auto* target = static_cast<GLRenderTarget*>(mShownTarget.get());
    if (!target || !target->framebuffer()) return false;
    copyToWindow(target);
    return true;
}

} // namespace tesk::ras
