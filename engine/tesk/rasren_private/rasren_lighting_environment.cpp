/*
 * Keeps the lights, fogs and light layers of one scene as index-addressed tables, and turns them
 * into shader parameters and draw calls. Proxy objects refer to their records by index. Removing a
 * record moves the last one into the gap, so the moved proxy, the primary index and the layer
 * lists are corrected in the same step. A frame runs beginViewport, which sorts the layers, then
 * applyLighting, which renders shadow maps and draws lights layer by layer and then the fogs, then
 * endViewport. Renderer and engine are reached through mScene, so after orphan() the drawing calls
 * return early.
 */
#include "tesk/rasren_private/rasren_lighting_environment.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <numeric>

#include "qo/die.h"
#include "qo/log.h"
#include "tesk/rasren.h"
#include "tesk/rasren_private/rasren_effect.h"
#include "tesk/rasren_private/rasren_light_instance.h"
#include "tesk/rasren_private/rasren_light_layer.h"
#include "tesk/rasren_private/rasren_lighting_engine.h"
#include "tesk/rasren_private/rasren_mesh_instance.h"
#include "tesk/rasren_private/rasren_scene_owner.h"
#include "tesk/rasren_private/rasren_scene_viewport.h"
#include "tesk/rasren_private/rasren_shadow_map.h"

namespace tesk {

namespace {

using Engine = RasRenLightingEngine;

// Made once: the pass hands out references to them.
const std::string kDirectional = "Directional", kPoint = "Point", kPointFast = "Point_Fast",
                  kPointDebug = "Point_Debug", kBox = "Box", kBoxNoShadow = "Box_NoShadow",
                  kBoxGoboFast = "Box_Gobo_Fast", kBoxGoboShadowFast = "Box_Gobo_Shadow_Fast", kBoxDebug = "Box_Debug",
                  kCapsule = "Capsule", kCapsuleDebug = "Capsule_Debug", kFog = "Fog",
                  kShadowMapFeedback = "ShadowMapFeedback";
const std::string kLightEffectName = "the \"light\" effect";

// An exact comparison that includes alpha: a colour with zero r, g and b but another alpha than
// Color4f::Black does not count as black, and getTechnique then picks no fast technique for it.
bool isBlack(const qo::Color4f& c) {
    const qo::Color4f& b = qo::Color4f::Black;
    return c.r == b.r && c.g == b.g && c.b == b.b && c.a == b.a;
}

// The smallest normal float keeps a zero vector from dividing by zero.
qo::Vec4<float> unitDirection(const qo::Vec3<float>& v) {
    // For (0, 3, 4) the length is 5 and the result (0, 0.6, 0.8, 1). A zero vector gives (0, 0, 0,
    // 1), the same value resetLight binds for the direction.
    const float s = 1.0f / (std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z) + FLT_MIN);
    return {v.x * s, v.y * s, v.z * s, 1.0f};
}

qo::Vec4<float> vec4(const qo::Vec3<float>& v, float w) { return {v.x, v.y, v.z, w}; }

// Reads three consecutive elements, which is how applyLight takes a position or direction (first =
// 0) and a sweep axis (first = 4) out of a light's transform.
qo::Vec3<float> elements(const qo::Mat4x4f& m, int first) { return {m[first], m[first + 1], m[first + 2]}; }

// A technique can be found and still have no program, so both are checked before it is selected.
bool usable(const RasRenTechnique* t) { return t && t->program(); }

} // namespace

RasRenLightingEnvironment::RasRenLightingEnvironment(RasRenSceneOwner* scene) : mScene(scene) {
    if (RasRen* r = getRasRen()) mLightEffect = r->getRasRenEffect("light", false);
    // Needed before any light exists, because attachLight puts each new record into the default
    // layer.
    createDefaultLayer();
}

RasRenLightingEnvironment::~RasRenLightingEnvironment() {
    clear();
    orphanShadowMaps();
    orphanGobos();
    orphanGlobalTextures();
    // orphan() sets mScene to null, so an environment that outlives its scene does not call back
    // into it here.
    if (mScene) mScene->removeLightingEnvironment(this);
}

// [SECTION] ren::LightingEnvironment

qo::Ref<Texture> RasRenLightingEnvironment::createAmbientLookup(const qo::Color4f& c0, const qo::Color4f& c1,
                                                                const qo::Color4f& c2, const qo::Color4f& c3) {
    RasRenLightingEngine* engine = getLightingEngine();
    return engine ? engine->createAmbientLookup(c0, c1, c2, c3) : nullptr;
}

void RasRenLightingEnvironment::setAmbient(const qo::Vec3<float>& dir, const qo::Vec3<float>& center,
                                           qo::RefNoCount<Texture> lookup) {
    if (!mScene) return;
    mAmbientDir = dir;
    mAmbientCenter = center;
    RasRen* r = getRasRen();
    // Without a renderer the lookup becomes null, and applyAmbient then binds the engine's default
    // one. The view-space copies of direction and center are refreshed in beginViewport, so a
    // change made between beginViewport and endViewport reaches them with the next viewport.
    mAmbientLookup = r ? r->getRasterizerTexture(lookup) : nullptr;
}

