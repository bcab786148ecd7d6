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
#include "tesk/rasren_private/rasren_text_instance.h"
#include "tesk/rasren_private/rasren_ui_quad_instance.h"
#include "tesk/rasren_private/rasren_virtual_texture_engine.h"
#include "tesk/rasterizer.h"

namespace tesk {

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
    return qo::Mat4x4f::scaleTranslation({1, 1, 1}, {-1.0f / float(w), 1.0f / float(h), 0});
}

bool usable(const RasRenTechnique* t) { return t && t->program(); }

} // namespace

RasRenSceneViewport::RasRenSceneViewport(const qo::Rect<int>& rect, qo::RefNoCount<RasRenScene> scene)
    : RasRenViewport(rect), scene(scene) {
    updateBindingSlots();
}

RasRenSceneViewport::~RasRenSceneViewport() {
    // The application may keep the chain longer than the viewport.
    if (renderChain && renderChain->viewport == this) renderChain->viewport = nullptr;
}

// [SECTION] Settings

void RasRenSceneViewport::updateBindingSlots() {
    RasRen* renderer = scene ? scene->renderer() : nullptr;
    MaterialBindingTable* table = renderer ? renderer->rasterizer()->getBindingTable() : nullptr;
    for (int i = 0; i < SLOT_Count; ++i) bindingSlots[i] = table ? table->getSlot(kSlotNames[i]) : -1;
}

void RasRenSceneViewport::setRect(const qo::Rect<int>& r) {
    rect = r;
    if (renderChain && scene && scene->renderer())
        renderChain->bindToResultTarget(scene->renderer()->rasterizer()->getDefaultRenderTarget());
}

void RasRenSceneViewport::setSkyboxBackground(qo::RefNoCount<Texture> texture, const qo::Quatf& orientation) {
    skyboxTexture = texture.get();
    skyboxOrientation = orientation;
}

void RasRenSceneViewport::setScene(qo::RefNoCount<ren::Scene> s) {
    auto* own = dynamic_cast<RasRenScene*>(s.get());
    if (own != scene.get()) scene = own;
    updateBindingSlots();
}

void RasRenSceneViewport::setViewMatrix(const qo::Mat4x4f& m) {
    view = m;
    eyeDirty = true;
}

void RasRenSceneViewport::refreshEye() {
    if (!eyeDirty) return;
    const qo::Mat4x4f inverse = view.inverse();
    eyePosition = {inverse[12], inverse[13], inverse[14]};
    // The camera looks along its negative z axis: the world image of (0, 0, -1).
    eyeAxis = qo::normalize(qo::Vec3<float>{-inverse[8], -inverse[9], -inverse[10]});
    eyeDirty = false;
    ++eyeRefreshes;
}

void RasRenSceneViewport::setProjectionMatrix(const qo::Mat4x4f& m) {
    projection = m;
    const qo::Mat4x4f inverse = m.inverse();
    const qo::Vec4<float> n = qo::mul(inverse, qo::Vec4<float>{0, 0, -1, 1});
    const qo::Vec4<float> f = qo::mul(inverse, qo::Vec4<float>{0, 0, 1, 1});
    nearDistance = std::fabs(n.z / n.w);
    farDistance = std::fabs(f.z / f.w);
    const float dw = m[15] - 1.0f;
    orthographic = m[3] * m[3] + m[7] * m[7] + m[11] * m[11] + dw * dw < 0.0001f;
}

void RasRenSceneViewport::setVisualization(ren::Visualization v) {
    visualization = v;
    if (renderChain) renderChain->setVisualization(v);
    if (v == ren::VIS_Occluders && scene) scene->toggleVisualizeOccluders();
}

