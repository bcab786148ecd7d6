// The renderer's scene: the mesh instances, batched groups, level-of-detail groups, occluders
// and lighting environments a scene viewport draws. The scene owns its contents by counted
// references; each object keeps a plain pointer back, which the scene clears when it goes first.
// Render thread only.
#pragma once

#include <list>
#include <unordered_set>
#include <vector>

#include "qo/counted.h"
#include "qo/dlist.h"
#include "tesk/material.h"
#include "tesk/rasren_private/rasren_line_slabs.h"
#include "tesk/rasren_private/rasren_scene_cull.h"
#include "tesk/rasren_private/rasren_scene_owner.h"
#include "tesk/renderer.h"

namespace tesk {

class RasRen;
class RasRenMeshInstance;
class RasRenBatchedMeshGroup;
class RasRenLODGroup;
class RasRenOccluder;
class RasRenLightingEnvironment;
class RasRenTextInstance;
class RasRenUIQuadInstance;

class RasRenScene final : public ren::Scene, public qo::DListItem<RasRenScene>, public RasRenSceneOwner {
public:
    explicit RasRenScene(RasRen* renderer);
    ~RasRenScene() override;

    // [SECTION] ren::Scene
    ren::Renderer* getRenderer() const override;
    void clear() override;
    qo::Ref<ren::LightingEnvironment> createLightingEnvironment() override;
    qo::Ref<ren::MeshInstance> addMesh(qo::RefNoCount<Mesh> mesh, qo::RefNoCount<ren::LightingEnvironment> environment,
                                       const qo::Mat4x4f& transform, ren::TransformKind kind) override;
    qo::Ref<ren::TextInstance> addText(const qo::Vec3<float>& origin, const qo::Vec3<float>& baseline,
                                       const qo::Vec3<float>& up, qo::StringRange text, qo::RefNoCount<const Font> font,
                                       const qo::Color4f& color, const qo::Mat4x4f& transform,
                                       ren::TransformKind kind) override;
    qo::Ref<ren::UIQuadInstance> addUIQuad(const VertexP3C4bT2& a, const VertexP3C4bT2& b, const VertexP3C4bT2& c,
                                           const VertexP3C4bT2& d, qo::RefNoCount<const Texture> texture,
                                           const qo::Mat4x4f& transform, ren::TransformKind kind) override;
    qo::Ref<ren::BatchedMeshGroup> addBatchedMeshGroup(qo::RefNoCount<Mesh> mesh,
                                                       qo::RefNoCount<ren::LightingEnvironment> environment,
                                                       const qo::Mat4x4f& transform, ren::TransformKind kind) override;
    qo::Ref<ren::LODGroup> addLODGroup() override;
    qo::Ref<ren::Occluder> addOccluder() override;
    void setTime(double t) override { mTime = t; }

    // [SECTION] For the scene's objects and the renderer
    // Keeps the groups ordered by the address of their first draw call's effect.
    void addBatchedGroup(qo::RefNoCount<RasRenBatchedMeshGroup> group);
    void sortBatchedGroups() override;
    void removeBatchedGroup(qo::RefNoCount<RasRenBatchedMeshGroup> group) override;
    void removeMesh(qo::RefNoCount<RasRenMeshInstance> instance) override;
    void removeOccluder(qo::RefNoCount<RasRenOccluder> occluder) override;
    void removeText(qo::RefNoCount<RasRenTextInstance> text) override;
    void removeUIQuad(qo::RefNoCount<RasRenUIQuadInstance> quad) override;
    void removeLODGroup(qo::RefNoCount<ren::LODGroup> group) override;
    void removeLightingEnvironment(RasRenLightingEnvironment* environment) override;
    void meshCullStateChanged(RasRenMeshInstance* instance) override { mCull.refresh(instance); }
    void meshBoundsChanged(RasRenMeshInstance* instance) override { mCull.boundsChanged(instance); }
    void lodMembershipChanged() override { mCull.noteMembershipChange(); }
    RasRenLineSlabs* lineSlabs() override { return mSlabs.get(); }
    // What the culling walks, first brought in step with the groups' member lists.
    RasRenCullList& cullList() {
        mCull.update(mLODGroups, this);
        return mCull;
    }
    // The renderer is going: the scene can no longer be drawn.
    void orphan();
    // Shows the occluders as white spheres where they are now; once on, it stays on.
    void toggleVisualizeOccluders();

    RasRen* renderer() const override { return mRenderer; }
    MaterialLibrary* materialLibrary() const override { return mMaterialLibrary; }
    RasRenScene* drawnScene() override { return this; }
    // The default group, or null when every group was removed.
    RasRenLODGroup* defaultLODGroup() const;

    // Exchanges the occluders with aside: a shadow map draws its casters without the camera's
    // occluders and gives them back afterwards.
    void swapOccluders(std::list<qo::Ref<RasRenOccluder>>& aside) { mOccluders.swap(aside); }

    const std::list<qo::Ref<RasRenMeshInstance>>& meshes() const { return mMeshes; }
    const std::vector<qo::Ref<RasRenBatchedMeshGroup>>& batchedGroups() const { return mBatchedGroups; }
    const std::list<qo::Ref<RasRenTextInstance>>& texts() const { return mTexts; }        // in order of creation
    const std::list<qo::Ref<RasRenUIQuadInstance>>& uiQuads() const { return mUIQuads; }  // in order of creation
    const std::list<qo::Ref<RasRenLODGroup>>& lodGroups() const { return mLODGroups; }
    const std::list<qo::Ref<RasRenOccluder>>& occluders() const { return mOccluders; }
    const std::unordered_set<RasRenLightingEnvironment*>& lightingEnvironments() const { return mLightingEnvironments; }
    const std::list<qo::Ref<RasRenMeshInstance>>& occluderVisuals() const { return mOccluderVisuals; }
    double time() const { return mTime; }

private:
    // Joins the default group at level 0; a scene without groups gets a new default group.
    void joinDefaultGroup(RasRenMeshInstance* instance);

    RasRen* mRenderer;
    MaterialLibrary* mMaterialLibrary;
    // Before the instances: they go first, and an instance that outlives the scene keeps them.
    qo::Ref<RasRenLineSlabs> mSlabs;
    std::list<qo::Ref<RasRenMeshInstance>> mMeshes;
    std::vector<qo::Ref<RasRenBatchedMeshGroup>> mBatchedGroups;
    std::list<qo::Ref<RasRenTextInstance>> mTexts;
    std::list<qo::Ref<RasRenUIQuadInstance>> mUIQuads;
    std::list<qo::Ref<RasRenLODGroup>> mLODGroups;
    std::list<qo::Ref<RasRenOccluder>> mOccluders;
    std::unordered_set<RasRenLightingEnvironment*> mLightingEnvironments;  // not counted
    std::list<qo::Ref<RasRenMeshInstance>> mOccluderVisuals;
    double mTime = 0;
    RasRenCullList mCull;
};

} // namespace tesk