qo::Ref<ren::ShadowMap> RasRenLightingEnvironment::createShadowMap(int bits, int width, int height) {
    TextureFormat format = TF_Shadow16;
    switch (bits) {
    case 16: format = TF_Shadow16; break;
    case 24: format = TF_Shadow24; break;
    case 32: format = TF_Shadow32; break;
    default: qo::die("Unsupported shadow map depth specified");
    }
    qo::Ref<RasRenShadowMap> map(new RasRenShadowMap(this, format, width, height));
    // The set holds plain pointers and does not keep the map alive. It exists so that
    // orphanShadowMaps can reach the maps, and removeShadowMap takes an entry out again.
    mShadowMaps.insert(map.get());
    return map;
}

qo::Ref<ren::LightDistanceField> RasRenLightingEnvironment::createDistanceField(const std::string& name) {
    qo::Ref<RasRenLightDistanceField> field(new RasRenLightDistanceField(this, name));
    // sortLayers keeps layers of equal order in table order, so if the two binders have the same
    // order, the sequence of these calls decides which one runs first.
    addLayer(field->getBinder());
    addLayer(field->getResolverBinder());
    return field;
}

void RasRenLightingEnvironment::clear() {
    // Everything is detached before the records go, so that nothing released on the way finds
    // the environment half cleared.
    for (LightState& l : mLights) {
        l.instance->orphan();
        if (l.volume) l.volume->remove();
        if (l.shadowMap) l.shadowMap->unbind();
    }
    for (FogState& f : mFogs) {
        f.instance->orphan();
        if (f.volume) f.volume->remove();
    }
    for (LayerInfo& layer : mLayers)
        if (layer.binder) layer.binder->orphan();
    std::vector<LightState> oldLights;
    std::vector<FogState> oldFogs;
    std::vector<LayerInfo> oldLayers;
    // Swapping leaves the member tables empty at once, while the old records live on in the locals
    // until the function returns. Code called by their release therefore sees empty tables and a
    // fresh default layer.
    oldLights.swap(mLights);
    oldFogs.swap(mFogs);
    oldLayers.swap(mLayers);
    mPrimaryLight = mPrimaryFog = -1;
    // The layer table is empty here, so the default layer gets index 0 again and lights can be
    // attached right after a clear.
    createDefaultLayer();
}

qo::Ref<ren::LightInstance> RasRenLightingEnvironment::addLight() {
    return qo::Ref<ren::LightInstance>(new RasRenLightInstance(this));
}

qo::Ref<ren::FogInstance> RasRenLightingEnvironment::addFog() {
    return qo::Ref<ren::FogInstance>(new RasRenFogInstance(this));
}

void RasRenLightingEnvironment::setPrimaryLight(qo::RefNoCount<ren::LightInstance> light) {
    if (!light) {
        mPrimaryLight = -1;
        return;
    }
    auto* proxy = static_cast<RasRenLightInstance*>(light.get());
    // Its index would name a record of another table.
    if (proxy->environment() != this) {
        QO_LOG_INFO << "Primary light refused: not a light of this lighting environment (or removed)";
        return;
    }
    // An index stands for a record in mLights, so the proxy has to be attached before it is asked
    // for one.
    proxy->attach();
    mPrimaryLight = proxy->index();
}

void RasRenLightingEnvironment::setPrimaryFog(qo::RefNoCount<ren::FogInstance> fog) {
    if (!fog) {
        mPrimaryFog = -1;
        return;
    }
    auto* proxy = static_cast<RasRenFogInstance*>(fog.get());
    if (proxy->environment() != this) {
        QO_LOG_INFO << "Primary fog refused: not a fog of this lighting environment (or removed)";
        return;
    }
    proxy->attach();
    mPrimaryFog = proxy->index();
}

// [SECTION] Renderer and engine

RasRen* RasRenLightingEnvironment::getRasRen() const { return mScene ? mScene->renderer() : nullptr; }

RasRenScene* RasRenLightingEnvironment::casterScene() const { return mScene ? mScene->drawnScene() : nullptr; }

RasRenLightingEngine* RasRenLightingEnvironment::getLightingEngine() const {
    RasRen* r = getRasRen();
    return r ? r->lightingEngine() : nullptr;
}

// [SECTION] Light table

int RasRenLightingEnvironment::attachLight(qo::RefNoCount<RasRenLightInstance> instance) {
    const int index = int(mLights.size());
    // The record must be in the table before addLightToLayer runs, since that writes the layer and
    // slot into it.
    mLights.emplace_back();
    mLights.back().instance = instance.get();
    addLightToLayer(index, mDefaultLayer);
    return index;
}

// Keeps the rule that mLayers[l.layer].lights[l.layerSlot] is the light's own index. It does not
// take the light out of its former list: the caller does that first, or, as removeLayer does,
// clears that list afterwards.
void RasRenLightingEnvironment::addLightToLayer(int light, int layer) {
    std::vector<int>& list = mLayers[size_t(layer)].lights;
    mLights[size_t(light)].layer = layer;
    mLights[size_t(light)].layerSlot = int(list.size());
    list.push_back(light);
}

void RasRenLightingEnvironment::removeLightFromLayer(int light) {
    const LightState& l = mLights[size_t(light)];
    std::vector<int>& list = mLayers[size_t(l.layer)].lights;
    const size_t slot = size_t(l.layerSlot);
    // Fills the gap with the last entry instead of shifting the list, so the cost does not grow
    // with its length, but the order inside the layer can change. Removing slot 0 from [7, 3, 9]
    // leaves [9, 3], and light 9 gets slot 0.
    if (slot + 1 != list.size()) {
        list[slot] = list.back();
        mLights[size_t(list[slot])].layerSlot = int(slot);
    }
    list.pop_back();
}

