/*
 * Builds a scene's objects and keeps the lists the renderer draws from. An added object gets a
 * plain pointer to the scene and goes into a list or set; a plain mesh also joins the default
 * level-of-detail group, the first in mLODGroups, since mCull finds meshes through the groups'
 * member lists. Removal runs the other way: a mesh leaves its group, the scene's reference leaves
 * the list, then the object is orphaned. Changes to the groups only mark mCull stale, and the next
 * cullList() rebuilds it. Batched groups are kept sorted by draw order and effect instead.
 */
#include "tesk/rasren_private/rasren_scene.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "tesk/rasren.h"
#include "tesk/rasren_private/rasren_batched_mesh_group.h"
#include "tesk/rasren_private/rasren_lighting_environment.h"
#include "tesk/rasren_private/rasren_lod_group.h"
#include "tesk/rasren_private/rasren_lod_membership.h"
#include "tesk/rasren_private/rasren_mesh_instance.h"
#include "tesk/rasren_private/rasren_occluder.h"
#include "tesk/rasren_private/rasren_text_instance.h"
#include "tesk/rasren_private/rasren_ui_quad_instance.h"
#include "tesk/rasterizer.h"
#include "tesk/shapes.h"

namespace tesk {

namespace {

// An object out of the scene forgets it, so that it never reaches a scene that died after.
template <class T, class U> void eraseFirst(std::list<qo::Ref<T>>& list, const U* object) {
    // A null object, or one that is not in the list, matches nothing and leaves the list as it
    // was.
    auto it = std::find_if(list.begin(), list.end(), [&](const qo::Ref<T>& r) { return r.get() == object; });
    if (it == list.end()) return;
    qo::Ref<T> last = std::move(*it);  // the scene's reference goes after the list changed
    list.erase(it);
    // If last is the only reference left, the object dies on return, already cut off from its
    // scene.
    last->orphan();
}

// A unit sphere of positions: an icosahedron with each face split into four, twice.
qo::Ref<Mesh> makeOccluderSphere(MeshFactory* factory, const Material& material) {
    // The golden ratio, about 1.618. The corners below lie about 1.902 from the origin until they
    // are normalized.
    const float t = (1.0f + std::sqrt(5.0f)) / 2.0f;
    std::vector<qo::Vec3<float>> v = {{-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0}, {0, -1, t}, {0, 1, t},
                                      {0, -1, -t}, {0, 1, -t}, {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1}};
    std::vector<int> f = {0, 11, 5, 0, 5, 1, 0, 1, 7, 0, 7, 10, 0, 10, 11, 1, 5, 9, 5, 11, 4, 11, 10, 2, 10, 7, 6,
                          7, 1, 8, 3, 9, 4, 3, 4, 2, 3, 2, 6, 3, 6, 8, 3, 8, 9, 4, 9, 5, 2, 4, 11, 6, 2, 10, 8, 6, 7,
                          9, 8, 1};
    for (auto& p : v) p = qo::normalize(p);
    for (int level = 0; level < 2; ++level) {
        std::vector<int> next;
        // Every triangle gets its own three midpoints, so an edge shared by two triangles yields
        // the same point twice. The 12 corners grow to 72 points, then to 312.
        for (size_t i = 0; i < f.size(); i += 3) {
            int m[3];
            for (int e = 0; e < 3; ++e) {
                // The second corner wraps within the triangle: e = 2 pairs corner 2 with corner 0.
                // Normalizing pushes the midpoint out onto the sphere.
                v.push_back(qo::normalize((v[size_t(f[i + size_t(e)])] + v[size_t(f[i + size_t(e + 1) % 3])]) * 0.5f));
                m[e] = int(v.size()) - 1;
            }
            const int a = f[i], b = f[i + 1], c = f[i + 2];
            // m[0], m[1] and m[2] lie on ab, bc and ca. Three corner triangles and the middle one
            // keep the winding of abc, so the whole sphere keeps facing one way.
            next.insert(next.end(), {a, m[0], m[2], b, m[1], m[0], c, m[2], m[1], m[0], m[1], m[2]});
        }
        // 20 faces become 80, then 320.
        f = std::move(next);
    }
    MeshBuilder<VertexP3> builder(factory, false, BU_Static, 0);
    builder.setMaterial(material);
    for (size_t i = 0; i < f.size(); i += 3)
        builder.addTri({v[size_t(f[i])]}, {v[size_t(f[i + 1])]}, {v[size_t(f[i + 2])]});
    builder.flush();
    // Only the builder's first mesh is returned, so the whole sphere has to fit in one.
    return builder.meshes.front();
}

} // namespace

// The group made here comes first in the list, which is what makes it the default group.
RasRenScene::RasRenScene(RasRen* renderer)
    : mRenderer(renderer), mMaterialLibrary(createMaterialLibrary()), mSlabs(new RasRenLineSlabs) {
    addLODGroup();
}

// Objects may outlive the scene through references held elsewhere, so the back pointers are cut
// before the lists let go.
RasRenScene::~RasRenScene() {
    for (auto& m : mMeshes) m->orphan();
    for (auto& t : mTexts) t->orphan();
    for (auto& q : mUIQuads) q->orphan();
    // These pointers are not counted: an environment must have taken itself out through
    // removeLightingEnvironment before it died, or this loop would touch freed memory. Its
    // orphan() must not erase from the set being walked.
    for (RasRenLightingEnvironment* e : mLightingEnvironments) e->orphan();
    for (auto& o : mOccluders) o->orphan();
    for (auto& g : mLODGroups) g->orphan();
    releaseMaterialLibrary(mMaterialLibrary);
    mMaterialLibrary = nullptr;
    mOccluderVisuals.clear();
    mLightingEnvironments.clear();
    mOccluders.clear();
    mLODGroups.clear();
    for (auto& g : mBatchedGroups) g->orphan();
    while (!mBatchedGroups.empty()) mBatchedGroups.pop_back();
    mMeshes.clear();
}

// Takes the scene out of the list it is linked in. From here on getRenderer() returns null, while
// the contents stay in place.
void RasRenScene::orphan() {
    unlink();
    mRenderer = nullptr;
}

ren::Renderer* RasRenScene::getRenderer() const { return mRenderer; }

// The oldest group still in the list: with A and B added in that order, removing A makes B the
// default.
RasRenLODGroup* RasRenScene::defaultLODGroup() const { return mLODGroups.empty() ? nullptr : mLODGroups.front().get(); }

void RasRenScene::joinDefaultGroup(RasRenMeshInstance* instance) {
    if (mLODGroups.empty()) addLODGroup();
    instance->setLODGroup(mLODGroups.front().get(), 0, 0);
}

// [SECTION] Adding

qo::Ref<ren::MeshInstance> RasRenScene::addMesh(qo::RefNoCount<Mesh> mesh,
                                                qo::RefNoCount<ren::LightingEnvironment> environment,
                                                const qo::Mat4x4f& transform, ren::TransformKind kind) {
    // The casts are unchecked: mesh and environment must be this renderer's own types. A null
    // environment stays null.
    qo::Ref<RasRenMeshInstance> instance(new RasRenMeshInstance(
        this, static_cast<RasMesh*>(mesh.get()), static_cast<RasRenLightingEnvironment*>(environment.get()), transform,
        kind));
    mMeshes.push_back(instance);
    joinDefaultGroup(instance.get());
    return qo::Ref<ren::MeshInstance>(instance.get());
}

qo::Ref<ren::BatchedMeshGroup> RasRenScene::addBatchedMeshGroup(qo::RefNoCount<Mesh> mesh,
                                                              qo::RefNoCount<ren::LightingEnvironment> environment,
                                                              const qo::Mat4x4f& transform, ren::TransformKind kind) {
    auto* rasMesh = static_cast<RasMesh*>(mesh.get());
    auto* env = static_cast<RasRenLightingEnvironment*>(environment.get());
    // Needs a live renderer, so it must not be called after orphan().
    ras::Rasterizer* device = mRenderer->rasterizer();
    qo::Ref<RasRenBatchedMeshGroup> group;
    if (device->capabilities & ras::CAP_AdvancedBatching)
        group = new RasRenBatchedMeshGroupAdvanced(this, rasMesh, env, transform, kind, mRenderer->getMeshFactory(),
                                                   device->getTextureBufferFactory());
    else
        group = new RasRenBatchedMeshGroupFallback(this, rasMesh, env, transform, kind, mRenderer->getMeshFactory());
    // The group joins no level-of-detail group, so mCull has no entry for it.
    addBatchedGroup(group.get());
    return qo::Ref<ren::BatchedMeshGroup>(group.get());
}

void RasRenScene::addBatchedGroup(qo::RefNoCount<RasRenBatchedMeshGroup> group) {
    mBatchedGroups.push_back(group.get());
    sortBatchedGroups();
}

// Must run again whenever a group's first draw call changes its order or effect. Pairs of draw
// order and effect address (1, 0x20), (0, 0x30), (1, 0x10) end as (0, 0x30), (1, 0x10), (1, 0x20);
// equal pairs keep their order.
void RasRenScene::sortBatchedGroups() {
    std::stable_sort(mBatchedGroups.begin(), mBatchedGroups.end(),
                     [](const qo::Ref<RasRenBatchedMeshGroup>& a, const qo::Ref<RasRenBatchedMeshGroup>& b) {
                         const RasRenDrawCall& x = a->firstDrawCall();
                         const RasRenDrawCall& y = b->firstDrawCall();
                         if (x.drawOrder != y.drawOrder) return x.drawOrder < y.drawOrder;
                         // Compared as integers, because < on pointers to unrelated objects has no
                         // specified result. Groups with the same order and effect end up side by
                         // side.
                         return reinterpret_cast<uintptr_t>(x.effect) < reinterpret_cast<uintptr_t>(y.effect);
                     });
}

void RasRenScene::removeBatchedGroup(qo::RefNoCount<RasRenBatchedMeshGroup> group) {
    auto it = std::find_if(mBatchedGroups.begin(), mBatchedGroups.end(),
                           [&](const qo::Ref<RasRenBatchedMeshGroup>& r) { return r.get() == group.get(); });
    if (it == mBatchedGroups.end()) return;
    qo::Ref<RasRenBatchedMeshGroup> last = std::move(*it);  // the scene's reference goes after the list changed
    // Erasing keeps the others in order, so no new sort is needed.
    mBatchedGroups.erase(it);
    last->orphan();
}

qo::Ref<ren::TextInstance> RasRenScene::addText(const qo::Vec3<float>& origin, const qo::Vec3<float>& baseline,
                                                const qo::Vec3<float>& up, qo::StringRange text,
                                                qo::RefNoCount<const Font> font, const qo::Color4f& color,
                                                const qo::Mat4x4f& transform, ren::TransformKind kind) {
    qo::Ref<RasRenTextInstance> instance(
        new RasRenTextInstance(this, transform, kind, origin, baseline, up, text, font, color));
    mTexts.push_back(instance);
    return qo::Ref<ren::TextInstance>(instance.get());
}

qo::Ref<ren::UIQuadInstance> RasRenScene::addUIQuad(const VertexP3C4bT2& a, const VertexP3C4bT2& b,
                                                    const VertexP3C4bT2& c, const VertexP3C4bT2& d,
                                                    qo::RefNoCount<const Texture> texture,
                                                    const qo::Mat4x4f& transform, ren::TransformKind kind) {
    qo::Ref<RasRenUIQuadInstance> instance(new RasRenUIQuadInstance(this, transform, kind, a, b, c, d, texture));
    mUIQuads.push_back(instance);
    return qo::Ref<ren::UIQuadInstance>(instance.get());
}

qo::Ref<ren::LODGroup> RasRenScene::addLODGroup() {
    qo::Ref<RasRenLODGroup> group(new RasRenLODGroup(this));
    mLODGroups.push_back(group);
    // Even an empty group needs its span in the cull list.
    mCull.noteMembershipChange();
    return qo::Ref<ren::LODGroup>(group.get());
}

qo::Ref<ren::Occluder> RasRenScene::addOccluder() {
    qo::Ref<RasRenOccluder> occluder(new RasRenOccluder(this));
    mOccluders.push_back(occluder);
    return qo::Ref<ren::Occluder>(occluder.get());
}

qo::Ref<ren::LightingEnvironment> RasRenScene::createLightingEnvironment() {
    auto* environment = new RasRenLightingEnvironment(this);
    // The set holds a plain pointer; the returned reference is what keeps the environment alive.
    mLightingEnvironments.insert(environment);
    return qo::Ref<ren::LightingEnvironment>(environment);
}

// [SECTION] Removing

void RasRenScene::clear() {
    // Only meshes, texts and quads go; batched groups, level-of-detail groups, occluders,
    // environments and occluder visuals stay.
    while (!mMeshes.empty()) {
        // Leaves its group before the pop, which may free the instance: the groups' members are
        // walked as plain pointers.
        leaveLODGroup(mMeshes.front().get());
        mMeshes.front()->orphan();
        mMeshes.pop_front();
    }
    while (!mTexts.empty()) {
        mTexts.front()->orphan();
        mTexts.pop_front();
    }
    while (!mUIQuads.empty()) {
        mUIQuads.front()->orphan();
        mUIQuads.pop_front();
    }
}

void RasRenScene::removeMesh(qo::RefNoCount<RasRenMeshInstance> instance) {
    if (!instance) return;
    // Looked up first, so that an instance of another scene, or an occluder visual, is not pulled
    // out of its group.
    if (std::find_if(mMeshes.begin(), mMeshes.end(), [&](const qo::Ref<RasRenMeshInstance>& r) {
            return r.get() == instance.get();
        }) == mMeshes.end())
        return;
    // Has to come before eraseFirst, which orphans the instance and may drop its last reference.
    leaveLODGroup(instance.get());
    eraseFirst(mMeshes, instance.get());
}

void RasRenScene::removeText(qo::RefNoCount<RasRenTextInstance> text) { eraseFirst(mTexts, text.get()); }

void RasRenScene::removeUIQuad(qo::RefNoCount<RasRenUIQuadInstance> quad) { eraseFirst(mUIQuads, quad.get()); }

void RasRenScene::removeOccluder(qo::RefNoCount<RasRenOccluder> occluder) { eraseFirst(mOccluders, occluder.get()); }

void RasRenScene::removeLODGroup(qo::RefNoCount<ren::LODGroup> group) {
    if (!group) return;
    // Set even for a group the scene does not hold, which costs one needless rebuild and nothing
    // else.
    mCull.noteMembershipChange();  // its members are no longer walked
    eraseFirst(mLODGroups, static_cast<RasRenLODGroup*>(group.get()));
}

void RasRenScene::removeLightingEnvironment(RasRenLightingEnvironment* environment) {
    // Only the pointer's value is used, so an environment may call this while it is being
    // destroyed. An unknown pointer is ignored.
    mLightingEnvironments.erase(environment);
}

// [SECTION] Occluder visualisation

void RasRenScene::toggleVisualizeOccluders() {
    // With no occluders the list stays empty, so a later call tries again.
    if (!mOccluderVisuals.empty() || !mRenderer) return;
    Material material(mMaterialLibrary, "solid_unlit");
    material.setVec("Color", {1, 1, 1, 1});
    // The set has no order, so with several environments any one of them may light the spheres.
    RasRenLightingEnvironment* environment = mLightingEnvironments.empty() ? nullptr : *mLightingEnvironments.begin();
    for (const auto& o : mOccluders) {
        qo::Ref<Mesh> sphere = makeOccluderSphere(mRenderer, material);
        const float r = o->sphere().radius;
        // Scales the unit sphere, then moves it: with radius 3 and centre (10, 0, 0), the point
        // (1, 0, 0) lands at (13, 0, 0).
        const qo::Mat4x4f placed = qo::Mat4x4f::scaleTranslation({r, r, r}, o->sphere().center);
        qo::Ref<RasRenMeshInstance> instance(
            new RasRenMeshInstance(this, static_cast<RasMesh*>(sphere.get()), environment, placed, ren::TK_World));
        // Kept apart from mMeshes, so clear() and removeMesh() pass the visuals by; the default
        // group brings them to the culling.
        mOccluderVisuals.push_back(instance);
        joinDefaultGroup(instance.get());
    }
}

} // namespace tesk
