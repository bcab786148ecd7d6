/*
 * Connects the device to scenes, viewports, effects and textures, and draws the frame. Viewports
 * form a stack whose last entry is on top; present walks it downwards to find what is visible,
 * then renders upwards. Textures made here wrap device textures, and materials must go through
 * getRasterizerMaterial to have the wrappers replaced before the device sees them. Quad buffers
 * lent out for drawing stay reserved until the next present that gets past beginScene. The list of
 * textures is shared state guarded by mTextureLock.
 */
#include "tesk/rasren.h"

#include <algorithm>
#include <memory>

#include "qo/die.h"
#include "qo/json.h"
#include "qo/log.h"
#include "qo/region.h"
#include "tesk/filesystem.h"
#include "tesk/rasren_private/rasren_effect.h"
#include "tesk/rasren_private/rasren_char_bitmap_cache.h"
#include "tesk/rasren_private/rasren_font_bitmap_memo.h"
#include "tesk/rasren_private/rasren_lighting_engine.h"
#include "tesk/rasren_private/rasren_render_chain.h"
#include "tesk/rasren_private/rasren_scene.h"
#include "tesk/rasren_private/rasren_scene_viewport.h"
#include "tesk/rasren_private/rasren_virtual_texture_engine.h"
#include "tesk/rasren_private/rasren_virtual_texture_fill.h"
#include "tesk/rasterizer.h"
#include "tesk/shapes.h"