void RasRenLightingEnvironment::removeLight(qo::RefNoCount<RasRenLightInstance> instance, int index) {
    (void)instance;
    // Done before any record moves, while the index still names the light being removed.
    if (mPrimaryLight == index) mPrimaryLight = -1;
    LightState& removed = mLights[size_t(index)];
    if (removed.volume) removed.volume->remove();
    if (removed.shadowMap) removed.shadowMap->unbind();
    // Layer lists store indices, so the entry has to go before another record takes over this
    // index.
    removeLightFromLayer(index);
    const int last = int(mLights.size()) - 1;
    if (index != last) {
        // With five lights and index 1 removed, record 4 moves to 1, so a primary index of 4 must
        // become 1 as well.
        if (mPrimaryLight == last) mPrimaryLight = index;
        // The moved light is listed under its old index. It is taken out here and added again
        // under the new one below, which puts it at the end of its layer's list.
        removeLightFromLayer(last);
        // The removed record's references (its proxy among them) go with this assignment.
        mLights[size_t(index)] = std::move(mLights[size_t(last)]);
        mLights[size_t(index)].instance->setIndex(index);
        addLightToLayer(index, mLights[size_t(index)].layer);
    }
    mLights.pop_back();
}

void RasRenLightingEnvironment::setLightEnabled(int index, bool on) { mLights[size_t(index)].enabled = on; }

void RasRenLightingEnvironment::setLightDiffuseColor(int index, const qo::Color4f& color) {
    mLights[size_t(index)].diffuse = color;
}

void RasRenLightingEnvironment::setLightSpecularColor(int index, const qo::Color4f& color) {
    mLights[size_t(index)].specular = color;
}

void RasRenLightingEnvironment::setLightDirection(int index, const qo::Vec3<float>& d) {
    // The transform doubles as storage for shapes that need no matrix: elements 0 to 2 hold a
    // direction or position, 3 the radius, 4 to 6 the sweep axis and 7 the sweep length. Box
    // lights use all sixteen as a real matrix. The shape tells applyLight which reading holds.
    LightState& l = mLights[size_t(index)];
    l.transform[0] = d.x;
    l.transform[1] = d.y;
    l.transform[2] = d.z;
    l.transform[3] = 0;
    l.shape = LS_Directional;
}

void RasRenLightingEnvironment::setLightPosition(int index, const qo::Vec3<float>& p) {
    LightState& l = mLights[size_t(index)];
    l.transform[0] = p.x;
    l.transform[1] = p.y;
    l.transform[2] = p.z;
    // A capsule stays a capsule when it is moved or resized. Any other shape becomes a point
    // light, even if a direction or a matrix was set before.
    if (l.shape != LS_Capsule) l.shape = LS_Point;
    updatePointLightMesh(l);
}

void RasRenLightingEnvironment::setLightRadius(int index, float radius) {
    LightState& l = mLights[size_t(index)];
    l.transform[3] = radius;
    if (l.shape != LS_Capsule) l.shape = LS_Point;
    updatePointLightMesh(l);
}

void RasRenLightingEnvironment::setLightSweepAxis(int index, const qo::Vec3<float>& a) {
    LightState& l = mLights[size_t(index)];
    const float length = std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z);
    // An axis of (0, 3, 4) is stored as (0, 0.6, 0.8) with length 5. A zero axis is stored as
    // zeros with length 0, and the light turns back into a point light.
    const float s = 1.0f / (length + FLT_MIN);
    l.transform[4] = a.x * s;
    l.transform[5] = a.y * s;
    l.transform[6] = a.z * s;
    l.transform[7] = length;
    l.shape = length != 0 ? LS_Capsule : LS_Point;
    updatePointLightMesh(l);
}

void RasRenLightingEnvironment::setLightTransform(int index, const qo::Mat4x4f& t, const qo::Mat4x4f& inverse) {
    LightState& l = mLights[size_t(index)];
    l.transform = t;
    // Elements 3, 7, 11 and 15 form the fourth row of the matrix. If it is (0, 0, 0, 1) the
    // transform is affine and the light a plain box; any other row, such as one with -1 in element
    // 11, needs a perspective divide. The comparison is exact, so a rounding error there makes the
    // box projective.
    l.shape = t[3] == 0 && t[7] == 0 && t[11] == 0 && t[15] == 1 ? LS_Box : LS_ProjectiveBox;
    // The clip cube carried by the inverse covers the light's box (or frustum).
    RasRenLightingEngine* engine = getLightingEngine();
    placeVolume(l.volume, engine ? engine->boxMesh() : nullptr, inverse);
    // With two or more lights bound to the map, aiming it for this one would be wrong for the
    // others.
    if (l.shadowMap && l.shadowMap->bindCount() < 2) l.shadowMap->updateTransform(t);
}

void RasRenLightingEnvironment::setLightShadowMap(int index, qo::RefNoCount<ren::ShadowMap> map) {
    auto* shadowMap = static_cast<RasRenShadowMap*>(map.get());
    // A map is registered with the environment that created it and is orphaned along with it, so a
    // light of another environment may not use it.
    if (shadowMap && shadowMap->environment() != this)
        qo::die("Attempted assignment of shadow map across lighting environments");
    LightState& l = mLights[size_t(index)];
    // Held to the end, so that giving a light its own map again never frees it on the way.
    qo::Ref<RasRenShadowMap> old = l.shadowMap;
    if (old) old->unbind();
    l.shadowMap = shadowMap;
    if (shadowMap) {
        shadowMap->bind();
        // A map shared by several lights is re-aimed by each light's pass instead.
        if (shadowMap->bindCount() < 2) shadowMap->updateTransform(l.transform);
    }
}