void RasRenSceneViewport::toggleFeedbackBufferPip() {
    if (!renderChain || !scene || !scene->renderer()) return;
    if (feedbackPip == -1) {
        auto* engine = static_cast<RasRenVirtualTextureEngine*>(scene->renderer()->getVirtualTextureEngine());
        qo::RefNoCount<ras::RenderTarget> feedback = engine ? engine->getFeedbackBuffer() : nullptr;
        qo::RefNoCount<Texture> texture = feedback ? feedback->getTexture(0) : nullptr;
        const int h = rect.y1 / 3;
        feedbackPip = renderChain->addPip({rect.x0, rect.y0, rect.x1 / 3, rect.y1 / 3}, texture, "Default");
        feedbackAlphaPip = renderChain->addPip({rect.x0, rect.y0 + h + 25, rect.x1 / 3, 2 * h + 25}, texture,
                                               "PostCopyAlpha");
    } else {
        renderChain->removePip(feedbackPip);
        renderChain->removePip(feedbackAlphaPip);
        feedbackPip = feedbackAlphaPip = -1;
    }
}

qo::Mat4x4f RasRenSceneViewport::getDefaultViewProj() const {
    ras::Rasterizer* device = scene->renderer()->rasterizer();
    qo::Mat4x4f p = projection;
    if (device->needHalfPixelOffset()) p = qo::mul(halfPixelOffset(rect.width(), rect.height()), projection);
    return qo::mul(p, view);
}

// [SECTION] Culling

void RasRenSceneViewport::getCulledMeshes(DrawList& out) {
    Profiler& profiler = scene->renderer()->profiler();
    refreshEye();
    const qo::Vec3<float> eye = eyePosition;
    std::vector<qo::Ref<RasRenOccluder::Culler>> cullers;
    cullers.reserve(scene->occluders.size());
    for (const auto& o : scene->occluders)
        cullers.push_back(orthographic ? RasRenOccluder::SphereOrthoCuller::make(o->sphere, eyeAxis)
                                       : RasRenOccluder::SphereProjectionCuller::make(o->sphere, eye));
    // Counted here and noted once: the totals are what the profiler shows.
    long long occluded = 0, outside = 0, passed = 0;
    qo::Vec3<float> corners[8];
    for (const auto& group : scene->lodGroups) {
        const int level = group->CalculateLODLevel(eye);
        for (RasRenMeshInstance* m : group->members) {
            // Members lie apart in memory: start fetching the next one while this one is tested.
            if (RasRenMeshInstance* next = group->members.next(m)) {
                __builtin_prefetch(next);
                __builtin_prefetch(reinterpret_cast<const char*>(next) + 64);
                __builtin_prefetch(reinterpret_cast<const char*>(next) + 128);
                __builtin_prefetch(reinterpret_cast<const char*>(next) + 192);
            }
            __builtin_prefetch(m->drawCalls().data(), 1);
            if (level < m->lodMin() || level > m->lodMax()) continue;
            const qo::OBB& bounds = m->currentBounds();
            if (m->kind() == ren::TK_World) {
                bool haveCorners = false;
                if (!cullers.empty()) {
                    bounds.buildCorners(corners);
                    haveCorners = true;
                }
                bool hidden = false;
                for (const auto& c : cullers)
                    if (c->isConvexPointSetOccluded(corners, 8)) {
                        hidden = true;
                        break;
                    }
                if (hidden) {
                    ++occluded;
                    continue;
                }
                // A sphere around the box settles most instances without the corners: wholly
                // behind one plane, or in front of all of them.
                const qo::Vec3<float>& c = bounds.center;
                const float r = bounds.halfExtents.x + bounds.halfExtents.y + bounds.halfExtents.z;
                bool outsidePlane = false, straddles = false;
                for (const qo::Plane4f& p : frustum.planes) {
                    const float d = p.distance(c);
                    if (d < -r) {
                        outsidePlane = true;
                        break;
                    }
                    if (d < r) straddles = true;
                }
                if (!outsidePlane && straddles) {
                    if (!haveCorners) bounds.buildCorners(corners);
                    outsidePlane = !frustum.intersectsConvexPointSet(corners, 8);
                }
                if (outsidePlane) {
                    ++outside;
                    continue;
                }
            }
            ++passed;
            const float distance = m->requiresDistanceSort()
                                       ? qo::lengthSquared(bounds.center - eye) + m->distanceBias()
                                       : std::numeric_limits<float>::infinity();
            m->submitDrawCalls(distance, out);
        }
    }
    if (occluded) profiler.noteEvent(kCullOccluder, occluded);
    if (outside) profiler.noteEvent(kCullFrustum, outside);
    if (passed) profiler.noteEvent(kCullPass, passed);
}