namespace tesk {

// [SECTION] Construction and destruction

RasRen::RasRen(ras::Rasterizer* rasterizer, Presenter* presenter, qo::RefNoCount<Filesystem> filesystem,
               Profiler& profiler)
    : RasMeshFactory(rasterizer),
      mRasterizer(rasterizer),
      mPresenter(presenter),
      mFilesystem(filesystem),
      mProfiler(profiler),
      mTextureLock(new qo::SharedMutex(qo::SharedMutex::Recursive)) {
    mEffects.max_load_factor(1.0f);
    // Receives this renderer before the material library, the bitmap caches and the virtual
    // texture engine are created, so its constructor must not rely on them.
    mLightingEngine = new RasRenLightingEngine(this);
    // Has to exist before the two bitmap caches below, which are given the library.
    mMaterialLibrary = createMaterialLibrary();
    mFontBitmapMemo = new FontBitmapMemo(getTextureFactory(), mMaterialLibrary);
    mCharBitmapCache = new CharBitmapCache(getTextureFactory(), mMaterialLibrary);
    if (mRasterizer->capabilities & ras::CAP_AdvancedVirtualTexturing)
        mVirtualTextureEngine = new RasRenVirtualTextureEngineAdvanced(this);
    else
        mVirtualTextureEngine = new RasRenVirtualTextureEngineDownlevel(this);
    mVirtualTextureEngine->setCacheSize(4096, 4096, 128);
}

// Scenes and textures may still be referenced by callers, so they are orphaned first, while the
// engines and the device pointer are still usable. Both loops end only because orphan takes the
// object off its list; an orphan that left it there would loop forever.
RasRen::~RasRen() {
    while (RasRenScene* s = mScenes.front()) s->orphan();
    {
        // Held over the whole loop so that no texture is added or removed between reading the
        // front and orphaning it.
        std::lock_guard<qo::SharedMutex> lock(*mTextureLock);
        while (RasRenTexture* t = mTextures.front()) t->orphan();
    }
    mDownloadChain = nullptr;
    mQuadMesh = nullptr;
    mUsedQuadIndexBuffers.clear();
    mFreeQuadIndexBuffers.clear();
    mUsedQuadVertexBuffers.clear();
    mFreeQuadVertexBuffers.clear();
    delete mLightingEngine;
    delete mVirtualTextureEngine;
    delete mCharBitmapCache;
    delete mFontBitmapMemo;
    // Released only after both bitmap caches are deleted, since they were built with a pointer to
    // it.
    releaseMaterialLibrary(mMaterialLibrary);
    mViewportStack.clear();
    mEffects.clear();
}

// Nothing here keeps the new renderer, so its lifetime is the caller's concern. The device must
// outlive it, because the renderer stores only a plain pointer.
ren::Renderer* createRasterRenderer(ras::Rasterizer* rasterizer, Presenter* presenter,
                                    qo::RefNoCount<Filesystem> filesystem, Profiler& profiler) {
    return new RasRen(rasterizer, presenter, filesystem, profiler);
}

// [SECTION] Renderer interface

qo::ClipSpaceConvention RasRen::getClipSpaceConvention() { return mRasterizer->getClipSpaceConvention(); }

ren::VirtualTextureEngine* RasRen::getVirtualTextureEngine() { return mVirtualTextureEngine; }

qo::Ref<ren::Scene> RasRen::createScene() {
    auto* scene = new RasRenScene(this);
    // Listed so that the destructor can orphan a scene that is still alive then.
    mScenes.append(scene);
    return qo::Ref<ren::Scene>(scene);
}

// A missing file is logged and skipped, and a document without an "effects" array is ignored
// silently. An entry without a name stops the program, and so does a name already loaded: effects
// add up over calls, so two files cannot define the same one.
void RasRen::loadEffects(const std::string& path) {
    std::unique_ptr<File> file(mFilesystem->open(path, nullptr));
    if (!file) {
        QO_LOG_INFO << "Failed to load effect file " << path;
        return;
    }
    QO_LOG_INFO << "Loading effects from file " << path;
    qo::Json root;
    {
        FileStream stream(file.get(), false);
        root = qo::Json::readFrom(stream);
    }
    if (!root.isObject()) return;
    const qo::Json effects = root.get("effects");
    if (!effects.isArray()) return;
    for (size_t i = 0; i < effects.arrayLength(); ++i) {
        const qo::Json element = effects.get(i);
        if (!element.isObject() || !element.hasKey("name")) qo::die("Invalid effect data.");
        const std::string name = element.get("name").asString("null");
        if (mEffects.count(name)) qo::dief("Duplicate effect %s", name.c_str());
        qo::Ref<RasRenEffect> effect(new RasRenEffect(mRasterizer, mFilesystem.get()));
        // Most effects of the bundle files are never drawn by a given program; their shaders
        // are built when first asked for.
        effect->loadFromJson(element, TechniqueBuild::AtFirstUse);
        mEffects.emplace(name, effect);
    }
}

qo::Ref<ren::RenderChain> RasRen::createRenderChain(qo::RefNoCount<ren::SceneViewport> viewport,
                                                    float resolutionScale, bool hdr, qo::Ref<Texture> texture) {
    // The cast gives null for a null viewport as well as for one of another type, and the chain is
    // then built without a viewport, as enableDownloadTarget does on purpose.
    auto* own = dynamic_cast<RasRenSceneViewport*>(viewport.get());
    return qo::Ref<ren::RenderChain>(new RasRenRenderChain(this, own, resolutionScale, hdr, texture));
}

qo::Ref<ren::SceneViewport> RasRen::createSceneViewport(const qo::Rect<int>& rect, qo::RefNoCount<ren::Scene> scene) {
    return qo::Ref<ren::SceneViewport>(new RasRenSceneViewport(rect, dynamic_cast<RasRenScene*>(scene.get())));
}

// Pops one at a time so that references are dropped from the top of the stack down, an order that
// vector::clear does not promise.
void RasRen::clearViewportStack() {
    while (!mViewportStack.empty()) mViewportStack.pop_back();
}

// Puts the viewport on top. One already in the stack is moved, not duplicated: adding A to A, B, C
// gives B, C, A.
void RasRen::addViewport(qo::RefNoCount<ren::Viewport> viewport) {
    qo::Ref<RasRenViewport> own(dynamic_cast<RasRenViewport*>(viewport.get()));
    if (!own) return;  // the stack never holds an empty entry
    auto it = std::find(mViewportStack.begin(), mViewportStack.end(), own);
    // The reference in own keeps the viewport alive between this erase and the push below.
    if (it != mViewportStack.end()) mViewportStack.erase(it);
    mViewportStack.push_back(own);
}

// A viewport that is null, of another type or not in the stack is ignored.
void RasRen::removeViewport(qo::RefNoCount<ren::Viewport> viewport) {
    auto* own = dynamic_cast<RasRenViewport*>(viewport.get());
    if (!own) return;
    auto it = std::find_if(mViewportStack.begin(), mViewportStack.end(),
                           [own](const qo::Ref<RasRenViewport>& v) { return v.get() == own; });
    if (it != mViewportStack.end()) mViewportStack.erase(it);
}

// When beginScene refuses, the frame is dropped whole: no quad buffer is recycled, nothing is
// drawn and the presenter is not called.
void RasRen::present() {
    if (!mRasterizer->beginScene()) return;
    // Buffers lent since the last recycling become free again. Those requested by the render calls
    // below stay on the used lists until the next frame, so no buffer is handed out twice within
    // one.
    for (auto& b : mUsedQuadVertexBuffers) mFreeQuadVertexBuffers.push_back(std::move(b));
    mUsedQuadVertexBuffers.clear();
    for (auto& b : mUsedQuadIndexBuffers) mFreeQuadIndexBuffers.push_back(std::move(b));
    mUsedQuadIndexBuffers.clear();

    int w = 0, h = 0;
    mRasterizer->getBackbufferSize(w, h);
    // The part of the back buffer not yet hidden by an opaque viewport, seen from the top. With a
    // back buffer of 1280 by 720 and an opaque viewport of that size on top, it is empty after the
    // first step: nothing beneath is rendered and no clear is needed.
    qo::Region uncovered(qo::Rect<int>{0, 0, w, h});
    std::vector<RasRenViewport*> visible;
    for (auto it = mViewportStack.rbegin(); it != mViewportStack.rend(); ++it) {
        RasRenViewport* v = it->get();
        if (qo::intersection(uncovered, qo::Region(v->rect())).empty()) continue;
        visible.push_back(v);
        // A viewport that is not opaque subtracts nothing, so whatever lies under it is still
        // rendered.
        if (v->getOpaque()) uncovered.differenceWith(v->rect());
        if (uncovered.empty()) break;
    }
    // An opaque viewport of 1280 by 600 at the top of a 1280 by 720 back buffer leaves a strip of
    // 120 rows, which would otherwise keep old contents.
    if (!uncovered.empty()) {
        // Viewports leave the back buffer's drawing rectangle at their own; the clear covers all.
        if (qo::Ref<ras::RenderTarget> target = mRasterizer->getDefaultRenderTarget()) target->setViewport({0, 0, w, h});
        mRasterizer->clear(ras::CLEAR_Color | ras::CLEAR_Depth | ras::CLEAR_Stencil, qo::Color4f(0, 0, 0, 0), 1.0f, 0);
    }
    // Collected from the top down, so the reverse order draws lower viewports first and lets upper
    // ones cover or blend over them.
    for (auto it = visible.rbegin(); it != visible.rend(); ++it) (*it)->render();
    mRasterizer->endScene();
    // Comes after the scene has ended and before the presenter runs, while the default target
    // still holds this frame.
    if (mDownloadChain) mDownloadChain->doDownloadTargetCopy();
    if (mPresenter) mPresenter->present();
    mCharBitmapCache->prune();
}

// The download chain has no viewport and serves only to copy the default render target. Repeated
// enabling reuses it and passes on the new size; disabling drops it.
void RasRen::enableDownloadTarget(bool enable, int width, int height) {
    if (!enable) {
        mDownloadChain = nullptr;
        return;
    }
    if (!mDownloadChain) mDownloadChain = new RasRenRenderChain(this, nullptr, 1.0f, false, nullptr);
    mDownloadChain->useTargets(mRasterizer->getDefaultRenderTarget(), nullptr);
    mDownloadChain->enableDownloadTarget(true, width, height);
}

// Without an enabled download target the destination is left untouched.
void RasRen::downloadTarget(void* destination) {
    if (mDownloadChain) mDownloadChain->downloadTarget(destination);
}

// [SECTION] Factories

qo::Ref<Texture> RasRen::createTexture(TextureFormat format, int width, int height, int mips, TextureFilter filter,
                                       bool srgb, unsigned category) {
    return createTextureInternal(format, width, height, mips, filter, false, srgb, category);
}

qo::Ref<Texture> RasRen::createCubeTexture(TextureFormat format, int width, int height, int mips,
                                           TextureFilter filter, bool srgb, unsigned category) {
    return createTextureInternal(format, width, height, mips, filter, true, srgb, category);
}

qo::Ref<TextureBuffer> RasRen::createTextureBuffer(TextureFormat format, int count, bool dynamic, unsigned category) {
    // Comes straight from the device: it is neither wrapped nor put on mTextures, so textureCount
    // leaves it out.
    return mRasterizer->getTextureBufferFactory()->createTextureBuffer(format, count, dynamic, category);
}

qo::Ref<Texture> RasRen::createTextureInternal(TextureFormat format, int width, int height, int mips,
                                               TextureFilter filter, bool cube, bool srgb, unsigned category) {
    // The texture is given the renderer's own lock, the same one that guards the list. It is
    // constructed before the lock is taken, which covers only the append.
    auto* t = new RasRenTexture(this, mTextureLock.get(), format, width, height, mips, filter, cube, srgb, category);
    qo::Ref<Texture> result(t);
    std::lock_guard<qo::SharedMutex> lock(*mTextureLock);
    mTextures.append(t);
    return result;
}

size_t RasRen::textureCount() {
    std::lock_guard<qo::SharedMutex> lock(*mTextureLock);
    return mTextures.size();
}

// [SECTION] Quad mesh and quad buffers

qo::Ref<Mesh> RasRen::getQuadMesh() {
    // Built at the first request and shared from then on. There is no lock, so concurrent first
    // calls must be avoided.
    if (mQuadMesh) return mQuadMesh;
    MeshBuilder<VertexP3C4bT2> builder(this, true, BU_Static, 0);
    builder.setMaterial(Material());
    const qo::Color4b white(255, 255, 255, 255);
    // A unit square at z = 0 whose texture coordinates equal its x and y. The two triangles share
    // the diagonal from a to c and have the same winding.
    const VertexP3C4bT2 a{{0, 0, 0}, white, {0, 0}}, b{{1, 0, 0}, white, {1, 0}}, c{{1, 1, 0}, white, {1, 1}},
        d{{0, 1, 0}, white, {0, 1}};
    builder.addTri(a, b, c);
    builder.addTri(c, d, a);
    builder.flush();
    mQuadMesh = builder.meshes.front();
    return mQuadMesh;
}

// Lends a buffer until the next frame begins, creating one only when the free list is empty, so
// the pool grows to the largest number used in a frame. A reused buffer still has its old contents
// and must be filled before drawing.
qo::Ref<RasMeshVertexBuffer> RasRen::getQuadVertexBuffer() {
    qo::Ref<RasMeshVertexBuffer> b;
    if (!mFreeQuadVertexBuffers.empty()) {
        b = std::move(mFreeQuadVertexBuffers.back());
        mFreeQuadVertexBuffers.pop_back();
    } else {
        qo::Ref<VertexBuffer> made = createVertexBuffer(VF_Position3Color4bTexCoord2, kQuadBatchVertices, BU_Dynamic, 0);
        // The downcast holds because RasMeshFactory::createVertexBuffer wraps every buffer in a
        // RasMeshVertexBuffer.
        b = static_cast<RasMeshVertexBuffer*>(made.get());
    }
    mUsedQuadVertexBuffers.push_back(b);
    return b;
}

qo::Ref<RasMeshIndexBuffer> RasRen::getQuadIndexBuffer() {
    qo::Ref<RasMeshIndexBuffer> b;
    if (!mFreeQuadIndexBuffers.empty()) {
        b = std::move(mFreeQuadIndexBuffers.back());
        mFreeQuadIndexBuffers.pop_back();
    } else {
        // With 16-bit indices a batch can address at most 65536 vertices, a limit
        // kQuadBatchVertices has to respect.
        qo::Ref<IndexBuffer> made = createIndexBuffer(IF_UInt16, kQuadBatchIndices, BU_Dynamic, 0);
        b = static_cast<RasMeshIndexBuffer*>(made.get());
    }
    mUsedQuadIndexBuffers.push_back(b);
    return b;
}

// [SECTION] Effects, materials and textures for drawing

qo::Ref<RasRenEffect> RasRen::getRasRenEffect(const std::string& name, bool skinned) {
    // The skinned variant is a separate effect found by prefix: "glow" with skinned set looks up
    // "skinned_glow". There is no fallback to the plain effect, and callers get null when the key
    // is missing.
    const std::string key = (skinned ? std::string("skinned_") : std::string()) + name;
    auto it = mEffects.find(key);
    if (it == mEffects.end()) {
        QO_LOG_INFO << "Error! Failed to find effect " << key;
        return nullptr;
    }
    return it->second;
}

// Works on a copy, so the caller's material keeps its own textures and the loop can walk the
// original's parameters while the copy's are replaced. A texture made by the device's own factory
// passes through unchanged; one from any other factory stops the program.
Material RasRen::getRasterizerMaterial(const Material& material) {
    Material copy = material;
    if (material.defined()) {
        for (const auto& [name, texture] : material.textureParams()) {
            if (!texture) {
                copy.setTexture(name, nullptr);
            } else if (texture->factory() == getTextureFactory()) {
                copy.setTexture(name, static_cast<RasRenTexture*>(texture.get())->rasterizerTexture().get());
            } else if (texture->factory() != mRasterizer->getTextureFactory()) {
                qo::die("Texture didn't originate with this renderer");
            }
        }
    }
    // Done last, after all textures have been replaced, and for an undefined material too.
    copy.freeze();
    return copy;
}

// The same replacement for a single texture, except that one from an unknown factory is returned
// as it is instead of stopping the program.
qo::Ref<Texture> RasRen::getRasterizerTexture(qo::RefNoCount<Texture> texture) {
    if (!texture) return nullptr;
    if (texture->factory() == getTextureFactory())
        return static_cast<RasRenTexture*>(texture.get())->rasterizerTexture().get();
    return texture.get();
}

} // namespace tesk