void RasRenLightingEnvironment::setLightGobo(int index, qo::RefNoCount<const Texture> gobo) {
    if (!mScene) return;
    RasRen* r = getRasRen();
    if (!r) return;
    mLights[size_t(index)].gobo = r->getRasterizerTexture(const_cast<Texture*>(gobo.get()));
}

void RasRenLightingEnvironment::setLightLayer(int index, qo::RefNoCount<ren::LightLayer> layer) {
    int target = mDefaultLayer;
    if (layer) {
        target = -1;
        // The search ends at the first binder whose layer matches. Layers without a binder are
        // passed over, so the default layer is reached by passing a null layer. A layer found in
        // no record stops the program.
        for (size_t k = 0; k < mLayers.size() && target < 0; ++k)
            if (mLayers[k].binder && mLayers[k].binder->getLayer().get() == layer.get()) target = int(k);
        if (target < 0) qo::die("Invalid light layer provided.  (Wrong environment?)");
    }
    // Returning here also keeps the light's place in the list; removing and adding it again would
    // move it to the end.
    if (target == mLights[size_t(index)].layer) return;
    removeLightFromLayer(index);
    addLightToLayer(index, target);
}

void RasRenLightingEnvironment::setLightDebug(int index, bool on) {
    if (mScene) mLights[size_t(index)].debug = on;
}

// [SECTION] Fog table

int RasRenLightingEnvironment::attachFog(qo::RefNoCount<RasRenFogInstance> instance) {
    mFogs.emplace_back();
    mFogs.back().instance = instance.get();
    return int(mFogs.size()) - 1;
}

void RasRenLightingEnvironment::removeFog(qo::RefNoCount<RasRenFogInstance> instance, int index) {
    (void)instance;
    if (mPrimaryFog == index) mPrimaryFog = -1;
    if (mFogs[size_t(index)].volume) mFogs[size_t(index)].volume->remove();
    const int last = int(mFogs.size()) - 1;
    if (index != last) {
        // Same scheme as removeLight, but simpler, because fogs belong to no layer and no list of
        // indices has to follow the move.
        if (mPrimaryFog == last) mPrimaryFog = index;
        mFogs[size_t(index)] = std::move(mFogs[size_t(last)]);
        mFogs[size_t(index)].instance->setIndex(index);
    }
    mFogs.pop_back();
}

void RasRenLightingEnvironment::setFogEnabled(int index, bool on) { mFogs[size_t(index)].enabled = on; }

void RasRenLightingEnvironment::setFogDensity(int index, float density) { mFogs[size_t(index)].density = density; }

void RasRenLightingEnvironment::setFogColor(int index, const qo::Color4f& color) { mFogs[size_t(index)].color = color; }

void RasRenLightingEnvironment::setFogPosition(int index, const qo::Vec3<float>& position) {
    mFogs[size_t(index)].position = position;
    updateFogMesh(mFogs[size_t(index)]);
}

void RasRenLightingEnvironment::setFogRadius(int index, float radius) {
    mFogs[size_t(index)].radius = radius;
    updateFogMesh(mFogs[size_t(index)]);
}

// [SECTION] Layer table

void RasRenLightingEnvironment::createDefaultLayer() {
    mDefaultLayer = int(mLayers.size());
    mLayers.emplace_back();
}

void RasRenLightingEnvironment::addLayer(qo::RefNoCount<RasRenLightLayerBinder> binder) {
    // The size before the push is the index the new record is about to get.
    binder->setIndex(mLayers.size());
    LayerInfo layer;
    layer.binder = binder.get();
    layer.order = binder->getDefaultOrder();
    mLayers.push_back(std::move(layer));
}

void RasRenLightingEnvironment::setLayerEnabled(int index, bool on) { mLayers[size_t(index)].enabled = on; }

void RasRenLightingEnvironment::setLayerOrder(int index, float order) {
    mLayers[size_t(index)].order = order;
    // The sort waits for the next beginViewport, so several changes cost one sort and the table
    // keeps its order while a viewport is being drawn.
    mLayersDirty = true;
}

void RasRenLightingEnvironment::removeLayer(int index) {
    // The default layer has no binder to ask for its removal.
    if (index == mDefaultLayer) return;
    // The lights fall back to the default layer rather than vanish with this one. The loop appends
    // to the default layer's list, which is a different vector from the one being walked because
    // the default layer was ruled out above.
    for (int light : mLayers[size_t(index)].lights) addLightToLayer(light, mDefaultLayer);
    mLayers[size_t(index)].lights.clear();
    const int last = int(mLayers.size()) - 1;
    if (index != last) {
        mLayers[size_t(index)] = std::move(mLayers[size_t(last)]);
        LayerInfo& moved = mLayers[size_t(index)];
        // The list moves as a whole, so each light keeps its slot and just the layer index
        // changes.
        for (int light : moved.lights) mLights[size_t(light)].layer = index;
        if (moved.binder)
            moved.binder->setIndex(size_t(index));
        else
            mDefaultLayer = index;
        // The last layer now stands where the removed one was, which may be ahead of layers with a
        // lower order.
        mLayersDirty = true;
    }
    mLayers.pop_back();
}

