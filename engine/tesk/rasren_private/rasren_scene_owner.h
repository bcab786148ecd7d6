// What the objects a scene makes may ask of it: the renderer it draws with (null once the
// renderer has gone), its material library, the scene itself for the viewports they draw it
// through, a mesh instance (a lighting environment's light volumes), and to let them go. The scene implements it, and its
// objects know their scene by this alone: none of them needs the scene's own header.
// Render thread only.
#pragma once

#include "qo/counted.h"
#include "tesk/renderer.h"

namespace tesk {

class MaterialLibrary;
class RasRen;
class RasRenBatchedMeshGroup;
class RasRenLightingEnvironment;
class RasRenLineSlabs;
class RasRenMeshInstance;
class RasRenOccluder;
class RasRenScene;
class RasRenTextInstance;
class RasRenUIQuadInstance;

class RasRenSceneOwner {
public:
    virtual RasRen* renderer() const = 0;
    virtual MaterialLibrary* materialLibrary() const = 0;
    virtual RasRenScene* drawnScene() = 0;
    // As ren::Scene::addMesh.
    virtual qo::Ref<ren::MeshInstance> addMesh(qo::RefNoCount<Mesh> mesh,
                                               qo::RefNoCount<ren::LightingEnvironment> environment,
                                               const qo::Mat4x4f& transform, ren::TransformKind kind) = 0;

    // Each takes the object out of the scene, which then orphans it; an object the scene does
    // not hold is left alone.
    virtual void removeMesh(qo::RefNoCount<RasRenMeshInstance> instance) = 0;
    virtual void removeText(qo::RefNoCount<RasRenTextInstance> text) = 0;
    virtual void removeUIQuad(qo::RefNoCount<RasRenUIQuadInstance> quad) = 0;
    virtual void removeOccluder(qo::RefNoCount<RasRenOccluder> occluder) = 0;
    virtual void removeLODGroup(qo::RefNoCount<ren::LODGroup> group) = 0;
    virtual void removeBatchedGroup(qo::RefNoCount<RasRenBatchedMeshGroup> group) = 0;
    // An environment's own call when it goes; the scene only forgets it (it never held it).
    virtual void removeLightingEnvironment(RasRenLightingEnvironment* environment) = 0;
    // After a group's draw order or effect changed.
    virtual void sortBatchedGroups() = 0;
    // After what the culling reads of the instance changed: its range, kind, sort wish or bounds.
    virtual void meshCullStateChanged(RasRenMeshInstance* instance) = 0;
    // After the instance's matrices changed: only its bounds are stale.
    virtual void meshBoundsChanged(RasRenMeshInstance* instance) = 0;
    // After an instance joined or left one of the scene's level-of-detail groups.
    virtual void lodMembershipChanged() = 0;
    // Where the scene's mesh instances take their calls and matrices from.
    virtual RasRenLineSlabs* lineSlabs() = 0;

protected:
    ~RasRenSceneOwner() = default;
};

} // namespace tesk
