/*
 * Draws one rectangular view of a scene, one frame per render() call. A frame starts from the view
 * and projection matrices, culls the scene's packed entries into a list of draw calls, adds text
 * and UI quads, sorts, and splits the result into sky, lit, opaque and transparent lists. Those
 * lists then go through renderMeshes in a fixed order, with lighting and render chain hooks
 * between them. The frustum is built in render() before culling reads it, and the eye position is
 * derived lazily from the view matrix. Glyph quads are remembered between frames and reused while
 * nothing they depend on has changed.
 */
#include "tesk/rasren_private/rasren_scene_viewport.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "qo/die.h"
#include "tesk/profiler.h"
#include "tesk/rasren.h"
#include "tesk/rasren_private/rasren_batched_mesh_group.h"
#include "tesk/rasren_private/rasren_char_bitmap_cache.h"
#include "tesk/rasren_private/rasren_effect.h"
#include "tesk/rasren_private/rasren_lighting_engine.h"
#include "tesk/rasren_private/rasren_lod_group.h"
#include "tesk/rasren_private/rasren_mesh_instance.h"
#include "tesk/rasren_private/rasren_occluder.h"
#include "tesk/rasren_private/rasren_quad_builder.h"
#include "tesk/rasren_private/rasren_render_chain.h"
#include "tesk/rasren_private/rasren_scene.h"
#include "tesk/rasren_private/rasren_text_instance.h"
#include "tesk/rasren_private/rasren_ui_quad_instance.h"
#include "tesk/rasren_private/rasren_virtual_texture_engine.h"
#include "tesk/rasterizer.h"