// Reorders the layer table by ascending order value and then repairs what refers to layers by
// index: the binders, mDefaultLayer and the lights. Lists move along with their layers, so the
// slots inside them stay valid.
void RasRenLightingEnvironment::sortLayers() {
    mLayersDirty = false;
    const size_t n = mLayers.size();
    if (n < 2) return;
    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    // A NaN order sorts last, so that the comparison stays a strict weak order.
    auto key = [this](int k) {
        const float o = mLayers[size_t(k)].order;
        return std::isnan(o) ? std::numeric_limits<float>::infinity() : o;
    };
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return key(a) < key(b); });
    bool identity = true;
    for (size_t k = 0; k < n && identity; ++k) identity = order[k] == int(k);
    if (identity) return;
    // The inverse of the permutation, from old index to new. Orders 2, 0, 1 give order = {1, 2, 0}
    // and position = {2, 0, 1}, so a light from old layer 0 ends up in layer 2.
    std::vector<int> position(n);
    std::vector<LayerInfo> sorted;
    sorted.reserve(n);
    for (size_t k = 0; k < n; ++k) {
        position[size_t(order[k])] = int(k);
        sorted.push_back(std::move(mLayers[size_t(order[k])]));
    }
    mLayers.swap(sorted);
    for (size_t k = 0; k < n; ++k) {
        if (mLayers[k].binder)
            mLayers[k].binder->setIndex(k);
        else
            mDefaultLayer = int(k);
    }
    for (LightState& l : mLights) l.layer = position[size_t(l.layer)];
}

// [SECTION] Shadow maps

void RasRenLightingEnvironment::removeShadowMap(qo::RefNoCount<RasRenShadowMap> map) { mShadowMaps.erase(map.get()); }

// [SECTION] The frame

void RasRenLightingEnvironment::useLightEffect(qo::RefNoCount<RasRenEffect> effect) { mLightEffect = effect.get(); }

void RasRenLightingEnvironment::beginViewport(qo::RefNoCount<RasRenSceneViewport> v) {
    mViewport = v.get();
    if (mViewport) {
        // View-space copies are made once per viewport for applyAmbient, which can then serve
        // effects working in either space.
        mViewAmbientDir = qo::transformVector(mViewport->view(), mAmbientDir);
        mViewAmbientCenter = qo::transformPoint(mViewport->view(), mAmbientCenter);
    }
    // Comes before the binders are told of the viewport, so that they already have their final
    // indices and are called in drawing order.
    if (mLayersDirty) sortLayers();
    for (LayerInfo& layer : mLayers)
        if (layer.binder) layer.binder->beginViewport(v);
}

void RasRenLightingEnvironment::endViewport() {
    for (LayerInfo& layer : mLayers)
        if (layer.binder) layer.binder->endViewport();
    mViewport = nullptr;
}

void RasRenLightingEnvironment::applyAmbient(qo::RefNoCount<RasRenEffect> effect, bool viewSpace) {
    RasRenLightingEngine* engine = getLightingEngine();
    if (!engine) return;
    engine->setVector(effect, Engine::SLOT_LightAmbientDir, vec4(viewSpace ? mViewAmbientDir : mAmbientDir, 1.0f));
    engine->setVector(effect, Engine::SLOT_LightAmbientCenter,
                      vec4(viewSpace ? mViewAmbientCenter : mAmbientCenter, 1.0f));
    engine->setTexture(
        effect, Engine::SLOT_LightAmbientLookup,
        mAmbientLookup ? qo::RefNoCount<Texture>(mAmbientLookup.get()) : engine->getDefaultAmbientLookup());
}

void RasRenLightingEnvironment::applyTransparent(qo::RefNoCount<RasRenEffect> effect) {
    if (!effect || !effect->lit()) return;
    RasRenLightingEngine* engine = getLightingEngine();
    if (!engine) return;
    engine->bindGBufferForRead(effect, mViewport);
    // World space, to match the identity matrices passed for the light and the fog below.
    applyAmbient(effect, false);
    const qo::Mat4x4f& identity = qo::Mat4x4f::identity();
    // The forward shaders tell the shape by which parameters are set, so those of another shape,
    // bound for an earlier primary light, are cleared first. A primary light not yet given a
    // shape binds as no light rather than stopping the program.
    resetLight(engine, effect);
    if (mPrimaryLight != -1 && mLights[size_t(mPrimaryLight)].enabled &&
        mLights[size_t(mPrimaryLight)].shape != LS_None)
        applyLight(effect, mLights[size_t(mPrimaryLight)], identity, identity);
    if (mPrimaryFog != -1 && mFogs[size_t(mPrimaryFog)].enabled)
        applyFog(effect, mFogs[size_t(mPrimaryFog)], identity);
    else
        resetFog(engine, effect);
    for (LayerInfo& layer : mLayers)
        if (layer.binder) layer.binder->applyTransparent(effect);
}

// Returns a reference to one of the constants above, so applyLighting can tell two techniques
// apart by address. Debug wins over the other choices where the shape has a debug variant. A box
// with a gobo, no shadow map and black specular gets Box_Gobo_Fast; with any other specular it
// gets the general Box. A light without a shape must be filtered out before this call.
const std::string& RasRenLightingEnvironment::getTechnique(const LightState& light) {
    const bool fast = isBlack(light.specular);
    switch (light.shape) {
    case LS_Directional: return kDirectional;
    case LS_Point: return light.debug ? kPointDebug : fast ? kPointFast : kPoint;
    case LS_Box:
    case LS_ProjectiveBox:
        if (light.debug) return kBoxDebug;
        if (!light.shadowMap && !light.gobo) return kBoxNoShadow;
        if (!light.shadowMap && light.gobo && fast) return kBoxGoboFast;
        if (light.shadowMap && light.gobo && fast) return kBoxGoboShadowFast;
        return kBox;
    case LS_Capsule: return light.debug ? kCapsuleDebug : kCapsule;
    default: qo::die("Light shape not supported yet");
    }
}