// [SECTION] Draw calls

int RasRenSceneViewport::renderMeshes(DrawList& calls, const qo::Mat4x4f& viewProj, qo::StringRange technique,
                                      const PerCall& perCall) {
    if (calls.empty()) return 0;
    RasRen* renderer = scene->renderer();
    ras::Rasterizer* device = renderer->rasterizer();
    Profiler& profiler = renderer->profiler();
    auto* vt = static_cast<RasRenVirtualTextureEngine*>(renderer->getVirtualTextureEngine());
    refreshEye();
    const std::string plainName = technique.empty() ? std::string("Default") : technique.str();
    const std::string batchName = technique.str() + "Batch";
    const int* slot = bindingSlots;

    RasRenEffect* previousEffect = nullptr;
    bool previousBatched = false, found = false, hardware = false, first = true;
    const RasMeshIndexBuffer* previousIndices = nullptr;
    const RasMeshVertexBuffer* previousVertices = nullptr;
    const BoundParameterBlock* previousParams = nullptr;
    const float time = float(scene->time);
    int submitted = 0;
    // The technique of the current run of calls, its parameters and which transforms it takes.
    RasRenTechnique* t = nullptr;
    ras::HalParameterBlock* params = nullptr;
    bool takesWorldViewProj = false, takesWorld = false, takesWorldView = false;

    for (size_t i = 0; i < calls.size(); ++i) {
        const RasRenDrawCall* d = calls[i];
        // The calls lie in their owners' memory, apart from each other: fetch a little ahead
        // (a draw takes long enough; lines fetched further ahead are gone again by their turn).
        if (i + 2 < calls.size()) {
            const char* ahead = reinterpret_cast<const char*>(calls[i + 2]);
            __builtin_prefetch(ahead);
            __builtin_prefetch(ahead + 64);
        }
        if (i + 1 < calls.size()) __builtin_prefetch(calls[i + 1]->transforms);
        const bool batched = d->batchCount > 0;
        if (first || d->effect != previousEffect || batched != previousBatched) {
            first = false;
            previousEffect = d->effect;
            previousBatched = batched;
            t = nullptr;
            if (batched) {
                t = d->effect->findTechnique(batchName);
                hardware = usable(t) && !d->batchTextures.empty();
                if (!usable(t)) t = d->effect->findTechnique(plainName);
            } else {
                t = d->effect->findTechnique(plainName);
                hardware = false;
            }
            found = usable(t);
            if (!found) continue;
            d->effect->selectTechnique(t->name());
            params = t->program()->parameterBlock.get();
            takesWorldViewProj = params->hasSlot(slot[SLOT_WorldViewProjTransform]);
            takesWorld = params->hasSlot(slot[SLOT_WorldTransform]);
            takesWorldView = params->hasSlot(slot[SLOT_WorldViewTransform]);
            params->setVector(slot[SLOT_CameraPos], {eyePosition.x, eyePosition.y, eyePosition.z, 1.0f});
            params->setMatrix(slot[SLOT_ViewTransform], view);
            params->setMatrix(slot[SLOT_ViewProjTransform], viewProj);
            params->setMatrix(slot[SLOT_ProjTransform], projection);
            params->setVector(slot[SLOT_Time], {time, 0, 0, 0});
            if (vt && d->effect->virtualTextured()) vt->bindEffect(d->effect);
            previousParams = nullptr;
        } else if (!found) {
            continue;
        }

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
            if (d->transformCount == 0) {
                if (hardware || !batched) {
                    params->setMatrix(slot[SLOT_WorldViewProjTransform], viewProj);
                    params->setMatrix(slot[SLOT_WorldTransform], qo::Mat4x4f::identity());
                    params->setMatrix(slot[SLOT_WorldViewTransform], view);
                }
            } else {
                // Products only for the slots the program has.
                const qo::Mat4x4f& w = d->transforms[0];
                if (takesWorldViewProj) params->setMatrix(slot[SLOT_WorldViewProjTransform], qo::mul(viewProj, w));
                if (takesWorld) params->setMatrix(slot[SLOT_WorldTransform], w);
                if (takesWorldView) params->setMatrix(slot[SLOT_WorldViewTransform], qo::mul(view, w));
            }
        } else {
            const int bones = d->vertexBuffer->boneCount;
            if (d->transformCount < bones) {
                mScratch.assign(d->transforms, d->transforms + d->transformCount);
                const qo::Mat4x4f fill = d->transformCount > 0 ? d->transforms[0] : qo::Mat4x4f::identity();
                mScratch.resize(size_t(bones), fill);
                params->setMatrixArray(slot[SLOT_WorldTransformArray], mScratch.data(), bones);
            } else {
                params->setMatrixArray(slot[SLOT_WorldTransformArray], d->transforms, d->transformCount);
            }
        }

        perCall(*d);

        const bool indexed = d->indexBuffer != nullptr;
        const int vertexCount = d->vertexBuffer->vertexCount;
        if (hardware) {
            const int textures = int(d->batchTextures.size());
            for (int k = 0; k < textures; ++k) {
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
            const int instances = std::max(1, d->batchCount);
            if (batched) {
                profiler.noteEvent(kUnrolledBatches, 1);
                profiler.noteEvent(kUnrolledBatchCount, instances);
            }
            for (int i = 0; i < instances; ++i) {
                if (batched) {
                    const qo::Mat4x4f& b = d->transforms[d->transformCount + i * d->batchStride];
                    const qo::Mat4x4f m = d->transformCount == 0 ? b : qo::mul(d->transforms[0], b);
                    params->setMatrix(slot[SLOT_WorldViewProjTransform], qo::mul(viewProj, m));
                    params->setMatrix(slot[SLOT_WorldTransform], m);
                    params->setMatrix(slot[SLOT_WorldViewTransform], qo::mul(view, m));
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
    return submitted;
}

int RasRenSceneViewport::renderBatches(const qo::Mat4x4f& viewProj, qo::StringRange technique,
                                       qo::RefNoCount<RasRenLightingEnvironment> environment, bool flag,
                                       const PerCall& perCall) {
    (void)flag;
    RasRenTechnique* previous = nullptr;
    int drawn = 0;
    for (int pass = 0; pass < 2; ++pass) {
        const bool impostor = pass == 1;
        for (const auto& g : scene->batchedGroups) {
            if (environment && g->lightingEnvironment() != environment.get()) continue;
            RasRenTechnique* t = g->getTechique(technique, impostor);
            if (t && t != previous && t->program()) {
                t->program()->parameterBlock->setMatrix(bindingSlots[SLOT_WorldViewTransform], view);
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
    if (!scene || !scene->renderer() || (scene->texts.empty() && scene->uiQuads.empty())) {
        // Nothing to reuse next time: let the atlases and buffers go.
        mQuadCache.clear();
        mQuadPass = QuadPass();
        return;
    }
    if (reuseQuadPass(out, materials)) return;
    RasRen* renderer = scene->renderer();
    CharBitmapCache* glyphs = renderer->charBitmapCache();
    // Texts alone are remembered, with what they were built from, for the next frame.
    QuadPass& pass = mQuadPass;
    pass = QuadPass();
    const bool remember = scene->uiQuads.empty() && materials.empty();
    const size_t firstCall = out.size();
    std::unordered_set<const CharBitmap*> seen;
    {
        // Glyph textures keep the texels they were made with.
        mQuadCache.atlases.setWrittenOnce([glyphs](const RasRenTexture* t) { return glyphs->isGlyphTexture(t); });
        RasRenQuadBuilder builder(renderer, out, materials, &mQuadCache);
        // Copies: the walks hold their own references.
        const std::vector<qo::Ref<RasRenTextInstance>> texts(scene->texts.begin(), scene->texts.end());
        for (const auto& t : texts) {
            if (remember)
                pass.texts.push_back({t, t->transform, t->kind, t->drawOrder, t->origin, t->baseline, t->up, t->text,
                                      t->font.get(), t->color});
            qo::Vec3<float> pen = t->origin;
            const char* end = t->text.data() + t->text.size();
            for (const char* p = t->text.data(); p < end;) {
                const unsigned cp = decodeTextChar(p, end);
                const CharBitmap* glyph = glyphs->getBitmap(t->font.get(), cp);
                if (remember && seen.insert(glyph).second)
                    pass.glyphs.push_back({t->font.get(), cp, glyph, glyph->texture});
                builder.setup(glyph->material, &t->transform, t->kind, t->drawOrder);
                builder.addChar(glyph, pen, t->baseline, t->up, t->color);
                pen += t->baseline * glyph->advance;
            }
        }
        const std::vector<qo::Ref<RasRenUIQuadInstance>> quads(scene->uiQuads.begin(), scene->uiQuads.end());
        for (const auto& q : quads) {
            if (!q->material.defined()) continue;
            builder.setup(q->material, &q->transform, q->kind, q->drawOrder);
            builder.addQuad(q->verts);
        }
        pass.quads = (long long)builder.queuedQuads();
    }
    if (!remember) return;
    pass.calls.assign(out.begin() + std::ptrdiff_t(firstCall), out.end());
    for (const Material& m : materials) {
        pass.materials.push_back(m);
        if (m.defined()) pass.effects.emplace_back(m.shader(), renderer->getRasRenEffect(m.shader(), false));
    }
    pass.valid = true;
}

bool RasRenSceneViewport::reuseQuadPass(std::vector<RasRenDrawCall>& out,
                                        std::unordered_set<Material, MaterialHashFunctor>& materials) {
    QuadPass& pass = mQuadPass;
    if (!pass.valid || !scene->uiQuads.empty() || !materials.empty() || scene->texts.size() != pass.texts.size())
        return false;
    auto text = pass.texts.begin();
    for (const auto& t : scene->texts) {
        const QuadPass::Text& was = *text++;
        if (t.get() != was.instance.get() || !(t->transform == was.transform) || t->kind != was.kind ||
            t->drawOrder != was.drawOrder || !(t->origin == was.origin) || !(t->baseline == was.baseline) ||
            !(t->up == was.up) || t->text != was.text || t->font.get() != was.font || !(t->color == was.color))
            return false;
    }
    RasRen* renderer = scene->renderer();
    // Each glyph asked for once keeps it in the glyph cache, as laying the texts out would.
    CharBitmapCache* glyphs = renderer->charBitmapCache();
    for (const QuadPass::Glyph& g : pass.glyphs) {
        const CharBitmap* b = glyphs->getBitmap(g.font, g.codePoint);
        if (b != g.bitmap || b->texture.get() != g.texture.get()) return false;
    }
    for (const auto& [name, effect] : pass.effects)
        if (renderer->getRasRenEffect(name, false).get() != effect.get()) return false;
    out.insert(out.end(), pass.calls.begin(), pass.calls.end());
    for (const Material& m : pass.materials) materials.insert(m);
    renderer->profiler().noteEvent(RasRenQuadBuilder::kQuadsCounter, pass.quads);
    return true;
}

// [SECTION] The frame

void RasRenSceneViewport::render() {
    // An orphaned scene has no renderer to draw with.
    if (!scene || !scene->renderer()) return;
    RasRen* renderer = scene->renderer();
    ras::Rasterizer* device = renderer->rasterizer();
    RasRenLightingEngine* lighting = renderer->lightingEngine();

    for (const auto& g : scene->batchedGroups) {
        g->calculateRenderLists(this);
        g->doRenderCulling(this);
    }

    qo::Ref<ras::RenderTarget> target;
    if (renderChain) target = (renderChain->techniques.size() % 2) ? renderChain->postTarget : renderChain->resultTarget;
    if (!target) target = device->getDefaultRenderTarget();
    if (!target) return;
    target->setViewport(rect);
    device->setRenderTarget(target.get());
    // Each viewport draws against its own depth, and an opaque one over its own background, so
    // that no frame shows what an earlier frame left there.
    if (getOpaque())
        device->clear(ras::CLEAR_Color | ras::CLEAR_Depth, background, 1.0f, 0);
    else
        device->clear(ras::CLEAR_Depth, background, 1.0f, 0);

    ras::RenderTarget* gBuffer = renderChain ? renderChain->gBuffer.get() : nullptr;
    if (renderChain) {
        renderChain->beginFrame();
        if (gBuffer) gBuffer->setDrawMask(1);
    }
    if (skyboxTexture) renderBackgroundSkybox();
    if (gBuffer) gBuffer->setDrawMask(-1);

    qo::Mat4x4f p = projection;
    if (device->needHalfPixelOffset()) p = qo::mul(halfPixelOffset(rect.width(), rect.height()), projection);
    const qo::Mat4x4f viewProj = qo::mul(p, view);
    frustum.initGLTransform(viewProj);
    qo::Mat4x4f v0 = view;
    v0[12] = v0[13] = v0[14] = 0;
    v0[15] = 1;
    const qo::Mat4x4f skyViewProj = qo::mul(p, v0);

    mCulled.clear();
    mCulled.reserve(scene->meshes.size());
    getCulledMeshes(mCulled);
    std::vector<RasRenDrawCall> quadCalls;
    std::unordered_set<Material, MaterialHashFunctor> quadMaterials;
    quadMaterials.max_load_factor(1.0f);
    genQuadDrawCalls(quadCalls, quadMaterials);
    for (const RasRenDrawCall& d : quadCalls) mCulled.push_back(&d);
    mSorter.sort(mCulled);

    for (DrawList* l : {&mSkyCalls, &mDeferredCalls, &mOpaqueCalls, &mHdrTransparentCalls, &mTransparentCalls})
        l->clear();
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

    renderVirtualPageMapping(mDeferredCalls,
                             static_cast<RasRenVirtualTextureEngine*>(renderer->getVirtualTextureEngine()));
    renderMeshes(mSkyCalls, skyViewProj, "");
    lighting->beginViewport(this);
    const PerCall lightSolid = [lighting, this](const RasRenDrawCall& d) { lighting->lightSolid(d, this); };
    if (!mDeferredCalls.empty() || !scene->batchedGroups.empty()) {
        // Batched groups are drawn in this stage even when no lit instance survived culling.
        lighting->beginSolid();
        if (renderChain) renderChain->beginSolid();
        const char* name = lighting->getPrelightTechnique();
        renderMeshes(mDeferredCalls, viewProj, name, lightSolid);
        renderBatches(viewProj, name, nullptr, false, lightSolid);
        if (renderChain) {
            renderChain->endSolid();
            if (gBuffer) gBuffer->setDrawMask(1);
        }
        lighting->endSolid();
    }
    renderMeshes(mOpaqueCalls, viewProj, "");
    const PerCall lightTransparent = [lighting, this](const RasRenDrawCall& d) { lighting->lightTransparent(d, this); };
    renderMeshes(mHdrTransparentCalls, viewProj, "", lightTransparent);
    if (renderChain) renderChain->applyHDR();
    renderMeshes(mTransparentCalls, viewProj, "", lightTransparent);
    lighting->endViewport();
    if (renderChain) renderChain->endFrame();
    mCulled.clear();
}

void RasRenSceneViewport::renderBackgroundSkybox() {
    RasRen* renderer = scene->renderer();
    qo::Ref<RasRenEffect> effect = renderer->getRasRenEffect("skybox", false);
    if (!effect) return;
    RasRenTechnique* t = effect->findTechnique("Background");
    if (!usable(t)) return;
    effect->selectTechnique("Background");
    qo::Mat4x4f s = qo::Mat4x4f::identity();
    s[5] = projection[0] / projection[5];
    const qo::Mat4x4f r = view.transpose3x3();
    const qo::Quatf inverse{-skyboxOrientation.x, -skyboxOrientation.y, -skyboxOrientation.z, skyboxOrientation.w};
    const qo::Mat4x4f q = inverse.asMatrix();
    qo::Mat4x4f f;  // (x, y, z) -> (x, -z, y)
    f[0] = 1;
    f[6] = 1;
    f[9] = -1;
    f[15] = 1;
    const qo::Mat4x4f sky = qo::mul(f, qo::mul(q, qo::mul(r, s)));
    t->program()->textureBlock->setTexture(bindingSlots[SLOT_SkyboxTexture],
                                           renderer->getRasterizerTexture(skyboxTexture.get()).get());
    t->program()->parameterBlock->setMatrix(bindingSlots[SLOT_SkyboxTransform], sky);
    renderPostQuad(effect.get(), 1.0f);
}

void RasRenSceneViewport::renderVirtualPageMapping(DrawList& calls, RasRenVirtualTextureEngine* engine) {
    if (!engine || !engine->isActive() || calls.empty()) return;
    ras::Rasterizer* device = scene->renderer()->rasterizer();
    qo::RefNoCount<ras::RenderTarget> feedback = engine->getFeedbackBuffer();
    if (!feedback) return;
    qo::Ref<ras::RenderTarget> previous = device->setRenderTarget(feedback);
    device->clear(ras::CLEAR_Color | ras::CLEAR_Depth, {1, 1, 1, 1}, 1.0f, 0);
    const int n = renderMeshes(calls, getDefaultViewProj(), "PageMapping",
                               [engine](const RasRenDrawCall& d) { engine->pageMappingCall(d); });
    if (n)
        engine->downloadFeedbackBuffer();
    else
        engine->flushDownloads();
    if (previous) device->setRenderTarget(previous.get());
    engine->fillPages();
}

void RasRenSceneViewport::renderPostQuad(qo::RefNoCount<RasRenEffect> effect, float scale) {
    RasRenTechnique* t = effect ? effect->currentTechnique() : nullptr;
    if (!usable(t)) return;
    RasRen* renderer = scene->renderer();
    ras::Rasterizer* device = renderer->rasterizer();
    const float l = float(rect.x0), top = float(rect.y0), r = float(rect.x1), b = float(rect.y1);
    const qo::Mat4x4f o = qo::Mat4x4f::orthographic(renderer->getClipSpaceConvention(), l, r, top, b, 0.0f, -1.0f);
    // From the viewport's own corner, so that a viewport away from the origin is covered too.
    const qo::Mat4x4f w = qo::Mat4x4f::scaleTranslation({(r - l) * scale, (b - top) * scale, 1}, {l, top, 0});
    ras::HalParameterBlock* params = t->program()->parameterBlock.get();
    params->setMatrix(bindingSlots[SLOT_WorldTransform], w);
    params->setMatrix(bindingSlots[SLOT_ViewProjTransform], o);
    params->setMatrix(bindingSlots[SLOT_WorldViewProjTransform], qo::mul(o, w));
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
    qo::Ref<RasRenEffect> effect = scene->renderer()->getRasRenEffect(effectName, false);
    if (!effect) return;
    const std::string name = techniqueName.empty() ? std::string("Default") : techniqueName;
    RasRenTechnique* t = effect->findTechnique(name);
    if (!usable(t)) return;
    effect->selectTechnique(name);
    t->program()->textureBlock->setTexture(bindingSlots[SLOT_PostSourceTexture], source);
    t->program()->parameterBlock->setVector(bindingSlots[SLOT_LightPositionOnScreen],
                                            {lightPosition.x, lightPosition.y, lightPosition.z, 1.0f});
    renderPostQuad(effect.get(), scale);
}

} // namespace tesk