namespace tesk {

// Position i here is the name behind mBindingSlots[i], so the order has to match the SLOT_
// constants exactly. A name inserted in only one of the two places would shift the slots after it
// and send values to the wrong shader parameters.
const char* const RasRenSceneViewport::kSlotNames[SLOT_Count] = {
    "WorldTransform", "WorldViewTransform", "WorldViewProjTransform", "ViewTransform", "ViewProjTransform",
    "ProjTransform",  "SkyboxTransform",    "SkyboxTexture",          "WorldTransformArray", "BatchTransforms",
    "BatchIndices",   "cameraPos",          "Time",                   "PostSourceTexture",   "lightPositionOnScreen"};

namespace {

// Profiler names: the profiler keys its counters by address.
const char* const kCullOccluder = "cull occluder";
const char* const kCullFrustum = "cull frustum";
const char* const kCullPass = "cull (pass)";
const char* const kUnrolledBatches = "unrolled batches";
const char* const kUnrolledBatchCount = "unrolled batch count";

// The translation by half a pixel that devices with the offset need, for a w x h viewport.
qo::Mat4x4f halfPixelOffset(int w, int h) {
    // Clip space spans 2 units across w pixels, so one pixel is 2/w wide and half of one is 1/w. A
    // viewport of 800 x 600 moves by -1/800 in x and +1/600 in y. The translation is applied after
    // the projection, which makes the shift the same on screen at every depth once multiplied by
    // w.
    return qo::Mat4x4f::scaleTranslation({1, 1, 1}, {-1.0f / float(w), 1.0f / float(h), 0});
}

// A technique can exist without a program, so both are tested before its parameter or texture
// block is touched.
bool usable(const RasRenTechnique* t) { return t && t->program(); }

} // namespace

RasRenSceneViewport::RasRenSceneViewport(const qo::Rect<int>& rect, qo::RefNoCount<RasRenScene> scene)
    : RasRenViewport(rect), mScene(scene) {
    // Slots come from the scene's rasterizer, so they can be looked up only after mScene has been
    // initialised above.
    updateBindingSlots();
}

RasRenSceneViewport::~RasRenSceneViewport() {
    // The application may keep the chain longer than the viewport.
    if (mRenderChain && mRenderChain->viewport() == this) mRenderChain->forgetViewport();
}

// [SECTION] Settings

void RasRenSceneViewport::updateBindingSlots() {
    // Accepts a missing scene, renderer or binding table: the slots then become -1 instead of
    // keeping numbers from a previous device.
    RasRen* renderer = mScene ? mScene->renderer() : nullptr;
    MaterialBindingTable* table = renderer ? renderer->rasterizer()->getBindingTable() : nullptr;
    for (int i = 0; i < SLOT_Count; ++i) mBindingSlots[i] = table ? table->getSlot(kSlotNames[i]) : -1;
}

void RasRenSceneViewport::setRect(const qo::Rect<int>& r) {
    // The base class stores the new rectangle first, so the chain is rebound with the new size
    // already readable through rect().
    RasRenViewport::setRect(r);
    if (mRenderChain && mScene && mScene->renderer())
        mRenderChain->bindToResultTarget(mScene->renderer()->rasterizer()->getDefaultRenderTarget());
}

void RasRenSceneViewport::setRenderChain(qo::RefNoCount<RasRenRenderChain> chain) { mRenderChain = chain.get(); }

void RasRenSceneViewport::showScene(RasRenScene* scene) { mScene = scene; }

void RasRenSceneViewport::setSkyboxBackground(qo::RefNoCount<Texture> texture, const qo::Quatf& orientation) {
    mSkyboxTexture = texture.get();
    mSkyboxOrientation = orientation;
}

void RasRenSceneViewport::setScene(qo::RefNoCount<ren::Scene> s) {
    // A scene of another implementation fails the cast and leaves mScene null. render() then
    // returns at once, and the slots looked up below become -1.
    auto* own = dynamic_cast<RasRenScene*>(s.get());
    if (own != mScene.get()) mScene = own;
    updateBindingSlots();
}

void RasRenSceneViewport::setViewMatrix(const qo::Mat4x4f& m) {
    mView = m;
    // The inverse is put off until refreshEye(), so setting the matrix several times before a
    // frame costs one inversion. Code that reads mEyePosition or mEyeAxis has to call refreshEye()
    // first.
    mEyeDirty = true;
}

void RasRenSceneViewport::refreshEye() {
    if (!mEyeDirty) return;
    // The inverse view matrix maps camera space to world space. With column vectors, elements 12
    // to 14 hold its translation, which is where the camera origin lands, and elements 8 to 10
    // hold the world image of the camera's z axis.
    const qo::Mat4x4f inverse = mView.inverse();
    mEyePosition = {inverse[12], inverse[13], inverse[14]};
    // The camera looks along its negative z axis: the world image of (0, 0, -1).
    mEyeAxis = qo::normalize(qo::Vec3<float>{-inverse[8], -inverse[9], -inverse[10]});
    mEyeDirty = false;
    ++mEyeRefreshes;
}

void RasRenSceneViewport::setProjectionMatrix(const qo::Mat4x4f& m) {
    mProjection = m;
    // Near and far are recovered by unprojecting the centre of the clip planes z = -1 and z = 1
    // and dividing by w. Camera space looks down negative z, so the absolute value turns the
    // results into distances.
    const qo::Mat4x4f inverse = m.inverse();
    const qo::Vec4<float> n = qo::mul(inverse, qo::Vec4<float>{0, 0, -1, 1});
    const qo::Vec4<float> f = qo::mul(inverse, qo::Vec4<float>{0, 0, 1, 1});
    mNearDistance = std::fabs(n.z / n.w);
    mFarDistance = std::fabs(f.z / f.w);
    // An orthographic matrix has the bottom row (0, 0, 0, 1), which gives a sum of 0. A usual
    // perspective matrix has (0, 0, -1, 0), giving 1 + 1 = 2. The small tolerance absorbs
    // rounding. The result decides which kind of occluder culler getCulledMeshes() builds.
    const float dw = m[15] - 1.0f;
    mOrthographic = m[3] * m[3] + m[7] * m[7] + m[11] * m[11] + dw * dw < 0.0001f;
}

void RasRenSceneViewport::setVisualization(ren::Visualization v) {
    mVisualization = v;
    if (mRenderChain) mRenderChain->setVisualization(v);
    if (v == ren::VIS_Occluders && mScene) mScene->toggleVisualizeOccluders();
}

void RasRenSceneViewport::toggleFeedbackBufferPip() {
    if (!mRenderChain || !mScene || !mScene->renderer()) return;
    // -1 means the pictures are not shown. Both ids are set and reset together, so testing one of
    // them is enough.
    if (mFeedbackPip == -1) {
        auto* engine = static_cast<RasRenVirtualTextureEngine*>(mScene->renderer()->getVirtualTextureEngine());
        qo::RefNoCount<ras::RenderTarget> feedback = engine ? engine->getFeedbackBuffer() : nullptr;
        qo::RefNoCount<Texture> texture = feedback ? feedback->getTexture(0) : nullptr;
        // Both pictures show the same feedback texture, the second through a technique for its
        // alpha. With a rectangle from 0 to 900 in y, h is 300: the first covers 0 to 300 and the
        // second 325 to 625.
        const int h = rect().y1 / 3;
        mFeedbackPip = mRenderChain->addPip({rect().x0, rect().y0, rect().x1 / 3, rect().y1 / 3}, texture, "Default");
        mFeedbackAlphaPip = mRenderChain->addPip({rect().x0, rect().y0 + h + 25, rect().x1 / 3, 2 * h + 25}, texture,
                                                 "PostCopyAlpha");
    } else {
        mRenderChain->removePip(mFeedbackPip);
        mRenderChain->removePip(mFeedbackAlphaPip);
        mFeedbackPip = mFeedbackAlphaPip = -1;
    }
}

// Builds the same matrix as render() does for the main view, so the page mapping pass covers the
// same pixels as the later draws. It needs a scene that still has its renderer.
qo::Mat4x4f RasRenSceneViewport::getDefaultViewProj() const {
    ras::Rasterizer* device = mScene->renderer()->rasterizer();
    qo::Mat4x4f p = mProjection;
    if (device->needHalfPixelOffset()) p = qo::mul(halfPixelOffset(rect().width(), rect().height()), mProjection);
    return qo::mul(p, mView);
}

// [SECTION] Culling

void RasRenSceneViewport::getCulledMeshes(DrawList& out) {
    Profiler& profiler = mScene->renderer()->profiler();
    // Brings eye position and axis up to date before the occluder cullers and the level of detail
    // choice use them. mFrustum is not refreshed here: render() has to initialise it before this
    // call.
    refreshEye();
    const qo::Vec3<float> eye = mEyePosition;
    // One culler per occluder, built once per frame. Under an orthographic projection the lines of
    // sight are parallel, so the sphere and the viewing axis suffice; under perspective the hidden
    // region depends on where the eye is.
    std::vector<qo::Ref<RasRenOccluder::Culler>> cullers;
    cullers.reserve(mScene->occluders().size());
    for (const auto& o : mScene->occluders())
        cullers.push_back(mOrthographic ? RasRenOccluder::SphereOrthoCuller::make(o->sphere(), mEyeAxis)
                                       : RasRenOccluder::SphereProjectionCuller::make(o->sphere(), eye));
    // Counted here and noted once: the totals are what the profiler shows.
    long long occluded = 0, outside = 0, passed = 0;
    qo::Vec3<float> corners[8];
    RasRenCullPlane::make(mFrustum, mCullPlanes);
    // First the tests, down the scene's packed entries; then the survivors' draw calls, in the
    // same order, fetched ahead.
    RasRenCullList& list = mScene->cullList();
    // Entries and gates are parallel arrays: index i means the same instance in both. The gate
    // holds the small, often changing state that decides whether the larger entry has to be read
    // at all.
    std::vector<RasRenCullEntry>& entries = list.entries();
    std::vector<RasRenCullGate>& gates = list.gates();
    // A number standing for the current frustum. Gates store it beside their verdict, so a camera
    // at rest can reuse last frame's frustum tests.
    const uint32_t planes = list.planesSeen(mFrustum);
    // Indices are collected instead of draw calls, so that the second loop can look ahead and
    // prefetch the calls of entries still to come.
    mPassed.clear();
    for (const RasRenCullList::Span& span : list.spans()) {
        // The level is chosen once per group from the eye position and shared by the whole span,
        // so the members of a group switch detail together.
        const int level = span.group->CalculateLODLevel(eye);
        for (uint32_t i = span.begin; i < span.end; ++i) {
            RasRenCullGate& g = gates[i];
            // A foreign entry is refilled from its instance before anything else is read, since
            // the level limits tested next live in the same gate.
            if (g.flags & RasRenCullGate::kForeign) list.fill(i, *entries[i].instance);
            // Both limits are inclusive: an entry with limits 1 and 2 is kept at levels 1 and 2
            // and dropped at 0 and 3. Entries dropped here do not appear in any of the three
            // profiler totals.
            if (level < g.lodMin || level > g.lodMax) continue;
            // Bounds are recomputed after the level test, so moving objects at an unused level of
            // detail do not pay for it. It has to happen before the corners and the frustum test
            // below read them.
            if (g.flags & RasRenCullGate::kBoundsDirty) list.fillBounds(i);
            // Entries without this flag skip both tests and count as passed.
            if (g.flags & RasRenCullGate::kWorld) {
                const RasRenCullEntry& e = entries[i];
                bool hidden = false;
                if (!cullers.empty()) {
                    // The eight corners are built once and shared by the cullers, and not at all
                    // in a scene without occluders. One culler hiding the whole box is enough, so
                    // the search stops at the first.
                    e.buildCorners(corners);
                    for (const auto& c : cullers)
                        if (c->isConvexPointSetOccluded(corners, 8)) {
                            hidden = true;
                            break;
                        }
                }
                if (hidden) {
                    ++occluded;
                    continue;
                }
                // The verdict is recomputed only when the frustum number differs from the stored
                // one. It also depends on the entry's bounds, so whatever changes those must make
                // verdictFor stale. Occlusion is not cached this way, because occluders can move
                // while the frustum stays put.
                if (g.verdictFor != planes) {
                    g.verdict = e.meetsFrustum(mFrustum, mCullPlanes);
                    g.verdictFor = planes;
                }
                if (!g.verdict) {
                    ++outside;
                    continue;
                }
            }
            ++passed;
            mPassed.push_back(i);
        }
    }
    // Calls lie apart in memory and take a miss each: fetch far enough ahead to cover it.
    constexpr size_t kAhead = 8;
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    for (size_t n = 0; n < mPassed.size(); ++n) {
        const uint32_t i = mPassed[n];
        const RasRenCullEntry& e = entries[i];
        RasRenCullGate& g = gates[i];
        // Every call's distance is already +infinity and the entry knows which have effects:
        // the calls need not be read (a still scene without distance sorting).
        if ((g.flags & (RasRenCullGate::kCallsAtInfinity | RasRenCullGate::kEffectMask)) ==
            (RasRenCullGate::kCallsAtInfinity | RasRenCullGate::kEffectMask)) {
            // Each set bit is the index of a call with an effect. ctz finds the lowest one and
            // mask & (mask - 1) clears it: a mask of 22 (binary 10110) yields calls 1, 2 and 4,
            // then reaches 0. The order is the same as in the full loop below.
            for (uint32_t mask = e.effectMask; mask; mask &= mask - 1) out.push_back(e.calls + __builtin_ctz(mask));
            continue;
        }
        // The bound leaves the last eight survivors without a prefetch, as nothing lies that far
        // ahead of them.
        if (n + kAhead < mPassed.size()) {
            // The effect is on a call's first line, the sort distance on its second.
            const char* calls = reinterpret_cast<const char*>(entries[mPassed[n + kAhead]].calls);
            __builtin_prefetch(calls);
            __builtin_prefetch(calls + 64);
        }
        const bool sorted = g.flags & RasRenCullGate::kDistanceSort;
        // The squared distance orders objects the same way as the distance and saves a square
        // root. The bias is added to the square, so it is in squared units too. Unsorted entries
        // share infinity, which leaves their relative order to the sorter's other criteria.
        const float distance = sorted ? qo::lengthSquared(e.centre - eye) + e.distanceBias : kInfinity;
        for (RasRenDrawCall* d = e.calls, *end = e.calls + e.callCount; d != end; ++d) {
            // Written only when it changed: a still scene leaves the calls' lines clean.
            if (!(d->sortDistance == distance)) d->sortDistance = distance;
            if (d->effect) out.push_back(d);
        }
        // Set after the loop has brought the entry's calls to infinity. From then on the short
        // path above can skip them, provided the effect mask is known as well.
        if (!sorted) g.flags |= RasRenCullGate::kCallsAtInfinity;
    }
    if (occluded) profiler.noteEvent(kCullOccluder, occluded);
    if (outside) profiler.noteEvent(kCullFrustum, outside);
    if (passed) profiler.noteEvent(kCullPass, passed);
}

// [SECTION] Draw calls

int RasRenSceneViewport::renderMeshes(DrawList& calls, const qo::Mat4x4f& viewProj, qo::StringRange technique,
                                      const PerCall& perCall) {
    if (calls.empty()) return 0;
    RasRen* renderer = mScene->renderer();
    ras::Rasterizer* device = renderer->rasterizer();
    Profiler& profiler = renderer->profiler();
    auto* vt = static_cast<RasRenVirtualTextureEngine*>(renderer->getVirtualTextureEngine());
    refreshEye();
    // An empty technique name means "Default" for plain calls, but "Batch" for batched ones. With
    // "PageMapping" the two names are "PageMapping" and "PageMappingBatch".
    const std::string plainName = technique.empty() ? std::string("Default") : technique.str();
    const std::string batchName = technique.str() + "Batch";
    const int* slot = mBindingSlots;

    // The previous values let consecutive calls share device state, which is why sorted input
    // draws faster. They start out null on each invocation, so nothing is assumed about what
    // earlier passes left bound.
    RasRenEffect* previousEffect = nullptr;
    bool previousBatched = false, found = false, hardware = false, first = true;
    const RasMeshIndexBuffer* previousIndices = nullptr;
    const RasMeshVertexBuffer* previousVertices = nullptr;
    const BoundParameterBlock* previousParams = nullptr;
    const float time = float(mScene->time());
    int submitted = 0;
    // The technique of the current run of calls, its parameters and which transforms it takes.
    RasRenTechnique* t = nullptr;
    ras::HalParameterBlock* params = nullptr;
    bool takesWorldViewProj = false, takesWorld = false, takesWorldView = false;

    for (size_t i = 0; i < calls.size(); ++i) {
        const RasRenDrawCall* d = calls[i];
        // The calls lie in their owners' memory, apart from each other: fetch a little ahead
        // (a draw takes long enough; lines fetched further ahead are gone again by their turn).
        // What drawing reads of a call is on its first line.
        if (i + 2 < calls.size()) __builtin_prefetch(calls[i + 2]);
        if (i + 1 < calls.size()) __builtin_prefetch(calls[i + 1]->transforms);
        const bool batched = d->batchCount > 0;
        // A new run starts when the effect changes or when batched and plain calls meet, because
        // both choose the technique. The flag covers the first call, whose values could otherwise
        // equal the initial ones and leave t null.
        if (first || d->effect != previousEffect || batched != previousBatched) {
            first = false;
            previousEffect = d->effect;
            previousBatched = batched;
            t = nullptr;
            if (batched) {
                t = d->effect->findTechnique(batchName);
                // Drawing by hardware instancing needs both a batch technique and textures holding
                // the instance transforms. If the batch technique is not usable, the plain one
                // takes over and the instances are drawn one by one further down.
                hardware = usable(t) && !d->batchTextures.empty();
                if (!usable(t)) t = d->effect->findTechnique(plainName);
            } else {
                t = d->effect->findTechnique(plainName);
                hardware = false;
            }
            // The outcome is kept for the whole run: later calls with the same effect are skipped
            // through the else branch without another lookup.
            found = usable(t);
            if (!found) continue;
            d->effect->selectTechnique(t->name());
            params = t->program()->parameterBlock.get();
            // Asked once per run, so that matrix products a program does not take are not computed
            // for every object.
            takesWorldViewProj = params->hasSlot(slot[SLOT_WorldViewProjTransform]);
            takesWorld = params->hasSlot(slot[SLOT_WorldTransform]);
            takesWorldView = params->hasSlot(slot[SLOT_WorldViewTransform]);
            params->setVector(slot[SLOT_CameraPos], {mEyePosition.x, mEyePosition.y, mEyePosition.z, 1.0f});
            params->setMatrix(slot[SLOT_ViewTransform], mView);
            params->setMatrix(slot[SLOT_ViewProjTransform], viewProj);
            params->setMatrix(slot[SLOT_ProjTransform], mProjection);
            params->setVector(slot[SLOT_Time], {time, 0, 0, 0});
            if (vt && d->effect->virtualTextured()) vt->bindEffect(d->effect);
            // Material parameters were applied to the previous technique's program. Forgetting the
            // block forces them to be applied again, even if the next call shares it.
            previousParams = nullptr;
        } else if (!found) {
            continue;
        }

        // A call without an index buffer leaves the last one bound, which is harmless because it
        // is drawn through the non-indexed functions below.
        if (d->indexBuffer && d->indexBuffer != previousIndices) {
            device->setIndices(d->indexBuffer->deviceBuffer.get());
            previousIndices = d->indexBuffer;
        }
        if (d->vertexBuffer != previousVertices) {
            device->setStreamSource(d->vertexBuffer);
            previousVertices = d->vertexBuffer;
        }
        if (d->parameterBlock.get() != previousParams) {
            t->setParameters(d->parameterBlock.get(), true, true);
            previousParams = d->parameterBlock.get();
        }

        // Object transforms.
        if (d->vertexBuffer->formatInfo->bones < 0) {
            // No transform means the vertices are used as world coordinates, so the world matrix
            // is the identity. An unrolled batch skips this, as its loop below sets these three
            // matrices for each instance.
            if (d->transformCount == 0) {
                if (hardware || !batched) {
                    params->setMatrix(slot[SLOT_WorldViewProjTransform], viewProj);
                    params->setMatrix(slot[SLOT_WorldTransform], qo::Mat4x4f::identity());
                    params->setMatrix(slot[SLOT_WorldViewTransform], mView);
                }
            } else {
                // Products only for the slots the program has.
                const qo::Mat4x4f& w = d->transforms[0];
                if (takesWorldViewProj) params->setMatrix(slot[SLOT_WorldViewProjTransform], qo::mul(viewProj, w));
                if (takesWorld) params->setMatrix(slot[SLOT_WorldTransform], w);
                if (takesWorldView) params->setMatrix(slot[SLOT_WorldViewTransform], qo::mul(mView, w));
            }
        } else {
            const int bones = d->vertexBuffer->boneCount;
            // The shader indexes by bone, so a short list is padded to the full bone count. With 2
            // transforms and 4 bones it receives T0, T1, T0, T0; with none, four identities. The
            // member buffer keeps its memory between calls.
            if (d->transformCount < bones) {
                mScratch.assign(d->transforms, d->transforms + d->transformCount);
                const qo::Mat4x4f fill = d->transformCount > 0 ? d->transforms[0] : qo::Mat4x4f::identity();
                mScratch.resize(size_t(bones), fill);
                params->setMatrixArray(slot[SLOT_WorldTransformArray], mScratch.data(), bones);
            } else {
                params->setMatrixArray(slot[SLOT_WorldTransformArray], d->transforms, d->transformCount);
            }
        }

        // Runs after the technique and transforms are set and before the first draw, so a callback
        // can still add lights or page data for this call. A batch gets one callback, not one per
        // instance.
        perCall(*d);

        const bool indexed = d->indexBuffer != nullptr;
        const int vertexCount = d->vertexBuffer->vertexCount;
        if (hardware) {
            const int textures = int(d->batchTextures.size());
            for (int k = 0; k < textures; ++k) {
                // Every texture but the last is full, and the last takes the remainder. With R
                // rows per texture, three textures and a batch of 2R + 5, the draws have R, R and
                // 5 instances.
                const int instances =
                    k + 1 < textures ? RasRenMeshInstance::kBatchRowsPerTexture
                                     : d->batchCount - RasRenMeshInstance::kBatchRowsPerTexture * (textures - 1);
                t->program()->textureBlock->setTexture(slot[SLOT_BatchTransforms], d->batchTextures[size_t(k)].get());
                t->begin();
                if (indexed)
                    device->drawIndexedBatch(d->primitive, 0, 0, vertexCount, d->start, d->count, instances);
                else
                    device->drawBatch(d->primitive, d->start, d->count, instances);
                t->end();
                submitted += instances;
            }
        } else {
            // A plain call has a batchCount of 0 and still has to be drawn once, hence the minimum
            // of 1.
            const int instances = std::max(1, d->batchCount);
            if (batched) {
                profiler.noteEvent(kUnrolledBatches, 1);
                profiler.noteEvent(kUnrolledBatchCount, instances);
            }
            for (int i = 0; i < instances; ++i) {
                if (batched) {
                    // Instance matrices follow the object transforms in the same array. With one
                    // object transform and a stride of 2 they sit at indices 1, 3 and 5. The
                    // instance matrix applies first, then the object's, so moving the object moves
                    // the whole batch.
                    const qo::Mat4x4f& b = d->transforms[d->transformCount + i * d->batchStride];
                    const qo::Mat4x4f m = d->transformCount == 0 ? b : qo::mul(d->transforms[0], b);
                    params->setMatrix(slot[SLOT_WorldViewProjTransform], qo::mul(viewProj, m));
                    params->setMatrix(slot[SLOT_WorldTransform], m);
                    params->setMatrix(slot[SLOT_WorldViewTransform], qo::mul(mView, m));
                }
                t->begin();
                if (indexed)
                    device->drawIndexedPrimitive(d->primitive, 0, 0, vertexCount, d->start, d->count);
                else
                    device->drawPrimitive(d->primitive, d->start, d->count);
                t->end();
            }
            submitted += instances;
        }
    }
    // Counts instances, not draw calls: a batch of 50 adds 50 on either path. Zero tells
    // renderVirtualPageMapping() that nothing reached the feedback buffer.
    return submitted;
}

int RasRenSceneViewport::renderBatches(const qo::Mat4x4f& viewProj, qo::StringRange technique,
                                       qo::RefNoCount<RasRenLightingEnvironment> environment, bool flag,
                                       const PerCall& perCall) {
    (void)flag;
    RasRenTechnique* previous = nullptr;
    int drawn = 0;
    // Full meshes of all accepted groups come first, then the impostors in a second walk, which
    // keeps each kind of technique together. The return value counts groups in the first walk
    // only.
    for (int pass = 0; pass < 2; ++pass) {
        const bool impostor = pass == 1;
        for (const auto& g : mScene->batchedGroups()) {
            // A null environment accepts every group, which is how render() calls this.
            if (environment && g->lightingEnvironment() != environment.get()) continue;
            RasRenTechnique* t = g->getTechique(technique, impostor);
            // Neighbouring groups that share a technique keep the view matrix and parameters
            // already set. The technique may be null, in which case the group's own draw function
            // is still called.
            if (t && t != previous && t->program()) {
                t->program()->parameterBlock->setMatrix(mBindingSlots[SLOT_WorldViewTransform], mView);
                const RasRenDrawCall& d = impostor ? g->impostorDrawCall() : g->firstDrawCall();
                t->setParameters(d.parameterBlock.get(), true, false);
            }
            previous = t;
            if (impostor) {
                g->drawImpostors(technique, this, viewProj, perCall);
            } else {
                g->drawFull(technique, this, viewProj, perCall);
                ++drawn;
            }
        }
    }
    return drawn;
}

void RasRenSceneViewport::genQuadDrawCalls(std::vector<RasRenDrawCall>& out,
                                           std::unordered_set<Material, MaterialHashFunctor>& materials) {
    if (!mScene || !mScene->renderer() || (mScene->texts().empty() && mScene->uiQuads().empty())) {
        // Nothing to reuse next time: let the atlases and buffers go.
        mQuadCache.clear();
        mQuadPass = QuadPass();
        return;
    }
    // A successful reuse has already filled both outputs, so building again would draw the texts
    // twice.
    if (reuseQuadPass(out, materials)) return;
    RasRen* renderer = mScene->renderer();
    CharBitmapCache* glyphs = renderer->charBitmapCache();
    // Texts alone are remembered, with what they were built from, for the next frame.
    QuadPass& pass = mQuadPass;
    pass = QuadPass();
    // The materials set must start out empty, because its whole content is stored below as
    // belonging to this pass. UI quads are not compared on reuse, so a scene with any of them is
    // rebuilt each frame.
    const bool remember = mScene->uiQuads().empty() && materials.empty();
    // The caller's vector may already hold calls; only those from this index on belong to the
    // pass.
    const size_t firstCall = out.size();
    std::unordered_set<const CharBitmap*> seen;
    {
        // Glyph textures keep the texels they were made with.
        mQuadCache.setAtlasWrittenOnce([glyphs](const RasRenTexture* t) { return glyphs->isGlyphTexture(t); });
        RasRenQuadBuilder builder(renderer, out, materials, &mQuadCache);
        // Copies: the walks hold their own references.
        const std::vector<qo::Ref<RasRenTextInstance>> texts(mScene->texts().begin(), mScene->texts().end());
        for (const auto& t : texts) {
            // Snapshots by value what the layout depends on. A text property that affects its
            // quads and is missing here or in reuseQuadPass() would leave a stale picture on
            // screen after it changes.
            if (remember)
                pass.texts.push_back({t, t->transform(), t->kind(), t->drawOrder(), t->origin(), t->baseline(), t->up(),
                                      t->text(), t->font(), t->color()});
            qo::Vec3<float> pen = t->origin();
            const char* end = t->text().data() + t->text().size();
            for (const char* p = t->text().data(); p < end;) {
                const unsigned cp = decodeTextChar(p, end);
                const CharBitmap* glyph = glyphs->getBitmap(t->font(), cp);
                // A glyph is recorded the first time it appears: "hello" in one font gives four
                // entries, not five. This keeps the checks on the next frame proportional to
                // distinct glyphs, not to characters.
                if (remember && seen.insert(glyph).second)
                    pass.glyphs.push_back({t->font(), cp, glyph, glyph->texture});
                // Called for each character, since glyphs of one text may lie in different
                // textures and so use different materials.
                builder.setup(glyph->material, &t->transform(), t->kind(), t->drawOrder());
                builder.addChar(glyph, pen, t->baseline(), t->up(), t->color());
                // The pen moves along the baseline vector, so its direction turns the line of text
                // and its length scales the spacing.
                pen += t->baseline() * glyph->advance;
            }
        }
        const std::vector<qo::Ref<RasRenUIQuadInstance>> quads(mScene->uiQuads().begin(), mScene->uiQuads().end());
        for (const auto& q : quads) {
            if (!q->material().defined()) continue;
            builder.setup(q->material(), &q->transform(), q->kind(), q->drawOrder());
            builder.addQuad(q->verts());
        }
        pass.quads = (long long)builder.queuedQuads();
    }
    if (!remember) return;
    // Copied after the builder's scope has closed, so the builder is finished with the vector by
    // then.
    pass.calls.assign(out.begin() + std::ptrdiff_t(firstCall), out.end());
    for (const Material& m : materials) {
        pass.materials.push_back(m);
        // The effect found now is stored beside its name, which lets the next frame notice that
        // the same name leads to another effect.
        if (m.defined()) pass.effects.emplace_back(m.shader(), renderer->getRasRenEffect(m.shader(), false));
    }
    pass.valid = true;
}

bool RasRenSceneViewport::reuseQuadPass(std::vector<RasRenDrawCall>& out,
                                        std::unordered_set<Material, MaterialHashFunctor>& materials) {
    QuadPass& pass = mQuadPass;
    // All checks come before the outputs are touched, so returning false leaves them unchanged and
    // the caller can build from scratch.
    if (!pass.valid || !mScene->uiQuads().empty() || !materials.empty() || mScene->texts().size() != pass.texts.size())
        return false;
    auto text = pass.texts.begin();
    // Texts are compared in walking order, position by position. The same texts in a different
    // order count as a change. The size test above keeps the second iterator within its range.
    for (const auto& t : mScene->texts()) {
        const QuadPass::Text& was = *text++;
        if (t.get() != was.instance.get() || !(t->transform() == was.transform) || t->kind() != was.kind ||
            t->drawOrder() != was.drawOrder || !(t->origin() == was.origin) || !(t->baseline() == was.baseline) ||
            !(t->up() == was.up) || t->text() != was.text || t->font() != was.font || !(t->color() == was.color))
            return false;
    }
    RasRen* renderer = mScene->renderer();
    // Each glyph asked for once keeps it in the glyph cache, as laying the texts out would.
    CharBitmapCache* glyphs = renderer->charBitmapCache();
    // Both the glyph object and its texture have to be the same, because the stored calls draw
    // with texture coordinates laid out for that texture.
    for (const QuadPass::Glyph& g : pass.glyphs) {
        const CharBitmap* b = glyphs->getBitmap(g.font, g.codePoint);
        if (b != g.bitmap || b->texture.get() != g.texture.get()) return false;
    }
    for (const auto& [name, effect] : pass.effects)
        if (renderer->getRasRenEffect(name, false).get() != effect.get()) return false;
    out.insert(out.end(), pass.calls.begin(), pass.calls.end());
    for (const Material& m : pass.materials) materials.insert(m);
    // The quads were not queued again, so the count from the original build is reported and the
    // counter reads the same on both paths.
    renderer->profiler().noteEvent(RasRenQuadBuilder::kQuadsCounter, pass.quads);
    return true;
}

// [SECTION] The frame

void RasRenSceneViewport::render() {
    // An orphaned scene has no renderer to draw with.
    if (!mScene || !mScene->renderer()) return;
    RasRen* renderer = mScene->renderer();
    ras::Rasterizer* device = renderer->rasterizer();
    RasRenLightingEngine* lighting = renderer->lightingEngine();

    // Render lists are computed before they are culled, and both happen before renderBatches()
    // draws the groups later in the frame.
    for (const auto& g : mScene->batchedGroups()) {
        g->calculateRenderLists(this);
        g->doRenderCulling(this);
    }

    // The chain's technique count picks the starting target: with 3 techniques the scene goes to
    // the post target, with 2 or none to the result target. Without a chain, or if that target is
    // null, the device's default is used.
    qo::Ref<ras::RenderTarget> target;
    if (mRenderChain)
        target = (mRenderChain->techniques().size() % 2) ? mRenderChain->postTarget() : mRenderChain->resultTarget();
    if (!target) target = device->getDefaultRenderTarget();
    if (!target) return;
    target->setViewport(rect());
    device->setRenderTarget(target.get());
    // Each viewport draws against its own depth, and an opaque one over its own background, so
    // that no frame shows what an earlier frame left there.
    if (getOpaque())
        device->clear(ras::CLEAR_Color | ras::CLEAR_Depth, mBackground, 1.0f, 0);
    else
        device->clear(ras::CLEAR_Depth, mBackground, 1.0f, 0);

    ras::RenderTarget* gBuffer = mRenderChain ? mRenderChain->gBuffer() : nullptr;
    if (mRenderChain) {
        mRenderChain->beginFrame();
        // Bit 0 alone is enabled while the background is drawn, so the skybox does not write to
        // the other G-buffer outputs. The mask -1 further down has all bits set and opens them
        // again for the scene.
        if (gBuffer) gBuffer->setDrawMask(1);
    }
    if (mSkyboxTexture) renderBackgroundSkybox();
    if (gBuffer) gBuffer->setDrawMask(-1);

    qo::Mat4x4f p = mProjection;
    if (device->needHalfPixelOffset()) p = qo::mul(halfPixelOffset(rect().width(), rect().height()), mProjection);
    const qo::Mat4x4f viewProj = qo::mul(p, mView);
    // The culling frustum comes from the very matrix used for drawing, half-pixel shift included.
    // This has to precede getCulledMeshes(), which would otherwise test against the last frame's
    // planes.
    mFrustum.initGLTransform(viewProj);
    // The view without its translation: sky geometry turns with the camera but never comes nearer,
    // however far the camera travels.
    qo::Mat4x4f v0 = mView;
    v0[12] = v0[13] = v0[14] = 0;
    v0[15] = 1;
    const qo::Mat4x4f skyViewProj = qo::mul(p, v0);

    mCulled.clear();
    mCulled.reserve(mScene->meshes().size());
    getCulledMeshes(mCulled);
    std::vector<RasRenDrawCall> quadCalls;
    std::unordered_set<Material, MaterialHashFunctor> quadMaterials;
    quadMaterials.max_load_factor(1.0f);
    genQuadDrawCalls(quadCalls, quadMaterials);
    // Pointers are taken only after the vector is complete, since growth would move its elements.
    // It stays alive until render() returns, so the draws below can use them.
    for (const RasRenDrawCall& d : quadCalls) mCulled.push_back(&d);
    mSorter.sort(mCulled);

    for (DrawList* l : {&mSkyCalls, &mDeferredCalls, &mOpaqueCalls, &mHdrTransparentCalls, &mTransparentCalls})
        l->clear();
    // Splitting after the sort keeps the sorted order inside each list. Transparency is tested
    // before lighting, so a lit transparent effect goes to a transparent list and gets its light
    // through the per-call hook.
    for (const RasRenDrawCall* d : mCulled) {
        if (d->kind == ren::TK_NotDrawn || !d->effect) continue;
        if (d->kind == ren::TK_Sky)
            mSkyCalls.push_back(d);
        else if (d->effect->transparent())
            (d->effect->hdr() ? mHdrTransparentCalls : mTransparentCalls).push_back(d);
        else if (d->effect->lit())
            mDeferredCalls.push_back(d);
        else
            mOpaqueCalls.push_back(d);
    }

    // Runs before the visible draws because it switches the render target and restores it at the
    // end.
    renderVirtualPageMapping(mDeferredCalls,
                             static_cast<RasRenVirtualTextureEngine*>(renderer->getVirtualTextureEngine()));
    renderMeshes(mSkyCalls, skyViewProj, "");
    lighting->beginViewport(this);
    const PerCall lightSolid = [lighting, this](const RasRenDrawCall& d) { lighting->lightSolid(d, this); };
    if (!mDeferredCalls.empty() || !mScene->batchedGroups().empty()) {
        // Batched groups are drawn in this stage even when no lit instance survived culling.
        lighting->beginSolid();
        if (mRenderChain) mRenderChain->beginSolid();
        const char* name = lighting->getPrelightTechnique();
        renderMeshes(mDeferredCalls, viewProj, name, lightSolid);
        renderBatches(viewProj, name, nullptr, false, lightSolid);
        if (mRenderChain) {
            mRenderChain->endSolid();
            // Back to bit 0 once the solid stage is over, so the opaque and transparent draws that
            // follow leave the other G-buffer outputs as the solid stage wrote them.
            if (gBuffer) gBuffer->setDrawMask(1);
        }
        lighting->endSolid();
    }
    renderMeshes(mOpaqueCalls, viewProj, "");
    const PerCall lightTransparent = [lighting, this](const RasRenDrawCall& d) { lighting->lightTransparent(d, this); };
    renderMeshes(mHdrTransparentCalls, viewProj, "", lightTransparent);
    // Placed between the two transparent lists on purpose: effects marked hdr are drawn before
    // this step and are part of its input, the rest are drawn after it.
    if (mRenderChain) mRenderChain->applyHDR();
    renderMeshes(mTransparentCalls, viewProj, "", lightTransparent);
    lighting->endViewport();
    if (mRenderChain) mRenderChain->endFrame();
    // Some of these pointers lead into the local quadCalls, which is destroyed on return, so the
    // list must not outlive the frame.
    mCulled.clear();
}

void RasRenSceneViewport::renderBackgroundSkybox() {
    RasRen* renderer = mScene->renderer();
    qo::Ref<RasRenEffect> effect = renderer->getRasRenEffect("skybox", false);
    if (!effect) return;
    RasRenTechnique* t = effect->findTechnique("Background");
    if (!usable(t)) return;
    effect->selectTechnique("Background");
    qo::Mat4x4f s = qo::Mat4x4f::identity();
    // Undoes the aspect ratio for the background quad. For a symmetric perspective the quotient is
    // height over width, so a 1600 x 800 view gives 0.5 and the image is not stretched.
    s[5] = mProjection[0] / mProjection[5];
    // The transpose of a pure rotation is its inverse, so this turns camera directions into world
    // directions.
    const qo::Mat4x4f r = mView.transpose3x3();
    // Negating x, y and z inverts a unit quaternion. The sky turned by the orientation is the same
    // as looking up directions turned the opposite way.
    const qo::Quatf inverse{-mSkyboxOrientation.x, -mSkyboxOrientation.y, -mSkyboxOrientation.z, mSkyboxOrientation.w};
    const qo::Mat4x4f q = inverse.asMatrix();
    qo::Mat4x4f f;  // (x, y, z) -> (x, -z, y)
    f[0] = 1;
    f[6] = 1;
    f[9] = -1;
    f[15] = 1;
    // Read from right to left: correct the aspect, turn into world space, undo the skybox
    // orientation, then swap axes for the texture lookup. Changing the order changes the result,
    // as these matrices do not commute.
    const qo::Mat4x4f sky = qo::mul(f, qo::mul(q, qo::mul(r, s)));
    t->program()->textureBlock->setTexture(mBindingSlots[SLOT_SkyboxTexture],
                                           renderer->getRasterizerTexture(mSkyboxTexture.get()).get());
    t->program()->parameterBlock->setMatrix(mBindingSlots[SLOT_SkyboxTransform], sky);
    renderPostQuad(effect.get(), 1.0f);
}

void RasRenSceneViewport::renderVirtualPageMapping(DrawList& calls, RasRenVirtualTextureEngine* engine) {
    if (!engine || !engine->isActive() || calls.empty()) return;
    ras::Rasterizer* device = mScene->renderer()->rasterizer();
    qo::RefNoCount<ras::RenderTarget> feedback = engine->getFeedbackBuffer();
    if (!feedback) return;
    qo::Ref<ras::RenderTarget> previous = device->setRenderTarget(feedback);
    device->clear(ras::CLEAR_Color | ras::CLEAR_Depth, {1, 1, 1, 1}, 1.0f, 0);
    // Draws the lit calls again into the feedback buffer, with the engine's hook supplying data
    // for each one. The result decides what happens to the downloads: a buffer with something
    // drawn is fetched, otherwise the pending ones are flushed.
    const int n = renderMeshes(calls, getDefaultViewProj(), "PageMapping",
                               [engine](const RasRenDrawCall& d) { engine->pageMappingCall(d); });
    if (n)
        engine->downloadFeedbackBuffer();
    else
        engine->flushDownloads();
    // Restored before the pages are filled, so the main pass continues on the target render() had
    // chosen.
    if (previous) device->setRenderTarget(previous.get());
    engine->fillPages();
}

void RasRenSceneViewport::renderPostQuad(qo::RefNoCount<RasRenEffect> effect, float scale) {
    // Draws with whichever technique is current, so the caller has to select one and set its
    // textures beforehand, as the overload below and renderBackgroundSkybox() do.
    RasRenTechnique* t = effect ? effect->currentTechnique() : nullptr;
    if (!usable(t)) return;
    RasRen* renderer = mScene->renderer();
    ras::Rasterizer* device = renderer->rasterizer();
    const float l = float(rect().x0), top = float(rect().y0), r = float(rect().x1), b = float(rect().y1);
    const qo::Mat4x4f o = qo::Mat4x4f::orthographic(renderer->getClipSpaceConvention(), l, r, top, b, 0.0f, -1.0f);
    // From the viewport's own corner, so that a viewport away from the origin is covered too.
    const qo::Mat4x4f w = qo::Mat4x4f::scaleTranslation({(r - l) * scale, (b - top) * scale, 1}, {l, top, 0});
    ras::HalParameterBlock* params = t->program()->parameterBlock.get();
    // World, view-projection and their product are all set, so a post effect can use either the
    // separate matrices or the combined one.
    params->setMatrix(mBindingSlots[SLOT_WorldTransform], w);
    params->setMatrix(mBindingSlots[SLOT_ViewProjTransform], o);
    params->setMatrix(mBindingSlots[SLOT_WorldViewProjTransform], qo::mul(o, w));
    auto* quad = static_cast<RasMesh*>(renderer->getQuadMesh().get());
    if (quad->indexBuffer) device->setIndices(quad->indexBuffer->deviceBuffer.get());
    device->setStreamSource(quad->vertexBuffer.get());
    const MaterialGroup& g = quad->materialGroups.front();
    t->begin();
    if (quad->indexBuffer)
        device->drawIndexedPrimitive(g.primType, 0, 0, quad->vertexBuffer->vertexCount, g.first, g.count);
    else
        device->drawPrimitive(g.primType, g.first, g.count);
    t->end();
}

void RasRenSceneViewport::renderPostQuad(const std::string& effectName, const std::string& techniqueName,
                                         qo::RefNoCount<Texture> source, const qo::Vec3<float>& lightPosition,
                                         float scale) {
    qo::Ref<RasRenEffect> effect = mScene->renderer()->getRasRenEffect(effectName, false);
    if (!effect) return;
    const std::string name = techniqueName.empty() ? std::string("Default") : techniqueName;
    RasRenTechnique* t = effect->findTechnique(name);
    if (!usable(t)) return;
    // Selected before the draw, because the overload that draws asks the effect for its current
    // technique. Texture and light position go to that same technique's program, so they are in
    // place when it runs.
    effect->selectTechnique(name);
    t->program()->textureBlock->setTexture(mBindingSlots[SLOT_PostSourceTexture], source);
    t->program()->parameterBlock->setVector(mBindingSlots[SLOT_LightPositionOnScreen],
                                            {lightPosition.x, lightPosition.y, lightPosition.z, 1.0f});
    renderPostQuad(effect.get(), scale);
}

} // namespace tesk