void RasRenLightingEnvironment::reportMissing(const std::string& what) {
    // insert reports true just the first time, so something missing is logged once per environment
    // and not on every frame.
    if (mReported.insert(what).second) QO_LOG_INFO << "Lighting: " << what << " is missing; what needs it is skipped";
}

void RasRenLightingEnvironment::drawLight(const LightState& light, RasRenEffect* effect, const std::string& name,
                                          const qo::Mat4x4f& viewProj) {
    RasRenLightingEngine* engine = getLightingEngine();
    const std::string& technique = name.empty() ? std::string("Default") : name;
    // Checked before anything is selected or bound, so a missing technique costs one light and not
    // the frame.
    if (!usable(effect->findTechnique(technique))) {
        reportMissing("technique \"" + technique + "\" of effect \"" + effect->name() + "\"");
        return;
    }
    effect->selectTechnique(technique);
    engine->bindGBufferForRead(effect, mViewport);
    applyLight(effect, light, engine->view(), engine->inverseView());
    // A light that was only ever given a direction has no volume, as setLightDirection places
    // none, and is drawn as a quad over the viewport.
    if (!light.volume) {
        mViewport->renderPostQuad(effect, 1.0f);
        return;
    }
    // The volume is drawn with the layer's effect.
    RasRenDrawCall* call = light.volume->firstCallDrawnWith(effect);
    if (!call) return;
    mDrawList.assign(1, call);
    mViewport->renderMeshes(mDrawList, viewProj, technique);
}

// Draws the lights queued in mRun with a single renderMeshes call and empties the queue.
// mDrawList[k] is the volume of mRun[k], and the callback relies on that pairing. The queue holds
// pointers into mLights, so the table must not change between queueing and this call.
void RasRenLightingEnvironment::drawRun(RasRenEffect* effect, const qo::Mat4x4f& viewProj) {
    if (mRun.empty()) return;
    const std::string& technique = *mRunTechnique;
    mDrawList.clear();
    if (!usable(effect->findTechnique(technique))) {
        reportMissing("technique \"" + technique + "\" of effect \"" + effect->name() + "\"");
        mRun.clear();
        return;
    }
    RasRenLightingEngine* engine = getLightingEngine();
    effect->selectTechnique(technique);
    engine->bindGBufferForRead(effect, mViewport);
    for (const LightState* light : mRun) {
        // The volumes are drawn with the layer's effect.
        mDrawList.push_back(light->volume->firstCallDrawnWith(effect));
    }
    size_t next = 0;
    mViewport->renderMeshes(mDrawList, viewProj, technique, [&](const RasRenDrawCall& d) {
        // The calls arrive in list order.
        while (next < mDrawList.size() && mDrawList[next] != &d) ++next;
        // An entry whose call is not reported is skipped together with its light. If A, B and C
        // are queued and the callback comes for A and C, the loop steps over B and binds C's
        // parameters, not B's.
        if (next < mDrawList.size()) applyLight(effect, *mRun[next++], engine->view(), engine->inverseView());
    });
    mRun.clear();
}

void RasRenLightingEnvironment::applyLighting(const qo::Mat4x4f& viewProj) {
    RasRenLightingEngine* engine = getLightingEngine();
    if (!engine || !mViewport) return;
    // A map that only its light uses and that is not fitted per frame holds the same depth
    // whenever it is rendered, so all such maps are rendered before the first light is drawn:
    // going back and forth between each map and the lighting buffer costs the device far more
    // than the passes themselves.
    mMapDone.assign(mLights.size(), 0);
    for (const LayerInfo& layer : mLayers) {
        if (!layer.enabled) continue;
        for (int i : layer.lights) {
            const LightState& light = mLights[size_t(i)];
            RasRenShadowMap* map = light.shadowMap.get();
            if (!light.enabled || light.shape == LS_None || !map || map->bindCount() > 1 || map->transformDirty() ||
                map->feedbackFitting())
                continue;
            map->update();
            mMapDone[size_t(i)] = 1;
        }
    }
    // By index: a binder may switch a later layer on or off while the pass runs.
    for (size_t k = 0; k < mLayers.size(); ++k) {
        if (!mLayers[k].enabled) continue;
        RasRenLightLayerBinder* binder = mLayers[k].binder.get();
        qo::Ref<RasRenEffect> effect = binder ? binder->beginLayer() : nullptr;
        // A layer without a binder, or whose binder returns no effect, is drawn with the common
        // light effect.
        if (!effect) effect = mLightEffect;
        for (size_t s = 0; s < mLayers[k].lights.size(); ++s) {
            const LightState& light = mLights[size_t(mLayers[k].lights[s])];
            if (!light.enabled || light.shape == LS_None) continue;
            if (!effect) {
                reportMissing(kLightEffectName);
                continue;
            }
            RasRenShadowMap* map = light.shadowMap.get();
            const bool mapPass = map && !mMapDone[size_t(mLayers[k].lights[s])];
            const std::string& name = getTechnique(light);
            // Volumes of one technique in a row go to the device together, each light's
            // parameters bound right before its volume.
            if (!binder && !mapPass && light.volume && !light.volume->drawCalls().empty()) {
                // A run shares one technique, so a change of technique sends off what has gathered
                // so far.
                if (!mRun.empty() && mRunTechnique != &name) drawRun(effect.get(), viewProj);
                mRunTechnique = &name;
                mRun.push_back(&light);
                continue;
            }
            // The queued lights go first, which keeps the list order and gets them drawn before a
            // map pass comes in between.
            drawRun(effect.get(), viewProj);
            if (mapPass) {
                if (map->transformDirty()) map->updateTransform(light.transform);
                // The light is drawn with the feedback technique inside the engine's region query,
                // and this comes before the map itself is rendered. Without a region target the
                // step is left out and the map is still updated.
                if (map->feedbackFitting() && map->regionTarget())
                    engine->getShadowMapFeedbackRegion(
                        [&] { drawLight(light, effect.get(), kShadowMapFeedback, viewProj); },
                        map->regionTarget());
                map->update();
            }
            if (!binder) {
                drawLight(light, effect.get(), name, viewProj);
            } else if (binder->beginLight(name)) {
                // When beginLight returns false the light is skipped, and endLight is not called
                // for it.
                drawLight(light, effect.get(), name, viewProj);
                binder->endLight();
            }
        }
        // Nothing may stay queued into the next layer, which can have another effect. A null
        // effect does no harm here: no light was queued without one, and drawRun returns on an
        // empty queue before using it.
        drawRun(effect.get(), viewProj);
        if (binder) binder->endLayer();
    }

    // Leaving here keeps a scene without fogs from reporting a missing Fog technique it has no use
    // for.
    if (mFogs.empty()) return;
    if (!mLightEffect) {
        reportMissing(kLightEffectName);
        return;
    }
    // Without the technique the fogs would draw with whatever was selected last.
    if (!usable(mLightEffect->findTechnique(kFog))) {
        reportMissing("technique \"Fog\" of effect \"light\"");
        return;
    }
    mLightEffect->selectTechnique(kFog);
    engine->bindGBufferForRead(mLightEffect, mViewport);
    for (FogState& fog : mFogs) {
        if (!fog.enabled || !fog.volume || fog.volume->drawCalls().empty()) continue;
        applyFog(mLightEffect, fog, engine->view());
        mDrawList.assign(1, fog.volume->firstCallDrawnWith(mLightEffect.get()));
        mViewport->renderMeshes(mDrawList, viewProj, kFog);
    }
}

void RasRenLightingEnvironment::placeVolume(qo::Ref<RasRenMeshInstance>& volume, qo::RefNoCount<Mesh> mesh,
                                            const qo::Mat4x4f& m) {
    // The mesh matters for the first placement; later calls move the existing instance and ignore
    // the argument.
    if (volume) {
        volume->setTransform(m);
        return;
    }
    // Without a scene or mesh the volume stays null, and the next change of position, radius or
    // transform tries again.
    if (!mScene || !mesh) return;
    qo::Ref<ren::MeshInstance> instance = mScene->addMesh(mesh, nullptr, m, ren::TK_NotDrawn);
    volume = static_cast<RasRenMeshInstance*>(instance.get());
}

void RasRenLightingEnvironment::updatePointLightMesh(LightState& light) {
    // A radius of 5 at position (1, 2, 3) scales the mesh by 5 and moves it to that point.
    // Position and radius arrive through separate setters, so each of them rebuilds the matrix
    // from both.
    const float r = light.transform[3];
    RasRenLightingEngine* engine = getLightingEngine();
    placeVolume(light.volume, engine ? engine->pointLightMesh() : nullptr,
                qo::Mat4x4f::scaleTranslation({r, r, r}, elements(light.transform, 0)));
}

void RasRenLightingEnvironment::updateFogMesh(FogState& fog) {
    const float r = fog.radius;
    RasRenLightingEngine* engine = getLightingEngine();
    placeVolume(fog.volume, engine ? engine->sphereMesh() : nullptr,
                qo::Mat4x4f::scaleTranslation({r, r, r}, fog.position));
}

// [SECTION] Parameter binding

void RasRenLightingEnvironment::applyLight(qo::RefNoCount<RasRenEffect> effect, const LightState& light,
                                           const qo::Mat4x4f& m, const qo::Mat4x4f& second) {
    // m takes world space to the space the shader works in, and second takes that space back to
    // world. drawLight passes the view matrix and its inverse, applyTransparent the identity for
    // both. The two must be inverses of each other, or a box light's matrix and direction would
    // disagree.
    RasRenLightingEngine* engine = getLightingEngine();
    if (!engine) return;
    const qo::Vec4<float> zero{0, 0, 0, 0};
    const qo::Vec4<float> diffuse{light.diffuse.r, light.diffuse.g, light.diffuse.b, light.diffuse.a};
    const qo::Vec4<float> specular{light.specular.r, light.specular.g, light.specular.b, light.specular.a};
    engine->setVector(effect, Engine::SLOT_LightDiffuse, light.enabled ? diffuse : zero);
    engine->setVector(effect, Engine::SLOT_LightSpecularColor, light.enabled ? specular : zero);
    engine->setTexture(effect, Engine::SLOT_LightGobo,
                       light.gobo ? qo::RefNoCount<Texture>(light.gobo.get()) : engine->getDefaultGobo());
    // Parameters stay set from one light to the next, so a light without a map has to clear them
    // or it would be shadowed by the previous light's map.
    if (light.shadowMap)
        light.shadowMap->applyShadowParams(effect);
    else
        RasRenShadowMap::resetShadowParams(effect, engine);
    const qo::Mat4x4f& t = light.transform;
    switch (light.shape) {
    case LS_Directional:
        engine->setVector(effect, Engine::SLOT_LightDir, unitDirection(qo::transformVector(m, elements(t, 0))));
        break;
    case LS_Point:
    case LS_Capsule:
        engine->setVector(effect, Engine::SLOT_LightCenterRadius, vec4(qo::transformPoint(m, elements(t, 0)), t[3]));
        // The rotated axis is not normalised again.
        engine->setVector(effect, Engine::SLOT_LightSweepAxis,
                          light.shape == LS_Capsule ? vec4(qo::transformVector(m, elements(t, 4)), t[7]) : zero);
        break;
    case LS_Box:
    case LS_ProjectiveBox:
        // The stored matrix starts from world space, so second is applied first: shader space to
        // world, then world to the light's own space.
        engine->setMatrix(effect, Engine::SLOT_LightTransform, qo::mul(t, second));
        // The light looks along the third row of its transform.
        engine->setVector(effect, Engine::SLOT_LightDir, unitDirection(qo::transformVector(m, {t[2], t[6], t[10]})));
        break;
    // A light without a shape ends up here, which is why applyLighting and applyTransparent leave
    // such lights out beforehand.
    default: qo::die("Light shape not implemented");
    }
}

void RasRenLightingEnvironment::applyFog(qo::RefNoCount<RasRenEffect> effect, const FogState& fog,
                                         const qo::Mat4x4f& m) {
    RasRenLightingEngine* engine = getLightingEngine();
    if (!engine) return;
    // A disabled fog gets a zero colour; its density and volume are still set.
    const qo::Vec4<float> color =
        fog.enabled ? qo::Vec4<float>{fog.color.r, fog.color.g, fog.color.b, fog.color.a} : qo::Vec4<float>{0, 0, 0, 0};
    engine->setVector(effect, Engine::SLOT_LightFogColor, color);
    engine->setVector(effect, Engine::SLOT_LightFogDensity, {fog.density, 0, 0, 0});
    engine->setVector(effect, Engine::SLOT_LightFogCenterRadius, vec4(qo::transformPoint(m, fog.position), fog.radius));
}

void RasRenLightingEnvironment::resetAmbient(RasRenLightingEngine* engine, qo::RefNoCount<RasRenEffect> effect) {
    if (!engine) return;
    engine->setVector(effect, Engine::SLOT_LightAmbientDir, {0, 0, 0, 1});
    engine->setVector(effect, Engine::SLOT_LightAmbientCenter, {0, 0, 0, 1});
    engine->setTexture(effect, Engine::SLOT_LightAmbientLookup, engine->getDefaultAmbientLookup());
}

// Sets the parameters of every shape, not just one, because the shape bound last is not known
// here. Colours become zero and textures the engine's defaults, so no slot keeps a texture of an
// earlier light.
void RasRenLightingEnvironment::resetLight(RasRenLightingEngine* engine, qo::RefNoCount<RasRenEffect> effect) {
    if (!engine) return;
    const qo::Vec4<float> zero{0, 0, 0, 0};
    engine->setVector(effect, Engine::SLOT_LightDiffuse, zero);
    engine->setVector(effect, Engine::SLOT_LightSpecularColor, zero);
    engine->setTexture(effect, Engine::SLOT_LightGobo, engine->getDefaultGobo());
    engine->setVector(effect, Engine::SLOT_LightDir, {0, 0, 0, 1});
    engine->setMatrix(effect, Engine::SLOT_LightTransform, qo::Mat4x4f::identity());
    engine->setTexture(effect, Engine::SLOT_LightShadow, engine->getDefaultShadowMap());
    engine->setVector(effect, Engine::SLOT_LightCenterRadius, zero);
    engine->setVector(effect, Engine::SLOT_LightSweepAxis, zero);
}

void RasRenLightingEnvironment::resetFog(RasRenLightingEngine* engine, qo::RefNoCount<RasRenEffect> effect) {
    if (!engine) return;
    for (Engine::Slot s : {Engine::SLOT_LightFogColor, Engine::SLOT_LightFogDensity, Engine::SLOT_LightFogCenterRadius})
        engine->setVector(effect, s, {0, 0, 0, 0});
}

void RasRenLightingEnvironment::resetTransparent(RasRenLightingEngine* engine, qo::RefNoCount<RasRenEffect> effect) {
    // Clears the ambient, light and fog parameters that applyTransparent sets, under the same
    // condition that the effect is lit.
    if (!engine || !effect || !effect->lit()) return;
    resetAmbient(engine, effect);
    resetLight(engine, effect);
    resetFog(engine, effect);
}

// [SECTION] Lifetime

void RasRenLightingEnvironment::orphan() {
    // From here on getRasRen and getLightingEngine return null, so setAmbient and setLightGobo
    // take no new textures after the ones below are dropped.
    mScene = nullptr;
    orphanShadowMaps();
    orphanGobos();
    orphanGlobalTextures();
}

void RasRenLightingEnvironment::orphanShadowMaps() {
    std::unordered_set<RasRenShadowMap*> maps;
    // The set is emptied before the loop, so if orphan() leads back to removeShadowMap, the erase
    // hits the empty member and not the set being walked.
    maps.swap(mShadowMaps);
    for (RasRenShadowMap* map : maps) map->orphan();
}

void RasRenLightingEnvironment::orphanGobos() {
    for (LightState& l : mLights) l.gobo = nullptr;
}

void RasRenLightingEnvironment::orphanGlobalTextures() { mAmbientLookup = nullptr; }

} // namespace tesk
